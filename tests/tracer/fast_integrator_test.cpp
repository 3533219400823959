// The fast integrator against the plain one (the oracle), for every
// instruction-set build this CPU can run: the same pixel words, the same
// generator state afterwards, the same scene-query answers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "tests/support/named_case.hpp"
#include "tests/tracer/vec3_match.hpp"
#include "tracer/fast_entry_points.hpp"
#include "tracer/fast_integrator.hpp"
#include "tracer/integrator.hpp"
#include "tracer/intersect.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/random_streams.hpp"
#include "tracer/render_pixel.hpp"

namespace tracer {
void PrintTo(FastIsa isa, std::ostream* os) { *os << fastIsaName(isa); }
}  // namespace tracer

namespace {

using testsupport::sameBits;
using testsupport::xyz;

using testsupport::PrintTo;

using tracer::FastIsa;
using tracer::Ray;
using tracer::Vec3;
using tracer::Xoshiro256pp;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The instruction set's name as a test name may spell it ("avx512-ymm" as
// "avx512_ymm").
std::string testName(FastIsa isa) {
    std::string name(tracer::fastIsaName(isa));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string isaName(const testing::TestParamInfo<FastIsa>& info) { return testName(info.param); }

class FastIsaTest : public testing::TestWithParam<FastIsa> {
protected:
    void SetUp() override {
        if (!tracer::fastIsaSupported(GetParam())) {
            GTEST_SKIP() << "this CPU cannot run " << tracer::fastIsaName(GetParam());
        }
    }
};

// ---- pixels -----------------------------------------------------------------

struct Image {
    std::uint64_t width, height, samples;
    // Pixels rendered in this order, one generator running through them all.
    std::vector<std::pair<std::int32_t, std::int32_t>> pixels;
};

Image wholeImage(std::uint64_t width, std::uint64_t height, std::uint64_t samples) {
    Image image{width, height, samples, {}};
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            image.pixels.emplace_back(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
        }
    }
    return image;
}

// Corners, edge middles and the centre (and its neighbours).
Image edgePixels(std::uint64_t width, std::uint64_t height, std::uint64_t samples) {
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    return {width,
            height,
            samples,
            {{0, 0},
             {w - 1, 0},
             {0, h - 1},
             {w - 1, h - 1},
             {w / 2, 0},
             {0, h / 2},
             {w - 1, h / 2},
             {w / 2, h - 1},
             {w / 2, h / 2},
             {w / 2 - 1, h / 2 - 1}}};
}

struct PixelCase {
    const char* name;
    Image image;
    Xoshiro256pp start;
};

std::vector<PixelCase> pixelCases() {
    const Xoshiro256pp initial = tracer::randInitialState;
    return {
        {"zero_by_zero", {0, 0, 3, {{0, 0}, {1, 1}, {-5, 7}}}, initial},
        {"zero_wide_and_zero_high", {0, 9, 2, {{0, 4}, {3, 0}}}, initial},
        {"no_samples", {16, 16, 0, {{3, 4}, {8, 8}}}, initial},
        {"one_by_one", wholeImage(1, 1, 5), initial},
        {"small_odd_image", wholeImage(7, 5, 3), initial},
        {"whole_64x48_one_sample", wholeImage(64, 48, 1), initial},
        {"wide_96x24", wholeImage(96, 24, 2), initial},
        {"tall_20x90", wholeImage(20, 90, 2), initial},
        {"edges_800x600", edgePixels(800, 600, 6), initial},
        {"edges_600x400_other_stream", edgePixels(600, 400, 6),
         tracer::randomStreamInitialState(3)},
        {"many_samples_centre", {640, 480, 200, {{320, 240}, {100, 400}}}, initial},
        {"paths_that_miss", {1000, 3, 8, {{999, 0}, {998, 1}, {0, 0}}}, initial},
        {"outside_the_image", {32, 32, 2, {{-1, -1}, {40, 3}, {-100000, 100000}}}, initial},
        {"huge_image", {std::uint64_t{1} << 40, 3, 2, {{0, 0}, {7, 1}}}, initial},
    };
}

class FastPixels : public testing::TestWithParam<std::tuple<FastIsa, PixelCase>> {
protected:
    void SetUp() override {
        if (!tracer::fastIsaSupported(std::get<0>(GetParam()))) {
            GTEST_SKIP() << "this CPU cannot run " << tracer::fastIsaName(std::get<0>(GetParam()));
        }
    }
};

TEST_P(FastPixels, SameWordsAndSameStateAsTheOracle) {
    const auto& [isa, c] = GetParam();
    Xoshiro256pp oracle = c.start;
    Xoshiro256pp fast = c.start;
    for (const auto& [x, y] : c.image.pixels) {
        const std::uint32_t expected = tracer::renderPixelReference(
            oracle, x, y, c.image.width, c.image.height, c.image.samples);
        const std::uint32_t got = tracer::renderPixelFastWith(isa, fast, x, y, c.image.width,
                                                              c.image.height, c.image.samples);
        ASSERT_EQ(got, expected) << "pixel (" << x << ", " << y << ")";
        ASSERT_EQ(fast, oracle) << "pixel (" << x << ", " << y << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, FastPixels,
                         testing::Combine(testing::ValuesIn(tracer::kFastIsas),
                                          testing::ValuesIn(pixelCases())),
                         [](const testing::TestParamInfo<std::tuple<FastIsa, PixelCase>>& i) {
                             return testName(std::get<0>(i.param)) + "_" +
                                    std::get<1>(i.param).name;
                         });

// ---- the state from one pixel to the next -----------------------------------

// Whatever the caller does with its states between pixels - several states
// in turn, draws of its own, going back to an earlier state, another thread
// taking over - each pixel must start from the state it is given and leave
// it where the oracle leaves it; nothing of an earlier call may carry over
// (a form that kept draws made ahead, or anything else, per thread, would
// have to prove it here).
class Session {
public:
    explicit Session(FastIsa isa) : isa_(isa) {}

    // Generator `gen` (0 to 2) renders a pixel, in both forms.
    void render(int gen, std::int32_t x, std::int32_t y, std::uint64_t samples) {
        const std::uint32_t expected =
            tracer::renderPixelReference(oracle_[gen], x, y, 40, 30, samples);
        const std::uint32_t got =
            tracer::renderPixelFastWith(isa_, fast_[gen], x, y, 40, 30, samples);
        ++pixels_;
        ASSERT_EQ(got, expected) << "pixel " << pixels_;
        ASSERT_EQ(fast_[gen], oracle_[gen]) << "pixel " << pixels_;
    }
    // The caller draws from the state itself between pixels.
    void advance(int gen, int draws) {
        for (int i = 0; i < draws; ++i) {
            tracer::next(oracle_[gen]);
            tracer::next(fast_[gen]);
        }
    }
    void copy(int from, int to) {
        oracle_[to] = oracle_[from];
        fast_[to] = fast_[from];
    }
    FastIsa isa() const { return isa_; }

private:
    FastIsa isa_;
    Xoshiro256pp oracle_[3] = {tracer::randInitialState, tracer::randomStreamInitialState(1),
                               tracer::randInitialState};
    Xoshiro256pp fast_[3] = {tracer::randInitialState, tracer::randomStreamInitialState(1),
                             tracer::randInitialState};
    int pixels_ = 0;
};

struct BetweenPixelsCase {
    const char* name;
    void (*run)(Session&);
};

const BetweenPixelsCase kBetweenPixelsCases[] = {
    {"one_state_through_a_row_and_on",
     [](Session& s) {
         for (std::int32_t x = 0; x < 40; ++x) s.render(0, x, 7, 1 + x % 5);
     }},
    {"two_states_in_turn",
     [](Session& s) {
         for (std::int32_t x = 0; x < 20; ++x) {
             s.render(0, x, 3, 3);
             s.render(1, x, 20, 2);
         }
     }},
    {"state_drawn_from_between_pixels",
     [](Session& s) {
         // Every distance into the draws made ahead, and beyond them.
         for (int draws = 0; draws < 70; draws += 3) {
             s.render(0, draws % 40, 11, 2);
             s.advance(0, draws);
         }
     }},
    {"same_pixel_again_from_its_start",
     [](Session& s) {
         for (std::int32_t x = 0; x < 10; ++x) {
             s.copy(0, 2);  // keep the start
             s.render(0, x, 15, 4);
             s.render(2, x, 15, 4);  // from the same start: the same draws
         }
     }},
    {"a_copy_left_behind",
     [](Session& s) {
         // Generator 2 stays at a state generator 0 has already passed.
         s.render(0, 1, 1, 3);
         s.copy(0, 2);
         for (std::int32_t x = 0; x < 6; ++x) s.render(0, x, 2, 3);
         for (std::int32_t x = 0; x < 6; ++x) s.render(2, x, 2, 3);
     }},
    {"no_samples_in_between",
     [](Session& s) {
         for (std::int32_t x = 0; x < 12; ++x) {
             s.render(0, x, 9, 3);
             s.render(0, x, 9, 0);
             s.render(1, x, 9, 0);
         }
     }},
    {"many_samples_then_few",
     [](Session& s) {
         s.render(0, 20, 15, 300);
         for (std::int32_t x = 0; x < 20; ++x) s.render(0, x, 15, 1);
     }},
    {"another_thread_takes_over_and_gives_back",
     [](Session& s) {
         for (std::int32_t x = 0; x < 5; ++x) s.render(0, x, 4, 2);
         std::thread([&s] {
             for (std::int32_t x = 5; x < 10; ++x) s.render(0, x, 4, 2);
         }).join();
         for (std::int32_t x = 10; x < 15; ++x) s.render(0, x, 4, 2);
     }},
};

class StateBetweenPixels : public testing::TestWithParam<std::tuple<FastIsa, BetweenPixelsCase>> {
protected:
    void SetUp() override {
        if (!tracer::fastIsaSupported(std::get<0>(GetParam()))) {
            GTEST_SKIP() << "this CPU cannot run " << tracer::fastIsaName(std::get<0>(GetParam()));
        }
    }
};

TEST_P(StateBetweenPixels, EveryPixelStartsFromTheStateItIsGiven) {
    Session session(std::get<0>(GetParam()));
    std::get<1>(GetParam()).run(session);
}

INSTANTIATE_TEST_SUITE_P(
    AllIsas, StateBetweenPixels,
    testing::Combine(testing::ValuesIn(tracer::kFastIsas), testing::ValuesIn(kBetweenPixelsCases)),
    [](const testing::TestParamInfo<std::tuple<FastIsa, BetweenPixelsCase>>& i) {
        return testName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
    });

// Switching builds between pixels of one state: each continues exactly
// where the other left it.
TEST(StateBetweenBuilds, SwitchingBuildsBetweenPixels) {
    std::vector<FastIsa> supported;
    for (FastIsa isa : tracer::kFastIsas) {
        if (tracer::fastIsaSupported(isa)) supported.push_back(isa);
    }
    Xoshiro256pp oracle = tracer::randInitialState;
    Xoshiro256pp fast = tracer::randInitialState;
    for (std::int32_t x = 0; x < 30; ++x) {
        const FastIsa isa = supported[static_cast<std::size_t>(x) % supported.size()];
        const std::uint32_t expected = tracer::renderPixelReference(oracle, x, 5, 30, 10, 3);
        ASSERT_EQ(tracer::renderPixelFastWith(isa, fast, x, 5, 30, 10, 3), expected) << x;
        ASSERT_EQ(fast, oracle) << x;
    }
}

// ---- scene queries ----------------------------------------------------------

// The object intersect::rayScene picks, by the same linear search over the
// plain per-object tests: its index, or -1.
int nearestObject(const Ray& ray) {
    float best = 1e9f;
    int object = -1;
    for (std::size_t i = 0; i < tracer::secondSceneObjects.size(); ++i) {
        const tracer::SceneObject& o = tracer::secondSceneObjects[i];
        std::optional<float> t;
        switch (o.tag) {
            case tracer::SceneObjectType::sphere:
                t = tracer::intersect::raySphere(ray, o.payload.sphere);
                break;
            case tracer::SceneObjectType::plane:
                t = tracer::intersect::rayPlane(ray, o.payload.plane);
                break;
            case tracer::SceneObjectType::cube:
                t = tracer::intersect::rayCube(ray, o.payload.cube, 0.001f, 1e9f);
                break;
        }
        if (t && *t < best) {
            best = *t;
            object = static_cast<int>(i);
        }
    }
    return object;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Only evaluated when an assertion fails.
std::string describe(const Ray& ray) {
    std::ostringstream os;
    os << "origin (" << ray.origin.x << ", " << ray.origin.y << ", " << ray.origin.z << ") dir ("
       << ray.dir.x << ", " << ray.dir.y << ", " << ray.dir.z << ")";
    return os.str();
}

// Rays of every kind: from the camera and from points all over the room,
// from surface points the scene itself reports (as the integrator's bounce
// and shadow rays start), along and across the axes, with zero and negative
// zero components, unnormalised, degenerate, and aimed at shared faces and
// edges where objects tie.
std::vector<Ray> makeTestRays() {
    std::vector<Ray> rays;
    Xoshiro256pp g = tracer::randomStreamInitialState(7);
    auto uniform = [&g](float lo, float hi) { return tracer::randF32(g, lo, hi); };
    const float axisValues[] = {-1.0f, -0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 4000; ++i) {
        const Vec3 origin{uniform(-9, 9), uniform(-7, 3), uniform(-9, 6)};
        Vec3 dir = tracer::normalize({uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)});
        if (i % 5 == 1) dir.x = axisValues[i / 5 % 4];
        if (i % 7 == 2) dir.y = axisValues[i / 7 % 4];
        if (i % 11 == 3) dir.z = axisValues[i / 11 % 4];
        rays.push_back({origin, dir});
        rays.push_back({tracer::secondScene.camera.origin, dir});
        // Continue from where this ray lands, in a random direction and back
        // towards where it came from.
        if (const auto hit = tracer::intersect::rayScene({origin, dir})) {
            rays.push_back({hit->position, tracer::randHemiDir(g, hit->normal)});
            rays.push_back({hit->position, -dir});
            rays.push_back({hit->position, dir});
        }
    }
    const float grid[] = {-5, -4.25f, -4, -3.75f, -2.5f, -0.5f, 0, 0.5f, 1, 2.5f, 3.5f, 4.5f};
    const Vec3 dirs[] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},  {0, -1, 0},   {0, 0, 1},
                         {0, 0, -1}, {1, 1, 0},  {1, 0, 1},  {0, 1, 1},    {1, -1, 0},
                         {1, 1, 1},  {-1, 0, 1}, {0, -1, 1}, {-0.0f, 1, 0}};
    for (float x : grid) {
        for (float y : grid) {
            for (float z : grid) {
                for (const Vec3& d : dirs) rays.push_back({{x, y, z}, d});
            }
        }
    }
    rays.push_back({{0, 0, -4}, {0, 0, 0}});
    rays.push_back({{0, 0, -4}, {kNaN, kNaN, kNaN}});
    rays.push_back({{0, 0, -4}, {kInf, 0, 1}});
    rays.push_back({{kNaN, 0, 0}, {0, 0, 1}});
    return rays;
}

