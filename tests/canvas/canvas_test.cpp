/*
 * Exercises Canvas filling and storage, the packing of colours, and pixel access from two threads.
 * Fill tests draw on a cleared 100 by 100 canvas and compare the indices of the changed pixels
 * with those of the expected rectangle, so a missing pixel and a stray one both fail. Lifetime
 * tests use a CountingResource to follow when blocks are allocated, refused and released.
 * Releasing is explicit: a canvas that owns pixels has to be given deinit before its resource is
 * checked for live blocks.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/canvas/canvas.hpp"
#include "src/canvas/color32bgra.hpp"
#include "tests/support/named_case.hpp"
#include "tests/support/test_allocators.hpp"

namespace {

using testsupport::PrintTo;

constexpr Pixel kFill = 0xFF123456;

// The set of (x, y) pixels that hold `p`, as indices, for comparing fills.
std::vector<std::uint64_t> filled(const Canvas& c, Pixel p) {
    // Indices are collected in ascending order, the order in which box produces them, so the two
    // vectors can be compared directly.
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < c.pixels.size(); ++i) {
        if (c.pixels[i] == p) out.push_back(i);
    }
    return out;
}

// Lists the indices of the half-open box from (x0, y0) up to but not including (x1, y1), row by
// row. On a canvas 100 wide, the box 98, 99, 100, 100 gives 9998 and 9999. Equal or inverted
// corners give an empty list.
std::vector<std::uint64_t> box(const Canvas& c, std::uint64_t x0, std::uint64_t y0,
                               std::uint64_t x1, std::uint64_t y1) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t y = y0; y < y1; ++y) {
        for (std::uint64_t x = x0; x < x1; ++x) out.push_back(y * c.width + x);
    }
    return out;
}

class CanvasFill : public testing::Test {
protected:
    void SetUp() override {
        auto c = Canvas::initAlloc(res, 100, 100);
        // A fatal failure in SetUp keeps the test body from running, so no test draws on a canvas
        // that was not allocated.
        ASSERT_TRUE(c.has_value());
        // This copies the handle and not the pixels: both refer to one block, which TearDown
        // releases once through the member.
        canvas = *c;
        // Gives every pixel a known value other than kFill, so filled finds only what the test
        // itself wrote.
        canvas.clear(0);
    }
    void TearDown() override {
        canvas.deinit();
        EXPECT_EQ(res.liveBlocks, 0u);
    }
    // Declared before the canvas that allocates from it, so it is destroyed after it.
    CountingResource res;
    Canvas canvas;
};

struct RectCase {
    const char* name;
    // Signed corners, so that rectangles may begin left of or above the canvas; x1 and y1 are
    // exclusive.
    std::int32_t x0, y0, x1, y1;
    std::uint64_t ex0, ey0, ex1, ey1;  // expected filled box (empty when ex0 == ex1)
};

class CanvasRect : public CanvasFill, public testing::WithParamInterface<RectCase> {};

TEST_P(CanvasRect, FillsExactlyTheClippedRectangle) {
    const RectCase& t = GetParam();
    canvas.rect(t.x0, t.y0, t.x1, t.y1, kFill);
    EXPECT_EQ(filled(canvas, kFill), box(canvas, t.ex0, t.ey0, t.ex1, t.ey1));
}

// Corners are clipped to 0 and to the canvas size: 95 to 200 becomes 95 to 100 on both axes, which
// is 25 pixels. The INT32 extremes would expose a width computed before clipping, since their
// difference does not fit in 32 bits. Rows expecting 0, 0, 0, 0 must leave the canvas untouched,
// with each edge and each axis tried alone.
INSTANTIATE_TEST_SUITE_P(Clipping, CanvasRect,
                         testing::Values(RectCase{"inside", 10, 20, 15, 22, 10, 20, 15, 22},
                                         RectCase{"negative_corner", -10, -10, 5, 5, 0, 0, 5, 5},
                                         RectCase{"past_far_edge", 95, 95, 200, 200, 95, 95, 100,
                                                  100},
                                         RectCase{"whole_and_more", INT32_MIN, INT32_MIN, INT32_MAX,
                                                  INT32_MAX, 0, 0, 100, 100},
                                         RectCase{"x1_not_positive", -5, 0, 0, 10, 0, 0, 0, 0},
                                         RectCase{"y1_not_positive", 0, -5, 10, 0, 0, 0, 0, 0},
                                         RectCase{"x0_past_width", 100, 0, 150, 10, 0, 0, 0, 0},
                                         RectCase{"y0_past_height", 0, 100, 10, 150, 0, 0, 0, 0},
                                         RectCase{"zero_width", 10, 10, 10, 20, 0, 0, 0, 0},
                                         RectCase{"inverted_x", 20, 10, 10, 20, 0, 0, 0, 0},
                                         RectCase{"inverted_y", 10, 20, 20, 10, 0, 0, 0, 0}),
                         [](const testing::TestParamInfo<RectCase>& i) { return i.param.name; });

// The far corner is the largest 64-bit value, so adding to it or multiplying it before clamping
// would wrap. Only the last two pixels of the last row remain.
TEST_F(CanvasFill, RectUnsignedClampsHugeCoordinates) {
    canvas.rectUnsigned(98, 99, UINT64_MAX, UINT64_MAX, kFill);
    EXPECT_EQ(filled(canvas, kFill), box(canvas, 98, 99, 100, 100));
}

// Both rectangles lie inside the canvas and are inverted on one axis each, so only the order of
// the corners can stop the fill.
TEST_F(CanvasFill, RectUnsafeFillsNothingForAnInvertedRectangle) {
    canvas.rectUnsafe(50, 10, 40, 20, kFill);
    canvas.rectUnsafe(10, 50, 20, 40, kFill);
    EXPECT_TRUE(filled(canvas, kFill).empty());
}

// Writes through the returned views must reach the canvas: row 3, element 7 is index 307, and the
// span starting at x 10 in row 4 has its element 1 at index 411. The span's end is exclusive,
// hence size 2.
TEST_F(CanvasFill, RowAndSpanAreViewsIntoThePixels) {
    canvas.row(3)[7] = kFill;
    canvas.span(4, 10, 12)[1] = kFill;
    EXPECT_EQ(canvas.row(3).size(), 100u);
    EXPECT_EQ(canvas.span(4, 10, 12).size(), 2u);
    EXPECT_EQ(filled(canvas, kFill), (std::vector<std::uint64_t>{3 * 100 + 7, 4 * 100 + 11}));
}

TEST_F(CanvasFill, ClearWritesEveryPixel) {
    canvas.clear(kFill);
    EXPECT_EQ(filled(canvas, kFill).size(), 100u * 100u);
}

TEST(CanvasLifetime, EmptyCanvasOwnsNothing) {
    CountingResource res;
    Canvas c = Canvas::initAllocEmpty(res);
    EXPECT_EQ(c.width, 0u);
    EXPECT_EQ(c.height, 0u);
    EXPECT_TRUE(c.pixels.empty());
    EXPECT_EQ(c.allocator, &res);
    // Filling, clearing and releasing must all cope with a canvas that has no pixels.
    c.clear(kFill);
    c.rect(0, 0, 10, 10, kFill);
    c.deinit();
    EXPECT_EQ(res.allocations, 0u);
}

TEST(CanvasLifetime, ZeroSizedAllocationKeepsDimensionsAndAllocatesNothing) {
    CountingResource res;
    // Either dimension alone being zero makes the pixel count zero, and the other must still be
    // remembered.
    for (auto [w, h] : {std::pair{0ull, 7ull}, std::pair{7ull, 0ull}}) {
        auto c = Canvas::initAlloc(res, w, h);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->width, w);
        EXPECT_EQ(c->height, h);
        EXPECT_TRUE(c->pixels.empty());
        c->deinit();
    }
    EXPECT_EQ(res.allocations, 0u);
}

// The two limits give different errors. UINT64_MAX times 2 does not fit as a pixel count and is
// Overflow; UINT64_MAX / 2 pixels can be counted, but at four bytes each the byte size cannot,
// which is OutOfMemory. Neither may reach the resource.
TEST(CanvasLifetime, OverflowingSizeIsOverflowAndAllocatesNothing) {
    CountingResource res;
    auto c = Canvas::initAlloc(res, UINT64_MAX, 2);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), Error::Overflow);
    // Fits in 64 bits as a pixel count but not as a byte count.
    auto bytes = Canvas::initAlloc(res, UINT64_MAX / 2, 1);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), Error::OutOfMemory);
    EXPECT_EQ(res.allocations, 0u);
}

TEST(CanvasLifetime, AllocatorFailureIsOutOfMemory) {
    CountingResource res(0);
    auto c = Canvas::initAlloc(res, 4, 4);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), Error::OutOfMemory);
}

TEST(CanvasLifetime, ReallocateReleasesTheOldStorageFirst) {
    CountingResource res;
    Canvas c = Canvas::initAllocEmpty(res);
    ASSERT_TRUE(c.reallocate(8, 4).has_value());
    EXPECT_EQ(c.width, 8u);
    EXPECT_EQ(c.height, 4u);
    EXPECT_EQ(c.pixels.size(), 32u);
    EXPECT_EQ(res.liveBytes, 32u * 4u);
    ASSERT_TRUE(c.reallocate(8, 4).has_value());  // same size: still a new block
    EXPECT_EQ(res.allocations, 2u);
    // Two allocations and one live block mean the first block was released.
    EXPECT_EQ(res.liveBlocks, 1u);
    c.deinit();
    EXPECT_EQ(res.liveBlocks, 0u);
}

// The old block is gone even though the new one was refused, which shows that release comes before
// allocation. The width and height then describe pixels that no longer exist, so after a failure
// callers must look at pixels and not at the size.
TEST(CanvasLifetime, FailedReallocateLeavesNoPixelsAndTheOldSize) {
    CountingResource res(1);  // the second allocation fails
    Canvas c = Canvas::initAllocEmpty(res);
    ASSERT_TRUE(c.reallocate(10, 5).has_value());
    auto r = c.reallocate(20, 30);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_TRUE(c.pixels.empty());
    EXPECT_EQ(c.width, 10u);
    EXPECT_EQ(c.height, 5u);
    EXPECT_EQ(res.liveBlocks, 0u);
}

TEST(CanvasLifetime, DeinitKeepsTheSizeAndASecondDeinitIsHarmless) {
    CountingResource res;
    auto c = Canvas::initAlloc(res, 3, 2);
    ASSERT_TRUE(c.has_value());
    c->deinit();
    c->deinit();
    EXPECT_TRUE(c->pixels.empty());
    EXPECT_EQ(c->width, 3u);
    EXPECT_EQ(c->height, 2u);
    EXPECT_EQ(res.liveBlocks, 0u);
}

// The pixels here live on the stack, so handing them to any allocator would be an error. Without
// an allocator, deinit only drops the view, and the storage keeps its values.
TEST(CanvasLifetime, CanvasWithoutAllocatorNeverFreesItsPixels) {
    Pixel storage[4] = {1, 2, 3, 4};
    Canvas c{.allocator = nullptr, .pixels = std::span<Pixel>(storage), .width = 2, .height = 2};
    c.deinit();
    EXPECT_TRUE(c.pixels.empty());
    EXPECT_EQ(storage[3], 4u);
}

TEST(PixelAccess, WholeWordLoadAndStore) {
    Pixel p = 0;
    storePixel(p, 0xFFABCDEF);
    EXPECT_EQ(loadPixel(p), 0xFFABCDEFu);
}

TEST(Color32bgra, PacksAlphaRedGreenBlue) {
    EXPECT_EQ(makeColor32bgra(0x12, 0x34, 0x56, 255), 0xFF123456u);
    EXPECT_EQ(makeColor32bgra(0, 0, 0, 255), 0xFF000000u);
    EXPECT_EQ(makeColor32bgra(255, 255, 255, 255), 0xFFFFFFFFu);
    EXPECT_EQ(makeColor32bgra(0xAB, 0, 0, 0), 0x00AB0000u);
    // In memory: blue, green, red, alpha.
    const Pixel p = makeColor32bgra(0x11, 0x22, 0x33, 0x44);
    // Inspecting an object through unsigned char is allowed by the aliasing rules. The expected
    // order is that of a little-endian machine, which stores the low byte, blue, first.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
    EXPECT_EQ(bytes[0], 0x33);
    EXPECT_EQ(bytes[1], 0x22);
    EXPECT_EQ(bytes[2], 0x11);
    EXPECT_EQ(bytes[3], 0x44);
}

}  // namespace

// Workers store pixels while the main thread reads the canvas, as during a
// presentation: every access is a whole-word atomic one, so a reader sees
// either the old or the new word of a pixel, never a mix.
TEST(PixelAccess, ConcurrentStoresAndLoadsNeverTear) {
    CountingResource res;
    auto c = Canvas::initAlloc(res, 64, 64);
    ASSERT_TRUE(c.has_value());
    c->clear(0);
    // The two patterns differ in every byte, so a mixture matches neither: the upper half of kA
    // with the lower half of kB would read 0xFF0000FF.
    constexpr Pixel kA = 0xFF00FF00;
    constexpr Pixel kB = 0x00FF00FF;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) {
            for (Pixel& p : c->pixels) storePixel(p, round % 2 == 0 ? kA : kB);
        }
        done.store(true);
    });
    // Collected in a flag and checked after the join, because a fatal assertion inside the loop
    // would return with the thread still joinable, which terminates the program.
    bool torn = false;
    while (!done.load()) {
        for (const Pixel& p : c->pixels) {
            const Pixel v = loadPixel(p);
            // Zero is accepted too: it is the cleared value, seen until the writer's first round
            // reaches the pixel.
            torn |= v != 0 && v != kA && v != kB;
        }
    }
    // The writer must be finished before deinit releases the pixels it stores into.
    writer.join();
    EXPECT_FALSE(torn);
    c->deinit();
}
