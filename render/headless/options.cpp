/*
 * Turns the command line into a HeadlessOptions value and words the message for a command line
 * that is refused. parseHeadlessArguments walks the arguments once from left to right, hands each
 * to the machine options first, and puts off whatever depends on several options until the walk is
 * over. A refusal travels as an Error together with an ArgumentFault holding the option and text
 * at fault, from which describeArgumentFault later builds the sentence. For an argument that no
 * option matches, that sentence may also carry a suggestion found by edit distance or by a unique
 * beginning. The small queries between the two halves derive the output region, format and stream
 * rule from options that have already been parsed.
 */
#include "render/headless/options.hpp"

#include <algorithm>
#include <limits>

#include "app/config.hpp"
#include "render/headless/known_answers.hpp"

namespace {

// Pixel coordinates reach the tracing core as signed 32-bit values.
constexpr std::uint64_t maxSide = std::numeric_limits<std::int32_t>::max();

// Gives the field a numeric option writes to, so that the scan can parse every such value in one
// place. The pointer leads into `o` and is good while `o` lives; nullptr means that the name takes
// no plain number, not yet that it is unknown.
std::uint64_t* numberField(HeadlessOptions& o, std::string_view name) {
    if (name == "--width") return &o.width;
    if (name == "--height") return &o.height;
    if (name == "--samples") return &o.samples;
    if (name == "--threads") return &o.threads;
    return nullptr;
}

// "X0,Y0,X1,Y1": four numbers of parseNumber's syntax, separated by commas.
Result<PixelRegion> parseRegion(std::string_view text, RegionFault& fault) {
    constexpr std::string_view names[4] = {"X0", "Y0", "X1", "Y1"};
    std::uint64_t values[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t comma = text.find(',');
        // A comma must follow each of the first three numbers and none may follow the fourth, so
        // the two conditions being equal is the fault. "0,0,10" fails at i = 2, where "10" has no
        // comma left; "1,2,3,4,5" fails at i = 3, where "4,5" still has one.
        if ((i < 3) == (comma == std::string_view::npos)) {
            fault.rule = RegionRule::fourNumbers;
            return std::unexpected(Error::InvalidRegion);
        }
        // For the fourth number `comma` is npos, and substr then takes all the remaining text.
        const std::string_view part = text.substr(0, comma);
        const auto parsed = parseNumber(part);
        // Parts are judged in order, so "a,1" is reported for its X0 and not for the numbers it
        // lacks. The error returned is InvalidRegion in either case; parseNumber's own error is
        // kept in the fault to word the message.
        if (!parsed) {
            fault.rule = RegionRule::number;
            fault.name = names[i];
            fault.part = part;
            fault.number = parsed.error();
            return std::unexpected(Error::InvalidRegion);
        }
        values[i] = *parsed;
        text = i < 3 ? text.substr(comma + 1) : std::string_view{};
    }
    return PixelRegion{.x0 = values[0], .y0 = values[1], .x1 = values[2], .y1 = values[3]};
}

// The first rule of a rectangle inside the image that `r` breaks, if any.
RegionRule brokenRegionRule(const PixelRegion& r, std::uint64_t width, std::uint64_t height) {
    // X0 and Y0 need no test of their own against the image: once X0 < X1 and X1 <= width hold, X0
    // lies inside too. In a 600x400 image 0,0,600,400 passes, since the upper bounds are
    // exclusive, while 600,0,601,10 is pastWidth.
    if (r.x0 >= r.x1) return RegionRule::emptyAcross;
    if (r.y0 >= r.y1) return RegionRule::emptyDown;
    if (r.x1 > width) return RegionRule::pastWidth;
    if (r.y1 > height) return RegionRule::pastHeight;
    return RegionRule::none;
}

// The last --width, --height and --region as typed, for the checks of the
// whole.
struct TypedTexts {
    // The initial texts stand for sides that were not typed. The usage text states the same 600 x
    // 400, so a change of the default has to reach both places.
    std::string_view width = "600";
    std::string_view height = "400";
    std::string_view region;
    // The first option of the image to render: the machine check and the
    // benchmark render their presets and refuse it.
    std::string_view imageOption;
};

// Checks what depends on more than one option or on a default, once all are known. The sides come
// first because the region is measured against them, and the first fault found is the one
// reported.
Result<void> checkComplete(const HeadlessOptions& o, const TypedTexts& typed,
                           ArgumentFault& fault) {
    // Replaces the whole fault, so details beyond the option and its argument have to be filled in
    // after the call, as the region check does.
    const auto offends = [&](Error e, std::string_view option, std::string_view argument) {
        fault = ArgumentFault{.option = option, .argument = argument};
        return std::unexpected(e);
    };
    // A side such as 3000000000 fits the 64 bits of parseNumber and gets this far; it is refused
    // here because it exceeds a signed 32-bit coordinate.
    if (o.width > maxSide) return offends(Error::Overflow, "--width", typed.width);
    if (o.height > maxSide) return offends(Error::Overflow, "--height", typed.height);
    if (o.width == 0) return offends(Error::ZeroSize, "--width", typed.width);
    if (o.height == 0) return offends(Error::ZeroSize, "--height", typed.height);
    if (o.hasRegion) {
        const RegionRule broken = brokenRegionRule(o.region, o.width, o.height);
        if (broken != RegionRule::none) {
            auto refused = offends(Error::InvalidRegion, "--region", typed.region);
            fault.region.rule = broken;
            fault.region.imageWidth = o.width;
            fault.region.imageHeight = o.height;
            return refused;
        }
        // Compares with exactly 1: a thread count of 0, one per processor, passes even on a
        // machine with one processor, because usesTileStreams decides by the option and not by the
        // number of workers.
        if (o.threads == 1) return offends(Error::RegionWithOneThread, "--region", typed.region);
    }
    if (!o.checkpoint.empty() && o.threads == 1) {
        return offends(Error::CheckpointWithOneThread, "--checkpoint", o.checkpoint);
    }
    // With --format given or standard output as the destination this succeeds; what is left to
    // fail is a file name whose ending gives no format.
    if (auto format = outputFormat(o); !format) {
        return offends(format.error(), "--output", o.output);
    }
    return {};
}

// Tells the options whose range is 1 to maxSide from those that take any 64-bit number, for the
// wording of a range error.
bool isSide(std::string_view option) { return option == "--width" || option == "--height"; }

// The size comes from the fault, where checkComplete put it; parseRegion does not know the image
// and leaves it unset, so this suits the four rectangle rules alone.
diag::Line& imageSize(diag::Line& line, const RegionFault& f) {
    return line.text(" (the image is ").num(f.imageWidth).text("x").num(f.imageHeight).text(")");
}

// What an InvalidRegion breaks, after "--region 'VALUE'".
diag::Line& describeRegionFault(diag::Line& line, const RegionFault& f) {
    switch (f.rule) {
        case RegionRule::number:
            line.text(": ").text(f.name).text(" '").text(f.part).text("'");
            if (f.number == Error::Overflow) {
                return line.text(" is not a number from 0 to ")
                    .num(std::numeric_limits<std::uint64_t>::max());
            }
            return line.text(" is not an unsigned decimal number");
        case RegionRule::emptyAcross:
            return imageSize(line.text(" is empty: X0 must be less than X1"), f);
        case RegionRule::emptyDown:
            return imageSize(line.text(" is empty: Y0 must be less than Y1"), f);
        case RegionRule::pastWidth:
            return imageSize(line.text(" reaches outside the image: X1 must be at most its width"),
                             f);
        case RegionRule::pastHeight:
            return imageSize(line.text(" reaches outside the image: Y1 must be at most its height"),
                             f);
        // These leave the switch for the general sentence below it, so a fault whose rule was not
        // set still gets a readable message.
        case RegionRule::fourNumbers:
        case RegionRule::none: break;
    }
    return line.text(" is not four numbers X0,Y0,X1,Y1 separated by commas");
}

}  // namespace

