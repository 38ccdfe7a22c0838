#include "service-status-agent/scheduler.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service-status-agent/child_process.h"
#include "service-status-agent/clock.h"
#include "service-status-agent/guard.h"
#include "service-status-agent/loader.h"
#include "service-status-agent/probe.h"

namespace status_agent {

namespace {

// --- The real children.

pid_t start_real(const char* program, std::span<const char* const> args, UniqueFd* out,
                 int& pidfd) {
  const pid_t pid = spawn_child(out, program, args);
  pidfd = pid > 0 ? open_pidfd(pid) : -1;
  return pid;
}

// Reads a small /proc file into buf; its length, or 0.
size_t read_proc(const char* path, char* buf, size_t size) {
  const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  const ssize_t n = read(fd.fd, buf, size - 1);
  buf[n > 0 ? n : 0] = '\0';
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether pid or one of its descendants is in state R; looks at no more
// than `budget` processes.
bool tree_busy(pid_t pid, int& budget) {
  if (--budget < 0) return false;
  char path[64];
  char buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_proc(path, buf, sizeof buf) == 0) return false;
  const char* state = strrchr(buf, ')');  // the command name may hold anything
  if (state != nullptr && state[1] == ' ' && state[2] == 'R') return true;
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
           static_cast<int>(pid));
  if (read_proc(path, buf, sizeof buf) == 0) return false;
  for (char* p = buf; *p != '\0';) {
    char* end = nullptr;
    const long child = strtol(p, &end, 10);
    if (end == p) break;
    if (tree_busy(static_cast<pid_t>(child), budget)) return true;
    p = end;
  }
  return false;
}

bool busy_real(pid_t pid) {
  int budget = 16;
  return tree_busy(pid, budget);
}

// --- Bookkeeping.

bool is_probe_of(const Scheduler& s, const Child& c, ProbeKey key) {
  return !c.killed && !c.lister && c.generation == s.generation && c.key == key;
}

bool probe_running(const Scheduler& s, ProbeKey key) {
  return std::any_of(s.children.begin(), s.children.end(),
                     [&](const Child& c) { return is_probe_of(s, c, key); });
}

bool lister_running(const Scheduler& s) {
  return std::any_of(s.children.begin(), s.children.end(),
                     [](const Child& c) { return c.lister && !c.killed; });
}

Child& add_child(Scheduler& s, pid_t pid, int pidfd, int bound_ms) {
  guard_tell(s.guard, pid, true);
  Child& c = s.children.emplace_back();
  c.pid = pid;
  c.pidfd.reset(pidfd);
  c.deadline_ms = s.ops.clock() + bound_ms;
  c.generation = s.generation;
  return c;
}

// Starts the probe of `key`; false (and -1 stored) when it could not be started.
bool start_probe(Scheduler& s, StatusTable& t, ProbeKey key) {
  const ProbeNames names = probe_names(t, key);
  const char* args[3] = {names.section, "status", names.service};
  int pidfd = -1;
  const pid_t pid =
      names.section == nullptr
          ? -1
          : s.ops.start("service", std::span<const char* const>(args, names.service ? 3 : 2),
                        nullptr, pidfd);
  if (pid < 0) {
    if (Cell* cell = status_cell(t, key)) store_status(*cell, -1, false, s.ops.clock());
    return false;
  }
  add_child(s, pid, pidfd, kProbeBoundMs).key = key;
  return true;
}

// Counts how child `c` ended: a probe's status value, or the lister's result.
// Without a table (the rows are about to go) a probe's end is dropped.
void count_end(Scheduler& s, StatusTable* t, const Child& c, int wait_status, bool overran) {
  if (c.lister) {
    const bool ok = !overran && wait_status != -1 && WIFEXITED(wait_status) && !s.capture.empty();
    s.lister_status = ok ? WEXITSTATUS(wait_status) : -1;
    return;
  }
  if (t == nullptr || c.generation != s.generation) return;  // its row has gone
  if (Cell* cell = status_cell(*t, c.key)) {
    store_status(*cell, status_from_wait(wait_status), overran, s.ops.clock());
  }
}

// SIGKILL, and the end counted now: nobody waits for a killed child.
void kill_and_mark(Scheduler& s, StatusTable* t, Child& c, int64_t now) {
  s.ops.kill(c.pid);
  if (!c.killed) count_end(s, t, c, SIGKILL, true);
  c.killed = true;
  c.deadline_ms = now + kReapRetryMs;
}

// Reads what the lister has written so far, without waiting.
void drain(Scheduler& s, StatusTable& t, Child& c) {
  char chunk[1024];
  while (c.out.valid()) {
    const ssize_t n = read(c.out.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      c.out.reset();  // end of file: nothing more to poll for
      return;
    }
    const size_t room = kCaptureMaxBytes - s.capture.size();
    s.capture.append(chunk, std::min(static_cast<size_t>(n), room));
    if (static_cast<size_t>(n) > room) {
      kill_and_mark(s, &t, c, s.ops.clock());
      c.out.reset();
    }
  }
}

// Reaps the children that have ended and counts those that were not killed.
void collect(Scheduler& s, StatusTable& t) {
  for (size_t i = 0; i < s.children.size();) {
    Child& c = s.children[i];
    int status = 0;
    const int r = s.ops.reap(c.pid, status);
    if (r == 0) {
      ++i;
      continue;
    }
    guard_tell(s.guard, c.pid, false);
    if (c.out.valid()) drain(s, t, c);
    if (!c.killed) count_end(s, &t, c, r > 0 ? status : -1, false);
    s.children.erase(s.children.begin() + static_cast<ptrdiff_t>(i));
  }
}

// Starts read-ahead probes as admitted; when busy probes hold it back, the
// time to look again, otherwise INT64_MAX (a child's end wakes the loop).
int64_t admit(Scheduler& s, StatusTable& t, int64_t now) {
  if (!s.reading_ahead) return INT64_MAX;
  int running = 0;
  for (const Child& c : s.children) running += c.killed || c.lister ? 0 : 1;
  if (running >= s.max_probes) return INT64_MAX;
  int busy = 0;
  for (const Child& c : s.children) busy += c.killed || c.lister || !s.ops.busy(c.pid) ? 0 : 1;
  for (;;) {
    if (running >= s.max_probes) return INT64_MAX;
    if (busy >= s.cpus) return now + kAdmitTickMs;
    Found f;
    if (find_next_cell(t, s.cursor, f) != 0) {
      s.reading_ahead = false;
      return INT64_MAX;
    }
    if (!is_stale(*f.cell, now) || probe_running(s, f.key)) continue;
    if (start_probe(s, t, f.key)) {
      ++running;
      ++busy;  // a probe that is starting up wants a CPU
    }
  }
}

int timeout_ms(int64_t wake, int64_t now) {
  if (wake == INT64_MAX) return -1;
  const int64_t left = wake - now;  // a passed deadline: tend it now
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

ChildOps real_child_ops() {
  return {start_real, ::poll, reap_child, kill_child, busy_real, monotonic_ms};
}

int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void init_scheduler(Scheduler& s) {
  s = Scheduler{};
  s.cpus = usable_cpus();
  s.guard = start_guard();
}

bool tend(Scheduler& s, StatusTable& t, int input_fd) {
  // A child that ended in time counts as such, however late this looks.
  collect(s, t);
  const int64_t now = s.ops.clock();
  for (Child& c : s.children) {
    if (now >= c.deadline_ms) kill_and_mark(s, &t, c, now);
  }
  int64_t wake = admit(s, t, now);
  s.fds.clear();
  s.fds.push_back({input_fd, POLLIN, 0});  // poll passes over a negative descriptor
  for (const Child& c : s.children) {
    wake = std::min(wake, c.deadline_ms);
    if (c.pidfd.valid()) {
      s.fds.push_back({c.pidfd.fd, POLLIN, 0});
    } else {
      wake = std::min(wake, now + kFallbackTickMs);
    }
    if (c.out.valid()) s.fds.push_back({c.out.fd, POLLIN, 0});
  }
  const int timeout = timeout_ms(wake, now);
  if (timeout < 0 && input_fd < 0) return false;  // no child, no input: nothing to wait for
  const int ready = s.ops.poll(s.fds.data(), s.fds.size(), timeout);
  const bool input = ready > 0 && input_fd >= 0 && s.fds[0].revents != 0;
  for (Child& c : s.children) {
    if (c.out.valid()) drain(s, t, c);
  }
  collect(s, t);
  return input;
}

void renew(Scheduler& s, StatusTable& t, ProbeKey key) {
  const Cell* cell = status_cell(t, key);
  if (cell == nullptr) return;
  const bool running = probe_running(s, key);
  // One probe at a time (the yardstick) waits for a hung cell like any other.
  if (cell->hung && s.read_ahead) {
    if (!running) start_probe(s, t, key);
    return;
  }
  if (!running && !start_probe(s, t, key)) return;
  // Each pass waits at most until the probe's deadline, where tend kills it.
  while (probe_running(s, key)) tend(s, t, -1);
}

void start_read_ahead(Scheduler& s, const OidSuffix& at) {
  if (!s.read_ahead) return;
  s.cursor = at;
  s.reading_ahead = true;
}

int capture_output(Scheduler& s, StatusTable& t, const char* program,
                   std::span<const char* const> args, int bound_ms, std::string& text) {
  s.capture.clear();
  s.lister_status = -1;
  UniqueFd out;
  int pidfd = -1;
  const pid_t pid = s.ops.start(program, args, &out, pidfd);
  if (pid < 0) {
    text.clear();
    return -1;
  }
  Child& c = add_child(s, pid, pidfd, bound_ms);
  c.lister = true;
  c.out = std::move(out);
  // Each pass waits at most until the child's deadline, where tend kills it.
  while (lister_running(s)) tend(s, t, -1);
  text.swap(s.capture);
  s.capture.clear();
  return s.lister_status;
}

int run_lister(Scheduler& s, StatusTable& t, std::string& text) {
  const char* const args[] = {"--list_sections"};
  return capture_output(s, t, kSectionLister, args, kListerBoundMs, text);
}

void kill_all(Scheduler& s) {
  const int64_t now = s.ops.clock();
  for (Child& c : s.children) kill_and_mark(s, nullptr, c, now);
  ++s.generation;
  s.reading_ahead = false;
}

void end_children(Scheduler& s, StatusTable& t) {
  kill_all(s);
  const int64_t until = s.ops.clock() + kEndReapMs;
  while (!s.children.empty() && s.ops.clock() < until) tend(s, t, -1);
}

}  // namespace status_agent
