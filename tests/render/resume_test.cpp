// Taking up finished tiles: the pool passes over the jobs flagged done and
// flags every job it completes; a checkpoint written with some tiles done
// reads back as exactly those tiles; the tiles of two runs put together are
// the bytes of one whole render.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "render/headless/checkpoint.hpp"
#include "render/headless/progress.hpp"
#include "render/threaded_renderer.hpp"
#include "src/support/allocator.hpp"
#include "tests/render/pixel_probe.hpp"
#include "tracer/render_pixel.hpp"

namespace {

constexpr Pixel untouched = 0x12345678;

std::uint32_t probePixel(std::int32_t x, std::int32_t y, std::uint64_t, std::uint64_t) {
    return positionPixel(x, y);
}

// Sets cfg.threads and cfg.samples for one test and restores them.
class Resume : public testing::Test {
protected:
    void TearDown() override { cfg = savedConfig; }
    Configuration savedConfig = cfg;
    Allocator& allocator = programAllocator();
};

// Renders `canvas` (at `part` of the image) with the jobs flagged in `done`
// passed over, to the end.
void renderSkipping(Allocator& allocator, Canvas& canvas, const ImagePart& part, PixelFn pixel,
                    std::vector<std::uint8_t>& done) {
    auto pool = ThreadedRenderer::init(allocator, canvas, pixel, StreamRule::perTile, part);
    ASSERT_TRUE(pool);
    if (done.empty()) done.assign(pool->jobs.size(), 0);
    ASSERT_EQ(done.size(), pool->jobs.size());
    skipFinishedJobs(*pool, done);
    ASSERT_TRUE(pool->spawnThreads());
    while (!pool->isFinishedRendering()) std::this_thread::yield();
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_TRUE(jobFinished(*pool, i)) << i;
    pool->stopRenderingAndDeinit(allocator);
}

struct SkipCase {
    const char* name;
    std::uint64_t threads;
    std::uint64_t canvasWidth, canvasHeight;
    ImagePart part;
};

TEST_F(Resume, PoolRendersOnlyTheJobsNotFlagged) {
    const SkipCase cases[] = {
        {"whole image, 2 threads", 2, 100, 70, {100, 70, 0, 0}},
        {"whole image, 7 threads", 7, 100, 70, {100, 70, 0, 0}},
        {"a region across tiles", 3, 61, 40, {130, 90, 17, 21}},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.threads = c.threads;
        cfg.samples = 1;
        auto canvas = Canvas::initAlloc(allocator, c.canvasWidth, c.canvasHeight);
        ASSERT_TRUE(canvas);
        canvas->clear(untouched);
        std::vector<std::uint8_t> done;
        // The pool's own job list tells how many flags there are.
        {
            auto pool =
                ThreadedRenderer::init(allocator, *canvas, probePixel, StreamRule::perTile, c.part);
            ASSERT_TRUE(pool);
            for (std::size_t i = 0; i < pool->jobs.size(); ++i) done.push_back(i % 3 == 1);
            pool->deinit(allocator);
        }
        const std::vector<std::uint8_t> before = done;
        renderSkipping(allocator, *canvas, c.part, probePixel, done);
        // Which job a pixel belongs to: the tiles the canvas touches, row by row.
        const std::uint64_t firstColumn = c.part.x0 / 32, firstRow = c.part.y0 / 32;
        const std::uint64_t columns = (c.part.x0 + c.canvasWidth - 1) / 32 - firstColumn + 1;
        for (std::uint64_t y = 0; y < c.canvasHeight; ++y) {
            for (std::uint64_t x = 0; x < c.canvasWidth; ++x) {
                const std::uint64_t ix = c.part.x0 + x, iy = c.part.y0 + y;
                const std::uint64_t job = (iy / 32 - firstRow) * columns + (ix / 32 - firstColumn);
                const Pixel want = before[job] != 0 ? untouched
                                                    : positionPixel(static_cast<std::int64_t>(ix),
                                                                    static_cast<std::int64_t>(iy));
                ASSERT_EQ(canvas->pixels[y * c.canvasWidth + x], want) << x << "," << y;
            }
        }
        canvas->deinit();
    }
}

// The real tracer, the wide kernel where the processor has one: the tiles
// of a run that skipped half of them, with the other half from a second
// run, are one whole render's bytes.
TEST_F(Resume, TwoHalvesMakeTheWholeRender) {
    cfg.threads = 4;
    cfg.samples = 3;
    const ImagePart part{96, 70, 0, 0};
    auto whole = Canvas::initAlloc(allocator, 96, 70);
    auto halves = Canvas::initAlloc(allocator, 96, 70);
    ASSERT_TRUE(whole && halves);
    std::vector<std::uint8_t> none;
    renderSkipping(allocator, *whole, part, renderPixel, none);
    std::vector<std::uint8_t> first;
    for (int i = 0; i < 9; ++i) first.push_back(static_cast<std::uint8_t>(i % 2));
    std::vector<std::uint8_t> second = first;
    halves->clear(0);
    renderSkipping(allocator, *halves, part, renderPixel, first);
    for (auto& f : second) f = f != 0 ? 0 : 1;
    // The second run renders the other tiles over what the first left.
    renderSkipping(allocator, *halves, part, renderPixel, second);
    EXPECT_TRUE(std::equal(whole->pixels.begin(), whole->pixels.end(), halves->pixels.begin()));
    whole->deinit();
    halves->deinit();
}

std::string scratchFile(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("resume_test_") + std::to_string(getpid()) + "_" + name))
        .string();
}

