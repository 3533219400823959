// The X11 backend of the window facade: one display connection, top-level
// windows with the ids they own, event translation and presentation of a
// canvas by differences. Main thread only.
//
//   rx11_connection.cpp  the connection, its atoms, the window table, input
//   rx11_events.cpp      records into the facade's events, ping answers
//   rx11_window.cpp      creating and describing windows, presentation
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "src/canvas/canvas.hpp"
#include "src/support/error.hpp"
#include "src/window/adapters/common.hpp"
#include "src/window/adapters/protocols/x11/x11.hpp"

namespace rx11 {

// Rectangle coordinates are signed 16-bit on the wire.
inline constexpr std::uint64_t maxPresentableSide = 32767;

// Windows one connection can hold at once.
inline constexpr std::size_t maxWindows = 16;

// The atoms a window needs that the server does not predefine: the close
// protocol and the ping of WM_PROTOCOLS, and the EWMH properties. Interned
// once per connection, with its first window; 0 before that.
struct WindowAtoms {
    std::uint32_t wm_protocols = 0;
    std::uint32_t wm_delete_window = 0;
    std::uint32_t net_wm_ping = 0;
    std::uint32_t net_wm_name = 0;
    std::uint32_t utf8_string = 0;
    std::uint32_t net_wm_pid = 0;
    std::uint32_t net_wm_icon = 0;
};

// Each atom's name, in the order the InternAtom requests are sent.
struct AtomName {
    std::string_view name;
    std::uint32_t WindowAtoms::*atom;
};
inline constexpr AtomName windowAtomNames[] = {
    {"WM_PROTOCOLS", &WindowAtoms::wm_protocols},
    {"WM_DELETE_WINDOW", &WindowAtoms::wm_delete_window},
    {"_NET_WM_PING", &WindowAtoms::net_wm_ping},
    {"_NET_WM_NAME", &WindowAtoms::net_wm_name},
    {"UTF8_STRING", &WindowAtoms::utf8_string},
    {"_NET_WM_PID", &WindowAtoms::net_wm_pid},
    {"_NET_WM_ICON", &WindowAtoms::net_wm_icon},
};

// One of our windows and its size: the one the server last reported, the
// one it was created with until then. A size it had before is history, not
// the window's.
struct KnownWindow {
    std::uint32_t id = 0;
    Size size{};
};

// What event translation needs to know of its connection: the windows the
// server still has for us, and the atoms of WM_PROTOCOLS (0 before they are
// interned).
struct EventContext {
    std::span<const KnownWindow> windows;
    std::uint32_t wm_protocols = 0;
    std::uint32_t wm_delete_window = 0;
    std::uint32_t net_wm_ping = 0;

    bool owns(std::uint32_t window) const;
    // True when `size` is the one the server last reported for `window`, or,
    // before the server has reported any, the one it was created with. False
    // for a window that is not ours.
    bool isCurrentSize(std::uint32_t window, Size size) const;
};

// The live windows of a connection: created here and not destroyed, neither
// by us nor by anybody else, each with its size.
struct WindowTable {
    std::array<KnownWindow, maxWindows> entries{};
    std::size_t count = 0;

    std::span<const KnownWindow> live() const;
    void add(std::uint32_t window, Size size);
    void remove(std::uint32_t window);
    // Keeps up with what the server itself reports of our windows: a
    // ConfigureNotify is a window's new size, a DestroyNotify its end. What
    // other clients send (SendEvent) changes nothing.
    void follow(const x11::Event& event);
};

struct Connection {
    x11::Connection conn;
    WindowAtoms atoms;
    WindowTable windows;

