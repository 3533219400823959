// The known answers: presets of the built-in scene, each with the SHA-256 of
// its image's pixels for both stream rules, as the portable core renders
// them. Every kernel on every processor must write exactly these pixels, so
// an image whose digest differs was computed wrongly.
//
// The digest covers the pixels alone, row by row from the top, three bytes
// each (red, green, blue): the raster of the binary PPM file that
// `pathtracer-render --output FILE.ppm` writes, which `sha256sum` can check
// once the file's header is cut off.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "render/headless/sha256.hpp"
#include "src/canvas/canvas.hpp"

// The two stream rules of the program (render/threaded_renderer.hpp): the
// single stream of --threads 1 and the tile streams of every other count.
enum class StreamChoice : std::uint8_t { single, tiles };

struct Preset {
    std::string_view name;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t samples;
    std::string_view singleStreamDigest;  // 64 hexadecimal digits
    std::string_view tileStreamsDigest;

    std::uint64_t paths() const { return width * height * samples; }
    std::string_view digest(StreamChoice s) const {
        return s == StreamChoice::single ? singleStreamDigest : tileStreamsDigest;
    }
};

// quick, standard, readme (the README's picture), in that order.
std::span<const Preset> knownPresets();

// The preset of that name, or none.
std::optional<Preset> presetNamed(std::string_view name);

// The preset of that name, which must be one of them (the quick one
// otherwise): for names the command line has checked.
Preset knownPreset(std::string_view name);

// The presets' names, "quick, standard, readme", for messages.
std::string_view presetNames();

// A rectangle of the standard preset that every kernel renders with tile
// streams (--region), and the digest of its pixels: where the machine check
// sees the portable core and each fast kernel agree on a larger image.
struct PresetRegion {
    std::string_view preset;
    std::uint64_t x0;
    std::uint64_t y0;
    std::uint64_t x1;
    std::uint64_t y1;
    std::string_view digest;
};
const PresetRegion& standardRegion();

// The digest of the canvas's pixels, as described above.
Sha256Hex pixelDigest(const Canvas& canvas);
