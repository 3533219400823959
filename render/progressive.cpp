#include "render/progressive.hpp"

#include <utility>

#include "render/clock.hpp"
#include "tracer/render_pixel.hpp"

std::int32_t progress_x = 0;
std::int32_t progress_y = 0;
std::int32_t progress_k = 64;
std::int32_t progress_step = 0;
std::uint64_t progress_image_width = 0;
std::uint64_t progress_image_height = 0;
std::int64_t last_present = 0;
bool is_rendering = true;

namespace {

constexpr std::int32_t firstLevel = 64;
constexpr int stepsPerBatch = 100;

// Rounds towards negative infinity, so stamps before the epoch stay ordered.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Batch {
    Canvas& canvas;
    PixelFn pixel;

    std::uint64_t imageWidth;
    std::uint64_t imageHeight;

    // Traces (x, y) of the image and fills the k by k block whose top-left
    // pixel it is; whatever lies outside the canvas is clipped away, the
    // trace is not.
    void block(std::int32_t x, std::int32_t y, std::int32_t k) const {
        const Pixel p = pixel(x, y, imageWidth, imageHeight);
        canvas.rect(x, y, x + k, y + k, p);
    }

    // One cell of the band: the four k by k quarters in the order top-left
    // (first level only, later levels keep it from the level before),
    // bottom-left, bottom-right, top-right.
    void cell(std::int32_t x, std::int32_t y, std::int32_t k) const {
        if (k == firstLevel) block(x, y, k);
        block(x, y + k, k);
        block(x + k, y + k, k);
        block(x + k, y, k);
    }
};

// Presents; once the image is complete (k is 0) rendering ends with the
// first presentation that shows all of it.
void present(Presenter presenter, Canvas& canvas, Canvas& dcanvas, std::int32_t k) {
    const bool whole = presenter.present(presenter.context, canvas, dcanvas);
    if (k == 0) is_rendering = !whole;
}

}  // namespace

std::int64_t presentStamp(std::int64_t nanos) { return floorDiv(floorDiv(nanos, 1'000'000), 100); }

void progressiveRendererer(Canvas& canvas, Canvas& dcanvas, Presenter presenter) {
    progressiveRendererer(canvas, dcanvas, presenter, renderPixel, realtimeNanos, monotonicNanos);
}

void progressiveRendererer(Canvas& canvas, Canvas& dcanvas, Presenter presenter, PixelFn pixel,
                           ClockFn clock, ClockFn batchClock) {
    std::int32_t x = progress_x;
    std::int32_t y = progress_y;
    std::int32_t k = progress_k;
    std::int32_t step = progress_step;
    // The image was complete before this call but not yet shown whole.
    const bool showing_final = k == 0 && is_rendering;

    // Band and level ends are found only where a batch of 100 steps begins,
    // by strict comparisons: a batch runs on past the right edge, and a band
    // starting exactly at the bottom edge is stepped through as well.
    if (step == 0 && std::cmp_greater(x, canvas.width)) {
        x = 0;
        y += 2 * k;
    }
    if (step == 0 && std::cmp_greater(y, canvas.height)) {
        x = 0;
        y = 0;
        k >>= 1;
        if (k == 0) present(presenter, canvas, dcanvas, k);
    }

    if (k > 0) {
        const bool whole = progress_image_width == 0 || progress_image_height == 0;
        const Batch batch{canvas, pixel, whole ? canvas.width : progress_image_width,
                          whole ? canvas.height : progress_image_height};
        const std::int64_t start = batchClock();
        while (step < stepsPerBatch) {
            batch.cell(x, y, k);
            x += 2 * k;
            ++step;
            if (batchClock() - start >= batchBudgetNanos) break;
        }
        // A batch cut short by its time budget goes on in the next call with
        // the steps it has left, so the cells traced (those past the edges
        // included, and with them the generator's draws) never depend on
        // how fast the machine is.
        if (step == stepsPerBatch) step = 0;
    }

    // At most one timed presentation per tenth of a second, however short
    // the batches are.
    const std::int64_t now = presentStamp(clock());
    if (now != last_present) {
        last_present = now;
        present(presenter, canvas, dcanvas, k);
    } else if (showing_final) {
        present(presenter, canvas, dcanvas, k);
    }

    progress_x = x;
    progress_y = y;
    progress_k = k;
    progress_step = step;
}

void restartProgressiveRefinement() { restartProgressiveRefinement(0, 0); }

void restartProgressiveRefinement(std::uint64_t imageWidth, std::uint64_t imageHeight) {
    progress_image_width = imageWidth;
    progress_image_height = imageHeight;
    progress_k = firstLevel;
    progress_x = 0;
    progress_y = 0;
    progress_step = 0;
    is_rendering = true;
}
