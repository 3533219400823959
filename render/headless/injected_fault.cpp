// The fault-injection build's afterRenderInChild, for the tests that show
// the machine check and the benchmark catch a faulty processor. Never part
// of the program. PATHTRACER_INJECT_FAULT=CPU:KERNEL:KIND picks the runs:
// CPU is a logical CPU's number (a run pinned to it) or "any", KERNEL a
// kernel's name as PATHTRACER_KERNEL takes it, KIND one of
//   bit    one bit flipped in one pixel, as one wrong lane would leave it,
//   hang   the child never ends,
//   crash  the child dies of SIGSEGV.
// The pixel is the image's middle one; the bit the lowest of its green.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "render/clock.hpp"
#include "render/headless/isolated_run.hpp"

namespace {

bool chosen(const RunSpec& request, std::string_view cpu, std::string_view kernel) {
    if (kernel != runKernelName(request)) return false;
    if (cpu == "any") return true;
    return request.cpu && cpu == std::to_string(*request.cpu);
}

}  // namespace

void afterRenderInChild(const RunSpec& request, Canvas& image) {
    const char* value = std::getenv("PATHTRACER_INJECT_FAULT");
    if (value == nullptr) return;
    const std::string_view fault = value;
    const std::size_t first = fault.find(':');
    const std::size_t second = fault.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return;
    if (!chosen(request, fault.substr(0, first), fault.substr(first + 1, second - first - 1)))
        return;
    const std::string_view kind = fault.substr(second + 1);
    if (kind == "bit") {
        Pixel& p = image.pixels[(image.height / 2) * image.width + image.width / 2];
        p ^= 0x100;
    } else if (kind == "hang") {
        for (;;) sleepMonotonic(1'000'000'000);
    } else if (kind == "crash") {
        std::raise(SIGSEGV);
    }
}
