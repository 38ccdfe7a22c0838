/*
 * Runs the `service` command as a status probe, either waited for within a bound or started in the
 * background, and maps how it ended to a status value.
 */
#include "probe.h"

#include <sys/wait.h>

#include "child_process.h"

namespace status_agent {

int32_t status_from_wait(int wait_status) {
  if (wait_status == -1) return -1;
  if (WIFEXITED(wait_status)) {
    switch (WEXITSTATUS(wait_status)) {
      case 0:
        return 1;
      case 1:
        return 0;
      default:
        return 2;
    }
  }
  return 2;
}

int32_t probe_with(const char* program, int bound_ms, const char* section, const char* service) {
  const char* args[3] = {section, "status", service};
  const int64_t started = monotonic_ms();
  const pid_t pid = spawn_child(nullptr, nullptr, program,
                                std::span<const char* const>(args, service != nullptr ? 3 : 2));
  // A failed spawn returns -1 without waiting, the same value status_from_wait gives for -1.
  if (pid < 0) return -1;
  return status_from_wait(wait_child(pid, started, bound_ms));
}

int32_t probe_status(const char* section, const char* service) {
  return probe_with("service", kProbeBoundMs, section, service);
}

pid_t spawn_probe(const char* section, const char* service, int nice) {
  const char* args[3] = {section, "status", service};
  return spawn_child(nullptr, nullptr, "service",
                     std::span<const char* const>(args, service != nullptr ? 3 : 2), nice);
}

}  // namespace status_agent
