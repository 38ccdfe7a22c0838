#pragma once
// The agent as two processes, the keeper snmpd starts and the worker that
// serves, so that nothing a probe starts outlives it: the README's
// "Nothing a probe starts outlives the agent".

#include <sys/types.h>

#include "common/unique_fd.h"

namespace status_agent {

// How long ending every child may take at most (end_all_children).
inline constexpr int kEndChildrenMs = 1000;

// In the worker: returns the read end of the pipe that hangs up when the
// keeper has gone. In the keeper: waits for the worker, ends whatever is
// left (end_all_children) and exits with the worker's status; never
// returns. When the worker cannot be forked, returns an invalid descriptor
// in the one process, which then serves alone (a subreaper still).
common::UniqueFd split_keeper();

// Kills every child of this process with SIGKILL and reaps them, round
// after round (what they leave comes here too), until none is left or
// `bound_ms` has passed. Signals only its own unreaped children, whose pids
// no other process can hold.
void end_all_children(int bound_ms);

}  // namespace status_agent
