/*
 * Pins the random generator, its conversion to floats, the sphere and hemisphere sampling built on
 * it, and the vector and reflectance helpers they use, in many places to the exact bit. A
 * generator is a plain value that each call advances, so the sampling tests copy a state or start
 * two from the same one, run the function under test on one and a simpler computation on the
 * other, and compare results and final states. That shows both the value returned and how many
 * numbers were drawn. The conversion tests work the other way round and build a state whose next
 * output is a chosen 64-bit number.
 */
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/support/named_case.hpp"
#include "tests/tracer/splitmix64_reference.hpp"
#include "tests/tracer/vec3_match.hpp"
#include "tracer/random.hpp"
#include "tracer/reflectance.hpp"
#include "tracer/vec3.hpp"

namespace {

using testsupport::sameBits;

using testsupport::PrintTo;

using tracer::Vec3;
using tracer::Xoshiro256pp;

// A state whose next output is `value`: with s0 = 0 the output is rotl(s3, 23).
Xoshiro256pp stateProducing(std::uint64_t value) {
    // The rotation right by 23 undoes the generator's rotation left. The middle words do not
    // affect the first output; being non-zero they keep the state from being all zeros when value
    // is 0, a state the generator could never leave.
    return {0, 0x1234, 0x5678, std::rotr(value, 23)};
}

// How many next() calls bring `from` to `to`, or -1 if more than `limit`.
int drawsBetween(Xoshiro256pp from, const Xoshiro256pp& to, int limit) {
    // Compares before stepping, so equal states give 0 and a distance of exactly `limit` is still
    // found. `from` is a copy, so the caller's generator does not move.
    for (int n = 0; n <= limit; ++n) {
        if (from == to) return n;
        tracer::next(from);
    }
    return -1;
}

TEST(VectorHelpers, DotSumsXAndYFirst) {
    // (1 + 1e8) rounds to 1e8, so this association gives 0 where x + (y + z) gives 1.
    EXPECT_EQ(tracer::dot({1.0f, 1e8f, -1e8f}, tracer::splat3(1.0f)), 0.0f);
}

TEST(VectorHelpers, LengthIsTheCorrectlyRoundedRoot) {
    EXPECT_EQ(tracer::length({3.0f, 4.0f, 0.0f}), 5.0f);
    // Exact equality is fair here because IEEE square roots are correctly rounded; 1 + 1 is exact,
    // so only the root rounds.
    EXPECT_EQ(tracer::length({1.0f, 1.0f, 0.0f}), std::sqrt(2.0f));
}

TEST(VectorHelpers, NormalizeOfZeroIsNaN) {
    const Vec3 n = tracer::normalize({0.0f, 0.0f, 0.0f});
    // Zero divided by a zero length is NaN, with no special case for it. NaN compares unequal to
    // itself, so isnan is needed instead of an equality check.
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
}

TEST(VectorHelpers, ReflectMirrorsAboutTheNormal) {
    // The dot product is -1, so subtracting twice it times the normal turns y from -1 into 1 and
    // leaves x and z alone.
    const Vec3 r = tracer::reflect({1.0f, -1.0f, 0.5f}, {0.0f, 1.0f, 0.0f});
    EXPECT_EQ(r.x, 1.0f);
    EXPECT_EQ(r.y, 1.0f);
    EXPECT_EQ(r.z, 0.5f);
}

TEST(VectorHelpers, NegationFlipsTheSignOfZero) {
    // Computing 0 - x would give +0 for x = +0. Equality cannot tell the two zeros apart, so the
    // sign bits are read.
    const Vec3 n = -Vec3{0.0f, -0.0f, 1.0f};
    EXPECT_TRUE(std::signbit(n.x));
    EXPECT_FALSE(std::signbit(n.y));
    EXPECT_EQ(n.z, -1.0f);
}

TEST(Reflectance, Pow5AndSchlickAtTheEnds) {
    EXPECT_EQ(tracer::pow5(0.0f), 0.0f);
    EXPECT_EQ(tracer::pow5(1.0f), 1.0f);
    EXPECT_EQ(tracer::pow5(2.0f), 32.0f);
    EXPECT_EQ(tracer::schlickApproximation(1.0f, 0.1f), 0.1f);
    EXPECT_EQ(tracer::schlickApproximation(0.0f, 0.1f), 1.0f);
    // The cosine is not clamped: -0.5 gives 1.5 to the fifth, about 7.59, and a result near 6.93.
    EXPECT_GT(tracer::schlickApproximation(-0.5f, 0.1f), 1.0f);
}

TEST(Reflectance, ComplementOfR0IsTheSinglePrecisionPointNine) {
    // At cosTheta = 0 the result is 0.9f * 1 + 0.1f; 0.9f is 0x3f666666.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(1.0f - 0.1f), 0x3f666666u);
    EXPECT_EQ(tracer::schlickApproximation(-1.0f, 0.1f), 0.9f * 32.0f + 0.1f);
}

TEST(Generator, FirstOutputsFromTheInitialState) {
    Xoshiro256pp g = tracer::randInitialState;
    // Exact outputs, in order. The first one divided by 2^64 is about 0.32457, the first float
    // expected in FirstFloatsFromTheInitialState.
    EXPECT_EQ(tracer::next(g), 0x53175d61490b23dfULL);
    EXPECT_EQ(tracer::next(g), 0x61da6f3dc380d507ULL);
    EXPECT_EQ(tracer::next(g), 0x5c0fdf91ec9a7bfcULL);
}

TEST(Generator, InitialStateIsSplitMix64OfSeedZero) {
    std::uint64_t state = 0;
    // Braces guarantee evaluation from left to right, so the four calls fill s0 to s3 in sequence;
    // function-call arguments would not promise that order.
    const Xoshiro256pp seeded{splitMix64Next(state), splitMix64Next(state), splitMix64Next(state),
                              splitMix64Next(state)};
    EXPECT_EQ(seeded, tracer::randInitialState);
}

TEST(Generator, FirstFloatsFromTheInitialState) {
    Xoshiro256pp g = tracer::randInitialState;
    // The values as printed to seven digits.
    EXPECT_NEAR(tracer::randF32(g, 0.0f, 1.0f), 0.3245753f, 5e-8f);
    EXPECT_NEAR(tracer::randF32(g, 0.0f, 1.0f), 0.3822393f, 5e-8f);
    EXPECT_NEAR(tracer::randF32(g, 0.0f, 1.0f), 0.3596172f, 5e-8f);
}

// The jump must equal 2^128 steps of next(). next() is linear over GF(2) on
// the 256 state bits, so its 2^128th power is found by squaring the matrix
// 128 times; the columns are the images of the unit states.
TEST(Generator, JumpAdvancesByTwoToThe128) {
    using Bits = std::array<std::uint64_t, 4>;
    auto toBits = [](const Xoshiro256pp& g) { return Bits{g.s0, g.s1, g.s2, g.s3}; };
    auto bit = [](const Bits& b, int i) { return (b[i / 64] >> (i % 64)) & 1u; };

    // Entry j is column j of the matrix for one step: the state reached from the state with only
    // bit j set.
    std::array<Bits, 256> image{};
    for (int j = 0; j < 256; ++j) {
        Bits unit{};
        unit[j / 64] = std::uint64_t{1} << (j % 64);
        Xoshiro256pp g{unit[0], unit[1], unit[2], unit[3]};
        tracer::next(g);
        image[j] = toBits(g);
    }
    // Matrix times vector over GF(2): addition is XOR, so the result is the XOR of the columns
    // whose bit is set in v.
    auto apply = [&](const std::array<Bits, 256>& m, const Bits& v) {
        Bits out{};
        for (int k = 0; k < 256; ++k) {
            if (!bit(v, k)) continue;
            for (int w = 0; w < 4; ++w) out[w] ^= m[k][w];
        }
        return out;
    };
    // After n rounds `image` stands for 2^n steps. Column j of the square is the matrix applied to
    // its own column j, and the new columns go to a separate array because apply still reads all
    // the old ones.
    for (int square = 0; square < 128; ++square) {
        std::array<Bits, 256> next{};
        for (int j = 0; j < 256; ++j) next[j] = apply(image, image[j]);
        image = next;
    }

    Xoshiro256pp jumped = tracer::randInitialState;
    tracer::jump(jumped);
    EXPECT_EQ(toBits(jumped), apply(image, toBits(tracer::randInitialState)));
}

struct ConversionCase {
    const char* name;
    std::uint64_t output;
    float expected;  // randF32(0, 1)
};

class RandF32Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(RandF32Conversion, RoundsTheOutputToNearestAsUnsigned) {
    Xoshiro256pp g = stateProducing(GetParam().output);
    EXPECT_EQ(tracer::randF32(g, 0.0f, 1.0f), GetParam().expected);
}

// Between 2^63 and 2^64 floats are 2^40 apart. 0xFFFFFF8000000000 lies halfway between the last of
// them and 2^64, and the tie goes to the even 2^64, so the result is exactly 1; one less rounds
// down to 1 - 2^-24. The upper bound can therefore be returned. At the low end, 3 / 2^64 is 1.5 *
// 2^-63, with no rounding.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RandF32Conversion,
    testing::Values(ConversionCase{"zero_gives_min", 0, 0.0f},
                    ConversionCase{"top_rounds_up_to_max", ~std::uint64_t{0}, 1.0f},
                    ConversionCase{"lowest_that_rounds_to_2_64", 0xFFFFFF8000000000ULL, 1.0f},
                    ConversionCase{"just_below_that", 0xFFFFFF7FFFFFFFFFULL, 1.0f - 0x1p-24f},
                    ConversionCase{"two_to_the_63_is_not_negative", 0x8000000000000000ULL, 0.5f},
                    // Halfway between two floats above 2^63, with a sticky bit below:
                    // rounds up, which a conversion that drops the low bit gets wrong.
                    ConversionCase{"sticky_bit_above_2_63", 0x8000008000000001ULL, 0.5f + 0x1p-24f},
                    ConversionCase{"tie_above_2_63_to_even", 0x8000008000000000ULL, 0.5f},
                    ConversionCase{"small_value_exact", 3, 0x1.8p-63f}),
    [](const testing::TestParamInfo<ConversionCase>& i) { return i.param.name; });

