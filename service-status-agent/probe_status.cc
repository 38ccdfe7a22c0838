/*
 * Converts how a child ended into the agent's status value.
 */
#include "service-status-agent/probe_status.h"

#include <sys/wait.h>

namespace status_agent {

int32_t status_from_wait(int wait_status) {
  // Tested first because WIFEXITED reads -1 as no exit, which would give 2.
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

}  // namespace status_agent
