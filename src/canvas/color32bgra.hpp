// Pixel word packing: 0xAARRGGBB, in memory blue, green, red, alpha.
#pragma once

#include <cstdint>

constexpr std::uint32_t makeColor32bgra(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) |
           std::uint32_t{b};
}
