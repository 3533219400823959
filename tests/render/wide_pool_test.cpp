// The pool with the wide kernel: several workers, each with a tile per lane
// in flight, write exactly the portable core's tile-stream image, whole
// images and parts; a stop ends them within a round and counts no tile that
// is not whole; and which pools get a wide kernel at all.
#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "render/threaded_renderer.hpp"
#include "tests/support/test_allocators.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/render_pixel.hpp"
#include "tracer/wide_paths.hpp"

namespace {

#if defined(__x86_64__)

using tracer::WideIsa;

// The image of a part of an image on tile streams by the portable core,
// traced serially on the calling thread: each tile the part touches from its
// own stream and its first pixel, those inside the part kept.
std::vector<Pixel> portableImage(const ImagePart& part, std::uint64_t width, std::uint64_t height) {
    const tracer::Kernel saved = tracer::kernelInUse();
    tracer::useKernel(tracer::kPortableKernel);
    std::vector<Pixel> image(width * height, 0);
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    for (std::uint64_t ty = part.y0 / tile * tile; ty < part.y0 + height; ty += tile) {
        for (std::uint64_t tx = part.x0 / tile * tile; tx < part.x0 + width; tx += tile) {
            useTileStream(tileIndexAt(tx, ty, part.imageWidth));
            for (std::uint64_t y = ty; y < std::min({ty + tile, part.y0 + height}); ++y) {
                for (std::uint64_t x = tx; x < std::min(tx + tile, part.imageWidth); ++x) {
                    const Pixel p =
                        renderPixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                    part.imageWidth, part.imageHeight);
                    if (y >= part.y0 && x >= part.x0 && x < part.x0 + width) {
                        image[(y - part.y0) * width + (x - part.x0)] = p;
                    }
                }
            }
        }
    }
    useRandomStream(0);
    tracer::useKernel(saved);
    return image;
}

// A pool on a fresh canvas with the wide kernel `isa` in use (skipped where
// the processor does not run it), restoring the settings and the kernel.
class WidePool : public testing::TestWithParam<WideIsa> {
protected:
    void SetUp() override {
        if (!tracer::kernelRuns(wideKernel(), tracer::thisCpu())) {
            GTEST_SKIP() << "this processor does not run " << tracer::wideIsaName(GetParam());
        }
        tracer::useKernel(wideKernel());
    }
    void TearDown() override {
        canvas.deinit();
        EXPECT_EQ(res.liveBlocks, 0u);
        tracer::useKernel(savedKernel);
        cfg = savedCfg;
    }
    tracer::Kernel wideKernel() const {
        return tracer::Kernel{tracer::chooseKernel(tracer::thisCpu()).fast, GetParam()};
    }
    void makeCanvas(std::uint64_t width, std::uint64_t height) {
        auto c = Canvas::initAlloc(res, width, height);
        ASSERT_TRUE(c.has_value());
        canvas = *c;
        canvas.clear(0);
    }
    Result<ThreadedRenderer> pool(const ImagePart& part) {
        return ThreadedRenderer::init(res, canvas, renderPixel, StreamRule::perTile, part);
    }
    std::vector<Pixel> pixels() const {
        return std::vector<Pixel>(canvas.pixels.begin(), canvas.pixels.end());
    }
    const tracer::wide::Build& build() const { return tracer::wideBuild(GetParam()); }

    CountingResource res;
    Canvas canvas;
    Configuration savedCfg = cfg;
    tracer::Kernel savedKernel = tracer::kernelInUse();
};

struct ImageCase {
    const char* name;
    std::uint64_t threads;
    std::uint64_t imageWidth, imageHeight;
    std::uint64_t x0, y0, x1, y1;  // the part rendered
    std::uint64_t samples;
};

