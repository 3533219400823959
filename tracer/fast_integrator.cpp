/*
 * Decides at run time whether a build of the fast integrator can run here, and forwards calls to
 * it. Each request goes through the build's record in kFastIsaTable; the support check reads only
 * that record's feature string, so it can precede any call into the build.
 */
#include "tracer/fast_integrator.hpp"

#if defined(__x86_64__)
#include "tracer/fast_entry_points.hpp"
#endif

namespace tracer {

#if defined(__x86_64__)

// __builtin_cpu_supports takes only a literal name, hence one line per
// feature; it also requires the operating system to save the wider
// registers.
bool cpuHasFeature(std::string_view feature) {
    // Needed if a static initializer asks before the runtime's own constructor has filled in the
    // CPU data.
    __builtin_cpu_init();
    if (feature == "sse2") return __builtin_cpu_supports("sse2");
    if (feature == "popcnt") return __builtin_cpu_supports("popcnt");
    if (feature == "bmi") return __builtin_cpu_supports("bmi");
    if (feature == "bmi2") return __builtin_cpu_supports("bmi2");
    if (feature == "avx") return __builtin_cpu_supports("avx");
    if (feature == "avx2") return __builtin_cpu_supports("avx2");
    if (feature == "avx512f") return __builtin_cpu_supports("avx512f");
    if (feature == "avx512vl") return __builtin_cpu_supports("avx512vl");
    if (feature == "avx512bw") return __builtin_cpu_supports("avx512bw");
    if (feature == "avx512dq") return __builtin_cpu_supports("avx512dq");
    // A build listing a feature without a line above therefore counts as unsupported on every CPU.
    return false;
}

bool fastIsaSupported(FastIsa isa) {
    std::string_view features = fastBuild(isa).cpuFeatures;
    while (!features.empty()) {
        const std::size_t comma = features.find(',');
        // For "avx2,bmi" comma is 4, then npos, with which substr takes the whole rest, "bmi".
        if (!cpuHasFeature(features.substr(0, comma))) return false;
        // Without this, npos + 1 would wrap to 0, remove nothing and loop forever.
        if (comma == std::string_view::npos) break;
        features.remove_prefix(comma + 1);
    }
    return true;
}

std::uint32_t renderPixelFastWith(FastIsa isa, Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                  std::uint64_t width, std::uint64_t height,
                                  std::uint64_t samples) {
    return fastBuild(isa).renderPixel(g, ix, iy, width, height, samples);
}

const fast::Build& fastBuild(FastIsa isa) {
    // Unchecked index: isa must be a declared enumerator.
    return *kFastIsaTable[static_cast<std::size_t>(isa)].build;
}

#endif

}  // namespace tracer
