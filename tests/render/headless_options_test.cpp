/*
 * Checks how the headless program's arguments become settings, or an error that names the argument
 * at fault. The tests are tables: a case lists arguments as typed, and one parameterised body
 * parses them and compares the settings, the output format, the region or the error line. Two
 * kinds of check show in the tables: a value's own syntax is judged while scanning left to right,
 * whereas sizes, the output's extension and the region's bounds are judged once all arguments are
 * read. Many cases rely on the default image of 600 by 400 that the first test pins down.
 */
#include "render/headless/options.hpp"

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/named_case.hpp"

namespace {

using testsupport::PrintTo;

// Takes the arguments without a program name, so an empty list is a run with no arguments. It asks
// for no ArgumentFault; tests that check the place of an error call parseHeadlessArguments
// themselves.
Result<HeadlessOptions> parse(const std::vector<const char*>& args) {
    return parseHeadlessArguments(std::span<const char* const>(args.data(), args.size()));
}

// The region cases further down count on 600 by 400 and on a thread count other than 1, so a
// changed default breaks them too.
TEST(HeadlessOptions, NoArgumentsGiveTheDefaults) {
    const auto o = parse({});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->width, 600u);
    EXPECT_EQ(o->height, 400u);
    EXPECT_EQ(o->samples, 1000u);
    EXPECT_EQ(o->threads, 0u);
    EXPECT_EQ(o->output, "pathtracer.png");
    EXPECT_FALSE(o->help);
    EXPECT_FALSE(o->version);
    EXPECT_FALSE(o->hasRegion);
    // With no --region given, the region to render is the whole image; x1 and y1 are exclusive and
    // therefore equal the width and height.
    EXPECT_EQ(outputRegion(*o), (PixelRegion{.x0 = 0, .y0 = 0, .x1 = 600, .y1 = 400}));
}

TEST(HeadlessOptions, EveryOptionTakesTheNextArgument) {
    // Also covers the number syntax: a leading plus is accepted, and underscores may separate
    // digits, so "1_000_000" reads as 1000000. The output name keeps its capitals.
    const auto o = parse({"--output", "a/b.PPM", "--threads", "+3", "--samples", "1_000_000",
                          "--height", "2", "--width", "1", "--width", "7"});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->width, 7u);  // the last one counts
    EXPECT_EQ(o->height, 2u);
    EXPECT_EQ(o->samples, 1'000'000u);
    EXPECT_EQ(o->threads, 3u);
    EXPECT_EQ(o->output, "a/b.PPM");
}

// The format: --format wins over everything; without it standard output
// gets PPM and a file what its extension names.
struct FormatCase {
    // Becomes the end of the test's name, so it must be unique within the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<const char*> args;
    ImageFormat format;
    // Kept apart from the format, because an explicit --format changes what is written but not
    // where it goes.
    bool toStandardOutput;
};
class HeadlessFormats : public testing::TestWithParam<FormatCase> {};

// Parsing alone does not settle the format: outputFormat derives it afterwards from the finished
// settings, and its result is checked separately because it can be absent.
TEST_P(HeadlessFormats, FollowFormatThenDestination) {
    const FormatCase& t = GetParam();
    const auto o = parse(t.args);
    ASSERT_TRUE(o.has_value()) << errorName(o.error());
    const auto format = outputFormat(*o);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(*format, t.format);
    EXPECT_EQ(writesStandardOutput(*o), t.toStandardOutput);
}

// The empty argument list gets PNG from the default name pathtracer.png. "a.PPM" shows that
// capitals in the extension do not matter, and "image.data" is acceptable only because --format
// spares it the extension check. Only the bare "-" means standard output; "./-" is an ordinary
// file whose name is a dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessFormats,
    testing::Values(
        FormatCase{"default_file", {}, ImageFormat::png, false},
        FormatCase{"ppm_file", {"--output", "a.PPM"}, ImageFormat::ppm, false},
        FormatCase{"standard_output", {"--output", "-"}, ImageFormat::ppm, true},
        FormatCase{
            "png_to_standard_output", {"--format", "png", "--output", "-"}, ImageFormat::png, true},
        FormatCase{"format_over_extension",
                   {"--output", "a.png", "--format", "ppm"},
                   ImageFormat::ppm,
                   false},
        FormatCase{"format_for_any_name",
                   {"--output", "image.data", "--format", "png"},
                   ImageFormat::png,
                   false},
        FormatCase{
            "a_file_named_dash", {"--output", "./-", "--format", "ppm"}, ImageFormat::ppm, false},
        FormatCase{"the_last_format_counts",
                   {"--format", "png", "--format", "ppm"},
                   ImageFormat::ppm,
                   false}),
    [](const auto& i) { return std::string(i.param.name); });

