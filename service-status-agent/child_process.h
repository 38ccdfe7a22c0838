#pragma once
// Starts the appliance's commands as children and ends them: each child
// leads a process group of its own, has its standard streams on /dev/null
// (or its output on a pipe back to the agent) and no other descriptor of the
// agent, and starts with every signal at its default. Nothing here waits.

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "common/unique_fd.h"

namespace status_agent {

// Starts `program` (searched in PATH when it holds no slash) with argument 0
// a copy of it and then `args`. With `stdout_pipe`, the child's standard
// output is a pipe whose read end (non-blocking) the caller receives there;
// otherwise /dev/null, as are its standard input and error always. The child
// leads a new session, has every signal at its default action and none
// blocked, and is killed when the agent dies. Returns its pid, or -1 when no
// child could be started; a child whose set-up (its streams, its session)
// or exec fails ends with status 127 having touched none of the agent's
// streams.
pid_t spawn_child(common::UniqueFd* stdout_pipe, const char* program,
                  std::span<const char* const> args);

// An open pidfd for child `pid` (readable once it has ended), or -1 where the
// kernel has none.
int open_pidfd(pid_t pid);

// Whether child `pid` has ended (or cannot be waited for); it is not reaped,
// so its pid and its group's number stay its own until reap_child.
bool child_ended(pid_t pid);

// Once child_ended: kills what is left of its process group, then reaps it.
// 1 and its wait status in `status`; -1 when it cannot be waited for.
int reap_child(pid_t pid, int& status);

// A child of this process that has ended and is not reaped yet (it stays
// so), or 0.
pid_t any_child_ended();

// How many tasks are runnable now, the caller included (/proc/loadavg), or -1.
int runnable_tasks();

inline constexpr int kMostTreeProcesses = 64;

// How long, in ms, the threads of child `pid` and of its descendants alive
// now have run or waited to run on a CPU, with the CPU time of those they
// reaped, looking at no more than kMostTreeProcesses processes (how many it
// looked at in `processes`); -1 when it cannot be read. Unlike CPU time, it
// grows as fast when the CPUs are contended: it counts what they want.
// Descendants are found through /proc/PID/task/TID/children: where the
// kernel lacks it, only the child's own threads and reaped children count.
int64_t tree_demand_ms(pid_t pid, int& processes);

// Sends SIGKILL to child `pid` and its process group.
void kill_child(pid_t pid);

// CLOCK_MONOTONIC in ms: status ages, the reload schedule and every bound.
// The wall clock is never read: NTP steps it and a board without a
// real-time clock starts near the epoch. -1 when it cannot be read.
int64_t monotonic_ms();

}  // namespace status_agent