TEST(RandF32, EmptyRangeReturnsItsBound) {
    Xoshiro256pp g = tracer::randInitialState;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(tracer::randF32(g, 2.5f, 2.5f), 2.5f);
}

TEST(RandF32, ScalesIntoTheRange) {
    Xoshiro256pp g = stateProducing(0x8000000000000000ULL);
    EXPECT_EQ(tracer::randF32(g, -1.0f, 1.0f), 0.0f);  // (0.5 * 2) + -1
    g = stateProducing(~std::uint64_t{0});
    // The largest output converts to 1.0, and 1 * 8 + -3 is the upper bound itself.
    EXPECT_EQ(tracer::randF32(g, -3.0f, 5.0f), 5.0f);
}

TEST(RandSphere, DrawsWholeCandidatesAndReturnsTheFirstInside) {
    Xoshiro256pp g = tracer::randInitialState;
    for (int call = 0; call < 2000; ++call) {
        Xoshiro256pp before = g;
        const Vec3 p = tracer::randSphere(g);
        // Ten candidates of three draws each are the most one call may take; more than 30 would
        // give -1 and fail the next assertion.
        const int draws = drawsBetween(before, g, 30);
        ASSERT_GT(draws, 0);
        ASSERT_EQ(draws % 3, 0);
        // The candidates before the last one all lay outside the ball.
        Xoshiro256pp replay = before;
        // Replays all but the last candidate. A point exactly on the sphere counts as outside,
        // hence the comparison with 1 is not strict.
        for (int c = 0; c < draws / 3 - 1; ++c) {
            const Vec3 q{tracer::randF32(replay, -1, 1), tracer::randF32(replay, -1, 1),
                         tracer::randF32(replay, -1, 1)};
            ASSERT_GE(tracer::lengthSquared(q), 1.0f);
        }
        // After 30 draws the tenth candidate is returned whether or not it lies inside, so only
        // shorter runs promise a point in the ball.
        if (draws < 30) {
            ASSERT_LT(tracer::lengthSquared(p), 1.0f);
        }
    }
}

