// The per-instruction-set builds of the fast integrator (tracer/fast_*.cpp).
// Call them only through tracer/fast_integrator.hpp, which checks the CPU.
#pragma once

#include <cstdint>

#include "tracer/random.hpp"
#include "tracer/vec3.hpp"

namespace tracer::fast {

// The scene query of a fast build, for comparison with intersect::rayScene.
// A trivial record: nothing that has (even implicit) member functions is
// built in these files, so no out-of-line copy compiled for a wider
// instruction set can be shared with the rest of the program.
struct QueryResult {
    bool hit;
    float distance;
    float position[3];
    float normal[3];
};

QueryResult raySceneSse2(const Vec3& origin, const Vec3& dir);
bool occludedSse2(const Vec3& origin, const Vec3& dir, float limit);
std::uint32_t renderPixelSse2(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                              std::uint64_t width, std::uint64_t height, std::uint64_t samples);
QueryResult raySceneAvx2(const Vec3& origin, const Vec3& dir);
bool occludedAvx2(const Vec3& origin, const Vec3& dir, float limit);
std::uint32_t renderPixelAvx2(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                              std::uint64_t width, std::uint64_t height, std::uint64_t samples);
QueryResult raySceneAvx512(const Vec3& origin, const Vec3& dir);
bool occludedAvx512(const Vec3& origin, const Vec3& dir, float limit);
std::uint32_t renderPixelAvx512(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                std::uint64_t width, std::uint64_t height, std::uint64_t samples);

}  // namespace tracer::fast
