#include "src/index.hpp"

#include <algorithm>

#include "src/window/adapters/rx11.hpp"

Size visibleSize(Size window, Size screen) {
    if (screen.width == 0 || screen.height == 0) return window;
    return Size{std::min(window.width, screen.width), std::min(window.height, screen.height)};
}

bool isPresentableSize(std::uint64_t width, std::uint64_t height) {
    return width <= rx11::maxPresentableSide && height <= rx11::maxPresentableSide;
}

void requirePresentableSize(std::uint64_t width, std::uint64_t height) {
    // A larger canvas cannot be drawn, and narrowing its size would draw the
    // wrong part.
    if (!isPresentableSize(width, height)) {
        diag::Line detail;
        fatalStop("presentCanvasWithDeltaU32BGRA failed", Error::Overflow,
                  describeUnpresentableSize(detail, width, height).view());
    }
}

diag::Line& describeUnpresentableSize(diag::Line& line, std::uint64_t width, std::uint64_t height) {
    return line.text("window size ")
        .num(width)
        .text("x")
        .num(height)
        .text(" is beyond ")
        .num(rx11::maxPresentableSide)
        .text("x")
        .num(rx11::maxPresentableSide);
}

Result<void> reallocateCanvasPair(Canvas& canvas, Canvas& delta, Size size, Pixel unshown) {
    if (auto r = canvas.reallocate(size.width, size.height); !r) return r;
    if (auto r = delta.reallocate(size.width, size.height); !r) return r;
    delta.clear(unshown);
    canvas.clear(0);
    return {};
}

bool presentWithDeltaCanvas32(Window window, const Canvas& c, Canvas& delta) {
    requirePresentableSize(c.width, c.height);
    return window.presentCanvasWithDeltaU32BGRA(static_cast<std::uint16_t>(c.width),
                                                static_cast<std::uint16_t>(c.height), c.pixels,
                                                delta.pixels);
}
