// The pixel integrator in its plain form: one camera path at a time, each
// step written out in turn, scalar, with the same operations in the same
// order as the fast forms. renderPixel's faster forms must return
// exactly what renderPixelReference returns for the same generator state;
// the tests compare against it, and the benchmarks measure the fast forms
// against it. So that the benchmarks' ratio is the one anyone would measure
// against a straightforward implementation, it is kept as lean as scalar
// code can be: the scene queries are inline, what depends only on the ray
// is computed once per query, a hit's position and normal are computed for
// the winner only, and the shadow test asks for the distance alone.
#pragma once

#include <cstdint>

#include "tracer/random.hpp"
#include "tracer/vec3.hpp"

namespace tracer {

// Light gathered by one path leaving the camera along the unit vector `dir`:
// up to four hits, the last of which always reflects, so at most three
// diffuse hits add at most 1 each. All three components are equal.
Vec3 raytrace(Xoshiro256pp& g, Vec3 dir);

// Where a pixel looks: its position on the image plane at z distance 1, in
// units of the shorter image side, and the jitter half-width (one pixel).
// A zero width or height yields infinities and NaN, which render as black.
struct PixelFrame {
    float planeX;
    float planeY;
    float jitter;
};
PixelFrame pixelFrame(std::int32_t ix, std::int32_t iy, std::uint64_t width, std::uint64_t height);

// One channel of the average through the tone curve c*1.4/(c+1), the
// square-root gamma and the clamps, to a byte. NaN below the curve gives 0,
// NaN above it (an infinite average) gives 255.
std::uint8_t toneMapChannel(float average);

// The packed pixel 0xFFrrggbb averaged over `samples` paths drawn from `g`.
// With 0 samples it is 0xFF000000 and `g` is untouched.
std::uint32_t renderPixelReference(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                   std::uint64_t width, std::uint64_t height,
                                   std::uint64_t samples);

// The same pixel taken up part-way: `done` of its paths are traced already
// and their light adds up to `sum` (one channel: all three are equal), and
// `g` stands after their draws. Traces the rest and returns the pixel that
// renderPixelReference returns; with done 0 and sum 0 it is that function.
std::uint32_t finishPixelReference(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                   std::uint64_t width, std::uint64_t height, std::uint64_t samples,
                                   std::uint64_t done, float sum);

}  // namespace tracer
