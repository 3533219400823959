// The two clocks the renderers use.
#pragma once

#include <cstdint>

// Sleeps on the monotonic clock. A signal does not cut the sleep short: it is
// resumed for whatever time remains.
void sleepMonotonic(std::uint64_t nanoseconds);

// Wall-clock time (CLOCK_REALTIME) in nanoseconds since the Unix epoch, or 0
// when the clock cannot be read.
std::int64_t realtimeNanos();

// Monotonic time in nanoseconds from an arbitrary start, for measuring spans.
std::int64_t monotonicNanos();
