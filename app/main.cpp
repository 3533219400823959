// The interactive program: settings, then the window and its main loop.
#include <cstdlib>
#include <span>

#include "app/config.hpp"
#include "src/support/diag.hpp"

int main(int argc, char** argv) {
    Allocator& allocator = programAllocator();
    if (auto r = parseCliArguments(allocator, std::span<const char* const>(argv, argc)); !r) {
        diag::writeLine(diag::Line{}.text("error: ").text(errorName(r.error())));
        return EXIT_FAILURE;
    }
    diag::writeLine("the interactive program is not built yet");
    return EXIT_SUCCESS;
}
