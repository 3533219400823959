/*
 * Wraps the POSIX clock calls: the two readers flatten a timespec into one signed count of
 * nanoseconds, and the sleep splits its count back into seconds and a remainder.
 */
#include "render/clock.hpp"

#include <cerrno>
#include <ctime>

namespace {

constexpr std::int64_t nanosPerSecond = 1'000'000'000;

std::int64_t toNanos(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * nanosPerSecond + ts.tv_nsec;
}

}  // namespace

void sleepMonotonic(std::uint64_t nanoseconds) {
    // 1'500'000'000 becomes 1 s and 500'000'000 ns; clock_nanosleep rejects a tv_nsec of a full
    // second or more.
    timespec request{.tv_sec = static_cast<time_t>(nanoseconds / nanosPerSecond),
                     .tv_nsec = static_cast<long>(nanoseconds % nanosPerSecond)};
    timespec remaining{};
    // clock_nanosleep returns the error number instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) {
        request = remaining;
    }
}

std::int64_t realtimeNanos() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return toNanos(ts);
}

std::int64_t monotonicNanos() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return toNanos(ts);
}
