// The fast form of the pixel integrator, compiled for several instruction
// sets and chosen at run time by what the CPU supports. Every form returns
// exactly what renderPixelReference returns for the same generator state and
// leaves the state where renderPixelReference leaves it. The instruction sets
// are x86-64's: on any other processor there is none, and renderPixel runs
// renderPixelReference itself (tracer/kernel_choice.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tracer/random.hpp"

namespace tracer {

#if defined(__x86_64__)
namespace fast {
struct Build;
// One per file tracer/fast_isa_*.cpp (see tracer/fast_entry_points.hpp).
extern const Build kBuildSse2;
extern const Build kBuildAvx2;
extern const Build kBuildAvx512;
extern const Build kBuildAvx512Ymm;
}  // namespace fast

// The instruction sets the fast integrator is built for: sse2, the x86-64
// baseline that runs everywhere, AVX2, and AVX-512 at 512-bit width (avx512)
// and at 256-bit width (avx512ymm, the same instructions on eight lanes).
enum class FastIsa : std::uint8_t { sse2, avx2, avx512, avx512ymm };

// Everything about each instruction set, one entry per FastIsa value in the
// enumeration's order: its name and its build, which names the CPU features
// it needs and holds its entry points. Adding an instruction set means a
// value above, an entry here, a file tracer/fast_isa_NAME.cpp and its place
// in chooseKernel's order of preference (tracer/kernel_choice.cpp).
struct FastIsaEntry {
    FastIsa isa;
    std::string_view name;
    const fast::Build* build;
};

inline constexpr FastIsaEntry kFastIsaTable[] = {
    {FastIsa::sse2, "sse2", &fast::kBuildSse2},
    {FastIsa::avx2, "avx2", &fast::kBuildAvx2},
    {FastIsa::avx512, "avx512", &fast::kBuildAvx512},
    {FastIsa::avx512ymm, "avx512-ymm", &fast::kBuildAvx512Ymm},
};

consteval bool fastIsaTableFollowsTheEnumeration() {
    for (std::size_t i = 0; i < std::size(kFastIsaTable); ++i) {
        if (static_cast<std::size_t>(kFastIsaTable[i].isa) != i) return false;
    }
    return true;
}
static_assert(fastIsaTableFollowsTheEnumeration());

// The instruction sets, in the enumeration's order.
inline constexpr auto kFastIsas = [] {
    std::array<FastIsa, std::size(kFastIsaTable)> isas{};
    for (std::size_t i = 0; i < isas.size(); ++i) isas[i] = kFastIsaTable[i].isa;
    return isas;
}();

constexpr std::string_view fastIsaName(FastIsa isa) {
    return kFastIsaTable[static_cast<std::size_t>(isa)].name;
}

// Whether this CPU and operating system can run the form built for `isa`:
// whether it has every feature the build names.
bool fastIsaSupported(FastIsa isa);

// Whether the CPU has the feature of that name (GCC's target names: "sse2",
// "avx2", "avx512f", ...). A name this function does not know counts as
// missing.
bool cpuHasFeature(std::string_view feature);

#else

// No instruction-set builds on this processor: the portable core is the only
// kernel, and the list of fast forms is empty.
enum class FastIsa : std::uint8_t {};
inline constexpr std::array<FastIsa, 0> kFastIsas{};
constexpr std::string_view fastIsaName(FastIsa) { return {}; }
constexpr bool fastIsaSupported(FastIsa) { return false; }

#endif

#if defined(__x86_64__)

// The same by the form built for `isa`, which must be supported.
std::uint32_t renderPixelFastWith(FastIsa isa, Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                  std::uint64_t width, std::uint64_t height, std::uint64_t samples);

// The entry points of the form built for `isa` (tracer/fast_entry_points.hpp),
// for tests and benchmarks; `isa` must be supported.
const fast::Build& fastBuild(FastIsa isa);
#endif

}  // namespace tracer
