#include "render/progressive.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/render/pixel_probe.hpp"
#include "tests/support/named_case.hpp"
#include "tests/support/test_allocators.hpp"

namespace {

using testsupport::PrintTo;

using Position = std::pair<std::int32_t, std::int32_t>;

// Every trace of the call under way, in order, and the image size of the
// last one.
std::vector<Position> traces;
std::pair<std::uint64_t, std::uint64_t> tracedImage;
std::uint32_t tracingPixel(std::int32_t x, std::int32_t y, std::uint64_t width,
                           std::uint64_t height) {
    traces.emplace_back(x, y);
    tracedImage = {width, height};
    return positionPixel(x, y);
}

// The wall clock as the tests set it.
std::int64_t clockNanos = 0;
std::int64_t testClock() { return clockNanos; }

// The monotonic clock of the batch budget: it stands still (no batch is cut
// short) unless a test makes every reading a whole budget later than the one
// before (every step then ends its call).
bool budgetEveryStep = false;
std::int64_t batchNanos = 0;
std::int64_t testBatchClock() {
    if (budgetEveryStep) batchNanos += batchBudgetNanos;
    return batchNanos;
}

struct Presentations {
    int count = 0;
    bool sawTheCanvases = true;  // every call was handed the two canvases under test
    const Canvas* canvas = nullptr;
    const Canvas* dcanvas = nullptr;
    int cutShort = 0;  // how many presentations, from the next, stop before the last row
};

bool countPresentation(void* context, Canvas& canvas, Canvas& dcanvas) {
    auto& p = *static_cast<Presentations*>(context);
    ++p.count;
    p.sawTheCanvases = p.sawTheCanvases && &canvas == p.canvas && &dcanvas == p.dcanvas;
    if (p.cutShort > 0) {
        --p.cutShort;
        return false;
    }
    return true;
}

constexpr std::int64_t nanosPerTenth = 100'000'000;

// Two canvases of one size, the refinement restarted, and a clock that stays
// inside the tenth of a second of the last presentation unless a test moves it.
class Progressive : public testing::Test {
protected:
    void make(std::uint64_t width, std::uint64_t height) {
        auto c = Canvas::initAlloc(res, width, height);
        auto d = Canvas::initAlloc(res, width, height);
        ASSERT_TRUE(c.has_value() && d.has_value());
        canvas = *c;
        dcanvas = *d;
        canvas.clear(0);
        dcanvas.clear(0);
        presented.canvas = &canvas;
        presented.dcanvas = &dcanvas;
    }
    void SetUp() override {
        restartProgressiveRefinement();
        budgetEveryStep = false;
        clockNanos = 1'700'000'000LL * 1'000'000'000LL;
        last_present = presentStamp(clockNanos);
    }
    void TearDown() override {
        EXPECT_TRUE(presented.sawTheCanvases);
        canvas.deinit();
        dcanvas.deinit();
        EXPECT_EQ(res.liveBlocks, 0u);
    }
    // One call; returns its traces.
    std::vector<Position> call() {
        traces.clear();
        progressiveRendererer(canvas, dcanvas, Presenter{countPresentation, &presented},
                              tracingPixel, testClock, testBatchClock);
        return traces;
    }
    Pixel at(std::uint64_t x, std::uint64_t y) const { return canvas.pixels[y * canvas.width + x]; }
    // Whether every pixel of rows [y0, y1) shows the trace at the top-left
    // corner of its k by k block.
    bool rowsInBlocksOf(std::int32_t k, std::uint64_t y0, std::uint64_t y1) const {
        const auto uk = static_cast<std::uint64_t>(k);
        for (std::uint64_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = 0; x < canvas.width; ++x) {
                if (at(x, y) != positionPixel(x / uk * uk, y / uk * uk)) return false;
            }
        }
        return true;
    }
    bool rowsUntouched(std::uint64_t y0, std::uint64_t y1) const {
        for (std::uint64_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = 0; x < canvas.width; ++x) {
                if (at(x, y) != 0) return false;
            }
        }
        return true;
    }
    void setProgress(std::int32_t x, std::int32_t y, std::int32_t k) {
        progress_x = x;
        progress_y = y;
        progress_k = k;
    }

    CountingResource res;
    Canvas canvas;
    Canvas dcanvas;
    Presentations presented;
};

