#include "render/threaded_renderer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "tests/render/pixel_probe.hpp"
#include "tests/support/named_case.hpp"
#include "tests/support/test_allocators.hpp"
#include "tracer/random_streams.hpp"
#include "tracer/random_streams_seam.hpp"
#include "tracer/render_pixel.hpp"

namespace {

using testsupport::PrintTo;

// Calls per pixel of the canvas under test, written by the workers.
constexpr std::uint64_t maxPixels = 256 * 256;
std::atomic<std::uint32_t> callsAt[maxPixels];
std::atomic<std::uint64_t> callsOutside{0};
std::uint64_t probeWidth = 0;

void resetCalls(std::uint64_t width) {
    for (auto& c : callsAt) c.store(0);
    callsOutside = 0;
    probeWidth = width;
}

std::uint32_t countingPixel(std::int32_t x, std::int32_t y, std::uint64_t width, std::uint64_t) {
    if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) >= width) {
        ++callsOutside;
    } else {
        ++callsAt[static_cast<std::uint64_t>(y) * probeWidth + static_cast<std::uint64_t>(x)];
    }
    return positionPixel(x, y);
}

// Waits without a deadline: a pool that never finishes shows up as a test
// time-out, not as a wrong answer.
void waitUntil(const auto& done) {
    while (!done()) std::this_thread::yield();
}

// Sets cfg.threads for one test and restores it afterwards.
class WithThreads : public testing::Test {
protected:
    void useThreads(std::uint64_t n) { cfg.threads = n; }
    void TearDown() override { cfg = saved; }
    Configuration saved = cfg;
};

// ---------------------------------------------------------------- job list

struct JobListCase {
    const char* name;
    std::uint64_t width, height;
    std::uint64_t slots, jobs;
};
class JobList : public WithThreads, public testing::WithParamInterface<JobListCase> {};

