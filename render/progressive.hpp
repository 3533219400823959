// Coarse-to-fine refinement on the main thread, one batch per call.
//
// The first level traces one pixel per 64 by 64 block and fills the block
// with it; every later level halves the block size (32, 16, ..., 1) and traces
// only the pixels new at that size, so each block always shows the colour
// traced at its own top-left pixel. After level 1 every pixel holds its own
// traced value, traced exactly once.
//
// Main thread only, and only while no worker pool exists.
#pragma once

#include <cstdint>

#include "render/pixel_fn.hpp"
#include "src/canvas/canvas.hpp"

// Progress, kept between calls. A band is the strip of rows 2k high starting
// at progress_y; progress_x is the next cell position in it; progress_k the
// block size of the current level, 0 once the image is complete.
extern std::int32_t progress_x;
extern std::int32_t progress_y;
extern std::int32_t progress_k;
// The steps the current batch has taken, 0 when the next call starts a new
// one (see progressiveRendererer).
extern std::int32_t progress_step;
// The size of the image the canvas is the top-left part of, the one every
// pixel is traced for; 0 by 0 when the canvas is the whole image. A window
// larger than the screen renders only what can be seen of it.
extern std::uint64_t progress_image_width;
extern std::uint64_t progress_image_height;
// The tenth-of-a-second stamp of the last timed presentation.
extern std::int64_t last_present;
// Rendering is in progress: the main loop keeps calling instead of waiting
// for events. Cleared here once level 1 is complete and a presentation has
// shown the whole image.
extern bool is_rendering;

// How a batch shows its canvas. The program passes one that calls
// presentWithDeltaCanvas32(window, canvas, dcanvas) with `context` pointing
// at the window; tests pass one that counts. `present` returns true when
// the presentation was whole (dcanvas then equals canvas); a bounded one
// that stopped early returns false and the next call goes on.
struct Presenter {
    bool (*present)(void* context, Canvas& canvas, Canvas& dcanvas);
    void* context;
};

// A clock in nanoseconds: the real-time one (since the Unix epoch; 0 when it
// cannot be read) for presentations, the monotonic one for batch budgets.
using ClockFn = std::int64_t (*)();

// One batch: 100 cell steps of the current band, with renderPixel, the
// real-time clock and the monotonic clock. When the steps take more than
// batchBudgetNanos on the monotonic clock (`batchClock`), the call stops and
// the next one takes the batch's remaining steps, so the cells traced are
// the same however fast the machine is. Draws into `canvas` only; `dcanvas`
// (what the window shows) is only handed to the presenter. Presents when a
// new tenth of a second has begun, and once more when the image becomes
// complete; while the complete image has not been presented whole, every
// call presents.
void progressiveRendererer(Canvas& canvas, Canvas& dcanvas, Presenter presenter);
void progressiveRendererer(Canvas& canvas, Canvas& dcanvas, Presenter presenter, PixelFn pixel,
                           ClockFn clock, ClockFn batchClock);

// How long the cell steps of one batch may take, so that the main loop
// looks at its input often whatever the sample count.
inline constexpr std::int64_t batchBudgetNanos = 40'000'000;

// What a new size does: start again at 64-pixel blocks from the top-left
// corner. The canvas is left as it is; the next pass overwrites it. Without
// an image size, the canvas is the whole image; with one, the canvas is the
// top-left part of an imageWidth x imageHeight image.
void restartProgressiveRefinement();
void restartProgressiveRefinement(std::uint64_t imageWidth, std::uint64_t imageHeight);

// Whole tenths of a second in a nanosecond time stamp, rounded down.
std::int64_t presentStamp(std::int64_t nanos);
