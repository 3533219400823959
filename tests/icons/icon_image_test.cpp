// The pieces the icons are made of: the crop's pixel positions, the area
// averaging, the tone curve, and the choices of the program's icon set.
#include "tools/icons/icon_image.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/render/pixel_probe.hpp"
#include "tests/support/named_case.hpp"
#include "tools/icons/icon_set.hpp"

namespace {

using testsupport::PrintTo;

// Grey pixels, one level each.
IconImage greys(std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> levels) {
    // The caller passes width times height levels, listed row by row.
    IconImage image{.width = width, .height = height, .pixels = {}};
    // The level goes into red, green and blue alike, so 90 becomes 0xFF5A5A5A. A level has to stay
    // within 0 to 255, since a larger one would spill into the channel above it.
    for (const std::uint32_t v : levels) image.pixels.push_back(0xFF000000u | v << 16 | v << 8 | v);
    return image;
}

// One resampling: the source, the size asked for and the pixels that must come out, row by row.
// The expected words include the alpha byte, so every case checks opacity along with the colours.
struct DownscaleCase {
    std::string_view name;
    IconImage source;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint32_t> want;  // 0xFFRRGGBB
};

class Downscale : public testing::TestWithParam<DownscaleCase> {};

TEST_P(Downscale, AveragesTheCoveredAreaExactly) {
    const DownscaleCase& c = GetParam();
    const IconImage out = areaDownscale(c.source, c.width, c.height);
    // The size is checked apart from the pixels because a 2x1 and a 1x2 picture hold the same
    // number of words, which the comparison of the pixel lists alone could not tell apart.
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    EXPECT_EQ(out.pixels, c.want);
}

// The two swap cases use the same levels in transposed layouts. In the 4x2 source the left output
// pixel covers two columns of both rows, (0 + 0 + 40 + 40) / 4 = 20 or 0x14, and the right one
// (100 + 100 + 200 + 200) / 4 = 150 or 0x96. The 2x4 source must give the same two means from its
// upper and lower halves.
INSTANTIATE_TEST_SUITE_P(
    Table, Downscale,
    testing::Values(
        // Each channel on its own: red 10 20 30 41 (25.25), green 1 2 2 2
        // (1.75), blue 0 0 1 1 (0.5, a half, which goes up).
        DownscaleCase{"2x2 to 1x1, per channel, rounded to nearest",
                      IconImage{2, 2, {0xFF0A0100u, 0xFF140200u, 0xFF1E0201u, 0xFF290201u}},
                      1,
                      1,
                      {0xFF190201u}},
        DownscaleCase{"a quarter rounds down", greys(4, 1, {0, 0, 0, 1}), 1, 1, {0xFF000000u}},
        DownscaleCase{"white stays white",
                      greys(3, 3, std::vector<std::uint32_t>(9, 255)),
                      1,
                      1,
                      {0xFFFFFFFFu}},
        // Each output pixel covers one source pixel and half of the middle
        // one: (2 * 0 + 1 * 90) / 3 = 30 and (1 * 90 + 2 * 255) / 3 = 200.
        DownscaleCase{"3 to 2 weighs the shared pixel by its part",
                      greys(3, 1, {0, 90, 255}),
                      2,
                      1,
                      {0xFF1E1E1Eu, 0xFFC8C8C8u}},
        // A reduction by 2.5: (4 * 10 + 4 * 20 + 2 * 100) / 10 = 32,
        // (2 * 100 + 4 * 50 + 4 * 0) / 10 = 40, (4 * 200 + 4 * 200 + 2 * 7) / 10
        // = 161.4, (2 * 7 + 4 * 9 + 4 * 11) / 10 = 9.4.
        DownscaleCase{"10 to 4",
                      greys(10, 1, {10, 20, 100, 50, 0, 200, 200, 7, 9, 11}),
                      4,
                      1,
                      {0xFF202020u, 0xFF282828u, 0xFFA1A1A1u, 0xFF090909u}},
        DownscaleCase{"columns and rows are not swapped",
                      greys(4, 2, {0, 0, 100, 100, 40, 40, 200, 200}),
                      2,
                      1,
                      {0xFF141414u, 0xFF969696u}},
        DownscaleCase{"rows and columns are not swapped",
                      greys(2, 4, {0, 40, 0, 40, 100, 200, 100, 200}),
                      1,
                      2,
                      {0xFF141414u, 0xFF969696u}},
        DownscaleCase{
            "the same size is the source",
            greys(3, 2, {1, 2, 3, 250, 251, 252}),
            3,
            2,
            {0xFF010101u, 0xFF020202u, 0xFF030303u, 0xFFFAFAFAu, 0xFFFBFBFBu, 0xFFFCFCFCu}},
        DownscaleCase{"enlarging repeats each pixel over its area",
                      greys(1, 2, {7, 9}),
                      2,
                      4,
                      {0xFF070707u, 0xFF070707u, 0xFF070707u, 0xFF070707u, 0xFF090909u, 0xFF090909u,
                       0xFF090909u, 0xFF090909u}},
        DownscaleCase{
            "an empty source gives black", IconImage{0, 3, {}}, 2, 1, {0xFF000000u, 0xFF000000u}},
        DownscaleCase{"alpha is opaque whatever the source holds",
                      IconImage{2, 1, {0x00102030u, 0x7F102030u}},
                      1,
                      1,
                      {0xFF102030u}}));

// A whole-block reduction by the program's own ratio: every output pixel is
// the mean of its 48x48 block, rounded to nearest.
TEST(DownscaleBlocks, EveryPixelIsTheMeanOfItsBlock) {
    // 96 / 2 = 48 without a remainder, so no source pixel is shared between two blocks and the
    // plain mean below is the exact answer. Another pair of values has to divide evenly too.
    constexpr std::uint32_t n = 96, out = 2, block = n / out;
    IconImage source{.width = n, .height = n, .pixels = {}};
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            // Steps of 7 across and 13 down, wrapped at 256, fill each block with several ramps
            // and sharp jumps rather than one flat level.
            const std::uint32_t v = (x * 7 + y * 13) % 256;
            // Green falls where red rises and blue follows its own ramp, up to 95 + 95 = 190, so a
            // channel read from the wrong byte gives a different picture.
            source.pixels.push_back(0xFF000000u | v << 16 | (255 - v) << 8 | (x + y) % 256);
        }
    }
    const IconImage small = areaDownscale(source, out, out);
    for (std::uint32_t by = 0; by < out; ++by) {
        for (std::uint32_t bx = 0; bx < out; ++bx) {
            for (const int shift : {16, 8, 0}) {
                std::uint64_t sum = 0;
                for (std::uint32_t y = by * block; y < (by + 1) * block; ++y) {
                    for (std::uint32_t x = bx * block; x < (bx + 1) * block; ++x) {
                        sum += (source.at(x, y) >> shift) & 0xFF;
                    }
                }
                const std::uint64_t area = block * block;
                // Integer form of sum / area + 1/2, rounded down, so a half goes up without any
                // floating point. With an area of 2304, a sum of 1151 gives 4606 / 4608 = 0 and a
                // sum of 1152 gives 4608 / 4608 = 1.
                EXPECT_EQ((small.at(bx, by) >> shift) & 0xFF, (2 * sum + area) / (2 * area))
                    << "block " << bx << "," << by << " shift " << shift;
            }
        }
    }
}

