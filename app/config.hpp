// Settings of the program and the command-line scan that fills them.
#pragma once

#include <cstdint>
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
// exists: by parseCliArguments in the interactive program, by the headless
// renderer's main (render/headless/main.cpp) from its own options, and by
// tests and benchmarks as set-up. Read-only (and read without locks) after:
// the main loop, ThreadedRenderer (cfg.threads) and renderPixel (cfg.samples)
// read it.
inline Configuration cfg{};

// Scans the arguments (the program name first, examined like the others) for
// "--samples N" and "--threads N". The argument after an option is always
// its value. Unknown arguments are ignored; an option without a value is
// dropped. The copy of the argument list comes from `allocator` and is freed
// on every path. Errors: InvalidCharacter, Overflow, OutOfMemory.
Result<void> parseCliArguments(Allocator& allocator, std::span<const char* const> args);

// Unsigned base-10 64-bit number: digits with '_' separators between them,
// an optional '+', a '-' only with zero digits. Overflow for negatives and
// values of 2^64 or more, InvalidCharacter otherwise. Errors are found left
// to right, so the first offending character decides.
Result<std::uint64_t> parseNumber(std::string_view text);
