#include "render/headless/options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/named_case.hpp"

namespace {

using testsupport::PrintTo;

Result<HeadlessOptions> parse(const std::vector<const char*>& args) {
    return parseHeadlessArguments(std::span<const char* const>(args.data(), args.size()));
}

TEST(HeadlessOptions, NoArgumentsGiveTheDefaults) {
    const auto o = parse({});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->width, 600u);
    EXPECT_EQ(o->height, 400u);
    EXPECT_EQ(o->samples, 1000u);
    EXPECT_EQ(o->threads, 0u);
    EXPECT_EQ(o->output, "pathtracer.png");
    EXPECT_FALSE(o->help);
}

TEST(HeadlessOptions, EveryOptionTakesTheNextArgument) {
    const auto o = parse({"--output", "a/b.PPM", "--threads", "+3", "--samples", "1_000_000",
                          "--height", "2", "--width", "1", "--width", "7"});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->width, 7u);  // the last one counts
    EXPECT_EQ(o->height, 2u);
    EXPECT_EQ(o->samples, 1'000'000u);
    EXPECT_EQ(o->threads, 3u);
    EXPECT_EQ(o->output, "a/b.PPM");
}

TEST(HeadlessOptions, HelpStopsTheScan) {
    const auto o = parse({"--width", "5", "--help", "--bogus"});
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->help);
}

struct BadCase {
    const char* name;
    std::vector<const char*> args;
    Error expected;
};
class HeadlessBadOptions : public testing::TestWithParam<BadCase> {};

TEST_P(HeadlessBadOptions, AreRefusedByName) {
    const auto o = parse(GetParam().args);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(errorName(o.error()), errorName(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessBadOptions,
    testing::Values(
        BadCase{"letters", {"--samples", "12x"}, Error::InvalidCharacter},
        BadCase{"empty_value", {"--width", ""}, Error::InvalidCharacter},
        BadCase{"negative", {"--threads", "-1"}, Error::Overflow},
        BadCase{"beyond_64_bits", {"--samples", "18446744073709551616"}, Error::Overflow},
        BadCase{"side_beyond_pixel_coordinates", {"--width", "2147483648"}, Error::Overflow},
        BadCase{"zero_width", {"--width", "0"}, Error::ZeroSize},
        BadCase{"zero_height", {"--height", "0_0"}, Error::ZeroSize},
        BadCase{"unknown_option", {"--size", "5"}, Error::UnknownArgument},
        BadCase{"stray_word", {"image.png"}, Error::UnknownArgument},
        BadCase{"joined_value", {"--width=5"}, Error::UnknownArgument},
        BadCase{"value_missing", {"--width", "5", "--height"}, Error::MissingValue},
        BadCase{"output_missing", {"--output"}, Error::MissingValue},
        BadCase{"other_extension", {"--output", "out.jpg"}, Error::UnknownImageFormat},
        BadCase{"no_extension", {"--output", "png"}, Error::UnknownImageFormat},
        // Found left to right: the bad number before the unknown word.
        BadCase{"first_offender_wins", {"--samples", "x", "--what"}, Error::InvalidCharacter}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
