// The program's icons: which part of the scene they show, at which sizes,
// with which tones. pathtracer-icons makes them from these values.
#pragma once

#include <cstdint>

#include "tools/icons/icon_image.hpp"

namespace icons {

// Pixels [175, 943) by [291, 1059) of the 1192x1192 picture of the scene:
// the sphere at the left and the patch of sunlight on the back wall at the
// right, with the sphere's reflection on the floor below. 768 is a multiple
// of every size below (48 times 16, 3 times 256), so every icon pixel is the
// mean of a whole square block of the render.
inline constexpr SceneCrop kCrop{.frame = 1192, .x = 175, .y = 291, .size = 768};

// Samples per pixel of the render when none are asked for. 768x768 of them,
// reduced 9 times for the 256-pixel icon, give that one 288 camera paths a
// pixel and the 16-pixel one 73728.
inline constexpr std::uint64_t kDefaultSamples = 32;

// Up to 64 pixels the scene's dark greys would merge into a taskbar: the
// levels are stretched and the mid-tones lifted, so that the wall, the
// sphere's shaded half and the patch stay apart. The large sizes keep more
// of the render's own tones, and less of its remaining noise shows.
inline constexpr ToneCurve kSmallTone{.black = 30, .white = 230, .lift = 0.8};
inline constexpr ToneCurve kLargeTone{.black = 10, .white = 245, .lift = 0.3};
inline constexpr std::uint32_t kLargestSmallSize = 64;

struct IconSize {
    std::uint32_t size;
    bool window;  // also one of the window's _NET_WM_ICON pictures
};

// The hicolor theme's sizes, smallest first; _NET_WM_ICON carries the
// pictures a taskbar, a title bar or a task switcher shows (up to 64), in
// this order.
inline constexpr IconSize kSizes[] = {{16, true}, {24, true},   {32, true},  {48, true},
                                      {64, true}, {128, false}, {256, false}};

constexpr const ToneCurve& toneFor(std::uint32_t size) {
    return size <= kLargestSmallSize ? kSmallTone : kLargeTone;
}

}  // namespace icons
