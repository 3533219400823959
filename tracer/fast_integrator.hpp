// The fast form of the pixel integrator, compiled for several instruction
// sets and chosen at run time by what the CPU supports. Every form returns
// exactly what renderPixelReference returns for the same generator state and
// leaves the state where renderPixelReference leaves it.
#pragma once

#include <cstdint>
#include <string_view>

#include "tracer/random.hpp"

namespace tracer {

namespace fast {
struct Build;
}

// The instruction sets the fast integrator is built for, narrowest first.
// sse2 is the x86-64 baseline and runs everywhere.
enum class FastIsa : std::uint8_t { sse2, avx2, avx512 };

inline constexpr FastIsa kFastIsas[] = {FastIsa::sse2, FastIsa::avx2, FastIsa::avx512};

std::string_view fastIsaName(FastIsa isa);

// Whether this CPU and operating system can run the form built for `isa`.
bool fastIsaSupported(FastIsa isa);

// The widest supported form; renderPixelFast uses it.
FastIsa fastIsaSelected();

// The pixel of renderPixelReference, computed by the selected form.
std::uint32_t renderPixelFast(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                              std::uint64_t width, std::uint64_t height, std::uint64_t samples);

// The same by the form built for `isa`, which must be supported.
std::uint32_t renderPixelFastWith(FastIsa isa, Xoshiro256pp& g, std::int32_t ix,
                                  std::int32_t iy, std::uint64_t width, std::uint64_t height,
                                  std::uint64_t samples);

// The entry points of the form built for `isa` (tracer/fast_entry_points.hpp),
// for tests and benchmarks; `isa` must be supported.
const fast::Build& fastBuild(FastIsa isa);

}  // namespace tracer