struct RequestCase {
    // Used as the test's name suffix; the same rules apply as in FormatCase.
    const char* name;
    std::vector<const char*> args;
    bool help;
    bool version;
};
class HeadlessRequests : public testing::TestWithParam<RequestCase> {};

// --help and --version end the scan where they stand: what comes after them,
// and the checks of the complete settings, never run.
TEST_P(HeadlessRequests, EndTheScanAtOnce) {
    const auto o = parse(GetParam().args);
    ASSERT_TRUE(o.has_value()) << errorName(o.error());
    // Both flags are compared in each case, so a scan that ran on and set the second request as
    // well would fail.
    EXPECT_EQ(o->help, GetParam().help);
    EXPECT_EQ(o->version, GetParam().version);
}

// "--width 0" and "a.gif" stand before the request and would be refused by the checks of the
// complete settings, yet the request wins because those checks come after the scan. "--samples x"
// is harmless only behind the request; the bad options below hold the opposite order, where the
// unreadable value is met first and is an error. Of two requests the first one counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessRequests,
    testing::Values(
        RequestCase{"help", {"--help"}, true, false},
        RequestCase{"short_help", {"-h"}, true, false},
        RequestCase{"version", {"--version"}, false, true},
        RequestCase{"help_stops_the_scan", {"--width", "5", "--help", "--bogus"}, true, false},
        RequestCase{"bad_value_after_help", {"--help", "--samples", "x"}, true, false},
        RequestCase{"bad_value_after_version", {"--version", "--threads", "-1"}, false, true},
        RequestCase{"zero_size_before_help", {"--width", "0", "--help"}, true, false},
        RequestCase{"bad_format_before_version", {"--output", "a.gif", "--version"}, false, true},
        RequestCase{"first_request_wins", {"--version", "--help"}, false, true},
        RequestCase{"first_request_wins_reversed", {"-h", "--version"}, true, false}),
    [](const auto& i) { return std::string(i.param.name); });

// One refused command line, with all that the caller is told about it.
struct BadCase {
    const char* name;
    std::vector<const char*> args;
    // The kind of error; several details can share one kind, as the two Overflow messages for a
    // plain number and for a side do.
    Error expected;
    // Where: the option and the argument at fault, and the detail the error
    // line gives.
    const char* option;
    // The text exactly as typed, or empty when the option stood last and had no value. For an
    // unknown argument this holds the word itself and the option is empty.
    const char* argument;
    // The complete message, compared character by character, so a change of wording in the parser
    // has to be repeated here.
    const char* detail;
};
class HeadlessBadOptions : public testing::TestWithParam<BadCase> {};

// Parses each case twice, with and without a fault to fill in, to show that asking for the place
// of an error does not alter the error.
TEST_P(HeadlessBadOptions, AreRefusedByNameAndSayWhere) {
    const BadCase& t = GetParam();
    ArgumentFault fault;
    // Called directly rather than through parse(), which has no way to pass the fault.
    const auto o =
        parseHeadlessArguments(std::span<const char* const>(t.args.data(), t.args.size()), &fault);
    ASSERT_FALSE(o.has_value());
    // Comparing the names makes a mismatch readable in the test's output.
    EXPECT_EQ(errorName(o.error()), errorName(t.expected));
    EXPECT_EQ(fault.option, t.option);
    EXPECT_EQ(fault.argument, t.argument);
    diag::Line line;
    // The message needs both the error and the fault: the error selects the wording, the fault
    // supplies the option and the typed text.
    EXPECT_EQ(describeArgumentFault(line, o.error(), fault).view(), t.detail);
    // Without a place to say where, the error is the same.
    const auto plain = parse(t.args);
    // Stops here if parsing succeeded, since error() may only be asked of a result without a
    // value.
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), o.error());
}

