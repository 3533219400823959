#include "render/headless/options.hpp"

#include <limits>

#include "app/config.hpp"
#include "render/headless/image_file.hpp"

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

Result<void> checkComplete(const HeadlessOptions& o) {
    if (o.width > maxSide || o.height > maxSide) return std::unexpected(Error::Overflow);
    if (o.width == 0 || o.height == 0) return std::unexpected(Error::ZeroSize);
    if (auto format = imageFormatFor(o.output); !format) return std::unexpected(format.error());
    return {};
}

}  // namespace

Result<HeadlessOptions> parseHeadlessArguments(std::span<const char* const> args) {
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
        std::uint64_t* number = numberField(o, arg);
        if (number == nullptr && arg != "--output") return std::unexpected(Error::UnknownArgument);
        if (i + 1 == args.size()) return std::unexpected(Error::MissingValue);
        const std::string_view value = args[++i];
        if (number == nullptr) {
            o.output = value;
            continue;
        }
        const auto parsed = parseNumber(value);
        if (!parsed) return std::unexpected(parsed.error());
        *number = *parsed;
    }
    if (auto ok = checkComplete(o); !ok) return std::unexpected(ok.error());
    return o;
}

std::string_view headlessUsage() {
    return "usage: pathtracer-render [--width W] [--height H] [--samples N] [--threads N] "
           "[--output FILE]\n"
           "       pathtracer-render --help | -h | --version\n"
           "Renders the built-in scene once and writes it to an image file.\n"
           "  --width W, --height H  image size in pixels (default 600 x 400)\n"
           "  --samples N            camera paths per pixel (default 1000)\n"
           "  --threads N            worker threads (default 0: one per processor)\n"
           "  --output FILE          FILE.png or FILE.ppm (default pathtracer.png)\n"
           "  -h, --help             print this help and exit\n"
           "  --version              print the version and exit\n"
           "Numbers are unsigned decimal; '_' may separate digits and a leading '+' is\n"
           "allowed. The arguments are read left to right: a bad argument before --help\n"
           "is an error, --help before it wins.\n"
           "PATHTRACER_KERNEL=portable, sse2, avx2, avx512 or avx512-ymm forces that\n"
           "tracing kernel (the image is the same with each; the summary names it).\n";
}
