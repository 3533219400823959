/*
 * Checks the diagnostic line builder: chained appends of text and numbers collect in one buffer of
 * fixed capacity, which is then read back as a view or written to standard error.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "src/support/diag.hpp"

TEST(DiagLine, FormatsTextAndNumbersWithoutPadding) {
    diag::Line line;
    line.text("req ")
        .num(std::uint64_t{2})
        .text(" wr ")
        .num(-5)
        .text(" max ")
        .num(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(line.view(), "req 2 wr -5 max 18446744073709551615");
}

TEST(DiagLine, DropsTextBeyondItsBufferInsteadOfOverrunning) {
    diag::Line line;
    const std::string big(diag::Line::capacity + 100, 'x');
    // The text alone exceeds the capacity by 100, so the number after it must change neither
    // length nor contents.
    line.text(big).num(std::uint64_t{7});
    EXPECT_EQ(line.len, diag::Line::capacity);
    EXPECT_EQ(line.view(), std::string(diag::Line::capacity, 'x'));
}

TEST(DiagLine, WritesTheWholeLineToStandardError) {
    testing::internal::CaptureStderr();
    diag::writeLine(diag::Line{}.text("generated id ").num(std::uint32_t{513}));
    diag::writeLine("unhandled reply");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "generated id 513\nunhandled reply\n");
}
