/*
 * Decides which kernel renders pixels on this processor and forwards render calls to it. thisCpu
 * reads the processor's identity, chooseKernel applies the preference order to it, and
 * kernelForRun lets a name override that choice. inUseFor turns a Kernel into the function and
 * wide build to call, and the result sits in one shared static that the calls at the end go
 * through. That static has no lock, so useKernel must run before rendering threads start. Outside
 * x86-64 the rule always picks the portable kernel.
 */
#include "tracer/kernel_choice.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include "tracer/fast_entry_points.hpp"
#endif
#include "tracer/integrator.hpp"

namespace tracer {
namespace {

// The name is exactly 12 bytes without a terminator, so it is compared by length and not as a
// string.
[[maybe_unused]] CpuVendor vendorOf(const char (&name)[12]) {
    if (std::memcmp(name, "GenuineIntel", 12) == 0) return CpuVendor::intel;
    if (std::memcmp(name, "AuthenticAMD", 12) == 0) return CpuVendor::amd;
    return CpuVendor::other;
}

using FinishPixelFn = std::uint32_t (*)(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                        std::uint64_t width, std::uint64_t height,
                                        std::uint64_t samples, std::uint64_t done, float sum);

// A kernel with its function already looked up, so a render call costs one indirect call. `wide`
// is null when there is no wide kernel.
struct InUse {
    Kernel kernel;
    FinishPixelFn finishPixel;
    const wide::Build* wide;
};

// Starts from the portable function and replaces it only if a fast build is named. Nothing here
// checks that the processor can run `k`; that is up to the caller.
InUse inUseFor(Kernel k) {
    InUse use{k, finishPixelReference, nullptr};
#if defined(__x86_64__)
    if (k.fast) use.finishPixel = fastBuild(*k.fast).finishPixel;
    if (k.wide) use.wide = &wideBuild(*k.wide);
#endif
    return use;
}

// Written by useKernel before any thread renders, read-only afterwards.
InUse& inUse() {
    // Initialised on the first call, whichever function makes it, so the rule's choice is in place
    // even if useKernel is never called.
    static InUse chosen = inUseFor(chooseKernel(thisCpu()));
    return chosen;
}

}  // namespace

CpuIdentity thisCpu() {
    CpuIdentity cpu;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // A return of 0 means the leaf is not available, and the defaults of CpuIdentity stay. The
    // vendor name comes in the order ebx, edx, ecx: "Genu", "ineI", "ntel".
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
        char name[12];
        std::memcpy(name, &ebx, 4);
        std::memcpy(name + 4, &edx, 4);
        std::memcpy(name + 8, &ecx, 4);
        cpu.vendor = vendorOf(name);
    }
    // Must follow the vendor query, because the rule for the extended model depends on cpu.vendor.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        // The extended family counts only under base family 15; the extended
        // model under family 15, and under Intel's family 6.
        const unsigned baseFamily = (eax >> 8) & 0xF;
        const unsigned baseModel = (eax >> 4) & 0xF;
        const bool extended =
            baseFamily == 0xF || (baseFamily == 6 && cpu.vendor == CpuVendor::intel);
        // Base family 15 with extended family 10 gives family 25; extended model 6 with base model
        // 1 gives 6 * 16 + 1 = 97.
        cpu.family = baseFamily == 0xF ? baseFamily + ((eax >> 20) & 0xFF) : baseFamily;
        cpu.model = extended ? (((eax >> 16) & 0xF) << 4) + baseModel : baseModel;
    }
#endif
    // Indexed by the enum's value, as kernelRuns reads it, so the values of FastIsa must stay
    // below kFastIsas.size().
    for (FastIsa isa : kFastIsas) cpu.runs[static_cast<std::size_t>(isa)] = fastIsaSupported(isa);
    return cpu;
}

