// The pictures behind the program's icons: a square crop of the scene (the
// sphere and the sunlit patch) rendered large with many samples, reduced to
// each icon size by area averaging, then given a tone curve that keeps the
// small sizes legible.
//
// Everything here is exact: the same crop, samples and curve give the same
// bytes on every machine (the tracing core is bit-exact, the reduction works
// in integers, the curve uses only correctly rounded operations).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "render/pixel_fn.hpp"

// Row by row, opaque 0xFFRRGGBB words (the canvas's and _NET_WM_ICON's
// packing).
struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
};

// Pixels [x, x + size) by [y, y + size) of the frame by frame picture of the
// scene, which shows what the square window of that size shows.
struct SceneCrop {
    std::uint32_t frame = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t size = 0;
};

// Renders the crop with `pixel` (the tracing core's renderPixel, at
// cfg.samples per pixel, on the calling thread's random stream: stream 0,
// the one `pathtracer-render --threads 1` draws from, unless the thread chose
// another), row by row and left to right.
IconImage renderSceneCrop(const SceneCrop& crop, PixelFn pixel);

// The picture at width x height by area averaging: each output pixel is the
// mean of the source area it covers, a source pixel counting with the part
// of it that lies inside, each channel rounded to the nearest integer (halves
// up). Exact integer arithmetic. Any sizes up to 65535; an output as large
// as the source is the source itself, an empty source gives black. Alpha is
// 0xFF throughout.
IconImage areaDownscale(const IconImage& source, std::uint32_t width, std::uint32_t height);

// A tone curve on each channel: the levels `black` to `white` are stretched
// to 0 to 255 (values outside clipped), then the mid-tones are lifted by
// `lift` (0: none; t becomes t + lift * t * (1 - t), which stays increasing
// for lift up to 1).
struct ToneCurve {
    std::uint8_t black = 0;
    std::uint8_t white = 255;
    double lift = 0.0;
};

// The curve's value for every level, rounded to nearest.
std::array<std::uint8_t, 256> toneTable(const ToneCurve& curve);

// The picture with each channel passed through the curve's table.
IconImage applyTone(const IconImage& image, const ToneCurve& curve);