TEST_F(Progressive, FirstCallTracesFourQuartersPerCellAndDrawsTheFirstBand) {
    make(600, 400);
    const auto t = call();
    ASSERT_EQ(t.size(), 400u);
    // Top-left, bottom-left, bottom-right, top-right; cells 128 apart, and
    // all 100 steps are taken although the canvas ends after five cells.
    EXPECT_EQ(std::vector<Position>(t.begin(), t.begin() + 8),
              (std::vector<Position>{
                  {0, 0}, {0, 64}, {64, 64}, {64, 0}, {128, 0}, {128, 64}, {192, 64}, {192, 0}}));
    EXPECT_EQ(t.back(), Position(99 * 128 + 64, 0));
    EXPECT_TRUE(rowsInBlocksOf(64, 0, 128));  // the block at 576 is clipped to 24 columns
    EXPECT_TRUE(rowsUntouched(128, 400));
    EXPECT_EQ(progress_x, 100 * 128);
    EXPECT_EQ(progress_y, 0);
    EXPECT_EQ(progress_k, 64);
    EXPECT_TRUE(is_rendering);
}

TEST_F(Progressive, FirstLevelTakesOneCallPerBandAndTheFifthMovesToLevel32) {
    make(600, 400);
    for (const std::int32_t band : {0, 128, 256, 384}) {
        const auto t = call();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.front(), Position(0, band));
        EXPECT_EQ(progress_y, band);
    }
    EXPECT_TRUE(rowsInBlocksOf(64, 0, 400));  // the band at 384 is clipped to 16 rows

    // y = 512 > 400: the level ends and the same call runs level 32's first
    // band, three traces per cell, the top-left quarters kept.
    const auto t = call();
    EXPECT_EQ(progress_k, 32);
    EXPECT_EQ(progress_y, 0);
    ASSERT_EQ(t.size(), 300u);
    EXPECT_EQ(std::vector<Position>(t.begin(), t.begin() + 3),
              (std::vector<Position>{{0, 32}, {32, 32}, {32, 0}}));
    EXPECT_TRUE(rowsInBlocksOf(32, 0, 64));
    EXPECT_TRUE(rowsInBlocksOf(64, 64, 400));
}

TEST_F(Progressive, LastLevelBandTakesFourCallsTheFourthDrawingNothing) {
    make(600, 400);
    setProgress(0, 0, 1);
    for (const std::int32_t start : {0, 200, 400, 600}) {
        const std::vector<Pixel> before(canvas.pixels.begin(), canvas.pixels.end());
        const auto t = call();
        ASSERT_EQ(t.size(), 300u);
        EXPECT_EQ(t.front(), Position(start, 1));
        const bool drew = !std::equal(before.begin(), before.end(), canvas.pixels.begin());
        EXPECT_EQ(drew, start < 600) << "call starting at " << start;
    }
    call();  // x = 800 > 600: the next band
    EXPECT_EQ(progress_y, 2);
    EXPECT_EQ(progress_x, 200);
}

TEST_F(Progressive, BandAtTheBottomEdgeIsSteppedThroughBeforeTheImageCompletes) {
    make(600, 400);
    setProgress(0, 400, 1);
    const std::vector<Pixel> before(canvas.pixels.begin(), canvas.pixels.end());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(call().size(), 300u);
        EXPECT_TRUE(is_rendering);
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), canvas.pixels.begin()));
    EXPECT_EQ(presented.count, 0);

    // y = 402 > 400 ends level 1: complete, presented at once, nothing traced.
    EXPECT_TRUE(call().empty());
    EXPECT_FALSE(is_rendering);
    EXPECT_EQ(presented.count, 1);
    EXPECT_EQ((std::vector<std::int32_t>{progress_x, progress_y, progress_k}),
              (std::vector<std::int32_t>{0, 0, 0}));

    // Once complete a call draws nothing and only presents on a new tenth.
    EXPECT_TRUE(call().empty());
    EXPECT_EQ(presented.count, 1);
    clockNanos += nanosPerTenth;
    EXPECT_TRUE(call().empty());
    EXPECT_EQ(presented.count, 2);
}

