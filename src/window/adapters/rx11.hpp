// The X11 backend of the window facade: one display connection, top-level
// windows with the ids they own, event translation and presentation of a
// canvas by differences. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "src/canvas/canvas.hpp"
#include "src/support/error.hpp"
#include "src/window/adapters/common.hpp"
#include "src/window/adapters/protocols/x11/x11.hpp"

namespace rx11 {

// Rectangle coordinates are signed 16-bit on the wire.
inline constexpr std::uint64_t maxPresentableSide = 32767;

struct Connection {
    x11::Connection conn;

    // Display discovery, authorisation, socket and handshake.
    static Result<Connection> init();
    void deinit();
    // True when the socket has data to read now; never waits.
    Result<bool> hasInput();
    // Reads one record (waiting for it) and translates it; none for records
    // that report nothing.
    Result<std::optional<EventData>> readInput();
};

struct Window {
    Connection* c = nullptr;  // the shared connection; not owned
    std::uint32_t id = 0;     // the X11 window
    std::uint32_t gc = 0;     // graphics-context id, created and freed per run

    // Creates, names and maps the window and reserves its graphics-context id.
    static Result<Window> init(Connection& connection, const WindowCreateOptions& opt);
    Result<void> deinit();

    // Sends every horizontal run of changed pixels of one colour as a filled
    // one-pixel-high rectangle and records what was sent in delta. Prints
    // "req N wr N sk N". Both arrays hold at least width * height pixels.
    Result<void> presentCanvasWithDeltaU32BGRA(std::uint16_t width, std::uint16_t height,
                                               std::span<const Pixel> pixels,
                                               std::span<Pixel> delta);
};

std::optional<EventData> eventDataFrom(const x11::Response& res);
std::optional<EventData> eventDataFromEvent(const x11::Event& event);

// The server's usual keycodes; the keyboard mapping is not consulted.
Key keyFromKeycode(std::uint8_t keycode);

}  // namespace rx11
