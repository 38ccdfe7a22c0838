#pragma once
// Test stand-ins for the child set's ChildOps, on a clock that only the
// fakes move: a probe of key K ("section" or "section/service") runs for
// duration[K] ms (probe_ms by default; kForever: never ends) and exits as
// fake_status[K] asks (1: exit 0, 0: exit 1, -1: cannot be started, anything
// else: exit 3); it burns CPU from burn_from[K] ms after its start on (0 by
// default; kForever for the sleepers), duty_pct[K] percent of the time (100
// by default). The lister writes `listing` at once,
// runs lister_ms and exits lister_status. poll moves the clock to the first
// thing that would wake it;
// a poll that would wait forever, or a loop that polls without end, aborts
// at once, so that an endless wait fails a test instead of hanging it.
// For unit tests and fuzzers alike: no test framework here.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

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
#include "service-status-agent/child_set.h"
#include "service-status-agent/loader.h"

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
  bool lister = false;
};

inline int64_t now = 0;
inline std::map<pid_t, FakeChild> children;
inline std::map<std::string, int64_t> duration;
inline std::map<std::string, int32_t> fake_status;
inline std::map<std::string, int64_t> burn_from;
inline std::map<std::string, int64_t> dip_at;  // demand stands still 150 ms from then
inline std::map<std::string, int64_t> duty_pct;
inline std::set<std::string> sleepers;    // keys whose probes only sleep
inline std::set<std::string> unkillable;  // keys ("lister" too) stuck where SIGKILL cannot reach
inline int64_t probe_ms = 0;
inline std::string listing;
inline int lister_status = 0;
inline int64_t lister_ms = 0;
inline int lister_runs = 0;
inline bool no_pidfd = false;  // as on a kernel without pidfds
inline int outside_load = 0;   // runnable tasks that are not the agent's
inline int tree_size = 1;      // processes in each probe's tree
inline int tree_reads = 0;     // processes read since the last poll
inline int most_tree_reads = 0;
inline bool no_loadavg = false;
inline int64_t input_at_ms = -1;
inline int64_t late_ms = 0;                       // every poll returns this much after it should
inline bool reap_fails = false;                   // waitpid fails for every child
inline std::vector<std::string> log;              // "start KEY", "kill KEY"
inline std::map<std::string, int64_t> killed_at;  // by key: when it was last killed
inline size_t most_running = 0;
inline size_t most_burning = 0;  // probes burning CPU at once, as polls saw them
inline long polls = 0;

inline void reset() {
  now = 1'000'000;
  children.clear();
  duration.clear();
  fake_status.clear();
  sleepers.clear();
  unkillable.clear();
  burn_from.clear();
  dip_at.clear();
  duty_pct.clear();
  probe_ms = 0;
  listing.clear();
  lister_status = 0;
  lister_ms = 0;
  lister_runs = 0;
  no_pidfd = false;
  outside_load = 0;
  tree_size = 1;
  tree_reads = 0;
  most_tree_reads = 0;
  no_loadavg = false;
  input_at_ms = -1;
  late_ms = 0;
  reap_fails = false;
  log.clear();
  killed_at.clear();
  most_running = 0;
  most_burning = 0;
  polls = 0;
}

inline int64_t clock() { return now; }

// Probes not reaped, killed ones included: a killed process runs until it is torn down.
inline size_t running() {
  return static_cast<size_t>(std::count_if(children.begin(), children.end(), [](const auto& c) {
    return !c.second.reaped && !c.second.lister;
  }));
}

inline bool ended(const FakeChild& c) {
  return (c.killed && unkillable.count(c.key) == 0) || now >= c.end_ms;
}

[[noreturn]] inline void fail(const char* why) {
  fprintf(stderr, "fake children: %s\n", why);
  abort();
}

