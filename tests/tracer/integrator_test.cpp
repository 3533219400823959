/*
 * Checks the pixel renderer against fixed colours and a reference implementation. renderPixel
 * takes its sample count from cfg and its random numbers from shared state, while
 * renderPixelReference receives both as arguments, so a test can start the two from one generator
 * state and compare pixel and generator afterwards. Tests that touch the shared state go through a
 * fixture that restores it; the pixel-to-plane mapping and the tone curve get their input as plain
 * arguments and need none.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "tests/support/named_case.hpp"
#include "tracer/integrator.hpp"
#include "tracer/random_streams.hpp"
#include "tracer/random_streams_seam.hpp"
#include "tracer/render_pixel.hpp"

namespace {

using testsupport::PrintTo;

using tracer::Xoshiro256pp;

// renderPixel reads cfg.samples and the shared streams: every test starts
// from the initial streams and leaves cfg as it found it.
class RenderPixelTest : public testing::Test {
protected:
    void SetUp() override {
        // cfg outlives a single test, so without this copy a test that sets samples to 0 would
        // change what later tests render.
        savedSamples = cfg.samples;
        useRandomStream(0);
        tracer::resetRandomStreamsForTesting();
    }
    void TearDown() override {
        cfg.samples = savedSamples;
        tracer::resetRandomStreamsForTesting();
    }
    std::uint64_t savedSamples = 0;
};

// The expected pixel has alpha in its top byte: 0xFF939393 is opaque, with 0x93 in each of the
// three colour channels.
struct KnownPixel {
    const char* name;
    std::int32_t x, y;
    std::uint64_t width, height, samples;
    std::uint32_t expected;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from RenderPixelTest.
class KnownPixels : public RenderPixelTest, public testing::WithParamInterface<KnownPixel> {};

TEST_P(KnownPixels, BitExactFromTheInitialState) {
    const KnownPixel& c = GetParam();
    cfg.samples = c.samples;
    EXPECT_EQ(renderPixel(c.x, c.y, c.width, c.height), c.expected);

    // The reference works on its own copy of the initial state, so the numbers renderPixel has
    // already drawn from the shared generator do not shift its sequence.
    Xoshiro256pp g = tracer::randInitialState;
    EXPECT_EQ(tracer::renderPixelReference(g, c.x, c.y, c.width, c.height, c.samples), c.expected);
    EXPECT_EQ(g, tracer::rand);  // both drew the same numbers
}

INSTANTIATE_TEST_SUITE_P(
    Reference, KnownPixels,
    testing::Values(KnownPixel{"centre_64x48_3spp", 32, 24, 64, 48, 3, 0xFF939393},
                    KnownPixel{"centre_800x600_16spp", 400, 300, 800, 600, 16, 0xFF565656},
                    KnownPixel{"lower_right_800x600_8spp", 600, 450, 800, 600, 8, 0xFFC2C2C2}),
    [](const testing::TestParamInfo<KnownPixel>& i) { return i.param.name; });

TEST_F(RenderPixelTest, ZeroSamplesGiveOpaqueBlackWithoutDrawing) {
    cfg.samples = 0;
    EXPECT_EQ(renderPixel(32, 24, 64, 48), 0xFF000000u);
    EXPECT_EQ(tracer::rand, tracer::randInitialState);
    Xoshiro256pp g = tracer::randInitialState;
    EXPECT_EQ(tracer::renderPixelReference(g, 32, 24, 64, 48, 0), 0xFF000000u);
    EXPECT_EQ(g, tracer::randInitialState);
}

TEST_F(RenderPixelTest, SuccessivePixelsContinueOneSequence) {
    cfg.samples = 2;
    Xoshiro256pp g = tracer::randInitialState;
    // Neither generator is reset between pixels. The assertions are fatal because after one extra
    // or missing draw the following pixels would differ too.
    for (std::int32_t x = 0; x < 8; ++x) {
        const std::uint32_t expected = tracer::renderPixelReference(g, x, 5, 16, 10, 2);
        ASSERT_EQ(renderPixel(x, 5, 16, 10), expected);
        ASSERT_EQ(tracer::rand, g);
    }
    // Guards against a loop that passes only because neither side drew a number.
    EXPECT_NE(g, tracer::randInitialState);
}

TEST_F(RenderPixelTest, ChannelsAreEqualAndAlphaIsOpaque) {
    cfg.samples = 2;
    for (std::int32_t y = 0; y < 12; y += 3) {
        for (std::int32_t x = 0; x < 16; x += 3) {
            const std::uint32_t p = renderPixel(x, y, 16, 12);
            EXPECT_EQ(p >> 24, 0xFFu);
            EXPECT_EQ((p >> 16) & 0xFF, p & 0xFF);
            EXPECT_EQ((p >> 8) & 0xFF, p & 0xFF);
        }
    }
}

struct EmptySize {
    const char* name;
    std::int32_t x, y;
    std::uint64_t width, height;
};

class EmptyImage : public RenderPixelTest, public testing::WithParamInterface<EmptySize> {};

TEST_P(EmptyImage, CompletesWithAnOpaqueBlackPixel) {
    // Size 0 makes every direction NaN or infinite; nothing is hit.
    const EmptySize& c = GetParam();
    // A nonzero count makes the loop over samples run, so black here does not come from skipping
    // the work.
    cfg.samples = 4;
    EXPECT_EQ(renderPixel(c.x, c.y, c.width, c.height), 0xFF000000u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmptyImage,
                         testing::Values(EmptySize{"zero_by_zero", 0, 0, 0, 0},
                                         EmptySize{"zero_wide", 0, 3, 0, 10},
                                         EmptySize{"zero_high", 5, 0, 10, 0},
                                         EmptySize{"far_outside", -70000, 90000, 0, 0}),
                         [](const testing::TestParamInfo<EmptySize>& i) { return i.param.name; });

TEST_F(RenderPixelTest, PathsThatMissEverythingDrawOnlyJitterAndLightPoint) {
    // The top right pixel of a 1000 x 3 image looks along +x, slightly up,
    // past the right wall and under the ceiling: every path misses, so a
    // sample costs exactly 2 + 3 draws.
    Xoshiro256pp g = tracer::randInitialState;
    EXPECT_EQ(tracer::renderPixelReference(g, 999, 0, 1000, 3, 7), 0xFF000000u);
    Xoshiro256pp expected = tracer::randInitialState;
    // Seven samples at 5 draws each make 35 steps; equal states then prove the exact number of
    // draws.
    for (int i = 0; i < 7 * 5; ++i) tracer::next(expected);
    EXPECT_EQ(g, expected);
}

// A coordinate is (pixel - size / 2) / shorter side, with an integer half: x = 0 of 800 gives -400
// / 600, and x = 799 gives 399 / 600 = 0.665. For size 5 the half is 2, so pixel 2 lies exactly at
// 0.
TEST(PixelFrame, CentredAndScaledByTheShorterSide) {
    const tracer::PixelFrame first = tracer::pixelFrame(0, 0, 800, 600);
    EXPECT_EQ(first.planeX, -0.6666667f);
    EXPECT_EQ(first.planeY, -0.5f);
    EXPECT_EQ(first.jitter, 1.0f / 600.0f);
    const tracer::PixelFrame last = tracer::pixelFrame(799, 599, 800, 600);
    EXPECT_EQ(last.planeX, 0.665f);
    EXPECT_NEAR(last.planeY, 0.4983333f, 5e-8f);  // as printed to 7 digits
    // Odd sizes halve downwards.
    const tracer::PixelFrame odd = tracer::pixelFrame(0, 2, 5, 5);
    EXPECT_EQ(odd.planeX, -0.4f);
    EXPECT_EQ(odd.planeY, 0.0f);
}

struct ToneCase {
    const char* name;
    float average;
    std::uint8_t expected;
};

class ToneCurve : public testing::TestWithParam<ToneCase> {};

TEST_P(ToneCurve, MapsTheAverageToAByte) {
    EXPECT_EQ(tracer::toneMapChannel(GetParam().average), GetParam().expected);
}

// The curve is not linear (0.5 gives 174) and reaches 255 at 2.5, not at 1. Converting NaN or an
// out-of-range float to an integer is undefined in C++, so the last rows pin results that must be
// settled before any such conversion.
INSTANTIATE_TEST_SUITE_P(
    Table, ToneCurve,
    testing::Values(ToneCase{"zero", 0.0f, 0}, ToneCase{"quarter", 0.25f, 134},
                    ToneCase{"half", 0.5f, 174}, ToneCase{"one", 1.0f, 213},
                    ToneCase{"two", 2.0f, 246}, ToneCase{"two_and_a_half", 2.5f, 255},
                    ToneCase{"three", 3.0f, 255}, ToneCase{"huge", 1e30f, 255},
                    ToneCase{"infinity", std::numeric_limits<float>::infinity(), 255},
                    ToneCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0},
                    ToneCase{"negative", -1.0f, 0}),
    [](const testing::TestParamInfo<ToneCase>& i) { return i.param.name; });

// Bounds the white point from below. The parameterised suite is registered as Table/ToneCurve, so
// this plain test can share the name.
TEST(ToneCurve, JustBelowTwoAndAHalfIsNotYetWhite) { EXPECT_LT(tracer::toneMapChannel(2.4f), 255); }

}  // namespace
