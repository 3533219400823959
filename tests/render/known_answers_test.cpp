// The known answers: SHA-256 itself against the FIPS 180 examples, the
// digest of an image's pixels, the first differing pixel, and the presets'
// digests against what the portable core renders.
#include "render/headless/known_answers.hpp"

#include <png.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "render/headless/machine_check.hpp"
#include "render/headless/sha256.hpp"
#include "tests/support/named_case.hpp"

namespace {

using testsupport::PrintTo;

struct DigestCase {
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-2 appendix B and the NIST examples: one block, none, two
// blocks, a length whose padding needs a block of its own, a million bytes.
const DigestCase kDigestCases[] = {
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
     "lmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a million a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class Sha256Vectors : public testing::TestWithParam<DigestCase> {};

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_P(Sha256Vectors, WholeAndInPiecesOfEveryLength) {
    const DigestCase& c = GetParam();
    EXPECT_EQ(hexView(hexDigest(sha256(bytesOf(c.message)))), c.digest);
    // Pieces that end inside a block, on its end and across several blocks.
    for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
        Sha256 h;
        const auto bytes = bytesOf(c.message);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            h.add(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        }
        EXPECT_EQ(hexView(hexDigest(h.finish())), c.digest) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Vectors, testing::ValuesIn(kDigestCases));

Canvas canvasOver(std::vector<Pixel>& pixels, std::uint64_t width) {
    Canvas c;
    c.pixels = pixels;
    c.width = width;
    c.height = pixels.size() / width;
    return c;
}

TEST(PixelDigest, IsTheDigestOfThePpmRasterWithoutItsAlpha) {
    // Rows wider than the digest's own buffer of 256 pixels, and a last row.
    std::vector<Pixel> pixels(300 * 3);
    std::string raster;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const auto v = static_cast<std::uint8_t>(i * 7);
        pixels[i] = 0xFF000000u | std::uint32_t{v} << 16 | std::uint32_t{std::uint8_t(v + 1)} << 8 |
                    std::uint8_t(v + 2);
        raster += static_cast<char>(v);
        raster += static_cast<char>(v + 1);
        raster += static_cast<char>(v + 2);
    }
    EXPECT_EQ(hexView(pixelDigest(canvasOver(pixels, 300))),
              hexView(hexDigest(sha256(bytesOf(raster)))));
    // The alpha byte is not part of it.
    for (Pixel& p : pixels) p &= 0x00FFFFFF;
    EXPECT_EQ(hexView(pixelDigest(canvasOver(pixels, 300))),
              hexView(hexDigest(sha256(bytesOf(raster)))));
}

TEST(FirstDifference, FindsTheFirstPixelInRowOrder) {
    const std::vector<Pixel> a(12, 5);
    std::vector<Pixel> b = a;
    EXPECT_FALSE(firstDifference(a, b, 4).has_value());
    b[11] = 6;
    b[6] = 7;
    const auto at = firstDifference(a, b, 4);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->x, 2u);
    EXPECT_EQ(at->y, 1u);
    b = a;
    b[0] ^= 1;
    EXPECT_EQ(firstDifference(a, b, 4)->x, 0u);
}

TEST(Presets, AreFoundByNameAndHaveWellFormedDigests) {
    for (const Preset& p : knownPresets()) {
        ASSERT_TRUE(presetNamed(p.name).has_value());
        EXPECT_NE(presetNames().find(p.name), std::string_view::npos);
        for (std::string_view d : {p.singleStreamDigest, p.tileStreamsDigest}) {
            EXPECT_EQ(d.size(), 64u) << p.name;
            EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string_view::npos) << p.name;
        }
        EXPECT_NE(p.singleStreamDigest, p.tileStreamsDigest) << p.name;
    }
    EXPECT_FALSE(presetNamed("Quick").has_value());
    EXPECT_FALSE(presetNamed("").has_value());
    EXPECT_TRUE(presetNamed(standardRegion().preset).has_value());
}

// The README's picture, as docs/pathtracer.png holds it (the readme tests
// check that the file is what the program writes): its pixels are the
// readme preset's tile-stream image.
TEST(Presets, TheReadmePictureHasTheReadmePresetsTileStreamDigest) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, PT_README_PICTURE), 0) << image.message;
    image.format = PNG_FORMAT_BGRA;
    std::vector<Pixel> pixels(std::size_t{image.width} * image.height);
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0)
        << image.message;
    const Preset readme = *presetNamed("readme");
    ASSERT_EQ(image.width, readme.width);
    ASSERT_EQ(image.height, readme.height);
    EXPECT_EQ(hexView(pixelDigest(canvasOver(pixels, image.width))), readme.tileStreamsDigest);
}

}  // namespace
