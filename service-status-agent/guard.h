#pragma once
// The guard: a small process that outlives the agent just long enough to
// kill the process groups of the children it still had, however the agent
// ends (end of input, a signal to it or to its whole process group,
// SIGKILL). The agent keeps each child's pid and start time in a table in
// memory it shares with the guard, so nothing the guard needs can be lost
// on the way; a slot is cleared before its child is reaped. When the
// agent's end of their socket closes, the guard kills each group whose
// leader is still the process the agent started, and exits. A guard that
// dies is noticed (its socket hangs up) and started again.

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "common/unique_fd.h"

namespace status_agent {

inline constexpr int kGuardSlots = 256;

struct GuardSlot {
  std::atomic<int32_t> pid{0};  // 0: free; written last, cleared first
  uint64_t start_ticks = 0;     // the child's start time, /proc/PID/stat field 22
};

struct Guard {
  GuardSlot* slots = nullptr;  // shared with the guard process; null: no guard
  common::UniqueFd sock;       // the agent's end; hangs up when the guard has gone
  pid_t pid = -1;
};

// Maps the table (once) and starts the guard process; -1 when it could not
// be started (the children then still die with the agent, not their own).
int start_guard(Guard& g);

// After the guard's socket hung up: reaps the guard and starts another.
void restart_guard(Guard& g);

// Records child `pid`: its slot, or -1 when there is no guard or no slot.
int guard_add(Guard& g, pid_t pid);

// Forgets slot `slot` (before its child is reaped); -1 is ignored.
void guard_remove(Guard& g, int slot);

// Whether the guard may kill group `pid` recorded with `recorded_ticks`,
// when the process now at that pid started at `now_ticks` (-1: there is
// none, so the group, if any member is left, still holds the number).
bool guard_may_kill(uint64_t recorded_ticks, int64_t now_ticks);

}  // namespace status_agent