// Expects the arguments without the program's name, and `fault` may be null. A repeated option
// overrides the earlier one, but each value is checked as it is met, so a malformed first --width
// is an error even when a good one follows.
Result<HeadlessOptions> parseHeadlessArguments(std::span<const char* const> args,
                                               ArgumentFault* fault) {
    // Takes the details when the caller wants none, so that the code below can write to `where`
    // without testing for null.
    ArgumentFault unused;
    ArgumentFault& where = fault != nullptr ? *fault : unused;
    TypedTexts typed;
    HeadlessOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Returns at once: arguments further right are not looked at and the checks of the whole
        // line are skipped, while a fault further left has already ended the scan.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        }
        if (arg == "--version") {
            o.version = true;
            return o;
        }
        // Three outcomes: an empty optional means the argument is no machine option and the scan
        // goes on below; a held error ends the parse; a held success has already moved `i` past
        // any value, so the loop's own increment reaches the next argument.
        if (auto machine = scanMachineOption(args, i, o.machine, where)) {
            if (!*machine) return std::unexpected(machine->error());
            continue;
        }
        std::uint64_t* number = numberField(o, arg);
        // An option that takes something other than a plain number has to be named here as well as
        // handled below, and in knownOptions too if it is to be suggested for a mistyped one.
        if (number == nullptr && arg != "--output" && arg != "--region" && arg != "--format" &&
            arg != "--checkpoint") {
            where = ArgumentFault{.option = {}, .argument = arg};
            return std::unexpected(Error::UnknownArgument);
        }
        if (i + 1 == args.size()) {
            where = ArgumentFault{.option = arg, .argument = {}};
            return std::unexpected(Error::MissingValue);
        }
        // The next argument is the value whatever it looks like, which is what lets "--output -"
        // work; it also means that "--output --width" names a file "--width".
        const std::string_view value = args[++i];
        // The first image option is kept, not the last, so that a refusal under --verify or
        // --benchmark names the one that stands leftmost.
        if (typed.imageOption.empty()) typed.imageOption = arg;
        if (arg == "--region") {
            RegionFault regionFault;
            const auto region = parseRegion(value, regionFault);
            if (!region) {
                where = ArgumentFault{.option = arg, .argument = value, .region = regionFault};
                return std::unexpected(region.error());
            }
            // The rectangle is stored without comparing it to the image, since --width or --height
            // may still follow; checkComplete does that at the end.
            o.region = *region;
            o.hasRegion = true;
            typed.region = value;
            continue;
        }
        if (arg == "--format") {
            const auto format = imageFormatNamed(value);
            if (!format) {
                where = ArgumentFault{.option = arg, .argument = value};
                return std::unexpected(format.error());
            }
            o.format = *format;
            continue;
        }
        if (arg == "--checkpoint") {
            o.checkpoint = value;
            continue;
        }
        // The other options without a number field have been dealt with above, so this one is
        // --output.
        if (number == nullptr) {
            o.output = value;
            continue;
        }
        const auto parsed = parseNumber(value);
        if (!parsed) {
            where = ArgumentFault{.option = arg, .argument = value};
            return std::unexpected(parsed.error());
        }
        *number = *parsed;
        // The text is kept beside the number so that a later refusal quotes what was typed, for
        // example 3_000_000_000 with its separators.
        if (arg == "--width") typed.width = value;
        if (arg == "--height") typed.height = value;
    }
    // Waits for the end of the scan because the mode may come before or after the image option. It
    // precedes checkComplete, so "--verify --width 0" is told that --width does not apply and not
    // that 0 is a bad side; with a mode set, checkComplete therefore sees default image options.
    if (o.machine.mode != MachineMode::none && !typed.imageOption.empty()) {
        where = ArgumentFault{.option = typed.imageOption, .argument = o.machine.modeOption};
        return std::unexpected(Error::OptionOfImage);
    }
    if (auto ok = checkComplete(o, typed, where); !ok) return std::unexpected(ok.error());
    if (auto ok = checkMachineOptions(o.machine, where); !ok) return std::unexpected(ok.error());
    return o;
}