const ImageCase kImageCases[] = {
    {"twelve_tiles_two_workers", 2, 128, 96, 0, 0, 128, 96, 2},
    {"no_multiple_of_32", 2, 130, 100, 0, 0, 130, 100, 3},
    {"four_workers", 4, 200, 130, 0, 0, 200, 130, 1},
    {"one_row", 2, 800, 1, 0, 0, 800, 1, 5},
    {"one_column", 2, 1, 800, 0, 0, 1, 800, 5},
    {"a_band", 2, 400, 100, 0, 40, 400, 70, 2},
    {"a_band_cut_at_both_sides", 3, 410, 100, 17, 33, 399, 90, 1},
    {"seventeen_samples", 2, 96, 128, 0, 0, 96, 128, 17},
};

std::vector<WideIsa> wideIsas() { return {tracer::kWideIsas.begin(), tracer::kWideIsas.end()}; }

TEST_P(WidePool, WritesThePortableCoresImageForEveryShape) {
    for (const ImageCase& c : kImageCases) {
        SCOPED_TRACE(c.name);
        cfg.threads = c.threads;
        cfg.samples = c.samples;
        const ImagePart part{c.imageWidth, c.imageHeight, c.x0, c.y0};
        const std::vector<Pixel> expected = portableImage(part, c.x1 - c.x0, c.y1 - c.y0);
        makeCanvas(c.x1 - c.x0, c.y1 - c.y0);
        auto p = pool(part);
        ASSERT_TRUE(p.has_value());
        // These shapes give every worker enough tiles to fill the lanes that pay.
        ASSERT_EQ(p->wide, &build());
        EXPECT_EQ(tileKernelName(*p), tracer::wideIsaName(GetParam()));
        ASSERT_TRUE(p->spawnThreads().has_value());
        while (!p->isFinishedRendering()) std::this_thread::yield();
        // Read before the joins: the release on each tile's count and the
        // acquire of isFinishedRendering make the pixels visible.
        EXPECT_EQ(pixels(), expected);
        const std::uint64_t jobs = p->jobs.size();
        p->stopRenderingAndDeinit(res);
        EXPECT_EQ(p->jobsFinished, jobs);
        canvas.deinit();
    }
}

// Whole tiles of the canvas (all pixels as expected) and pixels that are
// written but wrong.
struct TileCount {
    std::uint64_t whole;
    std::uint64_t wrongPixels;
};
TileCount wholeTiles(const Canvas& c, const std::vector<Pixel>& expected) {
    TileCount n{0, 0};
    for (std::uint64_t ty = 0; ty < c.height; ty += 32) {
        for (std::uint64_t tx = 0; tx < c.width; tx += 32) {
            bool whole = true;
            for (std::uint64_t y = ty; y < std::min(ty + 32, c.height); ++y) {
                for (std::uint64_t x = tx; x < std::min(tx + 32, c.width); ++x) {
                    const Pixel p = c.pixels[y * c.width + x];
                    whole = whole && p == expected[y * c.width + x];
                    if (p != 0 && p != expected[y * c.width + x]) ++n.wrongPixels;
                }
            }
            if (whole) ++n.whole;
        }
    }
    return n;
}

TEST_P(WidePool, StopInTheMiddleOfPixelsEndsTheWorkersAndCountsNoTile) {
    // Far more paths per pixel than any worker finishes before the stop: the
    // workers are stopped within a round, no pixel is written, no tile counted.
    cfg.threads = 2;
    cfg.samples = 100'000'000;
    makeCanvas(256, 96);
    auto p = pool(wholeCanvas(canvas));
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->wide, &build());
    ASSERT_TRUE(p->spawnThreads().has_value());
    while (counterRef(p->jobsTaken).load() < 2 * p->wideLanes) std::this_thread::yield();
    p->stopRenderingAndDeinit(res);
    EXPECT_EQ(p->jobsFinished, 0u);
    EXPECT_EQ(p->threadFinished, 2u);
    EXPECT_EQ(std::count(canvas.pixels.begin(), canvas.pixels.end(), Pixel{0}),
              static_cast<std::ptrdiff_t>(canvas.pixels.size()));
}