// A checkpoint of some tiles of a region, read back into a fresh canvas:
// exactly those tiles' pixels and flags, no file left but FILE, and FILE gone
// once removed.
TEST_F(Resume, CheckpointReadsBackItsTiles) {
    cfg.threads = 2;
    const std::uint64_t w = 70, h = 45;
    const ImagePart part{200, 100, 30, 10};
    const CheckpointKey key{.width = 200,
                            .height = 100,
                            .samples = 9,
                            .region = {30, 10, 30 + w, 10 + h},
                            .tileStreams = true};
    auto canvas = Canvas::initAlloc(allocator, w, h);
    ASSERT_TRUE(canvas);
    for (std::uint64_t i = 0; i < w * h; ++i) canvas->pixels[i] = static_cast<Pixel>(i * 7 + 1);
    auto pool = ThreadedRenderer::init(allocator, *canvas, probePixel, StreamRule::perTile, part);
    ASSERT_TRUE(pool);
    const std::string path = scratchFile("ckpt");
    TileCheckpoint saved;
    ASSERT_TRUE(initCheckpoint(saved, allocator, path, key, part, pool->jobs));
    for (std::size_t i = 0; i < saved.done.size(); ++i) saved.done[i] = i % 2 == 0 ? 1 : 0;
    ASSERT_TRUE(saveCheckpoint(saved, *canvas));
    EXPECT_EQ(saved.written, finishedTiles(saved));

    auto fresh = Canvas::initAlloc(allocator, w, h);
    ASSERT_TRUE(fresh);
    fresh->clear(untouched);
    TileCheckpoint loaded;
    ASSERT_TRUE(initCheckpoint(loaded, allocator, path, key, part, pool->jobs));
    diag::Line detail;
    ASSERT_TRUE(loadCheckpoint(loaded, allocator, *fresh, detail)) << detail.view();
    EXPECT_EQ(loaded.resumed, saved.written);
    EXPECT_TRUE(std::equal(saved.done.begin(), saved.done.end(), loaded.done.begin()));
    std::uint64_t copied = 0;
    for (std::size_t j = 0; j < pool->jobs.size(); ++j) {
        const RenderJob& job = pool->jobs[j];
        for (std::uint64_t y = std::max(job.y0, part.y0); y < job.y1; ++y) {
            for (std::uint64_t x = std::max(job.x0, part.x0); x < std::min(job.x1, part.x0 + w);
                 ++x) {
                const std::uint64_t at = (y - part.y0) * w + (x - part.x0);
                const Pixel want = saved.done[j] != 0 ? canvas->pixels[at] : untouched;
                ASSERT_EQ(fresh->pixels[at], want) << x << "," << y;
                copied += saved.done[j];
            }
        }
    }
    EXPECT_GT(copied, 0u);
    EXPECT_LT(copied, w * h);
    // Only FILE is there: the temporary file was renamed.
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        if (entry.path().filename().string().find("resume_test_" + std::to_string(getpid())) !=
            std::string::npos) {
            ++files;
        }
    }
    EXPECT_EQ(files, 1u);
    removeCheckpoint(loaded);
    EXPECT_FALSE(std::filesystem::exists(path));

    // No file: a fresh start, nothing taken up.
    TileCheckpoint none;
    ASSERT_TRUE(initCheckpoint(none, allocator, path, key, part, pool->jobs));
    EXPECT_TRUE(loadCheckpoint(none, allocator, *fresh, detail));
    EXPECT_EQ(none.resumed, 0u);
    EXPECT_EQ(std::count(none.done.begin(), none.done.end(), 1), 0);

    // A folder where FILE should be is refused, not read.
    std::filesystem::create_directory(path);
    diag::Line folder;
    const auto refused = loadCheckpoint(none, allocator, *fresh, folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::NotRegularFile);
    EXPECT_EQ(folder.view(), "checkpoint " + path + " is not a regular file");
    std::filesystem::remove(path);

    for (TileCheckpoint* c : {&saved, &loaded, &none}) freeCheckpoint(*c, allocator);
    pool->deinit(allocator);
    canvas->deinit();
    fresh->deinit();
}