TEST_P(JobList, SlotsAndTilesCoverTheCanvasRowByRow) {
    const JobListCase& t = GetParam();
    useThreads(2);
    CountingResource res;
    Canvas canvas{.allocator = nullptr, .pixels = {}, .width = t.width, .height = t.height};
    auto pool = ThreadedRenderer::init(res, canvas, countingPixel);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(pool->jobsAllocated.size(), t.slots);
    ASSERT_EQ(pool->jobs.size(), t.jobs);
    EXPECT_EQ(pool->threads.size(), std::min<std::uint64_t>(2, t.jobs));
    EXPECT_EQ(pool->isFinishedRendering(), t.jobs == 0);

    // Row by row from the top-left tile: the next tile starts right of the
    // previous one, or at column 0 of the next tile row when that one ended
    // at the right edge. Together they cover every pixel once.
    std::uint64_t x = 0, y = 0, covered = 0;
    for (const RenderJob& job : pool->jobs) {
        EXPECT_EQ(job.x0, x);
        EXPECT_EQ(job.y0, y);
        EXPECT_EQ(job.x1, std::min(x + 32, t.width));
        EXPECT_EQ(job.y1, std::min(y + 32, t.height));
        const auto cx = static_cast<std::int64_t>(job.x0) - static_cast<std::int64_t>(t.width / 2);
        const auto cy = static_cast<std::int64_t>(job.y0) - static_cast<std::int64_t>(t.height / 2);
        EXPECT_EQ(job.order, static_cast<std::uint64_t>(cx * cx + cy * cy));
        covered += (job.x1 - job.x0) * (job.y1 - job.y0);
        x = job.x1;
        if (x == t.width) x = 0, y = job.y1;
    }
    EXPECT_EQ(covered, t.width * t.height);
    pool->deinit(res);
    EXPECT_EQ(res.liveBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, JobList,
    testing::Values(JobListCase{"w600_h400", 600, 400, 19 * 13, 247},
                    JobListCase{"multiples_of_32_leave_spare_slots", 640, 480, 21 * 16, 300},
                    JobListCase{"one_pixel", 1, 1, 1, 1}, JobListCase{"zero_width", 0, 50, 2, 0},
                    JobListCase{"zero_height", 70, 0, 3, 0},
                    JobListCase{"one_past_a_multiple", 33, 65, 2 * 3, 2 * 3}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(WithThreads, JobsOf600x400HaveTheirTileCornersAndSquaredDistancesToTheCentre) {
    useThreads(1);
    CountingResource res;
    Canvas canvas{.allocator = nullptr, .pixels = {}, .width = 600, .height = 400};
    auto pool = ThreadedRenderer::init(res, canvas, countingPixel);
    ASSERT_TRUE(pool.has_value());
    const auto& jobs = pool->jobs;
    ASSERT_EQ(jobs.size(), 247u);
    const auto fields = [](const RenderJob& j) {
        return std::vector<std::uint64_t>{j.x0, j.x1, j.y0, j.y1, j.order};
    };
    // The corner differences are negative for the first tile: signed maths.
    EXPECT_EQ(fields(jobs[0]), (std::vector<std::uint64_t>{0, 32, 0, 32, 130000}));
    EXPECT_EQ(fields(jobs[18]),
              (std::vector<std::uint64_t>{576, 600, 0, 32, 276 * 276 + 200 * 200}));
    EXPECT_EQ(fields(jobs[19]), (std::vector<std::uint64_t>{0, 32, 32, 64, 300 * 300 + 168 * 168}));
    EXPECT_EQ(fields(jobs[246]),
              (std::vector<std::uint64_t>{576, 600, 384, 400, 276 * 276 + 184 * 184}));
    pool->deinit(res);
}

// ---------------------------------------------------------------- init failures

struct InitFailureCase {
    const char* name;
    std::size_t failAt;  // allocation that fails (CountingResource::never: none)
    std::uint64_t threads, width, height;
};
class InitFailure : public WithThreads, public testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailure, IsOutOfMemoryAndReleasesWhatItTook) {
    const InitFailureCase& t = GetParam();
    useThreads(t.threads);
    CountingResource res(t.failAt);
    Canvas canvas{.allocator = nullptr, .pixels = {}, .width = t.width, .height = t.height};
    const auto pool = ThreadedRenderer::init(res, canvas, countingPixel);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error(), Error::OutOfMemory);
    EXPECT_EQ(res.liveBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailure,
    testing::Values(InitFailureCase{"job_array", 0, 4, 64, 64},
                    InitFailureCase{"handle_array", 1, 4, 64, 64},
                    InitFailureCase{"job_bytes_overflow", CountingResource::never, 4,
                                    std::uint64_t{1} << 40, std::uint64_t{1} << 30},
                    InitFailureCase{"slot_count_overflow", CountingResource::never, 4,
                                    std::uint64_t{1} << 62, std::uint64_t{1} << 62}),
    [](const auto& i) { return std::string(i.param.name); });

// A thread count whose handle array could never be allocated is no memory
// failure: the pool holds a handle for each tile and no more.
TEST_F(WithThreads, ThreadCountFarBeyondTheTilesTakesAHandlePerTile) {
    useThreads(std::uint64_t{1} << 62);
    CountingResource res;
    Canvas canvas{.allocator = nullptr, .pixels = {}, .width = 64, .height = 64};
    auto pool = ThreadedRenderer::init(res, canvas, countingPixel);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(pool->jobs.size(), 4u);
    EXPECT_EQ(pool->threads.size(), 4u);
    pool->deinit(res);
    EXPECT_EQ(res.liveBlocks, 0u);
}

// ---------------------------------------------------------------- running pools

// A canvas cleared to 0 (no rendered pixel is 0) and a pool for it.
class PoolRun : public WithThreads {
protected:
    void makeCanvas(std::uint64_t width, std::uint64_t height) {
        auto c = Canvas::initAlloc(res, width, height);
        ASSERT_TRUE(c.has_value());
        canvas = *c;
        canvas.clear(0);
        resetCalls(width);
    }
    void TearDown() override {
        canvas.deinit();
        EXPECT_EQ(res.liveBlocks, 0u);
        WithThreads::TearDown();
    }
    std::uint64_t callsTotal() const {
        std::uint64_t n = callsOutside;
        for (const auto& c : callsAt) n += c;
        return n;
    }
    CountingResource res;
    Canvas canvas;
};

struct RunCase {
    std::uint64_t threads, width, height;
};
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.threads << " threads, " << c.width << "x" << c.height;
}

class EveryPixelOnce : public PoolRun, public testing::WithParamInterface<RunCase> {};

TEST_P(EveryPixelOnce, FinishedPoolShowsEveryPixelRenderedExactlyOnce) {
    const RunCase& t = GetParam();
    useThreads(t.threads);
    makeCanvas(t.width, t.height);
    auto pool = ThreadedRenderer::init(res, canvas, countingPixel);
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([&] { return pool->isFinishedRendering(); });

    // Read before the joins: only the release/acquire pair on jobsFinished
    // makes these pixels visible here (ThreadSanitizer checks exactly that).
    for (std::uint64_t y = 0; y < t.height; ++y) {
        for (std::uint64_t x = 0; x < t.width; ++x) {
            ASSERT_EQ(canvas.pixels[y * t.width + x], positionPixel(x, y)) << x << "," << y;
            ASSERT_EQ(callsAt[y * t.width + x].load(), 1u) << x << "," << y;
        }
    }
    EXPECT_EQ(callsOutside.load(), 0u);

    // No more workers start than there are tiles; each ends on its own once
    // nothing is left to claim.
    const std::uint64_t tiles = (t.width + 31) / 32 * ((t.height + 31) / 32);
    const std::uint64_t workers = std::min(t.threads, tiles);
    waitUntil([&] { return counterRef(pool->threadFinished).load() == workers; });
    pool->stopRenderingAndDeinit(res);
    EXPECT_EQ(pool->threadStated, workers);
    EXPECT_EQ(pool->jobsFinished, tiles);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, EveryPixelOnce,
                         testing::Values(RunCase{1, 100, 70}, RunCase{2, 100, 70},
                                         RunCase{3, 100, 70}, RunCase{8, 100, 70},
                                         RunCase{2, 256, 256}, RunCase{4, 1, 1}, RunCase{8, 40, 20},
                                         RunCase{3, 33, 1}, RunCase{5000, 64, 64}),
                         [](const auto& i) {
                             const RunCase& c = i.param;
                             return "threads" + std::to_string(c.threads) + "_" +
                                    std::to_string(c.width) + "x" + std::to_string(c.height);
                         });

TEST_F(PoolRun, ZeroSizedCanvasIsFinishedAtOnceAndStartsNoWorker) {
    useThreads(3);
    makeCanvas(0, 40);
    auto pool = ThreadedRenderer::init(res, canvas, countingPixel);
    ASSERT_TRUE(pool.has_value());
    EXPECT_TRUE(pool->isFinishedRendering());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    EXPECT_EQ(pool->threadsSpawned, 0u);
    pool->stopRenderingAndDeinit(res);
    EXPECT_EQ(pool->threadStated, 0u);
    EXPECT_EQ(callsTotal(), 0u);
    EXPECT_EQ(pool->jobsTaken, 0u);
}

// One worker: pixels in tile creation order, row by row inside each tile.
std::vector<std::uint32_t> callSequence;
std::uint32_t recordingPixel(std::int32_t x, std::int32_t y, std::uint64_t, std::uint64_t) {
    callSequence.push_back(positionPixel(x, y));
    return positionPixel(x, y);
}

TEST_F(PoolRun, OneWorkerRendersTilesInCreationOrderRowByRow) {
    useThreads(1);
    makeCanvas(70, 40);
    callSequence.clear();
    auto pool = ThreadedRenderer::init(res, canvas, recordingPixel);
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([&] { return pool->isFinishedRendering(); });
    pool->stopRenderingAndDeinit(res);

    std::vector<std::uint32_t> expected;
    for (std::uint64_t ty = 0; ty < 40; ty += 32) {
        for (std::uint64_t tx = 0; tx < 70; tx += 32) {
            for (std::uint64_t y = ty; y < std::min<std::uint64_t>(ty + 32, 40); ++y) {
                for (std::uint64_t x = tx; x < std::min<std::uint64_t>(tx + 32, 70); ++x) {
                    expected.push_back(positionPixel(x, y));
                }
            }
        }
    }
    EXPECT_EQ(callSequence, expected);
}

// One worker draws from the generator itself: from its fixed initial state
// the pool's image is renderPixel called serially in the same order.
TEST_F(PoolRun, OneWorkerImageEqualsSerialRenderingFromTheInitialGenerator) {
    useThreads(1);
    cfg.samples = 2;
    makeCanvas(70, 40);
    tracer::resetRandomStreamsForTesting();
    auto pool = ThreadedRenderer::init(res, canvas);
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([&] { return pool->isFinishedRendering(); });
    pool->stopRenderingAndDeinit(res);

    tracer::resetRandomStreamsForTesting();
    useRandomStream(0);
    std::vector<Pixel> serial(70 * 40, 0);
    for (std::uint64_t ty = 0; ty < 40; ty += 32) {
        for (std::uint64_t tx = 0; tx < 70; tx += 32) {
            for (std::uint64_t y = ty; y < std::min<std::uint64_t>(ty + 32, 40); ++y) {
                for (std::uint64_t x = tx; x < std::min<std::uint64_t>(tx + 32, 70); ++x) {
                    serial[y * 70 + x] = renderPixel(static_cast<std::int32_t>(x),
                                                     static_cast<std::int32_t>(y), 70, 40);
                }
            }
        }
    }
    EXPECT_EQ(std::vector<Pixel>(canvas.pixels.begin(), canvas.pixels.end()), serial);
    tracer::resetRandomStreamsForTesting();
}

// ---------------------------------------------------------------- stopping

// Holds every worker at the first pixel of its tile until the gate opens.
std::atomic<int> heldAtGate{0};
std::atomic<bool> gateOpen{false};
std::uint32_t gatedPixel(std::int32_t x, std::int32_t y, std::uint64_t width, std::uint64_t h) {
    if (x % 32 == 0 && y % 32 == 0) {
        ++heldAtGate;
        while (!gateOpen.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    return countingPixel(x, y, width, h);
}

// Whether each tile of the canvas is untouched (false) or complete (true);
// fails on a partly rendered tile.
std::vector<bool> tileStates(const Canvas& c) {
    std::vector<bool> states;
    for (std::uint64_t ty = 0; ty < c.height; ty += 32) {
        for (std::uint64_t tx = 0; tx < c.width; tx += 32) {
            std::uint64_t rendered = 0, size = 0;
            for (std::uint64_t y = ty; y < std::min(ty + 32, c.height); ++y) {
                for (std::uint64_t x = tx; x < std::min(tx + 32, c.width); ++x, ++size) {
                    if (c.pixels[y * c.width + x] == positionPixel(x, y)) ++rendered;
                }
            }
            EXPECT_TRUE(rendered == 0 || rendered == size) << "tile at " << tx << "," << ty;
            states.push_back(rendered == size);
        }
    }
    return states;
}

TEST_F(PoolRun, StopWhileTilesAreBusyCompletesThemAndStartsNoOther) {
    useThreads(2);
    makeCanvas(128, 64);  // 8 tiles
    heldAtGate = 0;
    gateOpen = false;
    auto pool = ThreadedRenderer::init(res, canvas, gatedPixel);
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([] { return heldAtGate.load() == 2; });

    std::thread stopper([&] { pool->stopRenderingAndDeinit(res); });
    waitUntil([&] { return flagRef(pool->cancelled).load(std::memory_order_acquire); });
    gateOpen.store(true, std::memory_order_release);
    stopper.join();

    EXPECT_EQ(tileStates(canvas),
              (std::vector<bool>{true, true, false, false, false, false, false, false}));
    EXPECT_EQ(callsTotal(), 2u * 32 * 32);
    EXPECT_EQ(pool->jobsFinished, 2u);
    EXPECT_EQ(pool->threadFinished, 2u);
}

// The threads of this process, as the kernel lists them.
std::uint64_t taskCount() {
    std::uint64_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// Far more workers asked for than there are tiles: while every worker is
// held inside its first tile, the process has exactly one more thread per
// tile than before, and no other worker ever began.
TEST_F(PoolRun, StartsNoMoreThreadsThanTiles) {
    useThreads(5000);
    makeCanvas(64, 64);  // 4 tiles
    heldAtGate = 0;
    gateOpen = false;
    // A runtime that starts a helper thread with the first thread (a
    // sanitizer's) has done so before the count is taken.
    std::thread([] {}).join();
    const std::uint64_t before = taskCount();
    auto pool = ThreadedRenderer::init(res, canvas, gatedPixel);
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([] { return heldAtGate.load() == 4; });
    EXPECT_EQ(taskCount() - before, 4u);
    EXPECT_EQ(pool->threadsSpawned, 4u);
    gateOpen.store(true, std::memory_order_release);
    waitUntil([&] { return pool->isFinishedRendering(); });
    pool->stopRenderingAndDeinit(res);
    EXPECT_EQ(pool->threadStated, 4u);
    EXPECT_EQ(callsTotal(), 64u * 64);
}

TEST_F(PoolRun, StopRightAfterSpawnJoinsEveryWorkerAndLeavesOnlyWholeTiles) {
    useThreads(8);
    makeCanvas(256, 96);
    auto pool = ThreadedRenderer::init(res, canvas, countingPixel);
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    // Some workers may not have begun yet: the joins must still wait for them.
    pool->stopRenderingAndDeinit(res);

    EXPECT_EQ(pool->threadStated, 8u);
    EXPECT_EQ(pool->threadFinished, 8u);
    const auto states = tileStates(canvas);
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(states.begin(), states.end(), true)),
              pool->jobsFinished);
    EXPECT_EQ(callsTotal(), pool->jobsFinished * 32 * 32);
}

// ---------------------------------------------------------------- tile streams

struct TileIndexCase {
    const char* name;
    std::uint64_t x0, y0, imageWidth;
    std::uint64_t index;
};
class TileIndex : public testing::TestWithParam<TileIndexCase> {};

TEST_P(TileIndex, CountsTilesRowMajorWithThePartialColumn) {
    const TileIndexCase& t = GetParam();
    EXPECT_EQ(tileIndexAt(t.x0, t.y0, t.imageWidth), t.index);
}

INSTANTIATE_TEST_SUITE_P(Corners, TileIndex,
                         testing::Values(TileIndexCase{"first", 0, 0, 70, 0},
                                         TileIndexCase{"partial_column", 64, 0, 70, 2},
                                         TileIndexCase{"second_row", 0, 32, 70, 3},
                                         TileIndexCase{"width_a_multiple", 32, 32, 64, 3},
                                         TileIndexCase{"one_past_a_multiple", 32, 32, 65, 4},
                                         TileIndexCase{"w600_last", 576, 384, 600, 246}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(StreamRules, SeveralWorkersUseTileStreamsAndOneTheProgramsGenerator) {
    EXPECT_EQ(defaultStreamRule(1), StreamRule::perWorker);
    EXPECT_EQ(defaultStreamRule(2), StreamRule::perTile);
    EXPECT_EQ(defaultStreamRule(64), StreamRule::perTile);
}

// The image of a width x height render with tile streams, traced serially on
// the calling thread: each tile from its own stream, in the pool's order
// within the tile. The thread is bound back to stream 0 afterwards.
std::vector<Pixel> serialTileStreamImage(std::uint64_t width, std::uint64_t height) {
    std::vector<Pixel> image(width * height, 0);
    for (std::uint64_t ty = 0; ty < height; ty += 32) {
        for (std::uint64_t tx = 0; tx < width; tx += 32) {
            useTileStream(tileIndexAt(tx, ty, width));
            for (std::uint64_t y = ty; y < std::min<std::uint64_t>(ty + 32, height); ++y) {
                for (std::uint64_t x = tx; x < std::min<std::uint64_t>(tx + 32, width); ++x) {
                    image[y * width + x] = renderPixel(static_cast<std::int32_t>(x),
                                                       static_cast<std::int32_t>(y), width, height);
                }
            }
        }
    }
    useRandomStream(0);
    return image;
}

struct TileStreamCase {
    std::uint64_t threads;
    std::uint64_t width, height;
};
class TileStreamPool : public PoolRun, public testing::WithParamInterface<TileStreamCase> {};

// Whatever the number of workers and whichever took which tile, the image is
// the serial one; the program's generator and the table are not touched.
TEST_P(TileStreamPool, ImageIsTheSerialTileStreamImageForAnyWorkerCount) {
    const TileStreamCase& t = GetParam();
    useThreads(t.threads);
    cfg.samples = 1;
    makeCanvas(t.width, t.height);
    tracer::resetRandomStreamsForTesting();
    auto pool =
        ThreadedRenderer::init(res, canvas, renderPixel, StreamRule::perTile, wholeCanvas(canvas));
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([&] { return pool->isFinishedRendering(); });
    pool->stopRenderingAndDeinit(res);

    EXPECT_EQ(tracer::rand, tracer::randInitialState);
    EXPECT_EQ(std::vector<Pixel>(canvas.pixels.begin(), canvas.pixels.end()),
              serialTileStreamImage(t.width, t.height));
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, TileStreamPool,
                         testing::Values(TileStreamCase{1, 70, 40}, TileStreamCase{2, 70, 40},
                                         TileStreamCase{3, 70, 40}, TileStreamCase{8, 70, 40},
                                         TileStreamCase{2, 64, 96}, TileStreamCase{5, 64, 96}),
                         [](const auto& i) {
                             const TileStreamCase& c = i.param;
                             return "threads" + std::to_string(c.threads) + "_" +
                                    std::to_string(c.width) + "x" + std::to_string(c.height);
                         });

TEST_F(PoolRun, TwoWorkersDefaultToTileStreamsAndOneToTheProgramsGenerator) {
    cfg.samples = 1;
    const std::vector<Pixel> tiles = serialTileStreamImage(70, 40);
    for (const std::uint64_t threads : {1, 2}) {
        useThreads(threads);
        makeCanvas(70, 40);
        tracer::resetRandomStreamsForTesting();
        auto pool = ThreadedRenderer::init(res, canvas);
        ASSERT_TRUE(pool.has_value());
        ASSERT_TRUE(pool->spawnThreads().has_value());
        waitUntil([&] { return pool->isFinishedRendering(); });
        pool->stopRenderingAndDeinit(res);
        const bool same = std::vector<Pixel>(canvas.pixels.begin(), canvas.pixels.end()) == tiles;
        EXPECT_EQ(same, threads == 2) << threads << " threads";
        EXPECT_EQ(tracer::rand == tracer::randInitialState, threads == 2) << threads << " threads";
        canvas.deinit();
    }
    tracer::resetRandomStreamsForTesting();
}

// A part of a 70 x 40 image (tiles 3 across, 2 down, the last column 6 wide
// and the last row 8 high).
struct ImagePartCase {
    const char* name;
    std::uint64_t x0, y0, x1, y1;
    std::uint64_t tiles;   // tiles the part touches
    std::uint64_t traced;  // their pixels from each one's first down to the part's last row
};
class PartOfAnImage : public PoolRun, public testing::WithParamInterface<ImagePartCase> {};

TEST_P(PartOfAnImage, RendersTheTouchedTilesAndHoldsExactlyThoseWholeImagePixels) {
    const ImagePartCase& t = GetParam();
    constexpr std::uint64_t width = 70, height = 40;
    useThreads(3);
    cfg.samples = 1;
    const std::vector<Pixel> whole = serialTileStreamImage(width, height);
    makeCanvas(t.x1 - t.x0, t.y1 - t.y0);
    auto pool = ThreadedRenderer::init(
        res, canvas, renderPixel, StreamRule::perTile,
        ImagePart{.imageWidth = width, .imageHeight = height, .x0 = t.x0, .y0 = t.y0});
    ASSERT_TRUE(pool.has_value());
    ASSERT_EQ(pool->jobs.size(), t.tiles);
    for (const RenderJob& job : pool->jobs) {
        // Whole tiles from their first row; none goes below the part.
        EXPECT_EQ(job.x0 % 32, 0u);
        EXPECT_EQ(job.y0 % 32, 0u);
        EXPECT_EQ(job.x1, std::min(job.x0 + 32, width));
        EXPECT_EQ(job.y1, std::min(job.y0 + 32, t.y1));
        EXPECT_LT(job.x0, t.x1);
        EXPECT_GT(job.x1, t.x0);
        EXPECT_GT(job.y1, t.y0);
    }
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([&] { return pool->isFinishedRendering(); });
    pool->stopRenderingAndDeinit(res);

    std::vector<Pixel> expected;
    for (std::uint64_t y = t.y0; y < t.y1; ++y) {
        for (std::uint64_t x = t.x0; x < t.x1; ++x) expected.push_back(whole[y * width + x]);
    }
    EXPECT_EQ(std::vector<Pixel>(canvas.pixels.begin(), canvas.pixels.end()), expected);
}

TEST_P(PartOfAnImage, CallsThePixelRoutineWithTheImagesSizeAndNoPixelOutsideIt) {
    const ImagePartCase& t = GetParam();
    useThreads(2);
    makeCanvas(t.x1 - t.x0, t.y1 - t.y0);
    resetCalls(70);
    auto pool = ThreadedRenderer::init(
        res, canvas, countingPixel, StreamRule::perTile,
        ImagePart{.imageWidth = 70, .imageHeight = 40, .x0 = t.x0, .y0 = t.y0});
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(pool->spawnThreads().has_value());
    waitUntil([&] { return pool->isFinishedRendering(); });
    pool->stopRenderingAndDeinit(res);
    EXPECT_EQ(callsOutside, 0u);
    // Each pixel of the part traced once; and so is every pixel before it in
    // its tile, which the tile's stream draws for, but none after the part.
    std::uint64_t traced = 0;
    for (std::uint64_t i = 0; i < 70 * 40; ++i) traced += callsAt[i];
    EXPECT_EQ(traced, t.traced);
    for (std::uint64_t y = t.y0; y < t.y1; ++y) {
        for (std::uint64_t x = t.x0; x < t.x1; ++x) ASSERT_EQ(callsAt[y * 70 + x], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, PartOfAnImage,
    testing::Values(ImagePartCase{"inside_one_tile", 5, 6, 20, 21, 1, 32 * 21},
                    ImagePartCase{"the_last_partial_tile", 64, 32, 70, 40, 1, 6 * 8},
                    ImagePartCase{"one_pixel_of_the_last_tile", 69, 39, 70, 40, 1, 6 * 8},
                    ImagePartCase{"across_four_tiles", 31, 31, 33, 33, 4, 2 * 32 * 32 + 2 * 32},
                    ImagePartCase{"a_band", 0, 10, 70, 20, 3, 70 * 20},
                    ImagePartCase{"the_bottom_band", 0, 20, 70, 40, 6, 70 * 40},
                    ImagePartCase{"the_whole_image", 0, 0, 70, 40, 6, 70 * 40}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
