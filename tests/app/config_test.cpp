/*
 * Runs tables of inputs through parseNumber and parseCliArguments and compares the results with
 * expected values, errors and requests. The scan returns only the request or the error; the
 * numbers it reads land in the global cfg, so each scan test starts from a default Configuration
 * and inspects cfg afterwards. A CountingResource stands behind the scan to count its allocations,
 * or to refuse one. Separate tests search the usage text for the options and check that a refused
 * allocation leaves cfg as it was.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "tests/support/named_case.hpp"
#include "tests/support/test_allocators.hpp"

namespace {

using testsupport::PrintTo;

struct NumberCase {
    const char* text;
    // Empty for a text that must be rejected; its presence decides which branch the test takes.
    std::optional<std::uint64_t> value;
    // Compared only when value is empty, so accepted rows may put anything here.
    Error error;
};

class NumberSyntax : public testing::TestWithParam<NumberCase> {};

// Each row must go one way entirely: an accepted text is checked for its number, a rejected one
// for the exact error and not merely for failing.
TEST_P(NumberSyntax, ParsesOrNamesTheError) {
    const NumberCase& t = GetParam();
    const auto r = parseNumber(t.text);
    if (t.value) {
        // The streamed message is evaluated only when the assertion fails, so r.error() is read
        // only if r really holds an error. The same holds for *r in the other branch.
        ASSERT_TRUE(r.has_value()) << t.text << " -> " << errorName(r.error());
        EXPECT_EQ(*r, *t.value) << t.text;
    } else {
        ASSERT_FALSE(r.has_value()) << t.text << " -> " << *r;
        EXPECT_EQ(r.error(), t.error) << t.text;
    }
}

constexpr Error kNone = Error::Unexpected;  // unused for accepted values

// The rows fix which error wins. A minus sign is accepted when the digits amount to zero, so "-0"
// is 0 but "-01" is Overflow. "-1x" is Overflow as well, because the 1 is refused before the x is
// reached. Underscores may stand between digits, even doubled as in "1__0", but not first, last or
// right after a sign. The two neighbouring twenty-digit rows are the largest 64-bit value and that
// value plus one.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberSyntax,
    testing::Values(NumberCase{"250", 250, kNone}, NumberCase{"0", 0, kNone},
                    NumberCase{"007", 7, kNone}, NumberCase{"1_000", 1000, kNone},
                    NumberCase{"1__0", 10, kNone}, NumberCase{"+8", 8, kNone},
                    NumberCase{"-0", 0, kNone}, NumberCase{"-000", 0, kNone},
                    NumberCase{"18446744073709551615", UINT64_MAX, kNone},
                    NumberCase{"18446744073709551616", std::nullopt, Error::Overflow},
                    NumberCase{"100000000000000000000", std::nullopt, Error::Overflow},
                    NumberCase{"-3", std::nullopt, Error::Overflow},
                    NumberCase{"-01", std::nullopt, Error::Overflow},
                    NumberCase{"-1x", std::nullopt, Error::Overflow},
                    NumberCase{"_1", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"1_", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"+_1", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"_", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"+", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"-", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"x", std::nullopt, Error::InvalidCharacter},
                    NumberCase{" 1", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"1 ", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"=4", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"0x10", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"--threads", std::nullopt, Error::InvalidCharacter},
                    NumberCase{"++1", std::nullopt, Error::InvalidCharacter}));

struct ScanCase {
    const char* name;
    std::vector<const char*> args;  // program name included
    // The value cfg.samples must have after the scan, failed scans included. A row with 1000 here
    // and 0 for threads expects the defaults to be untouched.
    std::uint64_t samples;
    std::uint64_t threads;
    // Either the request the scan ends with or the error that stopped it.
    Result<CliRequest> outcome;
};

constexpr CliRequest kRun = CliRequest::run;
constexpr CliRequest kHelp = CliRequest::help;
constexpr CliRequest kVersion = CliRequest::version;
// Wraps an error so that a table row can initialise its Result<CliRequest> from it.
std::unexpected<Error> failed(Error e) { return std::unexpected(e); }

// cfg is global and outlives a test, so it is reset on both sides: before, to make the expected
// defaults true, and after, so that no stored value leaks into another test of the same process.
class OptionScan : public testing::TestWithParam<ScanCase> {
protected:
    void SetUp() override { cfg = Configuration{}; }
    void TearDown() override { cfg = Configuration{}; }
};

// Checks the result first and the side effects after it, because a scan that fails may still have
// stored the values it met before the error.
TEST_P(OptionScan, StoresRecognisedValuesAndFreesItsCopy) {
    const ScanCase& t = GetParam();
    CountingResource res;
    const auto r = parseCliArguments(res, t.args);
    if (!t.outcome) {
        ASSERT_FALSE(r.has_value()) << "request " << static_cast<int>(*r);
        EXPECT_EQ(r.error(), t.outcome.error());
    } else {
        ASSERT_TRUE(r.has_value()) << errorName(r.error());
        EXPECT_EQ(*r, *t.outcome);
    }
    EXPECT_EQ(cfg.samples, t.samples);
    EXPECT_EQ(cfg.threads, t.threads);
    // Exactly one allocation is expected whatever the number of arguments, even for a lone program
    // name, and it must be released on the error and request paths too.
    EXPECT_EQ(res.allocations, 1u);
    EXPECT_EQ(res.liveBlocks, 0u);
}

// An option takes the next word as its value whatever that word looks like: in "--samples
// --threads 4" the value is "--threads", which is no number, so the scan fails and threads stays
// 0. An option with nothing after it is ignored. The scan goes left to right and stops at the
// first error or request: "--samples 5 --threads x --samples 9" stores 5, fails on x and never
// reaches 9.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionScan,
    testing::Values(
        ScanCase{"no_arguments", {"pathtracer"}, 1000, 0, kRun},
        ScanCase{"both", {"pathtracer", "--samples", "64", "--threads", "8"}, 64, 8, kRun},
        ScanCase{"later_wins", {"pathtracer", "--threads", "2", "--threads", "6"}, 1000, 6, kRun},
        ScanCase{"dangling_option", {"pathtracer", "--samples"}, 1000, 0, kRun},
        ScanCase{"value_looks_like_option",
                 {"pathtracer", "--samples", "--threads", "4"},
                 1000,
                 0,
                 failed(Error::InvalidCharacter)},
        ScanCase{"not_recognised",
                 {"pathtracer", "--samples=64", "-s", "64", "--SAMPLES", "64", "samples", "64",
                  "--HELP", "-help", "--help=1", "-v", "-V", "--Version", "-hh"},
                 1000,
                 0,
                 kRun},
        ScanCase{"threads_zero", {"pathtracer", "--threads", "0"}, 1000, 0, kRun},
        ScanCase{"samples_zero", {"pathtracer", "--samples", "0"}, 0, 0, kRun},
        ScanCase{"threads_two_to_the_64",
                 {"pathtracer", "--threads", "18446744073709551616"},
                 1000,
                 0,
                 failed(Error::Overflow)},
        ScanCase{"huge_thread_count",
                 {"pathtracer", "--threads", "100000000000"},
                 1000,
                 100000000000,
                 kRun},
        ScanCase{"program_name_is_examined", {"--threads", "3"}, 1000, 3, kRun},
        ScanCase{"error_keeps_earlier_values_and_stops",
                 {"pathtracer", "--samples", "5", "--threads", "x", "--samples", "9"},
                 5,
                 0,
                 failed(Error::InvalidCharacter)},
        ScanCase{"separators_and_sign", {"pathtracer", "--samples", "+1_0_0"}, 100, 0, kRun},
        // The words that end the scan with a request.
        ScanCase{"help", {"pathtracer", "--help"}, 1000, 0, kHelp},
        ScanCase{"short_help", {"pathtracer", "-h"}, 1000, 0, kHelp},
        ScanCase{"version", {"pathtracer", "--version"}, 1000, 0, kVersion},
        ScanCase{"help_among_ignored_words", {"pathtracer", "x", "--help", "y"}, 1000, 0, kHelp},
        ScanCase{"first_request_wins", {"pathtracer", "--version", "--help"}, 1000, 0, kVersion},
        ScanCase{"first_request_wins_reversed", {"pathtracer", "-h", "--version"}, 1000, 0, kHelp},
        ScanCase{"values_before_help_are_stored",
                 {"pathtracer", "--samples", "7", "--threads", "2", "--help"},
                 7,
                 2,
                 kHelp},
        ScanCase{"help_stops_the_scan",
                 {"pathtracer", "--help", "--samples", "7", "--threads", "x"},
                 1000,
                 0,
                 kHelp},
        ScanCase{"version_stops_the_scan",
                 {"pathtracer", "--version", "--threads", "-1"},
                 1000,
                 0,
                 kVersion},
        ScanCase{"bad_value_before_help_is_the_error",
                 {"pathtracer", "--samples", "x", "--help"},
                 1000,
                 0,
                 failed(Error::InvalidCharacter)},
        ScanCase{"bad_value_before_version_is_the_error",
                 {"pathtracer", "--threads", "18446744073709551616", "--version"},
                 1000,
                 0,
                 failed(Error::Overflow)},
        ScanCase{"help_as_a_value_is_a_bad_value",
                 {"pathtracer", "--samples", "--help"},
                 1000,
                 0,
                 failed(Error::InvalidCharacter)},
        ScanCase{"version_as_a_value_is_a_bad_value",
                 {"pathtracer", "--threads", "--version"},
                 1000,
                 0,
                 failed(Error::InvalidCharacter)},
        ScanCase{"short_help_as_a_value_is_a_bad_value",
                 {"pathtracer", "--samples", "-h"},
                 1000,
                 0,
                 failed(Error::InvalidCharacter)},
        ScanCase{"program_name_help", {"--help", "--samples", "x"}, 1000, 0, kHelp}),
    [](const testing::TestParamInfo<ScanCase>& i) { return i.param.name; });

// Looks for fragments instead of comparing the whole text, so wording around them can change
// freely while dropping an option, a number separator or a kernel name fails.
TEST(OptionUsage, NamesEveryOptionAndTheNumberSyntax) {
    const std::string usage(cliUsage());
    EXPECT_TRUE(usage.starts_with("usage: pathtracer ")) << usage;
    EXPECT_TRUE(usage.ends_with("\n")) << usage;
    for (const char* word : {"--samples N", "--threads N", "-h, --help", "--version", "'_'", "'+'",
                             "PATHTRACER_KERNEL=portable, sse2, avx2, avx512 or avx512-ymm",
                             "avx2-wide or avx512-wide"}) {
        EXPECT_NE(usage.find(word), std::string::npos) << word << " missing from\n" << usage;
    }
}

// The copy of the arguments must come before any value is stored; if it cannot be allocated, the
// scan reports that and has no effect.
TEST(OptionScanAllocation, FailedCopyIsOutOfMemoryAndChangesNothing) {
    // This test does not use the OptionScan fixture, so it has to set the defaults itself.
    cfg = Configuration{};
    // Zero allocations succeed, so the very first one fails.
    CountingResource res(0);
    const std::vector<const char*> args{"pathtracer", "--samples", "64"};
    const auto r = parseCliArguments(res, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    // The arguments ask for 64, so finding 1000 shows that no option was applied before the
    // failure.
    EXPECT_EQ(cfg.samples, 1000u);
    EXPECT_EQ(res.liveBlocks, 0u);
}

}  // namespace
