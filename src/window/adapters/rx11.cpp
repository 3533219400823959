#include "src/window/adapters/rx11.hpp"

#include <cstring>

#include "src/support/diag.hpp"

namespace rx11 {

// --- Connection -------------------------------------------------------------

Result<Connection> Connection::init() {
    auto conn = x11::Connection::init();
    if (!conn) return std::unexpected(conn.error());
    return Connection{*conn};
}

void Connection::deinit() { conn.deinit(); }

Result<bool> Connection::hasInput() { return x11::hasInput(conn); }

Result<std::optional<EventData>> Connection::readInput() {
    x11::Response record{};
    if (auto r = x11::readInput(conn, record); !r) return std::unexpected(r.error());
    return eventDataFrom(record);
}

// --- Event translation --------------------------------------------------------

namespace {

template <class T>
T fieldAt(const x11::Event& event, std::size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&event) + offset, sizeof v);
    return v;
}

EventData pointerEvent(Event tag, const x11::Event& event) {
    EventData d{};
    d.tag = tag;
    d.payload.position = Position{fieldAt<std::int16_t>(event, 24), fieldAt<std::int16_t>(event, 26)};
    return d;
}

EventData keyEvent(Event tag, const x11::Event& event) {
    EventData d{};
    d.tag = tag;
    d.payload.key = keyFromKeycode(event.unknown_1);
    return d;
}

}  // namespace

Key keyFromKeycode(std::uint8_t keycode) {
    switch (keycode) {
        case 9: return Key::escape;
        case 111: return Key::up;
        case 113: return Key::left;
        case 114: return Key::right;
        case 116: return Key::down;
        default: return Key::unknown;
    }
}

std::optional<EventData> eventDataFrom(const x11::Response& res) {
    const auto event = x11::isEvent(res);
    if (!event) return std::nullopt;
    return eventDataFromEvent(*event);
}

std::optional<EventData> eventDataFromEvent(const x11::Event& event) {
    using x11::EventCode;
    switch (event.code) {
        case EventCode::KeyPress: return keyEvent(Event::keydown, event);
        case EventCode::KeyRelease: return keyEvent(Event::keyup, event);
        case EventCode::ButtonPress: return pointerEvent(Event::pointerdown, event);
        case EventCode::ButtonRelease: return pointerEvent(Event::pointerup, event);
        case EventCode::MotionNotify: return pointerEvent(Event::pointermove, event);
        case EventCode::Expose: {
            EventData d{};
            d.tag = Event::paint;
            return d;
        }
        case EventCode::ConfigureNotify: {
            EventData d{};
            d.tag = Event::resize;
            d.payload.size = Size{fieldAt<std::uint16_t>(event, 20), fieldAt<std::uint16_t>(event, 22)};
            return d;
        }
        default: return std::nullopt;
    }
}

// --- Window -------------------------------------------------------------------

Result<Window> Window::init(Connection& connection, const WindowCreateOptions& opt) {
    x11::Connection& conn = connection.conn;
    Window w;
    w.c = &connection;
    auto id = x11::generateResourceId(conn);
    if (!id) return std::unexpected(id.error());
    w.id = *id;
    if (auto r = x11::createWindowWithSize(conn, w.id, opt.x, opt.y, opt.width, opt.height); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = x11::setName(conn, w.id, opt.title); !r) return std::unexpected(r.error());
    if (auto r = x11::mapWindow(conn, w.id); !r) return std::unexpected(r.error());
    auto gc = x11::generateResourceId(conn);
    if (!gc) return std::unexpected(gc.error());
    w.gc = *gc;
    return w;
}

Result<void> Window::deinit() { return x11::destroyWindow(c->conn, id); }

namespace {

// The value mask of a graphics context whose only value is the foreground.
constexpr std::uint32_t kGCForeground = 0x00000004;

// A horizontal run of changed pixels of one colour within one row.
struct Run {
    Pixel color = 0;
    std::uint16_t start = 0;
    std::uint16_t length = 0;
};

struct PresentCounters {
    std::uint64_t requests = 0;
    std::uint64_t written = 0;
    std::uint64_t skipped = 0;
};

// Sends the open run, if any, in its colour (CreateGC, PolyFillRectangle,
// FreeGC) and leaves no run open.
Result<void> closeRun(Window& w, std::optional<Run>& run, std::uint16_t y, PresentCounters& n) {
    if (!run) return {};
    x11::Connection& conn = w.c->conn;
    const std::uint32_t values[] = {run->color};
    if (auto r = x11::createGC(conn, w.gc, w.id, kGCForeground, values); !r) return r;
    if (auto r = x11::polyFillRectangle(conn, w.id, w.gc, static_cast<std::int16_t>(run->start),
                                        static_cast<std::int16_t>(y), run->length, 1);
        !r) {
        return r;
    }
    if (auto r = x11::freeGC(conn, w.gc); !r) return r;
    ++n.requests;
    n.written += run->length;
    run.reset();
    return {};
}

}  // namespace

Result<void> Window::presentCanvasWithDeltaU32BGRA(std::uint16_t width, std::uint16_t height,
                                                   std::span<const Pixel> pixels,
                                                   std::span<Pixel> delta) {
    if (width == 0 || height == 0) return {};
    const std::size_t count = std::size_t{width} * height;
    if (width > maxPresentableSide || height > maxPresentableSide || pixels.size() < count ||
        delta.size() < count) {
        return std::unexpected(Error::Overflow);
    }
    PresentCounters n;
    for (std::uint16_t y = 0; y < height; ++y) {
        const std::size_t from = std::size_t{y} * width;
        std::optional<Run> run;
        for (std::uint16_t x = 0; x < width; ++x) {
            // One whole-word read: the value compared is the value sent and mirrored.
            const Pixel value = loadPixel(pixels[from + x]);
            Pixel& mirror = delta[from + x];
            if (value == mirror) {
                if (auto r = closeRun(*this, run, y, n); !r) return r;
                ++n.skipped;
                continue;
            }
            if (run && run->color == value) {
                ++run->length;
            } else {
                if (auto r = closeRun(*this, run, y, n); !r) return r;
                run = Run{value, x, 1};
            }
            mirror = value;
        }
        if (auto r = closeRun(*this, run, y, n); !r) return r;
    }
    diag::writeLine(diag::Line{}.text("req ").num(n.requests).text(" wr ").num(n.written).text(
        " sk ").num(n.skipped));
    return {};
}

}  // namespace rx11
