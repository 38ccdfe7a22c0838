#pragma once
// The agent's children, each with a tag and a bound, and its only wait
// (tend_children). A child past its bound is killed with its process group
// and reported at once as overran; a killed child is only reaped once gone.

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace status_agent {

// Without pidfds, how often the children are asked whether they have ended.
inline constexpr int kFallbackTickMs = 10;
// The most output a child may write; past it it is killed and fails, so
// that no child can exhaust the agent's memory.
inline constexpr size_t kCaptureMaxBytes = 1024 * 1024;
inline constexpr int64_t kNever = INT64_MAX;

// Where children run: real processes (child_process.h), or a test's stand-ins.
struct ChildOps {
  // Starts `program` with `args`: its pid, with a pidfd in `pidfd` or -1, and
  // its output's read end in *out unless `out` is null; -1 when it cannot.
  pid_t (*start)(const char* program, std::span<const char* const> args, common::UniqueFd* out,
                 int& pidfd);
  int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
  bool (*ended)(pid_t pid);                         // as child_ended
  int (*reap)(pid_t pid, int& status);              // as reap_child
  void (*kill)(pid_t pid);                          // as kill_child
  pid_t (*ended_any)();                             // as any_child_ended
  void (*end_orphans)(int bound_ms);                // as end_all_children
  int (*runnable)();                                // as runnable_tasks
  int64_t (*demand_ms)(pid_t pid, int& processes);  // as tree_demand_ms
  int64_t (*clock)();                               // as monotonic_ms
};

ChildOps real_child_ops();

// How a child ended; wait_status -1: it could not be waited for, or wrote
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
  common::UniqueFd pidfd;
  common::UniqueFd out;
  std::string output;
  int64_t deadline_ms = kNever;  // its bound; none once killed
  bool killed = false;           // its end is reported already, or never will be
};

struct ChildSet {
  ChildOps ops = real_child_ops();
  common::UniqueFd keeper;   // hangs up when the process that started the agent has gone
  bool parent_gone = false;  // it has
  std::vector<Child> children;
  std::vector<Ended> ended;  // filled by tend_children for the caller to take
  std::vector<pollfd> fds;   // the poll set, kept for its capacity
};

// Starts `program` with `args` as child `tag`, bounded by `bound_ms`; with
// `capture` its output is kept. 0, or -1 when it could not be started.
int start_child(ChildSet& s, uint64_t tag, const char* program, std::span<const char* const> args,
                bool capture, int bound_ms);

// The live (not killed) child `tag`, or null.
const Child* find_child(const ChildSet& s, uint64_t tag);

// Reaps what ended and kills what overran (into s.ended); unless that found
// something, waits once until `input_fd` (if not negative) is readable, a
// child ends or passes its bound, the keeper's pipe hangs up (parent_gone),
// or `wake_ms` passes; then reaps again, orphans that came to the agent too.
// True when `input_fd` is readable or hung up. With nothing to wait for,
// returns at once.
bool tend_children(ChildSet& s, int input_fd, int64_t wake_ms);

// Kills child `tag` (or every child) with its process group; no end is reported.
void kill_tag(ChildSet& s, uint64_t tag);
void kill_children(ChildSet& s);

// The exit status of a capturing child that exited having written at least
// one byte; -1 otherwise (not started, nothing written, a signal, overran,
// too much output).
int capture_result(const Ended& e);

}  // namespace status_agent
