// The icons this build made: every menu icon a PNG of the size its folder
// names, _NET_WM_ICON the same pictures as the PNGs of its sizes, and the
// pictures in docs/ made from these icons.
#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/scene_icon.hpp"
#include "tools/icons/icon_image.hpp"
#include "tools/icons/icon_set.hpp"

namespace {

// The PNG's pixels as 0xFFRRGGBB words, whatever its colour type; nothing
// when it cannot be read.
std::optional<IconImage> readPng(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return std::nullopt;
    png.format = PNG_FORMAT_RGB;
    std::vector<png_byte> rgb(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr) == 0) return std::nullopt;
    IconImage image{.width = png.width, .height = png.height, .pixels = {}};
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        image.pixels.push_back(0xFF000000u | std::uint32_t{rgb[i]} << 16 |
                               std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2]);
    }
    return image;
}

std::string iconPath(std::uint32_t size) {
    const std::string n = std::to_string(size);
    return std::string(PT_ICON_DIR) + "/" + n + "x" + n + "/pathtracer.png";
}

TEST(SceneIcons, EveryMenuIconHasTheSizeItsFolderNames) {
    for (const icons::IconSize& s : icons::kSizes) {
        const auto image = readPng(iconPath(s.size));
        ASSERT_TRUE(image.has_value()) << iconPath(s.size);
        EXPECT_EQ(image->width, s.size);
        EXPECT_EQ(image->height, s.size);
    }
}

// _NET_WM_ICON: for each picture its width, its height and its pixels,
// which must be the menu icon's of that size, opaque.
TEST(SceneIcons, WindowIconCarriesTheMenuIconsPixels) {
    const std::span<const std::uint32_t> words = sceneIcon();
    std::size_t at = 0;
    for (const icons::IconSize& s : icons::kSizes) {
        if (!s.window) continue;
        ASSERT_LE(at + 2, words.size()) << "no picture of " << s.size;
        EXPECT_EQ(words[at], s.size);
        EXPECT_EQ(words[at + 1], s.size);
        const std::size_t count = std::size_t{words[at]} * words[at + 1];
        at += 2;
        ASSERT_LE(at + count, words.size());
        const auto png = readPng(iconPath(s.size));
        ASSERT_TRUE(png.has_value());
        const std::vector<std::uint32_t> pixels(
            words.begin() + static_cast<std::ptrdiff_t>(at),
            words.begin() + static_cast<std::ptrdiff_t>(at + count));
        EXPECT_EQ(pixels, png->pixels) << "the " << s.size << " pixel picture";
        at += count;
    }
    EXPECT_EQ(at, words.size()) << "words after the last picture";
}

// docs/icons.png and docs/icons-4x.png show the icons the build makes. They
// are made with the default samples; a build with other samples makes other
// pictures.
TEST(SceneIcons, DocsPicturesAreTheBuildsOwn) {
    if (PT_ICON_RENDER_SAMPLES != icons::kDefaultSamples) {
        GTEST_SKIP() << "built with " << PT_ICON_RENDER_SAMPLES << " samples, docs/ has "
                     << icons::kDefaultSamples;
    }
    for (const char* name : {"icons.png", "icons-4x.png"}) {
        const auto made = readPng(std::string(PT_ICON_DIR) + "/" + name);
        const auto docs = readPng(std::string(PT_SOURCE_DIR) + "/docs/" + name);
        ASSERT_TRUE(made.has_value()) << name;
        ASSERT_TRUE(docs.has_value()) << name;
        EXPECT_EQ(docs->width, made->width) << name;
        EXPECT_EQ(docs->height, made->height) << name;
        EXPECT_TRUE(docs->pixels == made->pixels)
            << "docs/" << name << " differs from the build's; copy it from " << PT_ICON_DIR;
    }
}

}  // namespace
