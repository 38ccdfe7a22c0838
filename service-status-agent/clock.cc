#include "clock.h"

#include <sys/time.h>

#include <ctime>

// The appliance's 32-bit build uses a 64-bit time_t so that the clock stays
// right past 2038.
static_assert(sizeof(time_t) >= 8, "build with a 64-bit time_t (-D_TIME_BITS=64)");

namespace status_agent {

int64_t ms_from_timeval(int64_t seconds, int64_t microseconds) {
  return seconds * 1000 + microseconds / 1000;
}

int64_t now_ms() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  return ms_from_timeval(static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec));
}

}  // namespace status_agent
