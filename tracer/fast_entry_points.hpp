// The per-instruction-set builds of the fast integrator
// (tracer/fast_isa_*.cpp), each a record of the CPU features it needs and its
// entry points. Reach them through tracer/fast_integrator.hpp, which checks
// the CPU first.
#pragma once

#include <cstdint>

#include "tracer/random.hpp"
#include "tracer/vec3.hpp"

namespace tracer::fast {

// The scene query of a build, for comparison with intersect::rayScene. A
// trivial record: nothing that has (even implicit) member functions is
// built in the per-instruction-set files, so no out-of-line copy compiled
// for a wider instruction set can be shared with the rest of the program.
struct QueryResult {
    bool hit;
    float distance;
    float position[3];
    float normal[3];
};

struct Build {
    // The extensions the build is compiled with, in GCC's target names,
    // comma-separated ("avx2,bmi,..."); the CPU must have every one.
    const char* cpuFeatures;

    // renderPixelReference's result and final state.
    std::uint32_t (*renderPixel)(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                 std::uint64_t width, std::uint64_t height, std::uint64_t samples);

    // finishPixelReference's result and final state.
    std::uint32_t (*finishPixel)(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                 std::uint64_t width, std::uint64_t height, std::uint64_t samples,
                                 std::uint64_t done, float sum);

    // For the tests, the parts against their plain forms: intersect::rayScene;
    // whether a shadow ray with that light distance is blocked; randF32's
    // conversion of one output, n = float(v) * 2^-64; randSphere.
    QueryResult (*rayScene)(const Vec3& origin, const Vec3& dir);
    bool (*occluded)(const Vec3& origin, const Vec3& dir, float limit);
    float (*unitFromOutput)(std::uint64_t v);
    void (*randSphere)(Xoshiro256pp& g, float (&point)[3]);
};

}  // namespace tracer::fast
