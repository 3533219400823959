#include "src/canvas/canvas.hpp"

#include <algorithm>

Canvas Canvas::initAllocEmpty(Allocator& allocator) {
    return Canvas{.allocator = &allocator, .pixels = {}, .width = 0, .height = 0};
}

Result<Canvas> Canvas::initAlloc(Allocator& allocator, std::uint64_t width, std::uint64_t height) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(width, height, &count)) return std::unexpected(Error::Overflow);
    Canvas c{.allocator = &allocator, .pixels = {}, .width = width, .height = height};
    if (count == 0) return c;
    auto storage = allocArray<Pixel>(allocator, count);
    if (!storage) return std::unexpected(storage.error());
    c.pixels = std::span<Pixel>(*storage, count);
    return c;
}

Result<void> Canvas::reallocate(std::uint32_t newWidth, std::uint32_t newHeight) {
    deinit();
    auto fresh = initAlloc(*allocator, newWidth, newHeight);
    if (!fresh) return std::unexpected(fresh.error());
    height = newHeight;
    width = newWidth;
    pixels = fresh->pixels;
    return {};
}

void Canvas::clear(Pixel pixel) { std::fill(pixels.begin(), pixels.end(), pixel); }

std::span<Pixel> Canvas::row(std::uint64_t y) const { return pixels.subspan(y * width, width); }

std::span<Pixel> Canvas::span(std::uint64_t y, std::uint64_t x0, std::uint64_t x1) const {
    return row(y).subspan(x0, x1 - x0);
}

void Canvas::rect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Pixel p) {
    const auto clampToZero = [](std::int32_t v) {
        return static_cast<std::uint64_t>(std::max(v, 0));
    };
    rectUnsigned(clampToZero(x0), clampToZero(y0), clampToZero(x1), clampToZero(y1), p);
}

void Canvas::rectUnsigned(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
                          Pixel p) {
    rectUnsafe(std::min(x0, width), std::min(y0, height), std::min(x1, width), std::min(y1, height),
               p);
}

void Canvas::rectUnsafe(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1,
                        Pixel p) {
    if (x0 >= x1) return;  // never treat an inverted span as a huge one
    for (std::uint64_t y = y0; y < y1; ++y) {
        const auto s = span(y, x0, x1);
        std::fill(s.begin(), s.end(), p);
    }
}

void Canvas::deinit() {
    if (allocator != nullptr && !pixels.empty())
        freeArray(*allocator, pixels.data(), pixels.size());
    pixels = {};
}
