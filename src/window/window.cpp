/*
 * Puts the program's window calls on top of one shared X11 connection kept in window_state,
 * together with the backend windows, which a handle indexes. The first window opens the connection
 * and closing the last one shuts it, so input can be read or waited for only while a window
 * exists. Backend errors do not reach the caller: they go to fatalStop, which ends the process.
 */
#include "src/window/window.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "src/support/diag.hpp"

static_assert(window_state::wmi == WindowManagerIntegration::rx11,
              "this build has the X11 backend only");

// Does not return, and callers rely on it: they use a result right after the check that led here.
// The detail is printed only along with a cause.
void fatalStop(std::string_view message, std::optional<Error> cause, std::string_view detail) {
    const auto tid = static_cast<std::int64_t>(::syscall(SYS_gettid));
    diag::writeLine(diag::Line{}.text("thread ").num(tid).text(" panic: ").text(message));
    if (cause) {
        diag::Line line;
        line.text("error: ").text(errorName(*cause));
        if (!detail.empty()) line.text(": ").text(detail);
        diag::writeLine(line);
    }
    // A lost or missing display is an ordinary way for the program to end,
    // not a crash: no signal, no core. _exit runs no exit handlers and no
    // destructors, so nothing waits on a connection that may be dead, and the
    // other threads end with the process.
    ::_exit(1);
}

Window Window::init(const WindowCreateOptions& options) {
    using namespace window_state;
    if (nextWindowHandle >= maxWindows) fatalStop("window creation failed: too many windows");
    // deinit does not give handles back, so the handle of a closed window does not come to mean a
    // newer one.
    const std::size_t handle = nextWindowHandle++;
    if (!rx11C_connected) {
        diag::Line where;
        auto conn = rx11::Connection::init(&where);
        if (!conn) fatalStop("", conn.error(), where.view());
        // The connection must be in its lasting place before a window is made, because each
        // backend window keeps a pointer to it. A reopened connection also brings zeroed atoms,
        // which are then interned anew.
        rx11C = *conn;
        rx11C_connected = true;
    }
    auto win = rx11::Window::init(rx11C, options);
    if (!win) fatalStop("window creation failed", win.error());
    rx11W[handle] = *win;
    ++window_count;
    return Window{handle};
}

void Window::deinit() {
    using namespace window_state;
    if (auto r = rx11W[handle].deinit(); !r) fatalStop("", r.error());
    --window_count;
    // The backend window has already sent its destroy request over this connection, so closing
    // comes last.
    if (window_count == 0 && rx11C_connected) {
        rx11C.deinit();
        rx11C_connected = false;
    }
}

bool Window::presentCanvasWithDeltaU32BGRA(std::uint16_t width, std::uint16_t height,
                                           std::span<const Pixel> pixels, std::span<Pixel> delta) {
    auto r =
        window_state::rx11W[handle].presentCanvasWithDeltaU32BGRA(width, height, pixels, delta);
    if (!r) fatalStop("presentCanvasWithDeltaU32BGRA failed", r.error());
    // False means the time budget ran out before all rows were visited; another call goes on from
    // the row where this one stopped.
    return *r;
}

std::optional<EventData> nextEvent(bool blocking) {
    auto& conn = window_state::rx11C;
    for (;;) {
        if (!blocking) {
            auto ready = conn.hasInput();
            if (!ready) fatalStop("event handling failed", ready.error());
            // Asked again before each record, so records that yield no event, such as pings, are
            // used up without ending the loop.
            if (!*ready) return std::nullopt;
        }
        auto event = conn.readInput();
        if (!event) fatalStop("event read failed", event.error());
        if (*event) return *event;
    }
}

bool waitForInput(std::uint64_t nanos) {
    constexpr std::uint64_t kMilli = 1'000'000;
    constexpr std::uint64_t kMostMillis = 60'000;  // a poll's timeout is an int
    // Rounds up, so that a short wait does not turn into a busy poll: 1 ns gives 1 ms, 1,500,000
    // ns gives 2 ms, and 0 stays 0. Longer waits are cut to a minute, after which false may come
    // back early.
    const std::uint64_t millis =
        std::min(kMostMillis, nanos / kMilli + (nanos % kMilli != 0 ? 1 : 0));
    auto ready = window_state::rx11C.waitForInput(static_cast<int>(millis));
    if (!ready) fatalStop("event handling failed", ready.error());
    return *ready;
}

Size screenSize() {
    if (!window_state::rx11C_connected) return Size{0, 0};
    const x11::Screen& screen = window_state::rx11C.conn.first_screen;
    return Size{screen.width_in_pixels, screen.height_in_pixels};
}
