// The interactive program: a window showing the scene as it converges.
#include <cstdlib>
#include <span>

#include "app/main_loop.hpp"
#include "src/support/diag.hpp"
#include "tracer/kernel_choice.hpp"

int main(int argc, char** argv) {
    Allocator& allocator = programAllocator();
    diag::Line detail;
    const auto result = runMainRoutine(allocator, std::span<const char* const>(argv, argc), detail);
    if (!result) {
        const Error e = result.error();
        if (e == Error::UnknownKernel || e == Error::UnsupportedKernel) {
            // The line names the variable's value and what would do instead.
            const char* value = std::getenv(tracer::kKernelVariable);
            diag::writeLine(tracer::kernelErrorLine("error: ", e, value != nullptr ? value : "",
                                                    tracer::thisCpu()));
        } else {
            // "error: Name", then what and where when the failed step said.
            diag::Line line;
            line.text("error: ").text(errorName(e));
            if (detail.len > 0) line.text(": ").text(detail.view());
            diag::writeLine(line);
        }
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
