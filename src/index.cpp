#include "src/index.hpp"

#include "src/window/adapters/rx11.hpp"

void requirePresentableSize(std::uint64_t width, std::uint64_t height) {
    // A larger canvas cannot be drawn, and narrowing its size would draw the
    // wrong part.
    if (width > rx11::maxPresentableSide || height > rx11::maxPresentableSide) {
        fatalStop("presentCanvasWithDeltaU32BGRA failed", Error::Overflow);
    }
}

bool presentWithDeltaCanvas32(Window window, const Canvas& c, Canvas& delta) {
    requirePresentableSize(c.width, c.height);
    return window.presentCanvasWithDeltaU32BGRA(static_cast<std::uint16_t>(c.width),
                                                static_cast<std::uint16_t>(c.height), c.pixels,
                                                delta.pixels);
}
