// The wide kernel against the portable core: every build this processor
// runs, driven over the tiles of images of many shapes, must write exactly
// the pixels of renderPixelReference on tile streams, with and without
// lanes handed over to the one-ray kernel; and its conversion of generator
// outputs must round as the compiler's own does.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracer/fast_entry_points.hpp"
#include "tracer/fast_integrator.hpp"
#include "tracer/integrator.hpp"
#include "tracer/random_streams.hpp"
#include "tracer/wide_paths.hpp"

namespace {

using tracer::WideIsa;

constexpr std::uint64_t kTile = 32;

// The tiles of an image, row-major, as the pool makes them.
std::vector<tracer::WideTile> imageTiles(std::uint64_t width, std::uint64_t height) {
    std::vector<tracer::WideTile> tiles;
    for (std::uint64_t y = 0; y < height; y += kTile) {
        for (std::uint64_t x = 0; x < width; x += kTile) {
            tiles.push_back(
                {tiles.size(), x, std::min(x + kTile, width), y, std::min(y + kTile, height)});
        }
    }
    return tiles;
}

// The portable core on tile streams: each tile from its own stream, its
// pixels row by row. `from` is where a tile's tracing starts.
void referencePixels(std::vector<std::uint32_t>& image, tracer::Xoshiro256pp& g,
                     const tracer::WideTile& t, std::uint64_t x, std::uint64_t y,
                     std::uint64_t width, std::uint64_t height, std::uint64_t samples) {
    for (; y < t.y1; ++y, x = t.x0) {
        for (; x < t.x1; ++x) {
            image[y * width + x] =
                tracer::renderPixelReference(g, static_cast<std::int32_t>(x),
                                             static_cast<std::int32_t>(y), width, height, samples);
        }
    }
}

std::vector<std::uint32_t> referenceImage(std::uint64_t width, std::uint64_t height,
                                          std::uint64_t samples) {
    std::vector<std::uint32_t> image(width * height, 0);
    for (const tracer::WideTile& t : imageTiles(width, height)) {
        tracer::Xoshiro256pp g = tracer::tileStreamInitialState(t.stream);
        referencePixels(image, g, t, t.x0, t.y0, width, height, samples);
    }
    return image;
}

// The image by the wide build, driven as the pool drives it: a tile into
// every free lane while tiles are left; then, below `handOverBelow` busy
// lanes, every lane handed over at the end of its path and finished by the
// portable core from the lane's generator, count and colour sum.
std::vector<std::uint32_t> wideImage(const tracer::wide::Build& build, std::uint64_t width,
                                     std::uint64_t height, std::uint32_t samples,
                                     unsigned handOverBelow) {
    std::vector<std::uint32_t> image(width * height, 0);
    const std::vector<tracer::WideTile> tiles = imageTiles(width, height);
    tracer::WideLanes lanes;
    tracer::wideLanesFor(lanes, width, height, samples);
    tracer::WidePixels pixels;
    const bool stop = false;
    std::size_t next = 0;
    for (;;) {
        while (next < tiles.size() && std::popcount(lanes.busy) < static_cast<int>(build.lanes)) {
            tracer::wideStartTile(lanes, static_cast<unsigned>(std::countr_one(lanes.busy)),
                                  tiles[next++]);
        }
        if (lanes.busy == 0) break;
        if (next == tiles.size() && std::popcount(lanes.busy) < static_cast<int>(handOverBelow)) {
            lanes.handOver = lanes.busy;
        }
        const tracer::WideStep step = build.step(lanes, pixels, stop);
        EXPECT_TRUE(step.pixels > 0 || step.handedOver != 0) << "a step that did nothing";
        for (unsigned i = 0; i < step.pixels; ++i) {
            image[pixels[i].y * width + pixels[i].x] = pixels[i].word;
        }
        for (std::uint32_t bits = step.handedOver; bits != 0; bits &= bits - 1) {
            const auto lane = static_cast<unsigned>(std::countr_zero(bits));
            const tracer::WideTile& t = lanes.tile[lane];
            tracer::Xoshiro256pp g = tracer::wideLaneGenerator(lanes, lane);
            std::uint64_t x = lanes.x[lane], y = lanes.y[lane];
            image[y * width + x] = tracer::finishPixelReference(
                g, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), width, height,
                samples, lanes.finished[lane], lanes.color[lane]);
            if (++x == t.x1) {
                x = t.x0;
                ++y;
            }
            referencePixels(image, g, t, x, y, width, height, samples);
        }
    }
    return image;
}

