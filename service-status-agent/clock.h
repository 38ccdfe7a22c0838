#pragma once
// The wall clock in milliseconds, as the cache and reload schedule count it.

#include <cstdint>

namespace status_agent {

// Milliseconds for a time of day given in seconds and microseconds, in 64-bit
// arithmetic (seconds x 1000 + microseconds / 1000, truncating).
int64_t ms_from_timeval(int64_t seconds, int64_t microseconds);

// The wall-clock time from gettimeofday, in milliseconds; -1 when it fails.
int64_t now_ms();

}  // namespace status_agent