TEST(CheckpointChecksum, IsFnv1a) {
    // The published FNV-1a 64 values of "" and "a".
    EXPECT_EQ(checkpointChecksum(kChecksumStart, {}), 0xcbf29ce484222325u);
    const std::uint8_t a[] = {'a'};
    EXPECT_EQ(checkpointChecksum(kChecksumStart, a), 0xaf63dc4c8601ec8cu);
}

// The progress line of a log: the tiles (taken up ones included), and the
// speed and time left of this run's own tiles.
TEST(ProgressLogLine, CountsThisRunsTilesForSpeedAndTimeLeft) {
    struct Case {
        std::uint64_t done, total, atStart;
        double pathsPerTile;
        std::int64_t nanos;
        const char* want;
    };
    const Case cases[] = {
        {0, 10, 0, 1000, 1'000'000'000, "progress 0.0% tiles 0/10 paths/s ? left ?"},
        {5, 10, 0, 1000, 2'000'000'000, "progress 50.0% tiles 5/10 paths/s 2500 left 2.0 s"},
        {9, 10, 8, 1000, 1'000'000'000, "progress 90.0% tiles 9/10 paths/s 1000 left 1.0 s"},
        {8, 10, 8, 1000, 3'000'000'000, "progress 80.0% tiles 8/10 paths/s ? left ?"},
        {10, 10, 0, 100, 4'000'000'000, "progress 100.0% tiles 10/10 paths/s 250 left 0.0 s"},
        {1, 3, 0, 10, 0, "progress 33.3% tiles 1/3 paths/s ? left ?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(
                      progressLogLine(c.done, c.total, c.atStart, c.pathsPerTile, c.nanos).view()),
                  std::string("pathtracer-render: ") + c.want);
    }
}

// After a resume the summary's speed counts only the paths this run traced.
TEST(ResumedSummary, CountsThePathsOfThisRunsTiles) {
    const PixelRegion whole{0, 0, 8, 6};
    EXPECT_EQ(std::string(summaryLine(whole, 8, 6, 4, 1, 1, "sse2", 1'000'000'000).view()),
              "8x6, 4 samples, 1 thread, kernel sse2: 1.000 s, 192 camera paths/s");
    EXPECT_EQ(std::string(summaryLine(whole, 8, 6, 4, 1, 1, "sse2", 1'000'000'000, 0.25).view()),
              "8x6, 4 samples, 1 thread, kernel sse2: 1.000 s, 48 camera paths/s");
}

}  // namespace
