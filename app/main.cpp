// The interactive program: a window showing the scene as it converges.
#include <cstdlib>
#include <span>

#include "app/main_loop.hpp"
#include "src/support/diag.hpp"

int main(int argc, char** argv) {
    Allocator& allocator = programAllocator();
    const auto result = runMainRoutine(allocator, std::span<const char* const>(argv, argc));
    if (!result) {
        diag::writeLine(diag::Line{}.text("error: ").text(errorName(result.error())));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
