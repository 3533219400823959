// The UI library's top-level entry points.
#pragma once

#include <cstdint>

#include "src/canvas/canvas.hpp"
#include "src/support/diag.hpp"
#include "src/window/window.hpp"

// Ends the program as a failed presentation (Overflow) when a canvas of
// this size could not be presented: rows and columns travel as signed 16-bit
// coordinates. Checked before a canvas of a reported size is allocated.
void requirePresentableSize(std::uint64_t width, std::uint64_t height);

// The part of a window of size `window` that can be on a screen of size
// `screen`: each side clipped to the screen's. A zero screen (none known)
// clips nothing.
Size visibleSize(Size window, Size screen);

// Whether a canvas of this size could be presented (see requirePresentableSize).
bool isPresentableSize(std::uint64_t width, std::uint64_t height);

// "window size WxH is beyond 32767x32767": the detail of the Overflow of a
// size that cannot be presented.
diag::Line& describeUnpresentableSize(diag::Line& line, std::uint64_t width, std::uint64_t height);

// A window's canvas and its delta canvas at a new size: both reallocated
// (their errors, OutOfMemory for a size the allocator refuses), then the
// canvas cleared to 0 and the delta to `unshown`, a word no canvas pixel has,
// so the next presentation sends everything.
Result<void> reallocateCanvasPair(Canvas& canvas, Canvas& delta, Size size, Pixel unshown);

// Presents canvas `c` in `window`, sending only what differs from `delta`,
// and brings `delta` up to date, as far as one bounded presentation goes
// (the next one continues). `delta` must have the size of `c`. True when
// the presentation was whole: `delta` then equals `c`.
bool presentWithDeltaCanvas32(Window window, const Canvas& c, Canvas& delta);
