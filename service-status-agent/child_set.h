#pragma once
// The agent's children, whatever they are for: each starts with a bound
// and a tag. tend_children is the agent's only wait: one poll over the
// agent's input, the children's pidfds and output pipes and the guard's
// socket, whose timeout is the nearest deadline or wake time. A child past
// its bound is killed with its process group and reported at once as
// overran; nobody waits for a killed child: it is reaped once it has gone.

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "service-status-agent/guard.h"

namespace status_agent {

// Without pidfds, how often the children are asked whether they have ended.
inline constexpr int kFallbackTickMs = 10;
// The most output a child may write: one that writes more is killed and
// reported as failed, so that no child can exhaust the agent's memory.
inline constexpr size_t kCaptureMaxBytes = 1024 * 1024;
inline constexpr int64_t kNever = INT64_MAX;

// Where children run: real processes, or a test's stand-ins.
struct ChildOps {
  // Starts `program` with `args`: its pid, with a pidfd (readable once it has
  // ended) in `pidfd` or -1, and its output's read end in *out when `out` is
  // not null; -1 when it could not be started.
  pid_t (*start)(const char* program, std::span<const char* const> args, UniqueFd* out, int& pidfd);
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  bool (*ended)(pid_t pid);             // as child_ended
  int (*reap)(pid_t pid, int& status);  // as reap_child, once ended: 1 or -1
  void (*kill)(pid_t pid);              // SIGKILL to the child's process group
  int64_t (*demand_ms)(pid_t pid);      // as tree_demand_ms
  int64_t (*clock)();                   // monotonic milliseconds
};

// Real children: child_process.h, poll and monotonic_ms.
ChildOps real_child_ops();

// How a child ended. wait_status -1: it could not be waited for, or wrote
// more than kCaptureMaxBytes.
struct Ended {
  uint64_t tag = 0;
  int wait_status = -1;
  bool overran = false;
  std::string output;
};

struct Child {
  uint64_t tag = 0;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;
  std::string output;
  int64_t deadline_ms = kNever;  // its bound; none once killed
  bool killed = false;           // its end is already reported, or never will be
  int guard_slot = -1;
};

struct ChildSet {
  ChildOps ops = real_child_ops();
  Guard guard;  // no guard in tests
  std::vector<Child> children;
  std::vector<Ended> ended;  // filled by tend_children; the caller takes them
  std::vector<pollfd> fds;   // tend's poll set, kept for its capacity
};

// Starts `program` with `args` as child `tag`, killed after `bound_ms`;
// with `capture`, its output is kept (see Ended). 0, or -1 when it could
// not be started.
int start_child(ChildSet& s, uint64_t tag, const char* program, std::span<const char* const> args,
                bool capture, int bound_ms);

// The live (not killed) child `tag`, or null.
const Child* find_child(const ChildSet& s, uint64_t tag);

// Reaps what ended and kills what overran (both into s.ended), then waits
// once: until `input_fd` (when not negative) is readable, a child ends or
// passes its bound, or `wake_ms` passes; and reaps again. True when
// `input_fd` is readable or has hung up. Returns at once when there is
// nothing to wait for.
bool tend_children(ChildSet& s, int input_fd, int64_t wake_ms);

// Kills child `tag` with its process group; its end is never reported.
void kill_tag(ChildSet& s, uint64_t tag);

// Kills every child; no end is reported.
void kill_children(ChildSet& s);

// Runs `program` with `args` as child `tag` and waits for it within
// `bound_ms`; its output in `text` (at most kCaptureMaxBytes). Returns its
// exit status when it exited having written at least one byte; -1 when it
// could not be started, wrote nothing, was ended by a signal, overran its
// bound or wrote too much. The child's end, not the end of its output, ends
// the capture. Ends of other children stay in s.ended.
int capture_output(ChildSet& s, uint64_t tag, const char* program,
                   std::span<const char* const> args, int bound_ms, std::string& text);

// capture_output's result for an Ended of a capturing child.
int capture_result(const Ended& e);

}  // namespace status_agent