TEST(RandSphere, AfterTenMissesReturnsTheTenthCandidate) {
    // Find a position in the initial sequence where ten candidates in a row
    // fall outside the ball (probability about 1/1600 per position).
    Xoshiro256pp g = tracer::randInitialState;
    bool found = false;
    // Moves on by one draw, not by a whole candidate, so runs that start at any offset in the
    // sequence are tried, up to the first hit.
    for (int position = 0; position < 200000 && !found; ++position, tracer::next(g)) {
        Xoshiro256pp probe = g;
        Vec3 q{};
        int outside = 0;
        while (outside < 10) {
            q = {tracer::randF32(probe, -1, 1), tracer::randF32(probe, -1, 1),
                 tracer::randF32(probe, -1, 1)};
            if (tracer::lengthSquared(q) < 1.0f) break;
            ++outside;
        }
        if (outside < 10) continue;
        found = true;
        Xoshiro256pp sampled = g;
        const Vec3 p = tracer::randSphere(sampled);
        EXPECT_EQ(sampled, probe);  // exactly 30 draws
        EXPECT_GE(tracer::lengthSquared(p), 1.0f);
        // q still holds the tenth candidate, so this shows that the last miss is returned
        // unchanged rather than scaled or replaced.
        EXPECT_TRUE(sameBits(p, q));
    }
    // Without this the test would pass having checked nothing if no such position turned up.
    EXPECT_TRUE(found);
}

