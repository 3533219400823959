// The interactive program: a window showing the scene as it converges.
#include <cstdlib>
#include <span>

#include "app/main_loop.hpp"
#include "src/support/diag.hpp"
#include "tracer/kernel_choice.hpp"

int main(int argc, char** argv) {
    Allocator& allocator = programAllocator();
    const auto result = runMainRoutine(allocator, std::span<const char* const>(argv, argc));
    if (!result) {
        const Error e = result.error();
        if (e == Error::UnknownKernel || e == Error::UnsupportedKernel) {
            // The line names the variable's value and what would do instead.
            const char* value = std::getenv(tracer::kKernelVariable);
            diag::writeLine(tracer::kernelErrorLine("error: ", e, value != nullptr ? value : "",
                                                    tracer::thisCpu()));
        } else {
            diag::writeLine(diag::Line{}.text("error: ").text(errorName(e)));
        }
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
