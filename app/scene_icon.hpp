// The window's icon: the menu icons of 16, 24, 32, 48 and 64 pixels (a crop
// of the scene, see tools/icons/icon_set.hpp), written as a C++ source by
// pathtracer-icons when the program is built (one thread, so always the same
// pictures). It never touches the generator states the window's image draws
// from.
#pragma once

#include <cstdint>
#include <span>

// _NET_WM_ICON's contents: for each size, smallest first, its width, its
// height, then its pixels row by row as opaque 0xAARRGGBB words.
std::span<const std::uint32_t> sceneIcon();
