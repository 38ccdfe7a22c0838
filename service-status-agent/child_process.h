#pragma once
// Runs the appliance's commands as children: each in a session of its own,
// its standard streams on pipes back to the agent or on /dev/null, with no
// other descriptor of the agent open, and never waited for longer than a bound.

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/unique_fd.h"

namespace status_agent {

// How long a killed child is waited for before it is left to reap_pending().
inline constexpr int kReapBoundMs = 1000;

// Starts `program` (searched in PATH when it holds no slash) with argument 0
// a copy of it and then `args`. When `stdin_pipe` / `stdout_pipe` are given,
// the child's standard input / output is a pipe whose other end the caller
// receives there; otherwise /dev/null. Standard error is always /dev/null.
// The child starts with every signal at its default action, none blocked,
// nice value `nice` (0: the agent's own), and is killed when the agent dies.
// Returns the child's pid, or -1 when no child could be started. The caller
// reaps the child. A child whose exec fails ends with status 127.
pid_t spawn_child(UniqueFd* stdin_pipe, UniqueFd* stdout_pipe, const char* program,
                  std::span<const char* const> args, int nice = 0);

// Waits for child `pid` until `bound_ms` have passed since `started_ms` (a
// monotonic_ms reading); then kills it as kill_and_reap does. Returns the
// wait status, or -1 when waitpid fails.
int wait_child(pid_t pid, int64_t started_ms, int bound_ms);

// The most that capture_output keeps: a child that writes more is killed and
// the capture fails, so that no lister can exhaust the agent's memory.
inline constexpr size_t kCaptureMaxBytes = 1024 * 1024;

// Sends SIGKILL to child `pid` and its process group (through `send`, a seam)
// and waits up to kReapBoundMs for it. Returns the wait status; when the child
// has not ended by then (uninterruptible sleep), it is remembered for
// reap_pending() and the status of a death by SIGKILL is returned.
int kill_and_reap(pid_t pid, int (*send)(pid_t, int) = kill);

// Reaps, without waiting, the children that kill_and_reap left behind;
// returns how many are still not reaped.
size_t reap_pending();

// waitpid(WNOHANG) for child `pid`: 1 and `status` once it has ended, 0
// while it runs, -1 when it cannot be waited for.
int child_ended(pid_t pid, int& status);

// An open pidfd for child `pid`, or -1 where the kernel has none.
int open_pidfd(pid_t pid);

// Runs `program` with `args` and collects its standard output in `text` (any
// bytes, NUL included) until the child has ended or `bound_ms` have passed.
// Returns the exit status when the child exited having written at least one
// byte; -1 when it could not be started, wrote nothing, was ended by a signal,
// overran the bound or wrote more than kCaptureMaxBytes (and was killed).
// `text` holds what was read in any case, at most kCaptureMaxBytes.
int capture_output(const char* program, std::span<const char* const> args, int bound_ms,
                   std::string& text);

// A monotonic clock in milliseconds, for the bounds (the wall clock may be set back).
int64_t monotonic_ms();

// The highest descriptor that the fallback loop closes, when the kernel cannot
// close a range: the soft RLIMIT_NOFILE, or 255 when getrlimit failed.
int fallback_close_top(bool getrlimit_ok, unsigned long long soft_limit);

}  // namespace status_agent
