#include "render/headless/known_answers.hpp"

namespace {

// The digests were written by the portable core (PATHTRACER_KERNEL=portable)
// at --threads 1 and at --threads 2; the Release tests render quick and
// standard again both ways. The README's picture is too large for that:
// its tile-stream digest is checked against docs/pathtracer.png, which
// another test renders, and its single-stream digest was rendered once the
// same way (about two minutes) and is checked by `--verify readme`.
constexpr Preset kPresets[] = {
    {"quick", 160, 120, 10, "d81b5c6e2f1740475e9d193f5243f3d732a2b8fa2807595311f2f1da53645d23",
     "a5c9224c8d46fb245af35e14a48c777fdb4945eb22bb1201c12e6ac5c80263a1"},
    {"standard", 600, 400, 8, "be0822adca05dabd6375d669c250183683e1db7b1690be13313cf45b39e6033e",
     "4f98221da85da6952cb533cad6049e2cc5b5ea42dc9fa77277daa5619624e848"},
    {"readme", 600, 400, 1000, "fc36323eec7b08faaddded02e44dda9377245bddf03f7aeef90f337aeee0873d",
     "d59da09efddbe584f9f9f219e9a29815d3fdb58989097e5d981e5eae376f76f8"},
};

constexpr PresetRegion kStandardRegion{
    "standard", 224, 160,
    384,        256, "c63975fa0f37e69b5c8c8eac784e6ef5c533a485108986d82536063f3597d581"};

}  // namespace

const PresetRegion& standardRegion() { return kStandardRegion; }

std::span<const Preset> knownPresets() { return kPresets; }

std::optional<Preset> presetNamed(std::string_view name) {
    for (const Preset& p : kPresets) {
        if (p.name == name) return p;
    }
    return std::nullopt;
}

Preset knownPreset(std::string_view name) { return presetNamed(name).value_or(kPresets[0]); }

std::string_view presetNames() { return "quick, standard, readme"; }

Sha256Hex pixelDigest(const Canvas& canvas) {
    Sha256 h;
    // One row at a time, so the bytes need no buffer of the image's size.
    std::array<std::uint8_t, 3 * 256> rgb{};
    for (std::uint64_t y = 0; y < canvas.height; ++y) {
        const std::span<Pixel> row = canvas.row(y);
        for (std::size_t x0 = 0; x0 < row.size(); x0 += 256) {
            const std::size_t n = std::min<std::size_t>(256, row.size() - x0);
            for (std::size_t i = 0; i < n; ++i) {
                const Pixel p = loadPixel(row[x0 + i]);
                rgb[3 * i] = static_cast<std::uint8_t>(p >> 16);
                rgb[3 * i + 1] = static_cast<std::uint8_t>(p >> 8);
                rgb[3 * i + 2] = static_cast<std::uint8_t>(p);
            }
            h.add(std::span(rgb.data(), 3 * n));
        }
    }
    return hexDigest(h.finish());
}