// The dot product with a zero normal is a zero of either sign, never below zero, so the sphere
// point must come back with its bits unchanged.
TEST(RandHemi, ZeroNormalNeverFlips) {
    Xoshiro256pp a = tracer::randInitialState;
    Xoshiro256pp b = tracer::randInitialState;
    for (int i = 0; i < 500; ++i) {
        const Vec3 p = tracer::randHemi(a, {0.0f, 0.0f, 0.0f});
        const Vec3 q = tracer::randSphere(b);
        ASSERT_TRUE(sameBits(p, q));
    }
}

TEST(RandHemi, PointsToTheSideOfTheNormalAndFlipsOnlyWhenNeeded) {
    Xoshiro256pp a = tracer::randInitialState;
    Xoshiro256pp b = tracer::randInitialState;
    const Vec3 normal{0.3f, -2.0f, 0.7f};  // any length
    int flipped = 0;
    for (int i = 0; i < 500; ++i) {
        const Vec3 p = tracer::randHemi(a, normal);
        const Vec3 q = tracer::randSphere(b);
        ASSERT_GE(tracer::dot(normal, p), 0.0f);
        // Works out from the plain sphere point whether randHemi had to negate it; a point exactly
        // on the dividing plane is not flipped.
        const bool flip = tracer::dot(normal, q) < 0.0f;
        flipped += flip ? 1 : 0;
        ASSERT_EQ(p.x, flip ? -q.x : q.x);
        // Flipping must cost no extra draw, so both generators stay in step throughout.
        ASSERT_EQ(a, b);
    }
    // Makes sure the flipping branch was really exercised by this sequence.
    EXPECT_GT(flipped, 0);
}

TEST(RandHemiDir, IsTheNormalizedHemispherePoint) {
    Xoshiro256pp a = tracer::randInitialState;
    Xoshiro256pp b = tracer::randInitialState;
    const Vec3 normal{0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 200; ++i) {
        const Vec3 d = tracer::randHemiDir(a, normal);
        const Vec3 p = tracer::randHemi(b, normal);
        const float len = tracer::length(p);
        // Exact equality demands one division per component; multiplying by a rounded reciprocal
        // could differ in the last bit.
        ASSERT_EQ(d.x, p.x / len);
        ASSERT_EQ(d.z, p.z / len);
        ASSERT_NEAR(tracer::length(d), 1.0f, 1e-6f);
    }
}

}  // namespace