    // Display discovery, authorisation, socket and handshake. The root
    // visual must be one that depth-24 windows can show (see
    // isSupportedVisual): on any other display the connection is closed,
    // the depth and class found are printed, and UnsupportedVisual returned.
    // Given `where`, a failure says there what and where (see
    // x11::Connection::init; "display :5" for UnsupportedVisual).
    static Result<Connection> init(diag::Line* where = nullptr);
    void deinit();
    // Interns windowAtomNames once per connection: every request is sent
    // before the first reply is awaited, so it costs one round trip. A
    // refused request is RequestRefused.
    Result<void> internWindowAtoms();
    EventContext eventContext() const;
    bool hasWindow(std::uint32_t window) const;
    // True when a read would not block now; never waits.
    Result<bool> hasInput();
    // As hasInput, waiting up to timeoutMillis for input to come.
    Result<bool> waitForInput(int timeoutMillis);
    // Reads one record (waiting for it) and translates it; none for records
    // that report nothing. The window table follows the record (a window
    // reported destroyed is no longer ours). A window manager's ping is
    // answered at once (see pingAnswer).
    Result<std::optional<EventData>> readInput();
};

// Depth 24, TrueColor, red 0xFF0000, green 0xFF00, blue 0xFF: the pixel words
// of a canvas are then the colours the server shows.
bool isSupportedVisual(std::uint8_t root_depth, const x11::VisualType& visual);

// Nanoseconds on a clock that never goes back.
using MonotonicClock = std::uint64_t (*)();
std::uint64_t monotonicNanos();

// How long one presentation may go on before it stops at the end of a row.
inline constexpr std::uint64_t presentBudgetNanos = 40'000'000;

struct Window {
    Connection* c = nullptr;  // the shared connection; not owned
    std::uint32_t id = 0;     // the X11 window
    std::uint32_t gc = 0;     // graphics-context id, created and freed per run
    // The row the next presentation starts at: where the last one stopped.
    std::uint16_t resume_row = 0;
    // The clock and the time a presentation may take; tests replace them.
    MonotonicClock clock = monotonicNanos;
    std::uint64_t budget_nanos = presentBudgetNanos;

    // Creates and names the window, takes part in the close and ping
    // protocols (WM_PROTOCOLS holds WM_DELETE_WINDOW and _NET_WM_PING),
    // describes itself (WM_CLASS, _NET_WM_NAME, WM_CLIENT_MACHINE,
    // _NET_WM_PID, WM_NORMAL_HINTS, WM_HINTS and, given one, _NET_WM_ICON),
    // maps it and reserves its graphics-context id. The requests are sent
    // before it returns.
    static Result<Window> init(Connection& connection, const WindowCreateOptions& opt);
    // Destroys the window unless the server has destroyed it already; the
    // request is sent before it returns.
    Result<void> deinit();

    // Sends every horizontal run of changed pixels of one colour as a filled
    // one-pixel-high rectangle and records what was sent in delta. Starts
    // at resume_row and goes round the rows (after the last comes the
    // first); after each row, once budget_nanos have passed, it stops and
    // keeps the next row in resume_row. Prints "req N wr N sk N" for the
    // pixels it visited and sends everything before it returns. True when
    // every row was visited: delta then equals the canvas. Both arrays hold
    // at least width * height pixels.
    Result<bool> presentCanvasWithDeltaU32BGRA(std::uint16_t width, std::uint16_t height,
                                               std::span<const Pixel> pixels,
                                               std::span<Pixel> delta);
};

// The facade's event for a record, or none. Events that other clients send
// are passed over, except the two a window manager sends by the rules every
// client follows: a ConfigureNotify for one of our windows that carries the
// size the server last reported for it, or the created size before any
// report (its size after the window manager moved or reparented it), and
// the close protocol's WM_DELETE_WINDOW. A DestroyNotify
// of one of our windows, or WM_DELETE_WINDOW, is closewindow.
std::optional<EventData> eventDataFrom(const x11::Response& res, const EventContext& context);
std::optional<EventData> eventDataFromEvent(const x11::Event& event, const EventContext& context);

// The answer to a window manager's _NET_WM_PING for one of our windows: the
// same message with the root window in its window field, to be sent to the
// root (EWMH). None for any other record, and for a ping that is malformed
// (not 32-bit data) or names a window that is not ours.
std::optional<x11::Event> pingAnswer(const x11::Event& event, const EventContext& context,
                                     std::uint32_t root);

// The server's usual keycodes; the keyboard mapping is not consulted.
Key keyFromKeycode(std::uint8_t keycode);

}  // namespace rx11
