// The window facade: the only window interface the application sees.
//
// It hands out small Window handles, opens the display connection with the
// first window and closes it with the last, turns the server's input into
// backend-neutral events and presents canvases by differences. Every failure
// is a fatal stop (see fatalStop). Main thread only; no locks.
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
#include "src/window/adapters/rx11.hpp"

struct Window {
    std::size_t handle;

    // Opens the display connection when none is open, then creates, names and
    // maps the window.
    static Window init(const WindowCreateOptions& options);
    // Destroys the window; the connection closes with the last window.
    void deinit();
    // Sends what differs between pixels and delta, and updates delta, for as
    // many rows as one presentation's time allows, starting where the last
    // one stopped. True when it visited every row: delta then equals pixels.
    bool presentCanvasWithDeltaU32BGRA(std::uint16_t width, std::uint16_t height,
                                       std::span<const Pixel> pixels, std::span<Pixel> delta);
};

// The next reported event. With blocking false: none as soon as no input is
// pending. With blocking true: waits, consuming records that report nothing.
std::optional<EventData> nextEvent(bool blocking);

// Waits up to `nanos` (rounded up to whole milliseconds) for input; true as
// soon as some is pending, false when the time passed without any. Costs
// nothing while a read would not block already.
bool waitForInput(std::uint64_t nanos);

// The size of the root window of the connection's screen: the most of any
// window that can be on the screen. 0 by 0 before a connection is open.
Size screenSize();

// Module state, process-wide and main-thread only.
namespace window_state {
inline constexpr bool useXcb = false;
inline constexpr WindowManagerIntegration wmi =
    useXcb ? WindowManagerIntegration::xcb : WindowManagerIntegration::rx11;
inline constexpr std::size_t maxWindows = rx11::maxWindows;  // handles are never reused

inline std::uint16_t nextWindowHandle = 0;
inline std::uint16_t window_count = 0;
inline rx11::Connection rx11C{};
inline bool rx11C_connected = false;
inline std::array<rx11::Window, maxWindows> rx11W{};
}  // namespace window_state

// Ends the process at once, without clean-up: writes
// "thread <id> panic: <message>", then, when known, a second line naming the
// underlying error, "error: <Name>", followed by ": <detail>" when there is
// one (what and where), and exits with status 1 (no signal, no core file).
[[noreturn]] void fatalStop(std::string_view message, std::optional<Error> cause = std::nullopt,
                            std::string_view detail = {});
