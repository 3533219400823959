#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "tests/tracer/splitmix64_reference.hpp"
#include "tracer/integrator.hpp"
#include "tracer/random_streams.hpp"
#include "tracer/random_streams_seam.hpp"
#include "tracer/render_pixel.hpp"

namespace {

using tracer::Xoshiro256pp;

constexpr std::uint64_t kSamples = 2;
constexpr std::uint64_t kWidth = 24;
constexpr std::uint64_t kHeight = 16;

class RandomStreams : public testing::Test {
protected:
    void SetUp() override {
        savedSamples = cfg.samples;
        cfg.samples = kSamples;
        useRandomStream(0);
        tracer::resetRandomStreamsForTesting();
    }
    void TearDown() override {
        cfg.samples = savedSamples;
        useRandomStream(0);
        tracer::resetRandomStreamsForTesting();
    }
    std::uint64_t savedSamples = 0;
};

// The pixels of row y rendered on the calling thread's stream.
std::vector<std::uint32_t> renderRow(std::int32_t y) {
    std::vector<std::uint32_t> row;
    for (std::int32_t x = 0; x < static_cast<std::int32_t>(kWidth); ++x) {
        row.push_back(renderPixel(x, y, kWidth, kHeight));
    }
    return row;
}

// The same row from an explicit state.
std::vector<std::uint32_t> referenceRow(Xoshiro256pp& g, std::int32_t y) {
    std::vector<std::uint32_t> row;
    for (std::int32_t x = 0; x < static_cast<std::int32_t>(kWidth); ++x) {
        row.push_back(tracer::renderPixelReference(g, x, y, kWidth, kHeight, kSamples));
    }
    return row;
}

TEST_F(RandomStreams, TableStartsWithRandAndSuccessiveJumps) {
    EXPECT_EQ(&tracer::rand, &tracer::randomStreamTable[0].state);
    Xoshiro256pp g = tracer::randInitialState;
    for (std::size_t i = 0; i < tracer::randomStreamTableSize; ++i) {
        ASSERT_EQ(tracer::randomStreamTable[i].state, g) << i;
        ASSERT_EQ(tracer::randomStreamInitialState(i), g) << i;
        tracer::jump(g);
    }
}

TEST_F(RandomStreams, ConcurrentWorkersDrawFromTheirOwnStreams) {
    std::vector<std::uint32_t> rows[3];
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i <= 3; ++i) {
        workers.emplace_back([i, &rows] {
            useRandomStream(i);
            rows[i - 1] = renderRow(static_cast<std::int32_t>(i));
        });
    }
    for (std::thread& t : workers) t.join();

    for (std::size_t i = 1; i <= 3; ++i) {
        Xoshiro256pp g = tracer::randomStreamInitialState(i);
        EXPECT_EQ(rows[i - 1], referenceRow(g, static_cast<std::int32_t>(i))) << i;
        EXPECT_EQ(tracer::randomStreamTable[i].state, g) << i;
    }
    EXPECT_EQ(tracer::rand, tracer::randInitialState);  // nobody touched stream 0
}

TEST_F(RandomStreams, ANewWorkerWithTheSameIndexContinuesItsStream) {
    // As after a resize: one pool's worker 0 stops, the next pool's starts.
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> second;
    std::thread([&] {
        useRandomStream(0);
        first = renderRow(0);
    }).join();
    std::thread([&] {
        useRandomStream(0);
        second = renderRow(1);
    }).join();

    Xoshiro256pp g = tracer::randInitialState;
    EXPECT_EQ(first, referenceRow(g, 0));
    EXPECT_EQ(second, referenceRow(g, 1));
    EXPECT_EQ(tracer::rand, g);
}

TEST_F(RandomStreams, IndexBeyondTheTableGetsAJumpedStateOfItsOwn) {
    const std::size_t index = tracer::randomStreamTableSize + 6;
    std::vector<std::uint32_t> rows[2];
    std::thread a([&] {
        useRandomStream(index);
        rows[0] = renderRow(2);
    });
    std::thread b([&] {
        useRandomStream(index + 1);
        rows[1] = renderRow(2);
    });
    a.join();
    b.join();

    Xoshiro256pp g = tracer::randomStreamInitialState(index);
    EXPECT_EQ(rows[0], referenceRow(g, 2));
    Xoshiro256pp h = tracer::randomStreamInitialState(index + 1);
    EXPECT_EQ(rows[1], referenceRow(h, 2));
    for (std::size_t i = 0; i < tracer::randomStreamTableSize; ++i) {
        ASSERT_EQ(tracer::randomStreamTable[i].state, tracer::randomStreamInitialState(i));
    }
}