struct WideCase {
    const char* name;
    std::uint64_t width, height;
    std::uint32_t samples;
    unsigned handOverBelow;  // 0: never; kWideLanesMax + 1: as soon as no tile is left
};

constexpr unsigned kAtOnce = tracer::kWideLanesMax + 1;

const WideCase kWideCases[] = {
    {"one_pixel", 1, 1, 1, 0},
    {"one_pixel_257_samples", 1, 1, 257, 0},
    {"one_row", 200, 1, 3, 0},
    {"one_column", 1, 200, 3, 0},
    {"no_multiple_of_32", 33, 65, 2, 0},
    {"fewer_tiles_than_lanes", 70, 45, 2, 0},
    {"more_tiles_than_lanes", 150, 130, 1, 0},
    {"three_hundred_samples", 40, 36, 300, 0},
    {"hand_over_every_lane_after_its_first_path", 70, 45, 5, kAtOnce},
    {"hand_over_the_last_lanes", 150, 130, 3, 6},
    {"hand_over_the_one_lane_left", 100, 40, 4, 2},
};

// Every wide build this processor runs, with every case.
struct Param {
    WideIsa isa;
    WideCase c;
};

std::vector<Param> params() {
    std::vector<Param> out;
    for (WideIsa isa : tracer::kWideIsas) {
        for (const WideCase& c : kWideCases) out.push_back({isa, c});
    }
    return out;
}

class WideKernel : public testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (!tracer::fastIsaSupported(tracer::wideIsaNeeds(GetParam().isa))) {
            GTEST_SKIP() << "this processor does not run " << tracer::wideIsaName(GetParam().isa);
        }
    }
    const tracer::wide::Build& build() const { return tracer::wideBuild(GetParam().isa); }
};

TEST_P(WideKernel, WritesThePortableCoresPixelsOnTileStreams) {
    const WideCase& c = GetParam().c;
    const std::vector<std::uint32_t> expected = referenceImage(c.width, c.height, c.samples);
    const std::vector<std::uint32_t> got =
        wideImage(build(), c.width, c.height, c.samples, c.handOverBelow);
    for (std::uint64_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "pixel " << i % c.width << "," << i / c.width;
    }
}

TEST_P(WideKernel, TracesNothingOnceStopped) {
    const WideCase& c = GetParam().c;
    tracer::WideLanes lanes;
    tracer::wideLanesFor(lanes, c.width, c.height, c.samples);
    tracer::wideStartTile(lanes, 0, imageTiles(c.width, c.height).front());
    const tracer::Xoshiro256pp before = tracer::wideLaneGenerator(lanes, 0);
    tracer::WidePixels pixels;
    const bool stop = true;
    const tracer::WideStep step = build().step(lanes, pixels, stop);
    EXPECT_EQ(step.pixels, 0u);
    EXPECT_EQ(step.tilesDone | step.handedOver, 0u);
    EXPECT_EQ(lanes.busy, 1u);
    EXPECT_EQ(tracer::wideLaneGenerator(lanes, 0), before);
    EXPECT_EQ(lanes.use.rounds, 0u);
}

std::string paramName(const testing::TestParamInfo<Param>& i) {
    std::string isa(tracer::wideIsaName(i.param.isa));
    std::replace(isa.begin(), isa.end(), '-', '_');
    return isa + "_" + i.param.c.name;
}

