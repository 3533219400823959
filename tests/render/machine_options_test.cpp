// The command line of --verify and --benchmark: the optional preset, the
// options that belong to one mode, their errors.
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include "render/headless/options.hpp"
#include "tests/support/named_case.hpp"

namespace {

using testsupport::PrintTo;

// The list holds only the arguments, with no program name in front. They are string literals, so
// they outlive the vector of pointers, which may be a temporary that ends with the call.
Result<HeadlessOptions> parse(const std::vector<const char*>& args,
                              ArgumentFault* fault = nullptr) {
    return parseHeadlessArguments(std::span<const char* const>(args.data(), args.size()), fault);
}

TEST(MachineOptions, NoneByDefault) {
    const auto o = parse({});
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->machine.mode, MachineMode::none);
}

// The fields after args are the values expected once the line is parsed. Where an option is absent
// they hold its default: no preset, 3 runs, no duration, no json.
struct ModeCase {
    const char* name;
    std::vector<const char*> args;
    MachineMode mode;
    std::string_view preset;
    std::uint64_t runs;
    std::uint64_t duration;
    std::string_view json;
};

// The word after a mode is its preset unless it is an option, so in "--verify --duration 5" the
// preset stays empty and 5 is the duration. Options may come before the mode they belong to.
// Repeating the same mode is accepted and the later preset wins, unlike naming both modes, which
// is an error.
const ModeCase kModeCases[] = {
    {"verify alone", {"--verify"}, MachineMode::verify, "", 3, 0, ""},
    {"verify with a preset", {"--verify", "standard"}, MachineMode::verify, "standard", 3, 0, ""},
    {"a preset is not taken from an option",
     {"--verify", "--duration", "5"},
     MachineMode::verify,
     "",
     3,
     5,
     ""},
    {"benchmark, every option",
     {"--benchmark", "readme", "--runs", "7", "--json", "-", "--duration", "60"},
     MachineMode::benchmark,
     "readme",
     7,
     60,
     "-"},
    {"options before the mode",
     {"--runs", "2", "--json", "out.json", "--benchmark"},
     MachineMode::benchmark,
     "",
     2,
     0,
     "out.json"},
    {"the mode twice, the last preset",
     {"--verify", "quick", "--verify", "standard"},
     MachineMode::verify,
     "standard",
     3,
     0,
     ""},
};

class MachineModes : public testing::TestWithParam<ModeCase> {};

TEST_P(MachineModes, AreRead) {
    const ModeCase& c = GetParam();
    const auto o = parse(c.args);
    // The streamed message is evaluated only on failure, so error() is not asked of a result that
    // holds options.
    ASSERT_TRUE(o.has_value()) << errorName(o.error());
    EXPECT_EQ(o->machine.mode, c.mode);
    EXPECT_EQ(o->machine.preset, c.preset);
    EXPECT_EQ(o->machine.runs, c.runs);
    EXPECT_EQ(o->machine.durationSeconds, c.duration);
    EXPECT_EQ(o->machine.json, c.json);
}

// No name generator is given, so the tests are numbered and the case names are free to hold
// spaces.
INSTANTIATE_TEST_SUITE_P(Lines, MachineModes, testing::ValuesIn(kModeCases));

// option is the one the error is reported against. argument is its value, the mode it clashes
// with, or empty: "--runs 2" with --verify reports no argument, since the option itself is at
// fault and not the 2.
struct ErrorCase {
    const char* name;
    std::vector<const char*> args;
    Error error;
    std::string_view option;
    std::string_view argument;
};

// With both modes given, the second is the offender and the first its argument. A misplaced option
// is reported even when it precedes the mode, and of several image options the earliest is named.
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
const ErrorCase kErrorCases[] = {
    {"unknown preset", {"--verify", "huge"}, Error::UnknownPreset, "--verify", "huge"},
    {"preset names are exact",
     {"--benchmark", "Quick"},
     Error::UnknownPreset,
     "--benchmark",
     "Quick"},
    {"both modes", {"--verify", "--benchmark"}, Error::TwoModes, "--benchmark", "--verify"},
    {"runs with verify", {"--verify", "--runs", "2"}, Error::OptionWithoutMode, "--runs", ""},
    {"json with verify", {"--json", "-", "--verify"}, Error::OptionWithoutMode, "--json", ""},
    {"duration alone", {"--duration", "5"}, Error::OptionWithoutMode, "--duration", ""},
    {"an image's option after the mode",
     {"--benchmark", "--threads", "4"},
     Error::OptionOfImage,
     "--threads",
     "--benchmark"},
    {"the first image option before the mode is named",
     {"--output", "x.png", "--width", "8", "--verify", "quick"},
     Error::OptionOfImage,
     "--output",
     "--verify"},
    {"region", {"--verify", "--region", "0,0,8,8"}, Error::OptionOfImage, "--region", "--verify"},
    {"checkpoint",
     {"--benchmark", "--checkpoint", "c"},
     Error::OptionOfImage,
     "--checkpoint",
     "--benchmark"},
    {"samples", {"--samples", "4", "--verify"}, Error::OptionOfImage, "--samples", "--verify"},
    {"format", {"--verify", "--format", "png"}, Error::OptionOfImage, "--format", "--verify"},
    {"zero runs", {"--benchmark", "--runs", "0"}, Error::ZeroRuns, "--runs", "0"},
    {"runs not a number", {"--benchmark", "--runs", "3x"}, Error::InvalidCharacter, "--runs", "3x"},
    {"duration beyond 64 bits",
     {"--verify", "--duration", "18446744073709551616"},
     Error::Overflow,
     "--duration",
     "18446744073709551616"},
    {"json without a value", {"--benchmark", "--json"}, Error::MissingValue, "--json", ""},
};

class MachineErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(MachineErrors, NameTheOffender) {
    const ErrorCase& c = GetParam();
    ArgumentFault fault;
    const auto o = parse(c.args, &fault);
    // Stops the test here if parsing succeeded, because there would be no error to read below.
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), c.error);
    EXPECT_EQ(fault.option, c.option);
    EXPECT_EQ(fault.argument, c.argument);
}

INSTANTIATE_TEST_SUITE_P(Lines, MachineErrors, testing::ValuesIn(kErrorCases));

}  // namespace
