#include "render/headless/options.hpp"

#include <limits>

#include "app/config.hpp"
#include "render/headless/known_answers.hpp"

namespace {

// Pixel coordinates reach the tracing core as signed 32-bit values.
constexpr std::uint64_t maxSide = std::numeric_limits<std::int32_t>::max();

std::uint64_t* numberField(HeadlessOptions& o, std::string_view name) {
    if (name == "--width") return &o.width;
    if (name == "--height") return &o.height;
    if (name == "--samples") return &o.samples;
    if (name == "--threads") return &o.threads;
    return nullptr;
}

// "X0,Y0,X1,Y1": four numbers of parseNumber's syntax, separated by commas.
Result<PixelRegion> parseRegion(std::string_view text) {
    std::uint64_t values[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t comma = text.find(',');
        if ((i < 3) == (comma == std::string_view::npos)) {
            return std::unexpected(Error::InvalidRegion);
        }
        const auto parsed = parseNumber(text.substr(0, comma));
        if (!parsed) return std::unexpected(Error::InvalidRegion);
        values[i] = *parsed;
        text = i < 3 ? text.substr(comma + 1) : std::string_view{};
    }
    return PixelRegion{.x0 = values[0], .y0 = values[1], .x1 = values[2], .y1 = values[3]};
}

// The last --width, --height and --region as typed, for the checks of the
// whole.
struct TypedTexts {
    std::string_view width = "600";
    std::string_view height = "400";
    std::string_view region;
};

Result<void> checkComplete(const HeadlessOptions& o, const TypedTexts& typed,
                           ArgumentFault& fault) {
    const auto offends = [&](Error e, std::string_view option, std::string_view argument) {
        fault = ArgumentFault{.option = option, .argument = argument};
        return std::unexpected(e);
    };
    if (o.width > maxSide) return offends(Error::Overflow, "--width", typed.width);
    if (o.height > maxSide) return offends(Error::Overflow, "--height", typed.height);
    if (o.width == 0) return offends(Error::ZeroSize, "--width", typed.width);
    if (o.height == 0) return offends(Error::ZeroSize, "--height", typed.height);
    if (o.hasRegion) {
        const PixelRegion& r = o.region;
        if (r.x0 >= r.x1 || r.y0 >= r.y1 || r.x1 > o.width || r.y1 > o.height) {
            return offends(Error::InvalidRegion, "--region", typed.region);
        }
        if (o.threads == 1) return offends(Error::RegionWithOneThread, "--region", typed.region);
    }
    if (auto format = outputFormat(o); !format) {
        return offends(format.error(), "--output", o.output);
    }
    return {};
}

bool isSide(std::string_view option) { return option == "--width" || option == "--height"; }

}  // namespace

Result<HeadlessOptions> parseHeadlessArguments(std::span<const char* const> args,
                                               ArgumentFault* fault) {
    ArgumentFault unused;
    ArgumentFault& where = fault != nullptr ? *fault : unused;
    TypedTexts typed;
    HeadlessOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        }
        if (arg == "--version") {
            o.version = true;
            return o;
        }
        if (auto machine = scanMachineOption(args, i, o.machine, where)) {
            if (!*machine) return std::unexpected(machine->error());
            continue;
        }
        std::uint64_t* number = numberField(o, arg);
        if (number == nullptr && arg != "--output" && arg != "--region" && arg != "--format") {
            where = ArgumentFault{.option = {}, .argument = arg};
            return std::unexpected(Error::UnknownArgument);
        }
        if (i + 1 == args.size()) {
            where = ArgumentFault{.option = arg, .argument = {}};
            return std::unexpected(Error::MissingValue);
        }
        const std::string_view value = args[++i];
        if (arg == "--region") {
            const auto region = parseRegion(value);
            if (!region) {
                where = ArgumentFault{.option = arg, .argument = value};
                return std::unexpected(region.error());
            }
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
        if (arg == "--width") typed.width = value;
        if (arg == "--height") typed.height = value;
    }
    if (auto ok = checkComplete(o, typed, where); !ok) return std::unexpected(ok.error());
    if (auto ok = checkMachineOptions(o.machine, where); !ok) return std::unexpected(ok.error());
    return o;
}

PixelRegion outputRegion(const HeadlessOptions& options) {
    if (options.hasRegion) return options.region;
    return PixelRegion{.x0 = 0, .y0 = 0, .x1 = options.width, .y1 = options.height};
}

bool writesStandardOutput(const HeadlessOptions& options) { return options.output == "-"; }

Result<ImageFormat> outputFormat(const HeadlessOptions& options) {
    if (options.format) return *options.format;
    if (writesStandardOutput(options)) return ImageFormat::ppm;
    return imageFormatFor(options.output);
}

bool usesTileStreams(const HeadlessOptions& options) { return options.threads != 1; }

diag::Line& describeArgumentFault(diag::Line& line, Error error, const ArgumentFault& fault) {
    const auto quoted = [&]() -> diag::Line& {
        return line.text(fault.option).text(" '").text(fault.argument).text("'");
    };
    switch (error) {
        case Error::UnknownArgument:
            return line.text("unknown argument '").text(fault.argument).text("'");
        case Error::MissingValue: return line.text(fault.option).text(" needs a value");
        case Error::InvalidCharacter: return quoted().text(" is not an unsigned decimal number");
        case Error::Overflow:
        case Error::ZeroSize:
            if (isSide(fault.option))
                return quoted().text(" is not a side from 1 to ").num(maxSide);
            return quoted()
                .text(" is not a number from 0 to ")
                .num(std::numeric_limits<std::uint64_t>::max());
        case Error::UnknownImageFormat:
            if (fault.option == "--format") return quoted().text(" is neither png nor ppm");
            return quoted().text(" ends in neither .png nor .ppm");
        case Error::InvalidRegion:
            return quoted().text(" is not a non-empty rectangle X0,Y0,X1,Y1 inside the image");
        case Error::UnknownPreset:
            return quoted().text(" is no preset; the presets are ").text(presetNames());
        case Error::TwoModes: return line.text(fault.option).text(" with ").text(fault.argument);
        case Error::OptionWithoutMode:
            return line.text(fault.option)
                .text(fault.option == "--duration" ? " needs --verify or --benchmark"
                                                   : " needs --benchmark");
        case Error::ZeroRuns: return quoted().text(" is not a number from 1 up");
        case Error::RegionWithOneThread:
            return quoted().text(
                " needs tile streams: --threads 1 has one stream, which cannot be split");
        default: return quoted();
    }
}

std::string_view headlessUsage() {
    return "usage: pathtracer-render [--width W] [--height H] [--samples N] [--threads N] "
           "[--output FILE]\n"
           "                         [--format png|ppm] [--region X0,Y0,X1,Y1]\n"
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
           "The size, samples, threads and output options do not apply to these modes.\n"
           "Exit status: 0 success; 1 an error of the command line or the system; 3 a\n"
           "wrong image, or a run that hung or crashed: the machine computes wrongly.\n";
}