TEST_P(WidePool, StopAfterSomeTilesCountsOnlyWholeOnes) {
    cfg.threads = 2;
    cfg.samples = 1;
    makeCanvas(320, 128);  // 40 tiles
    const std::vector<Pixel> expected = portableImage(wholeCanvas(canvas), 320, 128);
    auto p = pool(wholeCanvas(canvas));
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->wide, &build());
    ASSERT_TRUE(p->spawnThreads().has_value());
    while (counterRef(p->jobsFinished).load(std::memory_order_acquire) == 0) {
        std::this_thread::yield();
    }
    p->stopRenderingAndDeinit(res);
    // Every pixel written is the image's; the tiles counted are whole (the
    // tiles left in the lanes may be partly written, uncounted).
    const TileCount tiles = wholeTiles(canvas, expected);
    EXPECT_EQ(tiles.wrongPixels, 0u);
    EXPECT_GE(tiles.whole, p->jobsFinished);
    EXPECT_GE(p->jobsFinished, 1u);
}

INSTANTIATE_TEST_SUITE_P(Builds, WidePool, testing::ValuesIn(wideIsas()), [](const auto& i) {
    std::string isa(tracer::wideIsaName(i.param));
    std::replace(isa.begin(), isa.end(), '-', '_');
    return isa;
});

#endif

// ---- which pools get a wide kernel ----------------------------------------------

std::uint32_t otherPixel(std::int32_t, std::int32_t, std::uint64_t, std::uint64_t) { return 1; }

struct ChoiceCase {
    const char* name;
    StreamRule streams;
    PixelFn pixel;
    std::uint64_t samples, jobs, workers;
    bool wide;
    std::uint64_t lanes;  // when wide: min(the build's lanes, this)
};

const ChoiceCase kChoiceCases[] = {
    {"many_tiles", StreamRule::perTile, renderPixel, 24, 300, 2, true, 1000},
    {"the_largest_exact_count", StreamRule::perTile, renderPixel, tracer::kWideMaxSamples, 300, 2,
     true, 1000},
    {"a_count_beyond_the_lane_counter", StreamRule::perTile, renderPixel,
     tracer::kWideMaxSamples + 1, 300, 2, false, 0},
    {"no_samples", StreamRule::perTile, renderPixel, 0, 300, 2, false, 0},
    {"worker_streams", StreamRule::perWorker, renderPixel, 24, 300, 1, false, 0},
    {"another_pixel_routine", StreamRule::perTile, otherPixel, 24, 300, 2, false, 0},
    {"one_tile", StreamRule::perTile, renderPixel, 24, 1, 1, false, 0},
    {"the_share_of_each_worker", StreamRule::perTile, renderPixel, 24, 13, 2, true, 7},
};

class WideChoiceOfPools : public testing::TestWithParam<ChoiceCase> {};

TEST_P(WideChoiceOfPools, IsTheKernelInUseWhereItsLanesFillWithTilesOfCountedSamples) {
    const ChoiceCase& c = GetParam();
    const tracer::wide::Build* inUse = tracer::wideKernelInUse();
    const WideChoice choice = wideKernelFor(c.streams, c.pixel, c.samples, c.jobs, c.workers);
    // Without a wide kernel in use (a processor without one) no pool has one.
    if (inUse == nullptr || !c.wide ||
        std::min<std::uint64_t>(inUse->lanes, c.lanes) < inUse->handOverBelow) {
        EXPECT_EQ(choice.build, nullptr);
        return;
    }
    EXPECT_EQ(choice.build, inUse);
    EXPECT_EQ(choice.lanes, std::min<std::uint64_t>(inUse->lanes, c.lanes));
}

INSTANTIATE_TEST_SUITE_P(Pools, WideChoiceOfPools, testing::ValuesIn(kChoiceCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
