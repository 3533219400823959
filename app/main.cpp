// The interactive program: a window showing the scene as it converges.
#include <cstdlib>
#include <span>

#include "app/config.hpp"
#include "app/main_loop.hpp"
#include "generated/version.hpp"
#include "src/support/diag.hpp"

namespace {

// Answers --help and --version without connecting to a display; otherwise
// runs the window, whose main routine reads the same settings again.
Result<void> run(Allocator& allocator, std::span<const char* const> args) {
    const auto request = scanCliArguments(allocator, args);
    if (!request) return std::unexpected(request.error());
    switch (*request) {
        case CliRequest::help: return writeStandardOutput({cliUsage()});
        case CliRequest::version:
            return writeStandardOutput({"pathtracer ", kProjectVersion, "\n"});
        case CliRequest::run: break;
    }
    return runMainRoutine(allocator, args);
}

}  // namespace

int main(int argc, char** argv) {
    Allocator& allocator = programAllocator();
    const auto result = run(allocator, std::span<const char* const>(argv, argc));
    if (!result) {
        diag::writeLine(diag::Line{}.text("error: ").text(errorName(result.error())));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
