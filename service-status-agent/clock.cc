/*
 * Reads CLOCK_MONOTONIC as whole milliseconds, truncating nanoseconds; -1 on failure.
 */
#include "service-status-agent/clock.h"

#include <ctime>

namespace status_agent {

int64_t monotonic_ms() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace status_agent