// The bounds are half-open, so the region's width is x1 - x0. That subtraction cannot wrap for
// parsed options, because checkComplete has refused an empty or reversed region.
PixelRegion outputRegion(const HeadlessOptions& options) {
    if (options.hasRegion) return options.region;
    return PixelRegion{.x0 = 0, .y0 = 0, .x1 = options.width, .y1 = options.height};
}

// Compares the whole name, so "./-" is an ordinary file.
bool writesStandardOutput(const HeadlessOptions& options) { return options.output == "-"; }

// An explicit --format wins over everything, then standard output means PPM, and the file's ending
// is consulted last: "--output - --format png" gives PNG, and "--output a.ppm --format png" writes
// PNG data to a.ppm.
Result<ImageFormat> outputFormat(const HeadlessOptions& options) {
    if (options.format) return *options.format;
    if (writesStandardOutput(options)) return ImageFormat::ppm;
    return imageFormatFor(options.output);
}

// Goes by the number asked for, where 0 counts as several, and not by the processors found. That
// keeps the default's image the same on every machine, including one where a single worker ends up
// running.
bool usesTileStreams(const HeadlessOptions& options) { return options.threads != 1; }

namespace {

// Every option the scan knows, for the nearest one to a mistyped argument.
constexpr std::string_view knownOptions[] = {
    "--width",    "--height",     "--samples", "--threads",   "--output", "--format",
    "--region",   "--checkpoint", "--verify",  "--benchmark", "--runs",   "--json",
    "--duration", "--help",       "-h",        "--version"};

// Changes ASCII letters alone and does not depend on the locale.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (a letter added, dropped, changed, or two neighbours swapped) that
// turn `a`, case aside, into `b`, at most `limit` + 1: an argument longer
// than any option is that far from all of them.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit) {
    // Bounds the three rows below, which live on the stack; an option longer than this would match
    // nothing, so the constant must stay above the longest name in knownOptions.
    constexpr std::size_t most = 32;
    if (a.size() > most || b.size() > most) return limit + 1;
    // Three rows of the distance table: with `current` as row i, `previous` is i - 1 and `before`
    // is i - 2. Row 0 is 0, 1, 2 and so on: turning an empty text into the first j letters of `b`
    // takes j additions.
    std::size_t before[most + 1] = {}, previous[most + 1] = {}, current[most + 1] = {};
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lowered(a[i - 1]) == lowered(b[j - 1]);
            // In this order: drop a letter of `a`, add a letter of `b`, or step along both, which
            // is free when the letters agree.
            std::size_t d =
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            // Two neighbours swapped count as one edit instead of two changes. For "--widht"
            // against "--width", at i = j = 7 the pairs "ht" and "th" cross, so d is before[5] + 1
            // = 1. Requiring i > 1 also keeps `before` from being read while it holds no row yet.
            if (i > 1 && j > 1 && lowered(a[i - 1]) == lowered(b[j - 2]) &&
                lowered(a[i - 2]) == lowered(b[j - 1])) {
                d = std::min(d, before[j - 2] + 1);
            }
            current[j] = d;
        }
        // The order matters: `previous` has to be saved as `before` ahead of being overwritten.
        // After the last round the result is therefore in `previous`, which also holds the right
        // row when `a` is empty and the loop does not run.
        std::copy_n(previous, b.size() + 1, before);
        std::copy_n(current, b.size() + 1, previous);
    }
    return std::min(previous[b.size()], limit + 1);
}

