// Pixel routines for the renderer tests: each returns a value that names the
// position it was called for, so a stored pixel tells which call produced it.
#pragma once

#include <cstdint>

// Opaque pixel naming (x, y); positions up to 4095 in each direction stay
// distinct, which covers every canvas the tests use.
constexpr std::uint32_t positionPixel(std::int64_t x, std::int64_t y) {
    return 0xFF000000u | (static_cast<std::uint32_t>(y & 0xFFF) << 12) |
           static_cast<std::uint32_t>(x & 0xFFF);
}
