#pragma once
// Stand-in children for the scheduler's ChildOps, on a clock that only the
// fakes move: a probe of key K ("section" or "section/service") runs for
// duration[K] ms (probe_ms by default; kForever: never ends) and exits as
// fake_status[K] asks (1: exit 0, 0: exit 1, -1: cannot be started, anything
// else: exit 3). poll moves the clock to the first thing that would wake it;
// a poll that would wait forever, or a loop that polls without end, aborts
// at once, so that an endless wait fails a test instead of hanging it.
// For unit tests and fuzzers alike: no test framework here.

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "service-status-agent/scheduler.h"

namespace status_agent::fake {

inline constexpr int64_t kForever = INT64_MAX;
inline constexpr int kInputFd = 7;  // the agent's input: readable from input_at_ms on
inline constexpr pid_t kFirstPid = 100;
inline constexpr int kPidfdOffset = 1000;
inline constexpr long kMostPolls = 1000000;

struct FakeChild {
  std::string key;
  int64_t started_ms = 0;
  int64_t end_ms = 0;
  bool killed = false;
  bool reaped = false;
};

inline int64_t now = 0;
inline std::map<pid_t, FakeChild> children;
inline std::map<std::string, int64_t> duration;
inline std::map<std::string, int32_t> fake_status;
inline std::set<std::string> sleepers;  // keys whose probes only sleep; others want a CPU
inline int64_t probe_ms = 0;
inline int64_t input_at_ms = -1;
inline int64_t late_ms = 0;                       // every poll returns this much after it should
inline bool reap_fails = false;                   // waitpid fails for every child
inline std::vector<std::string> log;              // "start KEY", "kill KEY"
inline std::map<std::string, int64_t> killed_at;  // by key: when it was last killed
inline size_t most_running = 0;
inline long polls = 0;

inline void reset() {
  now = 1'000'000;
  children.clear();
  duration.clear();
  fake_status.clear();
  sleepers.clear();
  probe_ms = 0;
  input_at_ms = -1;
  late_ms = 0;
  reap_fails = false;
  log.clear();
  killed_at.clear();
  most_running = 0;
  polls = 0;
}

inline int64_t clock() { return now; }

inline size_t running() {
  return static_cast<size_t>(std::count_if(children.begin(), children.end(),
                                           [](const auto& c) { return !c.second.reaped; }));
}

inline bool ended(const FakeChild& c) { return c.killed || now >= c.end_ms; }

[[noreturn]] inline void fail(const char* why) {
  fprintf(stderr, "fake children: %s\n", why);
  abort();
}

inline pid_t start(const char* program, std::span<const char* const> args, UniqueFd* out,
                   int& pidfd) {
  (void)program;
  if (out != nullptr || args.size() < 2) fail("only status probes run on fake children");
  std::string key = args[0];
  if (args.size() == 3) key += "/" + std::string(args[2]);
  if (fake_status.count(key) != 0 && fake_status[key] == -1) return -1;
  const pid_t pid = kFirstPid + static_cast<pid_t>(children.size());
  const int64_t d = duration.count(key) != 0 ? duration[key] : probe_ms;
  children[pid] = {key, now, d == kForever ? kForever : now + d, false, false};
  log.push_back("start " + key);
  most_running = std::max(most_running, running());
  pidfd = pid + kPidfdOffset;
  return pid;
}

// A real descriptor (not kInputFd, not a fake pidfd): ready now or never.
inline bool real_ready(int fd) {
  if (fd < 0 || fd == kInputFd || children.count(fd - kPidfdOffset) != 0) return false;
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

inline int poll(pollfd* fds, nfds_t n, int timeout_ms) {
  if (++polls > kMostPolls) fail("the loop polls without end");
  int64_t wake = timeout_ms < 0 ? kForever : now + timeout_ms;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].fd == kInputFd && input_at_ms >= 0) wake = std::min(wake, input_at_ms);
    if (real_ready(fds[i].fd)) wake = now;
    auto it = children.find(fds[i].fd - kPidfdOffset);
    if (it != children.end() && !it->second.reaped) {
      wake = std::min(wake, ended(it->second) ? now : it->second.end_ms);
    }
  }
  if (wake == kForever) fail("poll would wait forever");
  now = std::max(now, wake) + late_ms;
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    auto it = children.find(fds[i].fd - kPidfdOffset);
    const bool in =
        (fds[i].fd == kInputFd && input_at_ms >= 0 && now >= input_at_ms) || real_ready(fds[i].fd);
    if (in || (it != children.end() && !it->second.reaped && ended(it->second))) {
      fds[i].revents = POLLIN;
      ++ready;
    }
  }
  return ready;
}

inline int exit_code(const std::string& key) {
  const int32_t v = fake_status.count(key) != 0 ? fake_status[key] : 0;
  return v == 1 ? 0 : v == 0 ? 1 : 3;
}

inline int reap(pid_t pid, int& status) {
  FakeChild& c = children.at(pid);
  if (c.reaped) fail("a child is reaped twice");
  if (!ended(c)) return 0;
  c.reaped = true;
  if (reap_fails) return -1;
  status = c.killed ? SIGKILL : exit_code(c.key) << 8;
  return 1;
}

inline void kill(pid_t pid) {
  FakeChild& c = children.at(pid);
  if (c.reaped) fail("a reaped child is killed");
  if (!c.killed) {
    log.push_back("kill " + c.key);
    killed_at[c.key] = now;
  }
  c.killed = true;
}

inline bool busy(pid_t pid) { return sleepers.count(children.at(pid).key) == 0; }

inline ChildOps ops() { return {start, poll, reap, kill, busy, clock}; }

// The keys of the "start" entries of the log, in order.
inline std::vector<std::string> starts() {
  std::vector<std::string> out;
  for (const std::string& e : log) {
    if (e.rfind("start ", 0) == 0) out.push_back(e.substr(6));
  }
  return out;
}

}  // namespace status_agent::fake
