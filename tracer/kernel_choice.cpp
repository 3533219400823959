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

[[maybe_unused]] CpuVendor vendorOf(const char (&name)[12]) {
    if (std::memcmp(name, "GenuineIntel", 12) == 0) return CpuVendor::intel;
    if (std::memcmp(name, "AuthenticAMD", 12) == 0) return CpuVendor::amd;
    return CpuVendor::other;
}

using RenderPixelFn = std::uint32_t (*)(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                        std::uint64_t width, std::uint64_t height,
                                        std::uint64_t samples);

RenderPixelFn renderPixelOf(Kernel k) {
#if defined(__x86_64__)
    if (k.fast) return fastBuild(*k.fast).renderPixel;
#else
    (void)k;  // only the portable core exists here
#endif
    return renderPixelReference;
}

struct InUse {
    Kernel kernel;
    RenderPixelFn renderPixel;
};

// Written by useKernel before any thread renders, read-only afterwards.
InUse& inUse() {
    static InUse chosen = [] {
        const Kernel k = chooseKernel(thisCpu());
        return InUse{k, renderPixelOf(k)};
    }();
    return chosen;
}

}  // namespace

CpuIdentity thisCpu() {
    CpuIdentity cpu;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
        char name[12];
        std::memcpy(name, &ebx, 4);
        std::memcpy(name + 4, &edx, 4);
        std::memcpy(name + 8, &ecx, 4);
        cpu.vendor = vendorOf(name);
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        // The extended family counts only under base family 15; the extended
        // model under family 15, and under Intel's family 6.
        const unsigned baseFamily = (eax >> 8) & 0xF;
        const unsigned baseModel = (eax >> 4) & 0xF;
        const bool extended =
            baseFamily == 0xF || (baseFamily == 6 && cpu.vendor == CpuVendor::intel);
        cpu.family = baseFamily == 0xF ? baseFamily + ((eax >> 20) & 0xFF) : baseFamily;
        cpu.model = extended ? (((eax >> 16) & 0xF) << 4) + baseModel : baseModel;
    }
#endif
    for (FastIsa isa : kFastIsas) cpu.runs[static_cast<std::size_t>(isa)] = fastIsaSupported(isa);
    return cpu;
}

Kernel chooseKernel(const CpuIdentity& cpu) {
    // The builds in the order of preference for this processor; the first
    // it runs wins.
#if defined(__x86_64__)
    using enum FastIsa;
    static constexpr FastIsa kIntel[] = {avx512ymm, avx512, avx2, sse2};
    static constexpr FastIsa kOthers[] = {avx512, avx512ymm, avx2, sse2};
    static_assert(std::size(kIntel) == kFastIsas.size() && std::size(kOthers) == kFastIsas.size(),
                  "every build has its place in both lists");
    for (FastIsa isa : cpu.vendor == CpuVendor::intel ? kIntel : kOthers) {
        if (kernelRuns(Kernel{isa}, cpu)) return Kernel{isa};
    }
#else
    (void)cpu;
#endif
    return kPortableKernel;
}

Result<Kernel> kernelForRun(const char* value, const CpuIdentity& cpu) {
    if (value == nullptr) return chooseKernel(cpu);
    for (Kernel k : kKernels) {
        if (kernelName(k) != value) continue;
        if (!kernelRuns(k, cpu)) return std::unexpected(Error::UnsupportedKernel);
        return k;
    }
    return std::unexpected(Error::UnknownKernel);
}

diag::Line kernelErrorLine(std::string_view prefix, Error error, std::string_view value,
                           const CpuIdentity& cpu) {
    diag::Line line;
    line.text(prefix).text(errorName(error)).text(": ").text(kKernelVariable).text("=");
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        line.bytes(byte < 0x20 || byte == 0x7F ? "?" : &c, 1);
    }
    const bool unsupported = error == Error::UnsupportedKernel;
    line.text(unsupported ? ": this processor cannot run it; it runs " : ": the kernels are ");
    bool first = true;
    for (Kernel k : kKernels) {
        if (unsupported && !kernelRuns(k, cpu)) continue;
        line.text(first ? "" : ", ").text(kernelName(k));
        first = false;
    }
    return line;
}

void useKernel(Kernel k) { inUse() = {k, renderPixelOf(k)}; }

Kernel kernelInUse() { return inUse().kernel; }

std::uint32_t renderPixelWithKernelInUse(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                         std::uint64_t width, std::uint64_t height,
                                         std::uint64_t samples) {
    return inUse().renderPixel(g, ix, iy, width, height, samples);
}

}  // namespace tracer