TEST_F(Progressive, RenderingEndsOnlyWithAWholePresentationOfTheCompleteImage) {
    make(8, 8);
    setProgress(0, 10, 1);
    presented.cutShort = 3;
    // The completing call's presentation and the next two stop early: every
    // call presents again at once, inside the same tenth, drawing nothing.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(call().empty());
        EXPECT_TRUE(is_rendering);
        EXPECT_EQ(presented.count, i);
    }
    EXPECT_TRUE(call().empty());
    EXPECT_FALSE(is_rendering);
    EXPECT_EQ(presented.count, 4);
    EXPECT_TRUE(call().empty());
    EXPECT_EQ(presented.count, 4);
}

TEST_F(Progressive, CompletingCallPresentsAgainWhenANewTenthHasBegun) {
    make(8, 8);
    setProgress(0, 10, 1);
    clockNanos += nanosPerTenth;
    call();
    EXPECT_FALSE(is_rendering);
    EXPECT_EQ(presented.count, 2);
}

TEST_F(Progressive, EmptyCanvasRunsALevelPerCallAndCompletesInTheEighth) {
    make(0, 0);
    const std::vector<std::int32_t> levels{64, 32, 16, 8, 4, 2, 1};
    for (const std::int32_t k : levels) {
        EXPECT_EQ(call().size(), k == 64 ? 400u : 300u);
        EXPECT_EQ(progress_k, k);
        EXPECT_TRUE(is_rendering);
    }
    EXPECT_TRUE(call().empty());
    EXPECT_EQ(progress_k, 0);
    EXPECT_FALSE(is_rendering);
    EXPECT_EQ(presented.count, 1);
}

TEST_F(Progressive, PaintRestartReturnsToSquaresOf64FromTheTopLeft) {
    make(200, 150);
    while (progress_k != 8 || progress_y < 64) call();
    EXPECT_FALSE(rowsInBlocksOf(64, 0, 128));

    restartProgressiveRefinement();
    const auto t = call();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), Position(0, 0));
    EXPECT_EQ(progress_k, 64);
    EXPECT_TRUE(rowsInBlocksOf(64, 0, 128));
}

// ---------------------------------------------------------------- whole runs

