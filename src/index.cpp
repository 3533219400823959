#include "src/index.hpp"

#include "src/window/adapters/rx11.hpp"

void presentWithDeltaCanvas32(Window window, const Canvas& c, Canvas& delta) {
    // Columns and rows travel as signed 16-bit coordinates: a larger canvas
    // cannot be drawn, and narrowing its size would draw the wrong part.
    if (c.width > rx11::maxPresentableSide || c.height > rx11::maxPresentableSide) {
        fatalStop("presentCanvasWithDeltaU32BGRA failed", Error::Overflow);
    }
    window.presentCanvasWithDeltaU32BGRA(static_cast<std::uint16_t>(c.width),
                                         static_cast<std::uint16_t>(c.height), c.pixels,
                                         delta.pixels);
}
