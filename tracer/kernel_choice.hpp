// Which kernel renderPixel runs: the rule that picks one for the processor
// at hand, and the PATHTRACER_KERNEL switch that forces one (for
// measurements and bug reports). Every kernel writes the same bytes; they
// differ only in speed.
//
// The rule, with its measurements in docs/PERFORMANCE.md ("Which kernel runs,
// and what each costs where"):
//   - Intel with AVX-512 (VL): avx512-ymm. On Intel's cores a 512-bit
//     division, minimum or compare into a mask has a longer latency than a
//     256-bit one, and the nearest-hit query is a chain of them;
//   - AMD with AVX-512: avx512 (512 bits), measured about 11 % faster than
//     avx512-ymm on Zen 5, and the build measured on Zen 4;
//   - any other processor with AVX-512: avx512, as before the 256-bit build
//     existed (nothing else was measured there);
//   - then avx2, then sse2, the x86-64 baseline;
//   - a processor that runs none of the fast builds: the portable core.
// For tile streams (a pool of several workers) the rule adds the wide
// kernel of the widest registers the processor runs: avx512-wide with
// AVX-512, else avx2-wide with AVX2, else none (the one-ray kernel).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/support/diag.hpp"
#include "src/support/error.hpp"
#include "tracer/fast_integrator.hpp"
#include "tracer/random.hpp"
#include "tracer/wide_paths.hpp"

namespace tracer {

enum class CpuVendor : std::uint8_t { intel, amd, other };

// What the choice of a kernel depends on: the vendor, the family and model
// as the processor reports them (the displayed values, with the extended
// family and model added in: AMD's Zen 4 is family 25, Zen 5 family 26), and
// which builds of the fast integrator the processor, with the operating
// system, can run, by FastIsa: all its features come to here.
struct CpuIdentity {
    CpuVendor vendor = CpuVendor::other;
    unsigned family = 0;
    unsigned model = 0;
    std::array<bool, kFastIsas.size()> runs{};
};

// The identity of the processor this program runs on.
CpuIdentity thisCpu();

// The kernels a program renders with: the one-ray kernel - the portable
// core (the plain integrator, renderPixelReference, which any processor
// runs) or one build of the fast integrator - and, for tile streams, a wide
// kernel (tracer/wide_paths.hpp) or none, in which case tile streams too
// are rendered by the one-ray kernel.
struct Kernel {
    std::optional<FastIsa> fast;  // none: the portable core
    std::optional<WideIsa> wide;  // none: the one-ray kernel everywhere
    bool operator==(const Kernel&) const = default;
};

inline constexpr Kernel kPortableKernel{};

// Every one-ray kernel: the portable core, then the fast builds in the
// table's order; none with a wide kernel.
inline constexpr auto kKernels = [] {
    std::array<Kernel, kFastIsas.size() + 1> kernels{};
    for (std::size_t i = 0; i < kFastIsas.size(); ++i) kernels[i + 1].fast = kFastIsas[i];
    return kernels;
}();

// The name of the one-ray kernel: "portable", or the build's name ("sse2",
// "avx2", "avx512", "avx512-ymm").
constexpr std::string_view oneRayKernelName(Kernel k) {
    return k.fast ? fastIsaName(*k.fast) : std::string_view("portable");
}

// The kernel's name, as PATHTRACER_KERNEL takes it and pathtracer-render's
// summary shows it for a render of tile streams: the wide kernel's
// ("avx2-wide", "avx512-wide") when there is one, else the one-ray
// kernel's.
constexpr std::string_view kernelName(Kernel k) {
    return k.wide ? wideIsaName(*k.wide) : oneRayKernelName(k);
}

// The same kernels without the wide one: what renders a single stream.
constexpr Kernel oneRayOnly(Kernel k) { return Kernel{k.fast, std::nullopt}; }

// Whether a processor of that identity runs the kernel: a wide build needs
// exactly the extensions of one one-ray build.
constexpr bool kernelRuns(Kernel k, const CpuIdentity& cpu) {
    if (k.fast && !cpu.runs[static_cast<std::size_t>(*k.fast)]) return false;
    return !k.wide || cpu.runs[static_cast<std::size_t>(wideIsaNeeds(*k.wide))];
}

// The rule above, for a processor of that identity.
Kernel chooseKernel(const CpuIdentity& cpu);

// The variable that forces a kernel.
inline constexpr const char* kKernelVariable = "PATHTRACER_KERNEL";

// The kernel a program runs with, for the variable's value (`value`, null
// when the variable is not set) on a processor of that identity: unset, the
// rule's choice; set, the kernel of exactly that name. Errors:
// UnknownKernel for any other value (the empty one too), UnsupportedKernel
// for a kernel this processor cannot run.
Result<Kernel> kernelForRun(const char* value, const CpuIdentity& cpu);

// The one line that reports kernelForRun's error: `prefix` (the program's
// "error: " or "pathtracer-render: error: "), the error's name, the
// variable with its value, and what can be set instead, e.g.
// "error: UnknownKernel: PATHTRACER_KERNEL=avx: the kernels are portable,
// sse2, avx2, avx512, avx512-ymm, avx2-wide, avx512-wide". Control characters of the value are
// shown as '?', so the report stays one line.
diag::Line kernelErrorLine(std::string_view prefix, Error error, std::string_view value,
                           const CpuIdentity& cpu);

// Makes renderPixel run `k`, which this processor must run. Called on the
// main thread before any thread renders; without it, renderPixel runs the
// rule's choice for this processor.
void useKernel(Kernel k);

// The kernels in use: renderPixel runs the one-ray kernel.
Kernel kernelInUse();

// The wide kernel in use for tile streams, or null when there is none.
const wide::Build* wideKernelInUse();

// renderPixelReference's pixel, computed by the kernel in use.
std::uint32_t renderPixelWithKernelInUse(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                         std::uint64_t width, std::uint64_t height,
                                         std::uint64_t samples);

// finishPixelReference's pixel, computed by the kernel in use.
std::uint32_t finishPixelWithKernelInUse(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                         std::uint64_t width, std::uint64_t height,
                                         std::uint64_t samples, std::uint64_t done, float sum);

}  // namespace tracer