TEST_F(RandomStreams, RebindingOnOneThreadSwitchesStreams) {
    useRandomStream(5);
    const std::vector<std::uint32_t> onFive = renderRow(3);
    useRandomStream(0);
    const std::vector<std::uint32_t> onZero = renderRow(3);

    Xoshiro256pp five = tracer::randomStreamInitialState(5);
    Xoshiro256pp zero = tracer::randInitialState;
    EXPECT_EQ(onFive, referenceRow(five, 3));
    EXPECT_EQ(onZero, referenceRow(zero, 3));
    EXPECT_NE(onFive, onZero);
}

// The pool's workers take tiles in whatever order they claim them, and a
// pool is stopped between any two pixels; each pixel must still leave its
// stream exactly where the plain integrator leaves it, with nothing of one
// thread's or one stream's earlier pixels carried into the next.

// The pixels of a 32 x 32 tile of a width x height image, row by row,
// cut at the image's edges, as a worker renders them.
std::vector<std::pair<std::int32_t, std::int32_t>> tilePixels(std::int32_t tx, std::int32_t ty,
                                                              std::int32_t width,
                                                              std::int32_t height) {
    std::vector<std::pair<std::int32_t, std::int32_t>> pixels;
    for (std::int32_t y = ty * 32; y < std::min(height, ty * 32 + 32); ++y) {
        for (std::int32_t x = tx * 32; x < std::min(width, tx * 32 + 32); ++x) {
            pixels.emplace_back(x, y);
        }
    }
    return pixels;
}

// Renders `pixels` with renderPixel on the calling thread (bound to
// `stream`) and checks every word and the stream's state after every pixel
// against the plain integrator drawing from `g`.
void renderAndCheck(std::size_t stream,
                    const std::vector<std::pair<std::int32_t, std::int32_t>>& pixels,
                    std::uint64_t width, std::uint64_t height, Xoshiro256pp& g) {
    useRandomStream(stream);
    for (const auto& [x, y] : pixels) {
        const std::uint32_t expected =
            tracer::renderPixelReference(g, x, y, width, height, cfg.samples);
        ASSERT_EQ(renderPixel(x, y, width, height), expected) << "(" << x << ", " << y << ")";
        ASSERT_EQ(tracer::randomStreamTable[stream].state, g) << "(" << x << ", " << y << ")";
    }
}

TEST_F(RandomStreams, AWorkerThatSwitchesTilesLeavesEveryPixelsStateExact) {
    // A 70 x 40 image has tiles cut by both edges; one worker takes them
    // out of order, as claiming them from a shared counter can give.
    const std::pair<std::int32_t, std::int32_t> order[] = {{2, 1}, {0, 0}, {1, 1},
                                                           {2, 0}, {0, 1}, {1, 0}};
    std::thread([&] {
        Xoshiro256pp g = tracer::randomStreamInitialState(2);
        for (const auto& [tx, ty] : order) {
            renderAndCheck(2, tilePixels(tx, ty, 70, 40), 70, 40, g);
            if (testing::Test::HasFatalFailure()) return;
        }
    }).join();
}

TEST_F(RandomStreams, APoolStoppedMidTileIsContinuedExactlyByTheNextPool) {
    // Each pool's worker 0 renders a part of a tile and stops; the next
    // pool's worker 0, a new thread, continues the same stream in another
    // tile; in between, the main thread (stream 0 too, while no worker
    // runs) renders a few pixels of its own.
    const auto tile = tilePixels(1, 0, 64, 48);
    const std::size_t cuts[] = {0, 1, 17, 200, 201, 640, tile.size()};
    Xoshiro256pp g = tracer::randInitialState;
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        const std::vector<std::pair<std::int32_t, std::int32_t>> part(
            tile.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
            tile.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
        std::thread([&] { renderAndCheck(0, part, 64, 48, g); }).join();
        ASSERT_FALSE(HasFatalFailure());
        renderAndCheck(0, {{static_cast<std::int32_t>(i), 40}}, 64, 48, g);
        ASSERT_FALSE(HasFatalFailure());
    }
}

