// Comparing vectors of the tracing core in tests: bit for bit, as the core's
// results are specified, with the components that differ named in the
// failure message.
#pragma once

#include <bit>
#include <cstdint>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "tracer/vec3.hpp"

namespace tracer {

// GoogleTest prints a Vec3 as its components instead of as bytes.
inline void PrintTo(const Vec3& v, std::ostream* os) {
    *os << '(' << v.x << ", " << v.y << ", " << v.z << ')';
}

}  // namespace tracer

namespace testsupport {

// Whether got and expected hold the same bits in every component: -0 is not
// +0, and a NaN matches only the same NaN.
inline testing::AssertionResult sameBits(const tracer::Vec3& got, const tracer::Vec3& expected) {
    const float g[3] = {got.x, got.y, got.z};
    const float e[3] = {expected.x, expected.y, expected.z};
    std::ostringstream differences;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t gb = std::bit_cast<std::uint32_t>(g[i]);
        const std::uint32_t eb = std::bit_cast<std::uint32_t>(e[i]);
        if (gb == eb) continue;
        differences << "xyz"[i] << ": got " << g[i] << " (0x" << std::hex << gb << "), expected "
                    << e[i] << " (0x" << eb << std::dec << "); ";
    }
    if (differences.tellp() == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << differences.str();
}

// The first three lanes of a vector register or array, as a Vec3.
template <typename Lanes>
tracer::Vec3 xyz(const Lanes& lanes) {
    return {lanes[0], lanes[1], lanes[2]};
}

}  // namespace testsupport