INSTANTIATE_TEST_SUITE_P(Images, WideKernel, testing::ValuesIn(params()), paramName);

// ---- the conversion of generator outputs --------------------------------------

// Values where a conversion goes wrong first: around 2^24, 2^53 (where a
// double stops holding every integer), 2^63 (a signed conversion's end) and
// 2^64; halfway cases at every length (24 significant bits and a half, with
// and without a sticky bit below); then values of every length.
std::vector<std::uint64_t> conversionValues() {
    std::vector<std::uint64_t> v = {0,
                                    1,
                                    2,
                                    0xffffff,
                                    0x1000000,
                                    0x1000001,
                                    0x1000003,
                                    (1ull << 53) - 1,
                                    1ull << 53,
                                    (1ull << 53) + 1,
                                    (1ull << 63) - 1,
                                    1ull << 63,
                                    (1ull << 63) + 1,
                                    ~0ull,
                                    ~0ull - (1ull << 39),
                                    ~0ull - (1ull << 39) + 1,
                                    0xffffff8000000000ull,
                                    0xffffff7fffffffffull};
    for (int e = 25; e <= 64; ++e) {
        const std::uint64_t unit = 1ull << (e - 24);
        const std::uint64_t base = 0xffffffull << (e - 24);
        const std::uint64_t half = 1ull << (e - 25);
        for (std::uint64_t b : {base, base - unit, base >> 1 & ~(unit - 1), unit << 22}) {
            v.insert(v.end(), {b | half, (b | half) + 1, (b | half) - 1, b + unit - 1});
        }
    }
    tracer::Xoshiro256pp g = tracer::randInitialState;
    for (int i = 0; i < 100000; ++i) v.push_back(tracer::next(g) >> (i % 64));
    return v;
}

class WideConversion : public testing::TestWithParam<WideIsa> {};

TEST_P(WideConversion, RoundsEveryOutputAsTheCompilersUnsignedConversion) {
    if (!tracer::fastIsaSupported(tracer::wideIsaNeeds(GetParam()))) {
        GTEST_SKIP() << "this processor does not run " << tracer::wideIsaName(GetParam());
    }
    const tracer::wide::Build& build = tracer::wideBuild(GetParam());
    std::vector<std::uint64_t> values = conversionValues();
    while (values.size() % build.lanes != 0) values.push_back(0);
    for (std::size_t i = 0; i < values.size(); i += build.lanes) {
        std::uint64_t in[tracer::kWideLanesMax] = {};
        float out[tracer::kWideLanesMax] = {};
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i), build.lanes, in);
        build.unitsFromOutputs(in, out);
        for (unsigned l = 0; l < build.lanes; ++l) {
            const float expected = static_cast<float>(in[l]) * 0x1p-64f;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[l]), std::bit_cast<std::uint32_t>(expected))
                << "output 0x" << std::hex << in[l];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, WideConversion, testing::ValuesIn(tracer::kWideIsas),
                         [](const auto& i) {
                             std::string isa(tracer::wideIsaName(i.param));
                             std::replace(isa.begin(), isa.end(), '-', '_');
                             return isa;
                         });

TEST(WideBuilds, NeedExactlyTheExtensionsOfTheirOneRayBuild) {
    for (WideIsa isa : tracer::kWideIsas) {
        EXPECT_STREQ(tracer::wideBuild(isa).cpuFeatures,
                     tracer::fastBuild(tracer::wideIsaNeeds(isa)).cpuFeatures)
            << tracer::wideIsaName(isa);
        EXPECT_LE(tracer::wideBuild(isa).lanes, tracer::kWideLanesMax);
        EXPECT_LE(tracer::wideBuild(isa).handOverBelow, tracer::wideBuild(isa).lanes);
    }
}

}  // namespace
