#pragma once
// Status probes: the `service` command's exit status as a status value.

#include <sys/types.h>

#include <cstdint>

namespace status_agent {

// How long a probe may run before its process group is killed.
inline constexpr int kProbeBoundMs = 5000;

using ProbeFn = int32_t (*)(const char* section, const char* service);

// The status value for a wait status: exit 0 gives 1, exit 1 gives 0, any
// other exit (127, could not be run, included) or a signal gives 2; a wait
// status of -1 (no child to wait for) gives -1.
int32_t status_from_wait(int wait_status);

// Runs `program` with section, "status" and, when not null, service (standard
// streams on /dev/null, at most bound_ms) and maps how it ended by
// status_from_wait; -1 when it could not be started.
int32_t probe_with(const char* program, int bound_ms, const char* section, const char* service);

// probe_with("service", kProbeBoundMs, ...): the probe the agent runs.
int32_t probe_status(const char* section, const char* service);

// Starts `service SECTION status [SERVICE]` at nice value `nice` and returns
// at once: the child's pid, or -1 when it could not be started. The caller
// bounds and reaps it.
pid_t spawn_probe(const char* section, const char* service, int nice);

}  // namespace status_agent
