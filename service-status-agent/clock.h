#pragma once
// The agent's clock: status ages, the reload schedule and every bound count
// in CLOCK_MONOTONIC milliseconds. The wall clock is never read: NTP steps it
// and a board without a real-time clock starts near the epoch.

#include <cstdint>

namespace status_agent {

// Milliseconds since some fixed point (boot); -1 when the clock cannot be read.
int64_t monotonic_ms();

}  // namespace status_agent