// A minus sign counts as out of range, not as a wrong character. 18446744073709551615 is 2^64 - 1
// and the largest side is 2^31 - 1, so 2147483648 is the first side refused. An option takes the
// next argument whatever it looks like, which is why "--samples --help" is a bad number and no
// request for help. Zero sizes surface only after the scan, yet the message still quotes the text
// as typed, "0_0". Unlike an extension, the value of --format must be in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessBadOptions,
    testing::Values(
        BadCase{"letters",
                {"--samples", "12x"},
                Error::InvalidCharacter,
                "--samples",
                "12x",
                "--samples '12x' is not an unsigned decimal number"},
        BadCase{"empty_value",
                {"--width", ""},
                Error::InvalidCharacter,
                "--width",
                "",
                "--width '' is not an unsigned decimal number"},
        BadCase{"negative",
                {"--threads", "-1"},
                Error::Overflow,
                "--threads",
                "-1",
                "--threads '-1' is not a number from 0 to 18446744073709551615"},
        BadCase{"beyond_64_bits",
                {"--samples", "18446744073709551616"},
                Error::Overflow,
                "--samples",
                "18446744073709551616",
                "--samples '18446744073709551616' is not a number from 0 to 18446744073709551615"},
        BadCase{"side_beyond_pixel_coordinates",
                {"--width", "2147483648"},
                Error::Overflow,
                "--width",
                "2147483648",
                "--width '2147483648' is not a side from 1 to 2147483647"},
        BadCase{"side_beyond_64_bits",
                {"--height", "99999999999999999999"},
                Error::Overflow,
                "--height",
                "99999999999999999999",
                "--height '99999999999999999999' is not a side from 1 to 2147483647"},
        // The checks of the whole name the last value given, as typed.
        BadCase{"zero_width",
                {"--width", "0"},
                Error::ZeroSize,
                "--width",
                "0",
                "--width '0' is not a side from 1 to 2147483647"},
        BadCase{"zero_height",
                {"--height", "5", "--height", "0_0"},
                Error::ZeroSize,
                "--height",
                "0_0",
                "--height '0_0' is not a side from 1 to 2147483647"},
        BadCase{"unknown_option",
                {"--size", "5"},
                Error::UnknownArgument,
                "",
                "--size",
                "unknown argument '--size'"},
        BadCase{"stray_word",
                {"image.png"},
                Error::UnknownArgument,
                "",
                "image.png",
                "unknown argument 'image.png'"},
        BadCase{"joined_value",
                {"--width=5"},
                Error::UnknownArgument,
                "",
                "--width=5",
                "unknown argument '--width=5'; the value is the next argument: --width 5"},
        BadCase{"value_missing",
                {"--width", "5", "--height"},
                Error::MissingValue,
                "--height",
                "",
                "--height needs a value"},
        BadCase{"output_missing",
                {"--output"},
                Error::MissingValue,
                "--output",
                "",
                "--output needs a value"},
        BadCase{"other_extension",
                {"--output", "out.jpg"},
                Error::UnknownImageFormat,
                "--output",
                "out.jpg",
                "--output 'out.jpg' ends in neither .png nor .ppm"},
        BadCase{"format_not_known",
                {"--format", "PNG", "--output", "a.png"},
                Error::UnknownImageFormat,
                "--format",
                "PNG",
                "--format 'PNG' is neither png nor ppm"},
        BadCase{"format_missing",
                {"--output", "-", "--format"},
                Error::MissingValue,
                "--format",
                "",
                "--format needs a value"},
        BadCase{"no_extension",
                {"--output", "png"},
                Error::UnknownImageFormat,
                "--output",
                "png",
                "--output 'png' ends in neither .png nor .ppm"},
        // Found left to right: the bad number before the unknown word.
        BadCase{"first_offender_wins",
                {"--samples", "x", "--what"},
                Error::InvalidCharacter,
                "--samples",
                "x",
                "--samples 'x' is not an unsigned decimal number"},
        BadCase{"bad_value_before_help",
                {"--samples", "x", "--help"},
                Error::InvalidCharacter,
                "--samples",
                "x",
                "--samples 'x' is not an unsigned decimal number"},
        BadCase{"unknown_word_before_version",
                {"--what", "--version"},
                Error::UnknownArgument,
                "",
                "--what",
                "unknown argument '--what'"},
        BadCase{"help_as_a_number",
                {"--samples", "--help"},
                Error::InvalidCharacter,
                "--samples",
                "--help",
                "--samples '--help' is not an unsigned decimal number"},
        BadCase{"version_as_a_number",
                {"--width", "--version"},
                Error::InvalidCharacter,
                "--width",
                "--version",
                "--width '--version' is not an unsigned decimal number"},
        BadCase{"help_as_the_output_name",
                {"--output", "-h"},
                Error::UnknownImageFormat,
                "--output",
                "-h",
                "--output '-h' ends in neither .png nor .ppm"},
        BadCase{"not_a_request",
                {"--HELP"},
                Error::UnknownArgument,
                "",
                "--HELP",
                "unknown argument '--HELP'; did you mean --help?"},
        BadCase{"joined_request",
                {"--version=1"},
                Error::UnknownArgument,
                "",
                "--version=1",
                "unknown argument '--version=1'; did you mean --version?"},
        BadCase{"region_without_value",
                {"--region"},
                Error::MissingValue,
                "--region",
                "",
                "--region needs a value"}),
    [](const auto& i) { return std::string(i.param.name); });

