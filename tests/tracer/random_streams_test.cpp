#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "tracer/integrator.hpp"
#include "tracer/random_streams.hpp"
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
        resetRandomStreamsForTesting();
    }
    void TearDown() override {
        cfg.samples = savedSamples;
        useRandomStream(0);
        resetRandomStreamsForTesting();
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

}  // namespace
