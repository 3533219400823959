// Command line of the headless renderer:
//   pathtracer-render [--width W] [--height H] [--samples N] [--threads N] [--output FILE]
//                     [--format png|ppm] [--region X0,Y0,X1,Y1] [--checkpoint FILE]
//   pathtracer-render --help | -h | --version
// Each value is the argument after its option; numbers use the interactive
// program's syntax (parseNumber).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "render/headless/image_file.hpp"
#include "render/headless/machine_options.hpp"
#include "src/support/diag.hpp"
#include "src/support/error.hpp"

// A half-open pixel rectangle [x0, x1) x [y0, y1) of the image.
struct PixelRegion {
    std::uint64_t x0;
    std::uint64_t y0;
    std::uint64_t x1;
    std::uint64_t y1;

    friend bool operator==(const PixelRegion&, const PixelRegion&) = default;
};

struct HeadlessOptions {
    std::uint64_t width = 600;
    std::uint64_t height = 400;
    std::uint64_t samples = 1000;
    std::uint64_t threads = 0;                   // 0: one worker per processor
    std::string_view output = "pathtracer.png";  // "-": standard output
    std::optional<ImageFormat> format;           // --format: wins over the name
    bool hasRegion = false;  // --region given: only `region` is rendered and written
    PixelRegion region{};
    std::string_view checkpoint;  // --checkpoint FILE: finished tiles kept there; empty: none
    bool help = false;            // --help or -h: print the usage and render nothing
    bool version = false;         // --version: print the name and version and render nothing
    MachineOptions machine;       // --verify, --benchmark and their options
};

// Scans the arguments after the program name, left to right. Unlike the
// interactive program it refuses what it does not know, since a mistyped
// option would otherwise cost a whole render with the wrong settings. Errors,
// first offender wins: UnknownArgument, MissingValue, InvalidCharacter,
// Overflow (also for a side beyond the signed 32-bit pixel coordinates), then
// ZeroSize, InvalidRegion (a rectangle that is empty or reaches outside the
// image; also a value that is not four numbers separated by commas),
// RegionWithOneThread, CheckpointWithOneThread and UnknownImageFormat for the complete settings
// (a --format value other than png or ppm is UnknownImageFormat at once). "--help", "-h"
// and "--version" where an option is expected end the scan at once with help
// or version set: an offender before them is reported, nothing after them is
// examined, and the checks of the complete settings do not run. After an
// option they are its value.
// Given `fault`, an error also says where (see ArgumentFault).
struct ArgumentFault;
Result<HeadlessOptions> parseHeadlessArguments(std::span<const char* const> args,
                                               ArgumentFault* fault = nullptr);

// The rule a --region value breaks, for an error line that says which.
enum class RegionRule : std::uint8_t {
    none,
    fourNumbers,  // not four parts separated by commas
    number,       // a part that is no number (`number` says how)
    emptyAcross,  // X0 >= X1
    emptyDown,    // Y0 >= Y1
    pastWidth,    // X1 beyond the image's width
    pastHeight,   // Y1 beyond the image's height
};

// Where a --region value is wrong: the rule, the part at fault ("X1" and its
// text, for the number rule) and the image it must lie in.
struct RegionFault {
    RegionRule rule = RegionRule::none;
    std::string_view name;  // "X0", "Y0", "X1" or "Y1": the number rule
    std::string_view part;  // that part as typed
    Error number = Error::InvalidCharacter;
    std::uint64_t imageWidth = 0;
    std::uint64_t imageHeight = 0;
};

// Where an argument error is, as the user typed it: `option` is the option
// whose value is wrong ("--width"), empty for an argument that is no option;
// `argument` is that value, or the argument that is no option; empty for a
// missing value. `region` says more for InvalidRegion.
struct ArgumentFault {
    std::string_view option;
    std::string_view argument;
    RegionFault region{};
};

// The option nearest to an argument that is none, for "did you mean": one
// that the argument misspells by a letter or two (case aside), or whose
// start it is; empty when none is near.
std::string_view nearestOption(std::string_view argument);

// Appends what is wrong and where to an error line, for example
// "--samples '1x' is not an unsigned decimal number", "unknown argument
// '--sample'; did you mean --samples?".
diag::Line& describeArgumentFault(diag::Line& line, Error error, const ArgumentFault& fault);

// Whether the image goes to standard output: --output -.
bool writesStandardOutput(const HeadlessOptions& options);

// The image's format: --format when given, else PPM for standard output and
// the one the file's extension names. UnknownImageFormat for a file name
// with another extension.
Result<ImageFormat> outputFormat(const HeadlessOptions& options);

// The rectangle the image file holds: the region, or the whole image.
PixelRegion outputRegion(const HeadlessOptions& options);

// Whether the render draws from tile streams: every thread count but an
// explicit --threads 1, which keeps the program's one generator.
bool usesTileStreams(const HeadlessOptions& options);

// The usage text printed for --help.
std::string_view headlessUsage();