const std::vector<Ray>& testRays() {
    static const std::vector<Ray> rays = makeTestRays();
    return rays;
}

class FastQueries : public FastIsaTest {};

TEST_P(FastQueries, NearestHitMatchesTheLinearSearch) {
    const auto query = tracer::fastBuild(GetParam()).rayScene;
    std::set<int> objectsSeen;
    for (const Ray& ray : testRays()) {
        const auto expected = tracer::intersect::rayScene(ray);
        const tracer::fast::QueryResult got = query(ray.origin, ray.dir);
        ASSERT_EQ(got.hit, expected.has_value()) << describe(ray);
        objectsSeen.insert(nearestObject(ray));
        if (!expected) continue;
        ASSERT_EQ(bits(got.distance), bits(expected->distance)) << describe(ray);
        ASSERT_TRUE(sameBits(xyz(got.position), expected->position)) << describe(ray);
        ASSERT_TRUE(sameBits(xyz(got.normal), expected->normal)) << describe(ray);
    }
    // Every object, and the miss, was the answer for some ray.
    EXPECT_EQ(objectsSeen.size(), tracer::secondSceneObjects.size() + 1);
}

TEST_P(FastQueries, OcclusionMatchesTheShadowTest) {
    const auto occluded = tracer::fastBuild(GetParam()).occluded;
    for (const Ray& ray : testRays()) {
        const auto shadow = tracer::intersect::rayScene(ray);
        std::vector<float> limits = {kNaN, kInf, 1e9f, 0.0f, -1.0f, 2.0f, 400.0f};
        if (shadow) {
            const float d = shadow->distance;
            limits.insert(limits.end(), {d, std::nextafter(d, -kInf), std::nextafter(d, kInf)});
        }
        for (float limit : limits) {
            const bool expected = shadow && !(limit < shadow->distance);
            ASSERT_EQ(occluded(ray.origin, ray.dir, limit), expected)
                << describe(ray) << " limit " << limit;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, FastQueries, testing::ValuesIn(tracer::kFastIsas), isaName);

// ---- generator --------------------------------------------------------------

class FastGenerator : public FastIsaTest {};

// randF32(0, 1) of the output v, from a state whose next output is v.
float plainUnit(std::uint64_t v) {
    Xoshiro256pp g{0, 0x1234, 0x5678, std::rotr(v, 23)};
    return tracer::randF32(g, 0.0f, 1.0f);
}

TEST_P(FastGenerator, ConvertsOutputsAsRandF32Does) {
    const auto unitFromOutput = tracer::fastBuild(GetParam()).unitFromOutput;
    // Around every place where the unsigned conversion can go wrong: zero,
    // small exact values, 2^63, ties and sticky bits just above it, the top.
    const std::uint64_t edges[] = {0,
                                   1,
                                   3,
                                   0x0000000001000001ULL,
                                   0x7FFFFFFFFFFFFFFFULL,
                                   0x7FFFFF8000000000ULL,
                                   0x8000000000000000ULL,
                                   0x8000000000000001ULL,
                                   0x8000008000000000ULL,
                                   0x8000008000000001ULL,
                                   0x8000018000000000ULL,
                                   0xFFFFFF7FFFFFFFFFULL,
                                   0xFFFFFF8000000000ULL,
                                   ~std::uint64_t{0}};
    for (std::uint64_t v : edges) ASSERT_EQ(bits(unitFromOutput(v)), bits(plainUnit(v))) << v;
    // Then a stretch of the generator's own sequence.
    Xoshiro256pp g = tracer::randInitialState;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t v = tracer::next(g);
        ASSERT_EQ(bits(unitFromOutput(v)), bits(plainUnit(v))) << v;
    }
}

TEST_P(FastGenerator, SamplesTheBallAsRandSphereDoes) {
    const auto randSphere = tracer::fastBuild(GetParam()).randSphere;
    // Every start position of a stretch of the sequence, which includes
    // runs of ten candidates outside the ball (about one start in 1600).
    Xoshiro256pp start = tracer::randInitialState;
    int tenMisses = 0;
    for (int i = 0; i < 20000; ++i, tracer::next(start)) {
        Xoshiro256pp oracle = start;
        Xoshiro256pp fast = start;
        const Vec3 expected = tracer::randSphere(oracle);
        float got[3];
        randSphere(fast, got);
        ASSERT_EQ(fast, oracle) << i;
        ASSERT_TRUE(sameBits(xyz(got), expected)) << i;
        if (tracer::lengthSquared(expected) >= 1.0f) ++tenMisses;
    }
    EXPECT_GT(tenMisses, 0);  // the fallback to the tenth candidate was taken
}

INSTANTIATE_TEST_SUITE_P(AllIsas, FastGenerator, testing::ValuesIn(tracer::kFastIsas), isaName);

// ---- selection and the public entry -----------------------------------------

// The rule itself is tested on faked processors in kernel_choice_test.cpp.
TEST(FastIsaSelection, BaselineAlwaysRunsAndTheRuleChoosesForThisCpu) {
    EXPECT_TRUE(tracer::fastIsaSupported(FastIsa::sse2));
    // Every x86-64 processor runs a fast build, so the rule never falls back
    // to the portable core here, and what it picks runs.
    const tracer::Kernel chosen = tracer::chooseKernel(tracer::thisCpu());
    ASSERT_TRUE(chosen.fast.has_value());
    EXPECT_TRUE(tracer::fastIsaSupported(*chosen.fast));
}

}  // namespace