// How many slips an option's name may take and still be recognised: none
// for the shortest, where one letter makes another word.
std::size_t slipsAllowed(std::string_view option) {
    // The dashes count towards the length: "--height" has 8 characters and allows two slips,
    // "--width" has 7 and allows one, "-h" has 2 and allows none.
    if (option.size() >= 8) return 2;
    if (option.size() >= 4) return 1;
    return 0;
}

bool startsLowered(std::string_view text, std::string_view start) {
    if (text.size() < start.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (lowered(text[i]) != lowered(start[i])) return false;
    }
    return true;
}

// The option of an "--option=value" argument, if it names one that takes a
// value.
std::string_view optionBeforeEquals(std::string_view argument) {
    // The name before '=' must match exactly, case included, because describeArgumentFault uses
    // the length of the result to find the value. "--width=800" gives "--width"; "--WIDTH=800"
    // gives nothing here.
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos) return {};
    const std::string_view name = argument.substr(0, equals);
    if (name == "--help" || name == "-h" || name == "--version") return {};
    for (const std::string_view option : knownOptions) {
        if (option == name) return option;
    }
    return {};
}

}  // namespace

// Tries three ways, the surest first: a known option before '=', then the closest name within its
// allowed slips, then a unique beginning. An empty result means that there is nothing worth
// suggesting.
std::string_view nearestOption(std::string_view argument) {
    if (const std::string_view named = optionBeforeEquals(argument); !named.empty()) return named;
    std::string_view best;
    std::size_t bestDistance = 0;
    for (const std::string_view option : knownOptions) {
        const std::size_t limit = slipsAllowed(option);
        const std::size_t d = editDistance(argument, option, limit);
        // The limit belongs to the option compared, not to the argument, and on equal distances
        // the earlier entry of knownOptions stays. Case costs nothing, so "-H" is at distance 0
        // from "-h" and passes even its limit of 0.
        if (d <= limit && (best.empty() || d < bestDistance)) {
            best = option;
            bestDistance = d;
        }
    }
    if (!best.empty()) return best;
    // "--out": the start of one option alone.
    if (argument.size() < 4 || !argument.starts_with("--")) return {};
    for (const std::string_view option : knownOptions) {
        if (!startsLowered(option, argument)) continue;
        // A second match makes the beginning ambiguous, and no guess is made: "--ver" starts both
        // --verify and --version.
        if (!best.empty()) return {};
        best = option;
    }
    return best;
}