inline pid_t start(const char* program, std::span<const char* const> args, common::UniqueFd* out,
                   int& pidfd) {
  const pid_t pid = kFirstPid + static_cast<pid_t>(children.size());
  pidfd = no_pidfd ? -1 : pid + kPidfdOffset;
  if (out != nullptr) {
    if (std::string(program) != kSectionLister) fail("only the lister's output is read");
    ++lister_runs;
    // A file, not a pipe: any listing fits, and it reads at once.
    // Far above the fake descriptors' numbers.
    const common::UniqueFd file(memfd_create("listing", MFD_CLOEXEC));
    out->reset(fcntl(file.fd, F_DUPFD_CLOEXEC, 500));
    if (write(out->fd, listing.data(), listing.size()) != static_cast<ssize_t>(listing.size()) ||
        lseek(out->fd, 0, SEEK_SET) != 0) {
      fail("no file for the listing");
    }
    children[pid] = {"lister", now,   lister_ms == kForever ? kForever : now + lister_ms,
                     false,    false, true};
    log.push_back("start lister");
    return pid;
  }
  if (args.size() < 2) fail("a probe has a section and \"status\"");
  std::string key = args[0];
  if (args.size() == 3) key += "/" + std::string(args[2]);
  if (fake_status.count(key) != 0 && fake_status[key] == -1) return -1;
  const int64_t d = duration.count(key) != 0 ? duration[key] : probe_ms;
  children[pid] = {key, now, d == kForever ? kForever : now + d, false, false};
  log.push_back("start " + key);
  most_running = std::max(most_running, running());
  return pid;
}

// A real descriptor (not kInputFd, not a fake pidfd): ready now or never.
inline bool real_ready(int fd) {
  if (fd < 0 || fd == kInputFd || children.count(fd - kPidfdOffset) != 0) return false;
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

inline bool burning(const FakeChild& c) {
  if (c.killed || c.reaped || c.lister || sleepers.count(c.key) != 0 || now >= c.end_ms)
    return false;
  return now >= c.started_ms + (burn_from.count(c.key) != 0 ? burn_from[c.key] : 0);
}

inline int poll(pollfd* fds, nfds_t n, int timeout_ms) {
  if (++polls > kMostPolls) fail("the loop polls without end");
  tree_reads = 0;
  const size_t burners = static_cast<size_t>(std::count_if(
      children.begin(), children.end(), [](const auto& c) { return burning(c.second); }));
  most_burning = std::max(most_burning, burners);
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

inline bool has_ended(pid_t pid) { return ended(children.at(pid)); }

inline int reap(pid_t pid, int& status) {
  FakeChild& c = children.at(pid);
  if (c.reaped) fail("a child is reaped twice");
  if (!ended(c)) fail("a running child is reaped");
  c.reaped = true;
  if (reap_fails) return -1;
  status = c.killed ? SIGKILL : c.lister ? lister_status << 8 : exit_code(c.key) << 8;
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

// CPU time: its duty's share of the time since it began to burn.
inline int64_t demand_ms(pid_t pid, int& processes) {
  processes = tree_size;
  tree_reads += tree_size;
  most_tree_reads = std::max(most_tree_reads, tree_reads);
  const FakeChild& c = children.at(pid);
  const int64_t from = sleepers.count(c.key) != 0    ? kForever
                       : burn_from.count(c.key) != 0 ? burn_from[c.key]
                                                     : 0;
  const int64_t until = std::min(now, c.end_ms);
  if (from == kForever || until < c.started_ms + from) return 0;
  const int64_t duty = duty_pct.count(c.key) != 0 ? duty_pct.at(c.key) : 100;
  int64_t d = (until - c.started_ms - from) * duty / 100;
  // Its demand stands still for 150 ms from dip_at on, as in a wait for the
  // disk, or drops when a child that ended takes its time with it.
  if (dip_at.count(c.key) != 0) {
    const int64_t from_ms = c.started_ms + dip_at[c.key];
    d -= std::clamp<int64_t>(until - from_ms, 0, 150);
  }
  return d;
}

// The kernel's view: the agent and the burning probes are runnable.
inline int runnable() {
  if (no_loadavg) return -1;
  return 1 + outside_load +
         static_cast<int>(std::count_if(children.begin(), children.end(),
                                        [](const auto& c) { return burning(c.second); }));
}
inline pid_t none_ended() { return 0; }
inline void no_orphans(int) {}

inline ChildOps ops() {
  return {start, poll, has_ended, reap, kill, none_ended, no_orphans, runnable, demand_ms, clock};
}

// The keys of the probes' "start" entries of the log, in order.
inline std::vector<std::string> starts() {
  std::vector<std::string> out;
  for (const std::string& e : log) {
    if (e.rfind("start ", 0) == 0 && e != "start lister") out.push_back(e.substr(6));
  }
  return out;
}

}  // namespace status_agent::fake
