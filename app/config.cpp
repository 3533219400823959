/*
 * Turns the argument list into settings and a request, and writes text answers to standard output.
 * parseCliArguments hands each option's value to parseNumber and stores the number straight into
 * the shared cfg, so values accepted before a later error or --help stay there. cliUsage only
 * supplies text, which a caller passes to writeStandardOutput. Failures come back as Error values.
 */
#include "app/config.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

Result<std::uint64_t> parseNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The sign is already gone, so "+" alone and "+_5" fail here. Only the ends are checked:
    // "1__0" passes and gives 10.
    if (text.empty() || text.front() == '_' || text.back() == '_') {
        return std::unexpected(Error::InvalidCharacter);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c == '_') continue;
        if (c < '0' || c > '9') return std::unexpected(Error::InvalidCharacter);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // A negative value accumulates downwards: any non-zero digit leaves
        // the unsigned range at once.
        if (negative) {
            // "-0" and "-0_0" give 0, while "-5x" is Overflow because the 5 is met before the x.
            if (digit != 0 || value != 0) return std::unexpected(Error::Overflow);
            continue;
        }
        // For 18446744073709551615 the last step is 1844674407370955161 * 10 + 5, which just fits;
        // with a final 6 the multiplication still fits and the addition overflows.
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
            __builtin_add_overflow(value, digit, &value)) {
            return std::unexpected(Error::Overflow);
        }
    }
    return value;
}

Result<CliRequest> parseCliArguments(Allocator& allocator, std::span<const char* const> args) {
    // Work on a copy of the argument list, freed on every path below.
    auto copy = allocArray<std::string_view>(allocator, args.size());
    if (!copy) return std::unexpected(copy.error());
    std::string_view* list = *copy;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Each view measures its string up to the terminating zero, so no entry may be null. The
        // characters stay the caller's.
        std::construct_at(list + i, args[i]);
    }

    Result<CliRequest> result = CliRequest::run;
    // At most one of these is true: they are set only while neither is pending.
    bool parseSamples = false;
    bool parseThreads = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = list[i];
        // Tested before the option names, so "--samples --help" fails in parseNumber: the first
        // '-' is taken as a sign and the second is no digit.
        if (parseSamples || parseThreads) {
            const auto value = parseNumber(arg);
            if (!value) {
                // Leaves by break, not return, so that the list is still freed below.
                result = std::unexpected(value.error());
                break;
            }
            (parseSamples ? cfg.samples : cfg.threads) = *value;
            parseSamples = parseThreads = false;
        } else if (arg == "--samples") {
            parseSamples = true;
        } else if (arg == "--threads") {
            parseThreads = true;
        } else if (arg == "--help" || arg == "-h") {
            result = CliRequest::help;
            break;
        } else if (arg == "--version") {
            result = CliRequest::version;
            break;
        }
    }
    freeArray(allocator, list, args.size());
    return result;
}

// The view refers to a string literal, so it stays valid for the whole run. The defaults are plain
// text and must be kept in step with Configuration.
std::string_view cliUsage() {
    return "usage: pathtracer [--samples N] [--threads N]\n"
           "       pathtracer --help | -h | --version\n"
           "Shows the built-in scene converging in a 600x400 window on the X display.\n"
           "  --samples N  camera paths per pixel (default 1000)\n"
           "  --threads N  0: the main thread refines the image coarse to fine (default);\n"
           "               N >= 1: N worker threads render 32x32 tiles\n"
           "               0 and 1 draw from one random generator; with 2 or more each\n"
           "               tile has a stream of its own, and the final image at a size\n"
           "               is the one pathtracer-render writes by default\n"
           "  -h, --help   print this help and exit\n"
           "  --version    print the version and exit\n"
           "Numbers are unsigned decimal; '_' may separate digits and a leading '+' is\n"
           "allowed. Other arguments are ignored. The arguments are read left to right:\n"
           "a bad number before --help is an error, --help before it wins.\n"
           "Escape or the window's close button ends the program.\n"
           "PATHTRACER_KERNEL=portable, sse2, avx2, avx512 or avx512-ymm forces that\n"
           "tracing kernel everywhere; avx2-wide or avx512-wide that wide kernel for the\n"
           "tiles of several threads (the image is the same with each; they differ in\n"
           "speed).\n";
}

Result<void> writeStandardOutput(std::initializer_list<std::string_view> parts) {
    // Successful calls need not reset errno, so an old value could name the wrong cause.
    errno = 0;
    bool whole = true;
    for (const std::string_view part : parts) {
        // After a short write the && skips the remaining parts. An empty part counts as written.
        whole = whole && std::fwrite(part.data(), 1, part.size(), stdout) == part.size();
    }
    // Output may sit in stdio's buffer, so an error such as a full disk may appear only at the
    // flush.
    if (!whole || std::fflush(stdout) != 0) {
        return std::unexpected(errno != 0 ? errorFromErrno(errno) : Error::Unexpected);
    }
    return {};
}
