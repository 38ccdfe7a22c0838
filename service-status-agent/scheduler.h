#pragma once
// Runs status probes concurrently, so that snmpd never waits on a chain of
// them: a getnext that answers with a stale status cell also starts the
// probes of the stale status cells after it (read-ahead), each request waits
// only for the probe of the cell it answers with, and between requests the
// agent stores what finished probes found while it waits for the next line.

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/unique_fd.h"
#include "status_table.h"

namespace status_agent {

// The most probes that run at a time; only a request's own probe may start
// beyond it.
inline constexpr int kMaxProbes = 16;
// On a single CPU, read-ahead probes run at this nice value, so that their
// start-up and work do not take the CPU from the probe a request waits for.
inline constexpr int kReadAheadNice = 19;

// Where probes run: real children, or a test's stand-in.
struct ProbeOps {
  // Starts the probe named by `args` at nice value `nice`: its pid, with a
  // descriptor that polls readable once it has ended in `pidfd` (-1 when
  // there is none), or -1 when it could not be started.
  pid_t (*start)(ProbeArgs args, int nice, int& pidfd);
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  // waitpid(WNOHANG): 1 and `status` once the child has ended, 0 while it
  // runs, -1 when it cannot be waited for.
  int (*reap)(pid_t pid, int& status);
  // Sends `sig` to the child's process group.
  void (*signal)(pid_t pid, int sig);
  // Kills the child's process group and reaps it within a bound; the wait status.
  int (*kill)(pid_t pid);
  // Reaps children that an earlier kill left behind; how many are left.
  size_t (*reap_pending)();
  // True when a process of the child's tree is using, or waiting for, a CPU.
  bool (*busy)(pid_t pid);
  int64_t (*clock)();  // monotonic milliseconds, for the bounds
};

// The real children: spawn_probe, poll, waitpid, kill_and_reap.
ProbeOps real_probe_ops();

struct RunningProbe {
  Cell* cell = nullptr;
  pid_t pid = -1;
  UniqueFd pidfd;
  int64_t started_ms = 0;
  int64_t deadline_ms = 0;     // the bound, moved on by the time spent stopped
  int64_t stopped_at_ms = -1;  // when it was stopped (SIGSTOP); -1 while it runs
};

struct ProbeScheduler {
  ProbeOps ops = real_probe_ops();
  // How many other probes that want a CPU may go on running while a request
  // waits for one (the CPUs the agent may use, less one); the rest of those
  // are stopped for that wait. Probes that sleep are left alone.
  int spare_cpus = 0;
  // The nice value of read-ahead probes: kReadAheadNice without a spare CPU.
  // (Nice cannot be lowered again without privilege, and a low-priority
  // probe that a request comes to wait for would lose to any other load.)
  int read_ahead_nice = kReadAheadNice;
  std::vector<RunningProbe> running;  // in the order they started
  // Read-ahead continues behind this position while `reading_ahead`.
  OidSuffix cursor;
  bool reading_ahead = false;
};

// A scheduler on real children, sized to the CPUs the agent may run on.
void init_scheduler(ProbeScheduler& s);

// For a getnext whose answer, found at `at` (row and cell), is a stale status
// cell: starts its probe and read-ahead of the stale status cells after it.
void start_read_ahead(ProbeScheduler& s, StatusTable& t, const OidSuffix& at, CellRow& row,
                      Cell& cell);

// Renews stale `cell` of `row` for a request (lookup_cell calls it): waits for
// its running probe, or starts one and waits for it, within the probe's bound.
// A cell whose last probe overran its bound reads 2 at once and is probed
// in the background.
void renew_cell(ProbeScheduler& s, StatusTable& t, CellRow& row, Cell& cell);

// Between requests: tends the running probes (storing what they found,
// killing those past their bound, starting read-ahead) until descriptor `fd`
// is readable or has hung up. Returns at once when no child needs tending.
void wait_for_input(ProbeScheduler& s, StatusTable& t, int fd);

// Kills and reaps every running probe and stops read-ahead: before the rows
// go away (a reload) and at the end of input.
void stop_all_probes(ProbeScheduler& s);

}  // namespace status_agent
