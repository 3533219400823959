// Canvas: a row-major image of 32-bit pixels with its allocator and size.
//
// Rectangles are half-open: (x0, y0) is the first pixel filled, x1 and y1 the
// first column and row outside. Rows grow downwards and have no padding, so
// a row or a span is one contiguous block.
//
// Threads: worker threads store single pixels while the main thread reads the
// canvas to present it. Such pixels go through loadPixel/storePixel, whole
// 32-bit relaxed atomic accesses that never tear. reallocate, clear and
// deinit must not run while another thread uses the canvas.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "src/support/allocator.hpp"
#include "src/support/error.hpp"

using Pixel = std::uint32_t;

inline Pixel loadPixel(const Pixel& p) {
    return std::atomic_ref<Pixel>(const_cast<Pixel&>(p)).load(std::memory_order_relaxed);
}

inline void storePixel(Pixel& p, Pixel value) {
    std::atomic_ref<Pixel>(p).store(value, std::memory_order_relaxed);
}

struct Canvas {
    Allocator* allocator = nullptr;  // owns `pixels` when present
    std::span<Pixel> pixels;         // width * height words, or empty
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    // A 0 by 0 canvas with no storage; allocates nothing.
    static Canvas initAllocEmpty(Allocator& allocator);

    // width * height uninitialised pixels. Overflow when the product does not
    // fit in 64 bits, OutOfMemory when the allocator fails. A zero size
    // allocates nothing and keeps the given dimensions.
    static Result<Canvas> initAlloc(Allocator& allocator, std::uint64_t width,
                                    std::uint64_t height);

    // Releases the old storage first, then allocates the new size. On failure
    // the canvas has no pixels and keeps its old width and height.
    // Requires an allocator. The new pixels are not initialised.
    Result<void> reallocate(std::uint32_t width, std::uint32_t height);

    // Every pixel becomes `pixel` (one block fill).
    void clear(Pixel pixel);

    // Row y as a view. Requires y < height.
    std::span<Pixel> row(std::uint64_t y) const;

    // Columns [x0, x1) of row y as a view. Requires y < height, x0 <= x1 <= width.
    std::span<Pixel> span(std::uint64_t y, std::uint64_t x0, std::uint64_t x1) const;

    // Fills the rectangle, clipped to the canvas; any coordinates are accepted.
    void rect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Pixel p);
    void rectUnsigned(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
                      Pixel p);

    // Fills the rectangle without clipping; the caller keeps it inside the
    // canvas. An empty or inverted rectangle fills nothing.
    void rectUnsafe(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
                    Pixel p);

    // Returns owned storage to the allocator. Width and height are kept; a
    // second call does nothing.
    void deinit();
};
