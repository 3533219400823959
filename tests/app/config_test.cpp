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
    std::optional<std::uint64_t> value;
    Error error;
};

class NumberSyntax : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberSyntax, ParsesOrNamesTheError) {
    const NumberCase& t = GetParam();
    const auto r = parseNumber(t.text);
    if (t.value) {
        ASSERT_TRUE(r.has_value()) << t.text << " -> " << errorName(r.error());
        EXPECT_EQ(*r, *t.value) << t.text;
    } else {
        ASSERT_FALSE(r.has_value()) << t.text << " -> " << *r;
        EXPECT_EQ(r.error(), t.error) << t.text;
    }
}

constexpr Error kNone = Error::Unexpected;  // unused for accepted values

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
    std::uint64_t samples;
    std::uint64_t threads;
    std::optional<Error> error;
};

class OptionScan : public testing::TestWithParam<ScanCase> {
protected:
    void SetUp() override { cfg = Configuration{}; }
    void TearDown() override { cfg = Configuration{}; }
};

TEST_P(OptionScan, StoresRecognisedValuesAndFreesItsCopy) {
    const ScanCase& t = GetParam();
    CountingResource res;
    const auto r = parseCliArguments(res, t.args);
    if (t.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), *t.error);
    } else {
        EXPECT_TRUE(r.has_value()) << errorName(r.error());
    }
    EXPECT_EQ(cfg.samples, t.samples);
    EXPECT_EQ(cfg.threads, t.threads);
    EXPECT_EQ(res.allocations, 1u);
    EXPECT_EQ(res.liveBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionScan,
    testing::Values(
        ScanCase{"no_arguments", {"pathtracer"}, 1000, 0, {}},
        ScanCase{"both", {"pathtracer", "--samples", "64", "--threads", "8"}, 64, 8, {}},
        ScanCase{"later_wins", {"pathtracer", "--threads", "2", "--threads", "6"}, 1000, 6, {}},
        ScanCase{"dangling_option", {"pathtracer", "--samples"}, 1000, 0, {}},
        ScanCase{"value_looks_like_option",
                 {"pathtracer", "--samples", "--threads", "4"},
                 1000,
                 0,
                 Error::InvalidCharacter},
        ScanCase{"not_recognised",
                 {"pathtracer", "--samples=64", "-s", "64", "--SAMPLES", "64", "samples", "64"},
                 1000,
                 0,
                 {}},
        ScanCase{"threads_zero", {"pathtracer", "--threads", "0"}, 1000, 0, {}},
        ScanCase{"samples_zero", {"pathtracer", "--samples", "0"}, 0, 0, {}},
        ScanCase{"threads_two_to_the_64",
                 {"pathtracer", "--threads", "18446744073709551616"},
                 1000,
                 0,
                 Error::Overflow},
        ScanCase{"huge_thread_count",
                 {"pathtracer", "--threads", "100000000000"},
                 1000,
                 100000000000,
                 {}},
        ScanCase{"program_name_is_examined", {"--threads", "3"}, 1000, 3, {}},
        ScanCase{"error_keeps_earlier_values_and_stops",
                 {"pathtracer", "--samples", "5", "--threads", "x", "--samples", "9"},
                 5,
                 0,
                 Error::InvalidCharacter},
        ScanCase{"separators_and_sign", {"pathtracer", "--samples", "+1_0_0"}, 100, 0, {}}),
    [](const testing::TestParamInfo<ScanCase>& i) { return i.param.name; });

TEST(OptionScanAllocation, FailedCopyIsOutOfMemoryAndChangesNothing) {
    cfg = Configuration{};
    CountingResource res(0);
    const std::vector<const char*> args{"pathtracer", "--samples", "64"};
    const auto r = parseCliArguments(res, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_EQ(cfg.samples, 1000u);
    EXPECT_EQ(res.liveBlocks, 0u);
}

}  // namespace