// An argument that is no option is answered with the option it is nearest
// to: a letter or two off, case aside, or the start of one option alone.
struct SlipCase {
    const char* name;
    // Must be an argument the parser does not know, as the test expects UnknownArgument for it.
    const char* argument;
    const char* nearest;  // empty: none is near enough to name
};
class HeadlessSlips : public testing::TestWithParam<SlipCase> {};

// Checks the suggestion twice: from nearestOption itself and as the ending of the error message,
// so the two cannot drift apart.
TEST_P(HeadlessSlips, NameTheNearestOption) {
    const SlipCase& t = GetParam();
    EXPECT_EQ(nearestOption(t.argument), t.nearest);
    // The "5" stands where a value would follow; the scan is expected to stop at the unknown word
    // before it.
    const std::vector<const char*> args = {t.argument, "5"};
    ArgumentFault fault;
    const auto o = parseHeadlessArguments(std::span<const char* const>(args), &fault);
    ASSERT_FALSE(o.has_value());
    ASSERT_EQ(o.error(), Error::UnknownArgument);
    diag::Line line;
    std::string want = std::string("unknown argument '") + t.argument + "'";
    // An empty nearest means that the message ends after the quoted word, without a question.
    if (*t.nearest != 0) want += std::string("; did you mean ") + t.nearest + "?";
    EXPECT_EQ(describeArgumentFault(line, o.error(), fault).view(), want);
}

