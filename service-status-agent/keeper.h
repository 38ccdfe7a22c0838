#pragma once
// The agent runs as two processes, so that nothing a probe starts outlives
// it however it ends. The process snmpd starts (the keeper) forks the
// worker, which leads a session of its own (a signal to the keeper's
// process group does not reach it) and runs the loop and every child. Both
// are child subreapers: what a probe leaves behind, in any process group or
// session, comes to the worker while it lives, and to the keeper after.
// When the keeper goes (SIGKILL included) the worker's pipe from it hangs
// up and the worker ends as at the end of input; when the worker goes, the
// keeper kills what came to it and exits as the worker did. Only both
// killed at once leave a probe's processes to init.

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