// Appends to `line` and returns that same line, so the caller may go on writing to it. Which
// members of `fault` are read depends on `error`; the two have to come from the same failed parse.
diag::Line& describeArgumentFault(diag::Line& line, Error error, const ArgumentFault& fault) {
    // Writes to the line as soon as it is called, so a case calls it once and ahead of the words
    // that follow the quotation.
    const auto quoted = [&]() -> diag::Line& {
        return line.text(fault.option).text(" '").text(fault.argument).text("'");
    };
    switch (error) {
        case Error::UnknownArgument: {
            line.text("unknown argument '").text(fault.argument).text("'");
            // The whole "--width=800" is the unknown argument; skipping the name and the '='
            // leaves "800", and the message ends in "--width 800", as it should be typed.
            if (const std::string_view named = optionBeforeEquals(fault.argument); !named.empty()) {
                return line.text("; the value is the next argument: ")
                    .text(named)
                    .text(" ")
                    .text(fault.argument.substr(named.size() + 1));
            }
            const std::string_view near = nearestOption(fault.argument);
            if (near.empty()) return line;
            return line.text("; did you mean ").text(near).text("?");
        }
        case Error::MissingValue: return line.text(fault.option).text(" needs a value");
        case Error::InvalidCharacter: return quoted().text(" is not an unsigned decimal number");
        // Reached both from parseNumber, for a number beyond 64 bits, and from checkComplete, for
        // a side beyond maxSide or a side of 0. For a side the two get the same sentence with the
        // narrower range.
        case Error::Overflow:
        case Error::ZeroSize:
            if (isSide(fault.option))
                return quoted().text(" is not a side from 1 to ").num(maxSide);
            return quoted()
                .text(" is not a number from 0 to ")
                .num(std::numeric_limits<std::uint64_t>::max());
        // The same error comes from two options: for --format the value itself is wrong, for
        // --output the ending of the file name is.
        case Error::UnknownImageFormat:
            if (fault.option == "--format") return quoted().text(" is neither png nor ppm");
            return quoted().text(" ends in neither .png nor .ppm");
        case Error::InvalidRegion: return describeRegionFault(quoted(), fault.region);
        case Error::UnknownPreset:
            return quoted().text(" is no preset; the presets are ").text(presetNames());
        case Error::TwoModes: return line.text(fault.option).text(" with ").text(fault.argument);
        case Error::OptionWithoutMode:
            return line.text(fault.option)
                .text(fault.option == "--duration" ? " needs --verify or --benchmark"
                                                   : " needs --benchmark");
        case Error::OptionOfImage:
            return line.text(fault.option)
                .text(" does not apply to ")
                .text(fault.argument)
                .text(": it renders its presets, with the threads it needs");
        case Error::ZeroRuns: return quoted().text(" is not a number from 1 up");
        case Error::RegionWithOneThread:
            return quoted().text(
                " needs tile streams: --threads 1 has one stream, which cannot be split");
        case Error::CheckpointWithOneThread:
            return quoted().text(
                " needs tile streams: the one stream of --threads 1 has no tiles to keep");
        // An error without wording of its own still shows the option and its value.
        default: return quoted();
    }
}

