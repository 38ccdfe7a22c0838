#pragma once
// Status probes: the `service` command's exit status as a status value.

#include <cstdint>

namespace status_agent {

// The status value for a wait status: exit 0 gives 1, exit 1 gives 0, any
// other exit (127, could not be run, included) or a signal gives 2; a wait
// status of -1 (no process could be made, or it could not be waited for)
// gives -1.
int32_t status_from_wait(int wait_status);

}  // namespace status_agent
