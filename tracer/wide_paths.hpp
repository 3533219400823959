// The wide kernel: many tile streams at once, one per SIMD lane.
//
// Every tile of a pool with tile streams is an independent computation with
// a generator of its own, so one lane can trace one tile's pixels while the
// other lanes trace other tiles: all lanes test the same objects (broadcast,
// in the scene's order), each keeps its own nearest hit by compare and
// masked move, and a lane whose path ends starts its next sample at once.
// Each lane performs exactly the operations of the plain integrator
// (renderPixelReference) on its own pixel, in the same order, and its
// generator moves only where that lane draws: every pixel comes out as the
// portable core makes it from the tile's stream.
//
// The caller (the worker pool) owns a WideLanes record per worker, puts a
// tile into each free lane (wideStartTile), and calls the build's step,
// which runs rounds until a pixel is finished, a lane is handed over or the
// stop flag is seen. Finished pixels come back with their lanes; a lane
// whose tile is done is free again. When few lanes are left busy, the caller
// asks for them to be handed over (WideLanes::handOver): each stops at the
// end of its current path, and the one-ray kernel finishes its pixel from
// the lane's generator, sample count and colour sum (finishPixel), then the
// rest of its tile.
//
// The instruction-set builds are x86-64 code (tracer/wide_isa_*.cpp); on any
// other processor the table is empty and no wide kernel exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tracer/fast_integrator.hpp"
#include "tracer/random.hpp"

namespace tracer {

// Lanes of the widest build; the record below has room for that many.
inline constexpr unsigned kWideLanesMax = 16;

// A tile for a lane: the stream it draws from (tileStreamInitialState) and
// its pixels, rows y0 to y1 - 1, each from x0 to x1 - 1.
struct WideTile {
    std::uint64_t stream;
    std::uint64_t x0;
    std::uint64_t x1;
    std::uint64_t y0;
    std::uint64_t y1;
};

// How busy the lanes were: rounds of each part and the lanes taking part,
// summed (the benchmarks divide one by the other).
struct WideLaneUse {
    std::uint64_t rounds = 0;        // rounds, each one nearest-hit query
    std::uint64_t queryLanes = 0;    // busy lanes in those queries
    std::uint64_t shadowRounds = 0;  // rounds with a shadow query
    std::uint64_t shadowLanes = 0;   // lanes that needed it
    std::uint64_t sphereRounds = 0;  // rounds of randSphere's rejection loop
    std::uint64_t sphereLanes = 0;   // lanes drawing a candidate in them
};

// The lanes of one worker between steps. Fields marked "per lane" hold one
// entry per lane; bit l of a lane set stands for lane l.
struct alignas(64) WideLanes {
    // The image and the samples per pixel (set by wideLanesFor).
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t samples = 0;

    // Lanes holding a tile; lanes that begin a camera path at the next
    // round; lanes to hand over at the end of their current path (the
    // caller's to set).
    std::uint32_t busy = 0;
    std::uint32_t newPath = 0;
    std::uint32_t handOver = 0;

    // Per lane: the generator, word by word.
    alignas(64) std::uint64_t generator[4][kWideLanesMax]{};
    // Per lane: the path in flight (ray, light point, light gathered, hits
    // so far) and the pixel's sums (colour, paths finished).
    alignas(64) float origin[3][kWideLanesMax]{};
    alignas(64) float direction[3][kWideLanesMax]{};
    alignas(64) float light[3][kWideLanesMax]{};
    alignas(64) float accum[kWideLanesMax]{};
    alignas(64) float bounce[kWideLanesMax]{};
    alignas(64) float color[kWideLanesMax]{};
    alignas(64) std::uint32_t finished[kWideLanesMax]{};
    // Per lane: the pixel (pixelFrame's values, and where it lies), the tile.
    alignas(64) float planeX[kWideLanesMax]{};
    alignas(64) float planeY[kWideLanesMax]{};
    alignas(64) float jitter[kWideLanesMax]{};
    std::uint64_t x[kWideLanesMax]{};
    std::uint64_t y[kWideLanesMax]{};
    WideTile tile[kWideLanesMax]{};