// The view refers to a string literal and stays valid for the whole run. The defaults and ranges
// in the text are written out by hand, so they do not follow a change in the code above.
std::string_view headlessUsage() {
    return "usage: pathtracer-render [--width W] [--height H] [--samples N] [--threads N] "
           "[--output FILE]\n"
           "                         [--format png|ppm] [--region X0,Y0,X1,Y1]\n"
           "                         [--checkpoint FILE]\n"
           "       pathtracer-render --verify [PRESET] [--duration SECONDS]\n"
           "       pathtracer-render --benchmark [PRESET] [--runs N] [--json FILE|-] "
           "[--duration SECONDS]\n"
           "       pathtracer-render --help | -h | --version\n"
           "Renders the built-in scene once and writes it to an image file or standard\n"
           "output.\n"
           "  --width W, --height H  image size in pixels (default 600 x 400)\n"
           "  --samples N            camera paths per pixel (default 1000)\n"
           "  --threads N            worker threads (default 0: one per processor), at most\n"
           "                         one per tile; the summary names those that ran\n"
           "  --region X0,Y0,X1,Y1   render and write only the pixels X0 <= x < X1,\n"
           "                         Y0 <= y < Y1 of the W x H image (not with --threads 1)\n"
           "  --output FILE          FILE.png or FILE.ppm (default pathtracer.png); - writes\n"
           "                         the image to standard output (PPM unless --format png)\n"
           "  --format png|ppm       the image's format, whatever FILE ends in\n"
           "  --checkpoint FILE      keep the finished tiles in FILE while rendering; run\n"
           "                         again with the same FILE and settings to render only\n"
           "                         the missing tiles (not with --threads 1); FILE goes\n"
           "                         once the image is written\n"
           "  -h, --help             print this help and exit\n"
           "  --version              print the version and exit\n"
           "Numbers are unsigned decimal; '_' may separate digits and a leading '+' is\n"
           "allowed. The arguments are read left to right: a bad argument before --help\n"
           "is an error, --help before it wins.\n"
           "Every thread count but 1 (the default included, even on one processor) draws\n"
           "from a random stream per 32x32 tile and writes the same file for the same\n"
           "size and samples; a region holds exactly those pixels of that file.\n"
           "With --output - the image goes to standard output, which must not be a\n"
           "terminal; progress and the summary stay on standard error. A file named -\n"
           "is ./-.\n"
           "--threads 1 draws from the one generator of the window's --threads 1 and\n"
           "progressive modes, which gives another image (the same on every run).\n"
           "PATHTRACER_KERNEL=portable, sse2, avx2, avx512 or avx512-ymm forces that\n"
           "tracing kernel everywhere; avx2-wide or avx512-wide that wide kernel for the\n"
           "tiles of several threads (the image is the same with each; the summary\n"
           "names the one that rendered the tiles).\n"
           "Checking a machine against known answers (presets quick, standard, readme):\n"
           "  --verify [PRESET]      render PRESET (default quick) on every CPU, pinned to\n"
           "                         it, with every kernel it runs, both stream rules,\n"
           "                         and compare each image's SHA-256 with the known one;\n"
           "                         one line per CPU, each kernel ok, wrong, hung or crashed\n"
           "  --benchmark [PRESET]   time PRESET (default standard) with one thread and with\n"
           "                         all; every image checked; a wrong one voids the score\n"
           "  --runs N               measured runs of each (default 3, after a warm-up)\n"
           "  --json FILE            the benchmark's record as JSON; - for standard output\n"
           "  --duration SECONDS     repeat whole renders until the time is up (a soak)\n"
           "The size, samples, threads, region, checkpoint, output and format options are\n"
           "refused here.\n"
           "Exit status: 0 success; 1 an error of the command line or the system; 3 a\n"
           "wrong image, or a run that hung or crashed: the machine computes wrongly.\n";
}
