#include "service-status-agent/child_set.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "service-status-agent/child_process.h"
#include "service-status-agent/keeper.h"

namespace status_agent {

namespace {

pid_t start_real(const char* program, std::span<const char* const> args, common::UniqueFd* out,
                 int& pidfd) {
  const pid_t pid = spawn_child(out, program, args);
  pidfd = pid > 0 ? open_pidfd(pid) : -1;
  return pid;
}

Child* live(ChildSet& s, uint64_t tag) {
  auto it = std::find_if(s.children.begin(), s.children.end(),
                         [&](const Child& c) { return !c.killed && c.tag == tag; });
  return it != s.children.end() ? &*it : nullptr;
}

void report(ChildSet& s, Child& c, int wait_status, bool overran) {
  s.ended.push_back({c.tag, wait_status, overran, std::move(c.output)});
  c.output.clear();
}

// SIGKILL to its group; its end is reported by the caller or never.
void kill_one(ChildSet& s, Child& c) {
  s.ops.kill(c.pid);
  c.killed = true;
  c.deadline_ms = kNever;
  c.out.reset();
}

// Reads what a child has written so far, without waiting.
void drain(ChildSet& s, Child& c) {
  char chunk[4096];
  while (c.out.valid()) {
    const ssize_t n = read(c.out.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      c.out.reset();  // end of file: nothing more to poll for
      return;
    }
    if (c.output.size() + static_cast<size_t>(n) > kCaptureMaxBytes) {
      report(s, c, -1, false);
      kill_one(s, c);
      return;
    }
    c.output.append(chunk, static_cast<size_t>(n));
  }
}

// Reaps the children that have ended and reports those not killed.
void collect(ChildSet& s) {
  for (size_t i = 0; i < s.children.size();) {
    Child& c = s.children[i];
    int status = 0;
    if (!s.ops.ended(c.pid)) {
      ++i;
      continue;
    }
    if (s.ops.reap(c.pid, status) != 1) status = -1;
    if (!c.killed) {
      if (c.out.valid()) drain(s, c);
      if (!c.killed) report(s, c, status, false);
    }
    s.children.erase(s.children.begin() + static_cast<ptrdiff_t>(i));
  }
  // What else ended came to the agent from a probe that left it behind.
  for (pid_t pid; (pid = s.ops.ended_any()) > 0;) {
    const bool known = std::any_of(s.children.begin(), s.children.end(),
                                   [&](const Child& c) { return c.pid == pid; });
    int status = 0;
    if (known || s.ops.reap(pid, status) != 1) break;
  }
}

int timeout_ms(int64_t wake, int64_t now) {
  if (wake == kNever) return -1;
  const int64_t left = wake - now;  // a passed deadline: tend it now
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

ChildOps real_child_ops() {
  return {start_real,      ::poll,           child_ended,    reap_child,     kill_child,
          any_child_ended, end_all_children, runnable_tasks, tree_demand_ms, monotonic_ms};
}

int start_child(ChildSet& s, uint64_t tag, const char* program, std::span<const char* const> args,
                bool capture, int bound_ms) {
  common::UniqueFd out;
  int pidfd = -1;
  const pid_t pid = s.ops.start(program, args, capture ? &out : nullptr, pidfd);
  if (pid < 0) return -1;
  Child& c = s.children.emplace_back();
  c.tag = tag;
  c.pid = pid;
  c.pidfd.reset(pidfd);
  c.out = std::move(out);
  c.deadline_ms = s.ops.clock() + bound_ms;
  return 0;
}

const Child* find_child(const ChildSet& s, uint64_t tag) {
  return live(const_cast<ChildSet&>(s), tag);
}

bool tend_children(ChildSet& s, int input_fd, int64_t wake_ms) {
  // A child that ended in time counts as such, however late this looks.
  const size_t reported = s.ended.size();
  collect(s);
  const int64_t now = s.ops.clock();
  for (Child& c : s.children) {
    if (now < c.deadline_ms) continue;
    report(s, c, -1, true);
    kill_one(s, c);
  }
  int64_t wake = wake_ms;
  s.fds.clear();
  s.fds.push_back({input_fd, POLLIN, 0});  // poll passes over a negative descriptor
  s.fds.push_back({s.keeper.fd, POLLIN, 0});
  for (const Child& c : s.children) {
    wake = std::min(wake, c.deadline_ms);
    if (c.pidfd.valid()) {
      s.fds.push_back({c.pidfd.fd, POLLIN, 0});
    } else {
      wake = std::min(wake, now + kFallbackTickMs);
    }
    if (c.out.valid()) s.fds.push_back({c.out.fd, POLLIN, 0});
  }
  // What ended already is the caller's to see before anything is waited for.
  const int timeout = s.ended.size() > reported ? 0 : timeout_ms(wake, now);
  if (timeout < 0 && input_fd < 0) return false;  // nothing to wait for
  const int ready = s.ops.poll(s.fds.data(), s.fds.size(), timeout);
  const bool input = ready > 0 && input_fd >= 0 && s.fds[0].revents != 0;
  if (ready > 0 && s.fds[1].revents != 0) {
    s.parent_gone = true;
    s.keeper.reset();  // a hung-up pipe would wake every poll from now on
  }
  for (Child& c : s.children) {
    if (c.out.valid()) drain(s, c);
  }
  collect(s);
  return input;
}

void kill_tag(ChildSet& s, uint64_t tag) {
  if (Child* c = live(s, tag)) kill_one(s, *c);
}

void kill_children(ChildSet& s) {
  for (Child& c : s.children) {
    if (!c.killed) kill_one(s, c);
  }
}

int capture_result(const Ended& e) {
  const bool ok =
      !e.overran && e.wait_status != -1 && WIFEXITED(e.wait_status) && !e.output.empty();
  return ok ? WEXITSTATUS(e.wait_status) : -1;
}

}  // namespace status_agent