// One curve, given as black point, white point and lift, with the levels worth checking on it: the
// ends, the points where clipping starts and values close to a rounding limit.
struct ToneCase {
    std::string_view name;
    ToneCurve curve;
    std::vector<std::pair<int, int>> levels;  // level in, level out
};

class Tone : public testing::TestWithParam<ToneCase> {};

TEST_P(Tone, MapsLevels) {
    const ToneCase& c = GetParam();
    // The table is indexed by the input level, so one lookup per listed pair checks the curve
    // without any picture.
    const auto table = toneTable(c.curve);
    for (const auto& [in, out] : c.levels)
        EXPECT_EQ(table[static_cast<std::size_t>(in)], out) << in;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tone,
    testing::Values(
        ToneCase{"no change", {0, 255, 0.0}, {{0, 0}, {1, 1}, {128, 128}, {254, 254}, {255, 255}}},
        // 100 / 200 * 255 = 127.5 goes up; 99 / 200 * 255 = 126.225.
        ToneCase{"levels stretched, outside clipped",
                 {30, 230, 0.0},
                 {{0, 0}, {30, 0}, {129, 126}, {130, 128}, {230, 255}, {255, 255}}},
        // t + t(1 - t): 0.5 -> 0.75 (191.25), 0.2 -> 0.36 (91.8).
        ToneCase{"mid-tones lifted, ends fixed", {0, 255, 1.0}, {{0, 0}, {51, 92}, {255, 255}}},
        ToneCase{"half a lift", {0, 255, 0.5}, {{0, 0}, {51, 71}, {255, 255}}}));

