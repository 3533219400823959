// The window's icon: the scene itself at 32x32 and 64x64, rendered by
// pathtracer-render when the program is built (one thread, so always the
// same picture). It never touches the generator states the window's image
// draws from.
#pragma once

#include <cstdint>
#include <span>

// _NET_WM_ICON's contents: for each size its width, its height, then its
// pixels row by row as opaque 0xAARRGGBB words.
std::span<const std::uint32_t> sceneIcon();
