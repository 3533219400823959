// Settings of the program and the command-line scan that fills them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "src/support/allocator.hpp"
#include "src/support/error.hpp"

struct Configuration {
    std::uint64_t samples = 1000;  // camera paths per pixel; 0 gives black pixels
    std::uint64_t threads = 0;     // 0: progressive refinement on the main thread
    bool fullscreen = false;       // no option sets it; the window layer ignores it
};

// The one instance. Written on the main thread before any other thread
// exists: by parseCliArguments in the interactive program's main routine, by
// the headless renderer's main (render/headless/main.cpp) from its own
// options, and by tests and benchmarks as set-up. Read-only (and read
// without locks) after: the main loop, ThreadedRenderer (cfg.threads) and
// renderPixel (cfg.samples) read it.
inline Configuration cfg{};

// What the command line asks of the interactive program.
enum class CliRequest : std::uint8_t {
    run,      // open the window with the settings in cfg
    help,     // "--help" or "-h": print cliUsage() and end
    version,  // "--version": print the program's name and version and end
};

// Scans the arguments (the program name first, examined like the others)
// left to right for "--samples N" and "--threads N", storing the values into
// cfg. The argument after one of these two options is always its value, even
// "--help". Where no value is pending, "--help", "-h" and "--version" end the
// scan at once with their request, like a bad value ends it with its error:
// whichever comes first decides, and nothing after it is examined. Unknown
// arguments are ignored; an option without a value is dropped. The copy of
// the argument list comes from `allocator` and is freed on every path.
// Errors: InvalidCharacter, Overflow, OutOfMemory.
Result<CliRequest> parseCliArguments(Allocator& allocator, std::span<const char* const> args);

// The text "--help" prints: the options, the number syntax, what ends the
// program. Ends with a newline.
std::string_view cliUsage();

// Writes the parts whole to standard output, one after the other, and
// flushes them: the answers to --help and --version of both programs. A failed
// write is named from its errno (NoSpaceLeft, BrokenPipe, ...).
Result<void> writeStandardOutput(std::initializer_list<std::string_view> parts);

// Unsigned base-10 64-bit number: digits with '_' separators between them,
// an optional '+', a '-' only with zero digits. Overflow for negatives and
// values of 2^64 or more, InvalidCharacter otherwise. Errors are found left
// to right, so the first offending character decides.
Result<std::uint64_t> parseNumber(std::string_view text);
