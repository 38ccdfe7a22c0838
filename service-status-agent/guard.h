#pragma once
// The guard: a small process that outlives the agent just long enough to
// kill the process groups of the children it still had, however the agent
// ends (end of input, a signal, SIGKILL). The agent tells it each child's
// pid when the child starts and again once it is reaped; when the agent's
// end of the socket closes, the guard kills every group it still knows and
// exits. It holds none of the agent's standard streams.

#include <sys/types.h>

#include "common/unique_fd.h"

namespace status_agent {

// Starts the guard; the agent's end of its socket, or an invalid descriptor
// when it could not be started (the children then still die with the agent,
// but not their own children).
UniqueFd start_guard();

// Tells the guard that child `pid` started (`alive` true) or was reaped.
// Never waits: a message that the socket cannot take at once is dropped.
void guard_tell(const UniqueFd& guard, pid_t pid, bool alive);

}  // namespace status_agent