Kernel chooseKernel(const CpuIdentity& cpu) {
    // The builds in the order of preference for this processor; the first
    // it runs wins.
    Kernel chosen = kPortableKernel;
#if defined(__x86_64__)
    using enum FastIsa;
    static constexpr FastIsa kIntel[] = {avx512ymm, avx512, avx2, sse2};
    static constexpr FastIsa kOthers[] = {avx512, avx512ymm, avx2, sse2};
    // Compares lengths only: a build listed twice in place of another would still pass. Equal
    // lengths also let the conditional below yield an array that the loop can walk.
    static_assert(std::size(kIntel) == kFastIsas.size() && std::size(kOthers) == kFastIsas.size(),
                  "every build has its place in both lists");
    for (FastIsa isa : cpu.vendor == CpuVendor::intel ? kIntel : kOthers) {
        if (kernelRuns(Kernel{isa, std::nullopt}, cpu)) {
            chosen.fast = isa;
            break;
        }
    }
    static constexpr WideIsa kWidest[] = {WideIsa::avx512, WideIsa::avx2};
    static_assert(std::size(kWidest) == kWideIsas.size(), "every wide build has its place");
    for (WideIsa isa : kWidest) {
        // Tested without a one-ray kernel, so the wide choice does not depend on the fast one made
        // above.
        if (kernelRuns(Kernel{std::nullopt, isa}, cpu)) {
            chosen.wide = isa;
            break;
        }
    }
#else
    (void)cpu;
#endif
    return chosen;
}

namespace {

// Every kernel by name: the one-ray kernels, then the wide ones, each with
// the rule's one-ray kernel for this processor.
template <class Visit>
void forEachNamedKernel(const CpuIdentity& cpu, Visit visit) {
    for (Kernel k : kKernels) visit(k);
    const Kernel rule = chooseKernel(cpu);
    // kernelName shows only the wide part of such a kernel, so the one-ray part has to be filled
    // in from the rule.
    for (WideIsa isa : kWideIsas) visit(Kernel{rule.fast, isa});
}

}  // namespace

Result<Kernel> kernelForRun(const char* value, const CpuIdentity& cpu) {
    if (value == nullptr) return chooseKernel(cpu);
    // Stays UnknownKernel unless a name matches exactly; a match then gives either the kernel or
    // UnsupportedKernel.
    Result<Kernel> found = std::unexpected(Error::UnknownKernel);
    forEachNamedKernel(cpu, [&](Kernel k) {
        if (kernelName(k) != value) return;
        found = kernelRuns(k, cpu) ? Result<Kernel>(k) : std::unexpected(Error::UnsupportedKernel);
    });
    return found;
}

diag::Line kernelErrorLine(std::string_view prefix, Error error, std::string_view value,
                           const CpuIdentity& cpu) {
    diag::Line line;
    line.text(prefix).text(errorName(error)).text(": ").text(kKernelVariable).text("=");
    for (char c : value) {
        // As a signed char, bytes from 0x80 up would be negative and count as control characters;
        // unsigned, they pass unchanged.
        const auto byte = static_cast<unsigned char>(c);
        line.bytes(byte < 0x20 || byte == 0x7F ? "?" : &c, 1);
    }
    const bool unsupported = error == Error::UnsupportedKernel;
    line.text(unsupported ? ": this processor cannot run it; it runs " : ": the kernels are ");
    bool first = true;
    forEachNamedKernel(cpu, [&](Kernel k) {
        // After UnsupportedKernel only the kernels that this processor runs are listed; otherwise
        // all names are.
        if (unsupported && !kernelRuns(k, cpu)) return;
        line.text(first ? "" : ", ").text(kernelName(k));
        first = false;
    });
    return line;
}

// Replaces the kernel, its function and its wide build together, so the three always belong to the
// same choice.
void useKernel(Kernel k) { inUse() = inUseFor(k); }

Kernel kernelInUse() { return inUse().kernel; }

const wide::Build* wideKernelInUse() { return inUse().wide; }

std::uint32_t renderPixelWithKernelInUse(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                         std::uint64_t width, std::uint64_t height,
                                         std::uint64_t samples) {
    return inUse().finishPixel(g, ix, iy, width, height, samples, 0, 0.0f);
}

std::uint32_t finishPixelWithKernelInUse(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                         std::uint64_t width, std::uint64_t height,
                                         std::uint64_t samples, std::uint64_t done, float sum) {
    return inUse().finishPixel(g, ix, iy, width, height, samples, done, sum);
}

}  // namespace tracer