TEST_F(RandomStreams, ResettingTheStreamsStartsEveryThreadOver) {
    // A thread that rendered, then a reset (the states go back to their
    // starts), then the same thread again: it starts over from the start.
    Xoshiro256pp g = tracer::randInitialState;
    renderAndCheck(0, {{3, 3}, {4, 3}}, 24, 16, g);
    tracer::resetRandomStreamsForTesting();
    Xoshiro256pp h = tracer::randInitialState;
    renderAndCheck(0, {{3, 3}, {4, 3}, {5, 3}}, 24, 16, h);
}

}  // namespace

// ---------------------------------------------------------------- tile streams

// The program's generator starts from the sequence's first four outputs
// (Generator.InitialStateIsSplitMix64OfSeedZero); the tiles take the next.
TEST(TileStreams, TileTTakesTheNextFourOutputsAfterThoseOfTileTMinusOne) {
    // Stepping the published generator from seed 0 through the first 300
    // tiles, and a few far ones through the counter's closed form.
    std::uint64_t state = 0;
    for (int i = 0; i < 4; ++i) splitMix64Next(state);
    for (std::uint64_t tile = 0; tile < 300; ++tile) {
        const Xoshiro256pp expected{splitMix64Next(state), splitMix64Next(state),
                                    splitMix64Next(state), splitMix64Next(state)};
        ASSERT_EQ(tracer::tileStreamInitialState(tile), expected) << tile;
    }
    for (const std::uint64_t tile : {1'000'000ULL, 4'194'303ULL, (1ULL << 40) + 7}) {
        std::uint64_t at = (4 * (tile + 1)) * 0x9e3779b97f4a7c15ULL;
        const Xoshiro256pp expected{splitMix64Next(at), splitMix64Next(at), splitMix64Next(at),
                                    splitMix64Next(at)};
        EXPECT_EQ(tracer::tileStreamInitialState(tile), expected) << tile;
    }
}

TEST(TileStreams, NoTwoTilesShareAStateWordNorWithTheProgramsGenerator) {
    // The first 2^20 tiles, those of a 32768 x 32768 image: a mistake in the
    // counter (tiles sharing outputs, or overlapping `rand`) shows here.
    constexpr std::uint64_t kTiles = 1 << 20;
    std::vector<std::uint64_t> words;
    words.reserve(4 * (kTiles + 1));
    for (std::uint64_t tile = 0; tile < kTiles; ++tile) {
        const Xoshiro256pp s = tracer::tileStreamInitialState(tile);
        words.insert(words.end(), {s.s0, s.s1, s.s2, s.s3});
    }
    const Xoshiro256pp r = tracer::randInitialState;
    words.insert(words.end(), {r.s0, r.s1, r.s2, r.s3});
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
}

TEST_F(RandomStreams, ATileStreamStartsAfreshAtEveryBindingAndTouchesNoTableEntry) {
    struct Binding {
        std::uint64_t tile;
        std::int32_t row;
    };
    // Tile 5 twice: the second binding starts it again from its first state.
    const Binding bindings[] = {{5, 0}, {0, 1}, {5, 0}, {123456, 2}};
    std::vector<std::uint32_t> rows[std::size(bindings)];
    std::thread worker([&] {
        for (std::size_t i = 0; i < std::size(bindings); ++i) {
            useTileStream(bindings[i].tile);
            rows[i] = renderRow(bindings[i].row);
        }
    });
    // The main thread draws from `rand` meanwhile: a tile stream is not it.
    const std::vector<std::uint32_t> onRand = renderRow(0);
    worker.join();

    for (std::size_t i = 0; i < std::size(bindings); ++i) {
        Xoshiro256pp g = tracer::tileStreamInitialState(bindings[i].tile);
        EXPECT_EQ(rows[i], referenceRow(g, bindings[i].row)) << i;
    }
    EXPECT_EQ(rows[0], rows[2]);
    Xoshiro256pp g = tracer::randInitialState;
    EXPECT_EQ(onRand, referenceRow(g, 0));
    EXPECT_EQ(tracer::rand, g);
    for (std::size_t i = 1; i < tracer::randomStreamTableSize; ++i) {
        ASSERT_EQ(tracer::randomStreamTable[i].state, tracer::randomStreamInitialState(i)) << i;
    }
}