// The expected words are built from toneTable itself, so this test covers only the way channels
// are taken apart, looked up and put back. The table's values are the business of the Tone cases.
TEST(ApplyTone, PassesEachChannelThroughTheTable) {
    const ToneCurve curve{.black = 10, .white = 200, .lift = 0.3};
    const auto table = toneTable(curve);
    // The first pixel has red 10, green 100 and blue 200, three different entries, so exchanged
    // channels show. The second has alpha 0 and must still come out opaque.
    const IconImage image{2, 1, {0xFF0A64C8u, 0x00FF0005u}};
    const IconImage out = applyTone(image, curve);
    ASSERT_EQ(out.pixels.size(), 2u);
    EXPECT_EQ(out.pixels[0], 0xFF000000u | std::uint32_t{table[10]} << 16 |
                                 std::uint32_t{table[100]} << 8 | table[200]);
    EXPECT_EQ(out.pixels[1], 0xFF000000u | std::uint32_t{table[255]} << 16 |
                                 std::uint32_t{table[0]} << 8 | table[5]);
}

// The probe is a plain function without captures, so what it sees is kept at namespace scope for
// the test to read afterwards.
std::vector<std::pair<std::int32_t, std::int32_t>> calls;
std::uint64_t calledWidth = 0, calledHeight = 0;
// Stands in for the tracer: it records each call and returns a colour that depends on the position
// alone. The frame size is overwritten each time, so the test sees that of the last call.
std::uint32_t probe(std::int32_t ix, std::int32_t iy, std::uint64_t width, std::uint64_t height) {
    calls.emplace_back(ix, iy);
    calledWidth = width;
    calledHeight = height;
    return positionPixel(ix, iy);
}

TEST(RenderSceneCrop, TracesTheCropsPixelsOfTheFrameRowByRow) {
    // The list outlives the test body, so a repeated run in the same process would otherwise start
    // with the old calls.
    calls.clear();
    const IconImage image = renderSceneCrop({.frame = 40, .x = 5, .y = 9, .size = 3}, probe);
    EXPECT_EQ(calledWidth, 40u);
    EXPECT_EQ(calledHeight, 40u);
    // Positions are those of the whole frame, not of the crop: x runs from 5 to 7 within each row
    // and y from 9 to 11.
    const std::vector<std::pair<std::int32_t, std::int32_t>> order = {
        {5, 9}, {6, 9}, {7, 9}, {5, 10}, {6, 10}, {7, 10}, {5, 11}, {6, 11}, {7, 11}};
    EXPECT_EQ(calls, order);
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 3u);
    // The crop's own pixel (0, 0) must hold frame pixel (5, 9), and (2, 2) must hold (7, 11).
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_EQ(image.at(x, y), positionPixel(5 + x, 9 + y));
    }
}

// The choices the comments of the icon set rely on.
TEST(IconSet, CropLiesInsideTheFrameAndEverySizeDividesIt) {
    const SceneCrop& crop = icons::kCrop;
    // Equality is allowed: the crop's end is exclusive, so it may touch the frame's edge.
    EXPECT_LE(crop.x + crop.size, crop.frame);
    EXPECT_LE(crop.y + crop.size, crop.frame);
    std::uint32_t previous = 0;
    for (const icons::IconSize& s : icons::kSizes) {
        // Without a remainder each icon pixel averages a whole square block of the crop, and no
        // traced pixel is split between neighbours.
        EXPECT_EQ(crop.size % s.size, 0u) << s.size;
        EXPECT_GT(s.size, previous) << "sizes go from the smallest up";
        previous = s.size;
    }
}

TEST(IconSet, ToneCurvesKeepTheOrderOfLevels) {
    for (const ToneCurve& curve : {icons::kSmallTone, icons::kLargeTone}) {
        const auto table = toneTable(curve);
        // Sorted still allows equal neighbours, so a curve may clip several levels to black or
        // white, but a brighter input may not come out darker.
        EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
        EXPECT_EQ(table[0], 0);
        EXPECT_EQ(table[255], 255);
    }
}

}  // namespace