struct RunSize {
    std::uint64_t width, height;
};
void PrintTo(const RunSize& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class ProgressiveRun : public Progressive, public testing::WithParamInterface<RunSize> {};

TEST_P(ProgressiveRun, EveryPixelEndsWithItsOwnTraceMadeExactlyOnce) {
    const RunSize s = GetParam();
    make(s.width, s.height);
    std::vector<int> tracedAt(s.width * s.height, 0);
    std::uint64_t tracedOutside = 0;
    int calls = 0;
    while (is_rendering) {
        ASSERT_LT(++calls, 100'000) << "the refinement does not end";
        for (const auto& [x, y] : call()) {
            if (std::cmp_less(x, s.width) && std::cmp_less(y, s.height)) {
                ++tracedAt[static_cast<std::uint64_t>(y) * s.width + static_cast<std::uint64_t>(x)];
            } else {
                ++tracedOutside;
            }
        }
    }
    for (std::uint64_t y = 0; y < s.height; ++y) {
        for (std::uint64_t x = 0; x < s.width; ++x) {
            ASSERT_EQ(at(x, y), positionPixel(x, y)) << x << "," << y;
            ASSERT_EQ(tracedAt[y * s.width + x], 1) << x << "," << y;
        }
    }
    // Batches run past the edges, and the traces there are still made.
    EXPECT_GT(tracedOutside, 0u);
    EXPECT_EQ(presented.count, 1);  // the clock never moved: only the completion
}

// A window larger than the screen: the canvas is its visible top-left
// part. Every pixel is traced for the window's whole image (its camera),
// once, and the traces go no further than the canvas's batches do: the
// work is the canvas's, whatever the window's size.
TEST_F(Progressive, ACanvasThatIsPartOfALargerImageTracesItsPixelsForThatImage) {
    make(70, 40);
    restartProgressiveRefinement(32767, 65535);
    std::vector<int> tracedAt(70 * 40, 0);
    std::uint64_t tracedOutside = 0;
    int calls = 0;
    while (is_rendering) {
        ASSERT_LT(++calls, 100'000) << "the refinement does not end";
        for (const auto& [x, y] : call()) {
            ASSERT_EQ(tracedImage, (std::pair<std::uint64_t, std::uint64_t>{32767, 65535}));
            // Past the edges by at most a batch's run of cells.
            ASSERT_LT(x, 70 + 100 * 128);
            ASSERT_LT(y, 40 + 128);
            if (x < 70 && y < 40) {
                ++tracedAt[static_cast<std::size_t>(y) * 70 + static_cast<std::size_t>(x)];
            } else {
                ++tracedOutside;
            }
        }
    }
    for (std::uint64_t y = 0; y < 40; ++y) {
        for (std::uint64_t x = 0; x < 70; ++x) {
            ASSERT_EQ(at(x, y), positionPixel(x, y)) << x << "," << y;
            ASSERT_EQ(tracedAt[y * 70 + x], 1) << x << "," << y;
        }
    }
    // A later restart without an image size makes the canvas whole again,
    // and traces exactly as many cells past its edges: those depend on the
    // canvas alone, not on the image it is part of.
    restartProgressiveRefinement();
    std::uint64_t wholeOutside = 0;
    while (is_rendering) {
        ASSERT_LT(++calls, 200'000) << "the refinement does not end";
        for (const auto& [x, y] : call()) {
            ASSERT_EQ(tracedImage, (std::pair<std::uint64_t, std::uint64_t>{70, 40}));
            if (x >= 70 || y >= 40) ++wholeOutside;
        }
    }
    EXPECT_EQ(tracedOutside, wholeOutside);
}

// However slow the machine, the same cells are traced in the same order: a
// batch its time budget cuts short takes its remaining steps in the next
// calls, past the edges as well. The generator's draws, and so the image,
// never depend on the timing.
TEST_P(ProgressiveRun, BatchesCutShortTraceWhatWholeBatchesTrace) {
    const RunSize s = GetParam();
    make(s.width, s.height);
    const auto run = [this] {
        std::vector<Position> all;
        int calls = 0;
        while (is_rendering && ++calls < 1'000'000) {
            for (const Position& p : call()) all.push_back(p);
        }
        return std::pair{all, calls};
    };
    const auto [whole, wholeCalls] = run();
    restartProgressiveRefinement();
    budgetEveryStep = true;
    const auto [cut, cutCalls] = run();
    EXPECT_GT(cutCalls, wholeCalls);
    EXPECT_EQ(cut, whole);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProgressiveRun,
                         testing::Values(RunSize{600, 400}, RunSize{1, 200}, RunSize{200, 1},
                                         RunSize{37, 23}, RunSize{128, 128}),
                         [](const auto& i) {
                             return std::to_string(i.param.width) + "x" +
                                    std::to_string(i.param.height);
                         });

// ---------------------------------------------------------------- presentation gating

struct GatingCase {
    const char* name;
    std::int64_t lastPresent;         // the stamp before the first call
    std::vector<std::int64_t> clock;  // the wall clock at each call, nanoseconds
    std::vector<int> presentations;   // presentations made by each call
    std::int64_t finalStamp;          // last_present afterwards
};
class PresentationGating : public Progressive, public testing::WithParamInterface<GatingCase> {};

TEST_P(PresentationGating, PresentsOncePerNewTenthOfASecond) {
    const GatingCase& t = GetParam();
    make(16, 16);
    last_present = t.lastPresent;
    std::vector<int> made;
    for (const std::int64_t now : t.clock) {
        clockNanos = now;
        const int before = presented.count;
        call();
        made.push_back(presented.count - before);
    }
    EXPECT_EQ(made, t.presentations);
    EXPECT_EQ(last_present, t.finalStamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresentationGating,
    testing::Values(
        GatingCase{"same_tenth_presents_once",
                   0,
                   {5'000'000'000, 5'000'000'001, 5'099'999'999},
                   {1, 0, 0},
                   50},
        GatingCase{"each_new_tenth_presents",
                   0,
                   {5'000'000'000, 5'050'000'000, 5'100'000'000, 5'100'000'000, 7'000'000'000},
                   {1, 0, 1, 0, 1},
                   70},
        GatingCase{"tenth_boundary", 49, {4'999'999'999, 5'000'000'000}, {0, 1}, 50},
        GatingCase{"unreadable_clock_reads_as_the_epoch", 0, {0, 0}, {0, 0}, 0},
        GatingCase{
            "before_the_epoch_rounds_down", 0, {-1, -100'000'000, -100'000'001}, {1, 0, 1}, -2}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