    WideLaneUse use;
};

// A pixel a step finished: its lane, where it lies and its packed word.
struct WidePixel {
    unsigned lane;
    std::uint64_t x;
    std::uint64_t y;
    std::uint32_t word;
};

// What a step did: `pixels` entries of the caller's array written (at most
// one per lane, in lane order), the lanes whose tile those pixels completed
// (free now), and the lanes handed over (free now; the one-ray kernel
// finishes their pixel and tile from what the record holds for them).
struct WideStep {
    unsigned pixels = 0;
    std::uint32_t tilesDone = 0;
    std::uint32_t handedOver = 0;
};

using WidePixels = std::array<WidePixel, kWideLanesMax>;

// The largest sample count a lane counts exactly (a 32-bit counter); the
// pool leaves larger counts to the one-ray kernel.
inline constexpr std::uint64_t kWideMaxSamples = 0xFFFFFFFFu;

// For the tests: one round's scene queries on rays of the caller's choice,
// one per lane (the first `lanes` entries of each array), with nothing else
// of a round around them.
struct WideQueries {
    // Per lane: the ray, and the shadow query's limit (a light's distance).
    alignas(64) float origin[3][kWideLanesMax]{};
    alignas(64) float direction[3][kWideLanesMax]{};
    alignas(64) float limit[kWideLanesMax]{};
    // Per lane: the nearest hit's distance (kFarDistance where none), the
    // object's index in secondSceneObjects (-1 where none), and the point
    // and normal a bounce takes from them; bit l of `blocked` for lane l:
    // whether the shadow query finds an object not beyond the limit.
    alignas(64) float distance[kWideLanesMax]{};
    alignas(64) float object[kWideLanesMax]{};
    alignas(64) float position[3][kWideLanesMax]{};
    alignas(64) float normal[3][kWideLanesMax]{};
    std::uint32_t blocked = 0;
};

namespace wide {
// The entry points of one build (tracer/wide_isa_*.cpp).
struct Build {
    // The extensions the build is compiled with, in GCC's target names.
    const char* cpuFeatures;
    // Lanes per step (at most kWideLanesMax).
    unsigned lanes;
    // Below this many busy lanes, with no tile left to start, the one-ray
    // kernel finishes the work faster than the lanes (each build's
    // kHandOverBelow, where the measurement behind it is given).
    unsigned handOverBelow;
    // Runs rounds until a pixel is finished or a lane handed over, until no
    // lane is busy, or until `stop` (read atomically, once a round) is set.
    WideStep (*step)(WideLanes& lanes, WidePixels& pixels, const bool& stop);
    // For the tests: the lanes' conversion of generator outputs to randF32's
    // n = float(v) * 2^-64, the first `lanes` entries.
    void (*unitsFromOutputs)(const std::uint64_t (&v)[kWideLanesMax], float (&n)[kWideLanesMax]);
    // For the tests: the nearest-hit and shadow queries of a round, the
    // code a step runs, on the rays of `queries`.
    void (*queries)(WideQueries& queries);
};
}  // namespace wide

#if defined(__x86_64__)
namespace wide {
extern const Build kBuildAvx2;
extern const Build kBuildAvx512;
}  // namespace wide

// The instruction sets of the wide kernel, and the one-ray build each needs
// the processor to run (the same extensions).
enum class WideIsa : std::uint8_t { avx2, avx512 };

struct WideIsaEntry {
    WideIsa isa;
    std::string_view name;
    FastIsa sameFeaturesAs;
    const wide::Build* build;
};

inline constexpr WideIsaEntry kWideIsaTable[] = {
    {WideIsa::avx2, "avx2-wide", FastIsa::avx2, &wide::kBuildAvx2},
    {WideIsa::avx512, "avx512-wide", FastIsa::avx512, &wide::kBuildAvx512},
};

consteval bool wideIsaTableFollowsTheEnumeration() {
    for (std::size_t i = 0; i < std::size(kWideIsaTable); ++i) {
        if (static_cast<std::size_t>(kWideIsaTable[i].isa) != i) return false;
    }
    return true;
}
static_assert(wideIsaTableFollowsTheEnumeration());

inline constexpr auto kWideIsas = [] {
    std::array<WideIsa, std::size(kWideIsaTable)> isas{};
    for (std::size_t i = 0; i < isas.size(); ++i) isas[i] = kWideIsaTable[i].isa;
    return isas;
}();

constexpr std::string_view wideIsaName(WideIsa isa) {
    return kWideIsaTable[static_cast<std::size_t>(isa)].name;
}
constexpr FastIsa wideIsaNeeds(WideIsa isa) {
    return kWideIsaTable[static_cast<std::size_t>(isa)].sameFeaturesAs;
}
constexpr const wide::Build& wideBuild(WideIsa isa) {
    return *kWideIsaTable[static_cast<std::size_t>(isa)].build;
}

#else

enum class WideIsa : std::uint8_t {};
inline constexpr std::array<WideIsa, 0> kWideIsas{};
constexpr std::string_view wideIsaName(WideIsa) { return {}; }
constexpr FastIsa wideIsaNeeds(WideIsa) { return {}; }

#endif

// A record for an image of width x height pixels at `samples` paths per
// pixel (1 to kWideMaxSamples), no lane busy.
void wideLanesFor(WideLanes& lanes, std::uint64_t width, std::uint64_t height,
                  std::uint32_t samples);

// Puts `tile` into free lane `lane`: its stream's first state, its first
// pixel, a camera path to begin.
void wideStartTile(WideLanes& lanes, unsigned lane, const WideTile& tile);

// Readies `lane` for the pixel at its x and y: pixelFrame's values, no
// path finished, no colour yet.
void wideStartPixel(WideLanes& lanes, unsigned lane);

// The generator of `lane` where it stands.
Xoshiro256pp wideLaneGenerator(const WideLanes& lanes, unsigned lane);

}  // namespace tracer
