// The fast integrator compiled for avx2: this file alone is built with
// that instruction set enabled (see CMakeLists.txt), and it runs only when
// fast_integrator.cpp has found the CPU to support it.
#include "tracer/fast_entry_points.hpp"
#include "tracer/fast_kernel.hpp"

namespace tracer::fast {
namespace {
struct Isa {
    static constexpr IsaLevel level = IsaLevel::avx2;
};
using Core = FastCore<Isa>;
}  // namespace

std::uint32_t renderPixelAvx2(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                              std::uint64_t width, std::uint64_t height, std::uint64_t samples) {
    return Core::renderPixel(g, ix, iy, width, height, samples);
}

QueryResult raySceneAvx2(const Vec3& origin, const Vec3& dir) { return Core::query(origin, dir); }

bool occludedAvx2(const Vec3& origin, const Vec3& dir, float limit) {
    return Core::occludedRay(origin, dir, limit);
}

}  // namespace tracer::fast
