/*
 * Checks the exact text of two lines about a headless run, one on its progress and one that sums
 * it up. Each test hands plain numbers to progressLine or summaryLine and compares the view of the
 * result with a literal, so no image is rendered and no clock is read. Times go in as nanoseconds
 * and come out as seconds.
 */
#include "render/headless/progress.hpp"

#include <string>

#include <gtest/gtest.h>
#include "tests/support/named_case.hpp"

namespace {

using testsupport::PrintTo;

struct ProgressCase {
    const char* name;
    std::uint64_t done, total;
    std::int64_t elapsedNanos;
    const char* expected;
};
class HeadlessProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(HeadlessProgress, ShowsTilesPercentElapsedAndTimeLeft) {
    const ProgressCase& t = GetParam();
    EXPECT_EQ(std::string(progressLine(t.done, t.total, t.elapsedNanos).view()), t.expected);
}

// Time left is elapsed * (total - done) / done: 2.0 s * 300 / 100 gives 6.0 s. With no tile done
// that would divide by zero, so a question mark is expected. The lambda makes each case's name
// part of its test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessProgress,
    testing::Values(ProgressCase{"nothing_done_has_no_estimate", 0, 247, 1'500'000'000,
                                 "tiles 0/247  0.0%  elapsed 1.5 s  left ?"},
                    ProgressCase{"left_scales_elapsed_by_the_rest", 100, 400, 2'000'000'000,
                                 "tiles 100/400  25.0%  elapsed 2.0 s  left 6.0 s"},
                    ProgressCase{"all_done", 247, 247, 12'340'000'000,
                                 "tiles 247/247  100.0%  elapsed 12.3 s  left 0.0 s"}),
    [](const auto& i) { return std::string(i.param.name); });

// x1 and y1 lie one past the last column and row, so a whole image ends at its width and height.
PixelRegion whole(std::uint64_t width, std::uint64_t height) {
    return PixelRegion{.x0 = 0, .y0 = 0, .x1 = width, .y1 = height};
}

TEST(HeadlessSummary, GivesSizeSamplesThreadsKernelSecondsAndPathsPerSecond) {
    // 600 * 400 * 1000 paths in 12.5 s make 19200000 a second.
    EXPECT_EQ(
        std::string(
            summaryLine(whole(600, 400), 600, 400, 1000, 2, 2, "avx512", 12'500'000'000).view()),
        "600x400, 1000 samples, 2 threads, kernel avx512: 12.500 s, 19200000 camera paths/s");
    // Zero elapsed time gives no rate, hence the question mark.
    EXPECT_EQ(std::string(summaryLine(whole(8, 6), 8, 6, 4, 1, 1, "avx512-ymm", 0).view()),
              "8x6, 4 samples, 1 thread, kernel avx512-ymm: 0.000 s, ? camera paths/s");
}

// A pool has no more workers than tiles: the line names those that ran.
TEST(HeadlessSummary, NamesTheAskedCountWhereFewerThreadsRan) {
    // The count that ran is passed before the count asked for.
    EXPECT_EQ(
        std::string(summaryLine(whole(64, 32), 64, 32, 4, 2, 64, "sse2", 1'000'000'000).view()),
        "64x32, 4 samples, 2 threads (64 asked), kernel sse2: 1.000 s, 8192 camera paths/s");
    EXPECT_EQ(std::string(summaryLine(whole(8, 6), 8, 6, 4, 1, 3, "sse2", 1'000'000'000).view()),
              "8x6, 4 samples, 1 thread (3 asked), kernel sse2: 1.000 s, 192 camera paths/s");
}

// A region's line says which rows (and columns) of which image it holds,
// never its own size as if it were the image's; the paths counted are the
// region's.
struct PartCase {
    const char* name;
    PixelRegion part;
    const char* line;
};
class HeadlessSummaryOfAPart : public testing::TestWithParam<PartCase> {};

TEST_P(HeadlessSummaryOfAPart, NamesThePartAndTheImage) {
    EXPECT_EQ(
        std::string(summaryLine(GetParam().part, 600, 400, 10, 2, 2, "sse2", 1'000'000'000).view()),
        GetParam().line);
}

// The block is 10 columns by 100 rows, which at 10 samples in 1 s gives 10000 paths a second.
// Columns are named only where the part is narrower than the image, and a single row or column is
// given without a range.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessSummaryOfAPart,
    testing::Values(
        PartCase{"band_of_whole_rows",
                 {0, 100, 600, 200},
                 "rows 100 to 199 of 600x400, 10 samples, 2 threads, kernel sse2: 1.000 s, "
                 "600000 camera paths/s"},
        PartCase{"first_band",
                 {0, 0, 600, 100},
                 "rows 0 to 99 of 600x400, 10 samples, 2 threads, kernel sse2: 1.000 s, 600000 "
                 "camera paths/s"},
        PartCase{"one_row",
                 {0, 399, 600, 400},
                 "row 399 of 600x400, 10 samples, 2 threads, kernel sse2: 1.000 s, 6000 camera "
                 "paths/s"},
        PartCase{"a_block",
                 {10, 100, 20, 200},
                 "columns 10 to 19, rows 100 to 199 of 600x400, 10 samples, 2 threads, kernel "
                 "sse2: 1.000 s, 10000 camera paths/s"},
        PartCase{"a_column_of_the_full_height",
                 {599, 0, 600, 400},
                 "column 599, rows 0 to 399 of 600x400, 10 samples, 2 threads, kernel sse2: "
                 "1.000 s, 4000 camera paths/s"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