// "--hieght" has two letters out of place and is still near enough. "--out" lacks three letters
// and is found only as the start of a single option, while "--he" starts both --height and --help
// and so names neither. The last case starts with a complete option name but is far too long to be
// a slip of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessSlips,
    testing::Values(SlipCase{"letter_missing", "--sample", "--samples"},
                    SlipCase{"letter_missing_at_the_end", "--thread", "--threads"},
                    SlipCase{"letter_too_many", "--regions", "--region"},
                    SlipCase{"letters_swapped", "--hieght", "--height"},
                    SlipCase{"one_dash", "-sample", "--samples"},
                    SlipCase{"capitals", "--Width", "--width"},
                    SlipCase{"start_of_one_option", "--out", "--output"},
                    SlipCase{"start_of_two_options", "--he", ""},
                    SlipCase{"short_option_not_guessed", "-w", ""},
                    SlipCase{"far_from_all", "--frobnicate", ""},
                    SlipCase{"a_word", "image.png", ""},
                    SlipCase{"long_argument", "--samplesssssssssssssssssssssssssssssss", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// Every option the usage lists is recognised through a slip of one letter:
// an option added to the scan and its usage is not forgotten here.
TEST(HeadlessSlips, ReachEveryOptionOfTheUsage) {
    // The options are collected from the usage text itself, so a newly listed one is tested
    // without a change here.
    const std::string_view usage = headlessUsage();
    // A set, because the usage may mention an option more than once.
    std::set<std::string, std::less<>> options;
    // Each search resumes behind the two dashes just found, so the same pair is not matched again.
    for (std::size_t at = usage.find("--"); at != std::string_view::npos;
         at = usage.find("--", at + 2)) {
        std::size_t end = at + 2;
        // Takes the lower-case letters after the dashes; an option whose name held a digit or an
        // inner dash would be cut short there. The cast is needed because islower is undefined for
        // negative char values.
        while (end < usage.size() && (std::islower(static_cast<unsigned char>(usage[end])) != 0))
            ++end;
        // Two dashes without a letter behind them are no option and are left out.
        if (end > at + 2) options.emplace(usage.substr(at, end - at));
    }
    // Guards the loop below: if the search found nothing, that loop would have nothing to check
    // and the test would pass for no reason.
    EXPECT_TRUE(options.contains("--samples") && options.contains("--region"));
    for (const std::string& option : options) {
        // For example "--help" becomes "--hel", which must lead back to "--help" although
        // "--height" begins alike.
        const std::string slip = option.substr(0, option.size() - 1);  // its last letter dropped
        EXPECT_EQ(nearestOption(slip), option) << slip;
    }
}

// ---------------------------------------------------------------- --region

struct RegionCase {
    const char* name;
    std::vector<const char*> args;
    // Left and top edge, then right and bottom edge; the last two lie just outside the region.
    PixelRegion region;
};
class HeadlessRegions : public testing::TestWithParam<RegionCase> {};

// Only accepted regions belong here; refused ones are in the Regions table of HeadlessBadOptions.
TEST_P(HeadlessRegions, AreTheHalfOpenRectangleOfTheImage) {
    const auto o = parse(GetParam().args);
    ASSERT_TRUE(o.has_value()) << errorName(o.error());
    // hasRegion tells a region that was asked for from the whole-image default, even where both
    // cover the same pixels.
    EXPECT_TRUE(o->hasRegion);
    EXPECT_EQ(o->region, GetParam().region);
    // A given region must reach the renderer's side unchanged, not widened to the image.
    EXPECT_EQ(outputRegion(*o), GetParam().region);
}

// "599,399,600,400" is 600 - 599 = 1 pixel wide and 1 high, the smallest region at the far corner.
// The numbers follow the same syntax as other options: "0_2" is 2 and "3_0" is 30. "0,0,900,20"
// does not fit the default width of 600 and passes only because the bounds are checked after the
// later "--width 900" has been read.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessRegions,
    testing::Values(
        RegionCase{"whole_image", {"--region", "0,0,600,400"}, {0, 0, 600, 400}},
        RegionCase{
            "one_pixel_at_the_far_corner", {"--region", "599,399,600,400"}, {599, 399, 600, 400}},
        RegionCase{"number_syntax", {"--region", "+1,0_2,3_0,+40"}, {1, 2, 30, 40}},
        RegionCase{"checked_against_a_later_size",
                   {"--region", "0,0,900,20", "--width", "900"},
                   {0, 0, 900, 20}},
        RegionCase{
            "the_last_one_counts", {"--region", "0,0,1,1", "--region", "2,3,4,5"}, {2, 3, 4, 5}},
        RegionCase{"with_two_threads", {"--threads", "2", "--region", "0,0,8,8"}, {0, 0, 8, 8}}),
    [](const auto& i) { return std::string(i.param.name); });

// Runs the same test body as the Cases table; the separate prefix lets names such as "letters" and
// "negative" occur in both. Syntax is judged when the option is scanned, so "0,0" fails although
// --help follows. Bounds wait for the final size: 400 rows fit the default image but not one with
// --height 399. As the right and bottom edges are exclusive, 5,0,5,10 has no columns and is empty.
// Blanks are not skipped, and a trailing comma counts as a fifth, empty number.
INSTANTIATE_TEST_SUITE_P(
    Regions, HeadlessBadOptions,
    testing::Values(
        BadCase{"empty_text",
                {"--region", ""},
                Error::InvalidRegion,
                "--region",
                "",
                "--region '' is not four numbers X0,Y0,X1,Y1 separated by commas"},
        BadCase{"three_numbers",
                {"--region", "0,0,10"},
                Error::InvalidRegion,
                "--region",
                "0,0,10",
                "--region '0,0,10' is not four numbers X0,Y0,X1,Y1 separated by commas"},
        BadCase{"five_numbers",
                {"--region", "0,0,10,10,10"},
                Error::InvalidRegion,
                "--region",
                "0,0,10,10,10",
                "--region '0,0,10,10,10' is not four numbers X0,Y0,X1,Y1 separated by commas"},
        BadCase{"empty_number",
                {"--region", "0,,10,10"},
                Error::InvalidRegion,
                "--region",
                "0,,10,10",
                "--region '0,,10,10': Y0 '' is not an unsigned decimal number"},
        BadCase{"trailing_comma",
                {"--region", "0,0,10,10,"},
                Error::InvalidRegion,
                "--region",
                "0,0,10,10,",
                "--region '0,0,10,10,' is not four numbers X0,Y0,X1,Y1 separated by commas"},
        BadCase{"letters",
                {"--region", "0,0,1O,10"},
                Error::InvalidRegion,
                "--region",
                "0,0,1O,10",
                "--region '0,0,1O,10': X1 '1O' is not an unsigned decimal number"},
        BadCase{"spaces",
                {"--region", "0, 0, 10, 10"},
                Error::InvalidRegion,
                "--region",
                "0, 0, 10, 10",
                "--region '0, 0, 10, 10': Y0 ' 0' is not an unsigned decimal number"},
        BadCase{"negative",
                {"--region", "-1,0,10,10"},
                Error::InvalidRegion,
                "--region",
                "-1,0,10,10",
                "--region '-1,0,10,10': X0 '-1' is not a number from 0 to 18446744073709551615"},
        BadCase{"overflowing",
                {"--region", "0,0,99999999999999999999,10"},
                Error::InvalidRegion,
                "--region",
                "0,0,99999999999999999999,10",
                "--region '0,0,99999999999999999999,10': X1 '99999999999999999999' is not a number "
                "from 0 to 18446744073709551615"},
        BadCase{"empty_across",
                {"--region", "5,0,5,10"},
                Error::InvalidRegion,
                "--region",
                "5,0,5,10",
                "--region '5,0,5,10' is empty: X0 must be less than X1 (the image is 600x400)"},
        BadCase{"empty_down",
                {"--region", "0,7,10,7"},
                Error::InvalidRegion,
                "--region",
                "0,7,10,7",
                "--region '0,7,10,7' is empty: Y0 must be less than Y1 (the image is 600x400)"},
        BadCase{"reversed",
                {"--region", "10,0,5,10"},
                Error::InvalidRegion,
                "--region",
                "10,0,5,10",
                "--region '10,0,5,10' is empty: X0 must be less than X1 (the image is 600x400)"},
        BadCase{"past_the_right_edge",
                {"--region", "0,0,601,400"},
                Error::InvalidRegion,
                "--region",
                "0,0,601,400",
                "--region '0,0,601,400' reaches outside the image: X1 must be at most its width "
                "(the image is 600x400)"},
        BadCase{"past_the_bottom_edge",
                {"--region", "0,0,600,401"},
                Error::InvalidRegion,
                "--region",
                "0,0,600,401",
                "--region '0,0,600,401' reaches outside the image: Y1 must be at most its height "
                "(the image is 600x400)"},
        BadCase{"outside_a_smaller_image",
                {"--region", "0,0,600,400", "--height", "399"},
                Error::InvalidRegion,
                "--region",
                "0,0,600,400",
                "--region '0,0,600,400' reaches outside the image: Y1 must be at most its height "
                "(the image is 600x399)"},
        BadCase{"one_thread",
                {"--threads", "1", "--region", "0,0,8,8"},
                Error::RegionWithOneThread,
                "--region",
                "0,0,8,8",
                "--region '0,0,8,8' needs tile streams: --threads 1 has one stream, which cannot "
                "be split"},
        BadCase{"bad_region_before_help",
                {"--region", "0,0", "--help"},
                Error::InvalidRegion,
                "--region",
                "0,0",
                "--region '0,0' is not four numbers X0,Y0,X1,Y1 separated by commas"}),
    [](const auto& i) { return std::string(i.param.name); });

struct StreamCase {
    const char* name;
    std::vector<const char*> args;
    // False means the image is drawn from one single stream, which cannot be split into regions.
    bool tileStreams;
};
class HeadlessStreams : public testing::TestWithParam<StreamCase> {};

// This is the rule behind the RegionWithOneThread error above: --region needs tile streams, so the
// two must change together.
TEST_P(HeadlessStreams, EveryThreadCountButAnExplicitOneUsesTileStreams) {
    const auto o = parse(GetParam().args);
    ASSERT_TRUE(o.has_value()) << errorName(o.error());
    EXPECT_EQ(usesTileStreams(*o), GetParam().tileStreams);
}

// Leaving --threads out and giving 0 must agree, since 0 is the default. Of the counts tried, only
// 1 turns tile streams off.
INSTANTIATE_TEST_SUITE_P(Cases, HeadlessStreams,
                         testing::Values(StreamCase{"default", {}, true},
                                         StreamCase{"zero", {"--threads", "0"}, true},
                                         StreamCase{"one", {"--threads", "1"}, false},
                                         StreamCase{"two", {"--threads", "2"}, true},
                                         StreamCase{"sixty_four", {"--threads", "64"}, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
