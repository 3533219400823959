// The UI library's top-level entry points.
#pragma once

#include "src/canvas/canvas.hpp"
#include "src/window/window.hpp"

// Presents canvas `c` in `window`, sending only what differs from `delta`,
// and brings `delta` up to date. `delta` must have the size of `c`.
void presentWithDeltaCanvas32(Window window, const Canvas& c, Canvas& delta);
