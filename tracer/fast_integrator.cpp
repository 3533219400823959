#include "tracer/fast_integrator.hpp"

#include "tracer/fast_entry_points.hpp"

namespace tracer {
namespace {

const fast::Build& buildOf(FastIsa isa) {
    switch (isa) {
        case FastIsa::avx512: return fast::kBuildAvx512;
        case FastIsa::avx2: return fast::kBuildAvx2;
        case FastIsa::sse2: break;
    }
    return fast::kBuildSse2;
}

}  // namespace

std::string_view fastIsaName(FastIsa isa) {
    switch (isa) {
        case FastIsa::sse2: return "sse2";
        case FastIsa::avx2: return "avx2";
        case FastIsa::avx512: return "avx512";
    }
    return "unknown";
}

// The checks cover every extension the file for that level is compiled with
// (see CMakeLists.txt); __builtin_cpu_supports also requires the operating
// system to save the wider registers.
bool fastIsaSupported(FastIsa isa) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    switch (isa) {
        case FastIsa::sse2: return true;
        case FastIsa::avx2: return avx2;
        case FastIsa::avx512:
            return avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq");
    }
    return false;
}

FastIsa fastIsaSelected() {
    if (fastIsaSupported(FastIsa::avx512)) return FastIsa::avx512;
    if (fastIsaSupported(FastIsa::avx2)) return FastIsa::avx2;
    return FastIsa::sse2;
}

std::uint32_t renderPixelFast(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                              std::uint64_t width, std::uint64_t height, std::uint64_t samples) {
    // Chosen once; the CPU does not change under a running program.
    static const auto renderPixelSelected = buildOf(fastIsaSelected()).renderPixel;
    return renderPixelSelected(g, ix, iy, width, height, samples);
}

std::uint32_t renderPixelFastWith(FastIsa isa, Xoshiro256pp& g, std::int32_t ix,
                                  std::int32_t iy, std::uint64_t width, std::uint64_t height,
                                  std::uint64_t samples) {
    return buildOf(isa).renderPixel(g, ix, iy, width, height, samples);
}

const fast::Build& fastBuild(FastIsa isa) { return buildOf(isa); }

}  // namespace tracer
