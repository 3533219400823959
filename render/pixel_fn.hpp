// The shape of a pixel routine as the renderers call it.
//
// The program always renders with renderPixel of the tracing core; the
// renderers take the routine as a plain function pointer so that tests can
// watch which pixels are traced, in which order and how often.
#pragma once

#include <cstdint>

// Packed 0xAARRGGBB pixel for column ix, row iy of a width x height image.
using PixelFn = std::uint32_t (*)(std::int32_t ix, std::int32_t iy, std::uint64_t width,
                                  std::uint64_t height);
