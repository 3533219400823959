// The X11 adapter's windows: creating, describing and destroying a
// top-level window, and presenting a canvas in it by differences.
#include "src/window/adapters/rx11.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "src/support/diag.hpp"

namespace rx11 {

namespace {

// This host's name as other hosts know it, for WM_CLIENT_MACHINE; empty
// when it cannot be read whole.
std::string_view hostName(std::span<char> buffer) {
    if (::gethostname(buffer.data(), buffer.size()) != 0) return {};
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    if (end == buffer.end()) return {};
    return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin()));
}

// Everything a window manager, a taskbar or xprop reads to tell who the
// window is, how it may be sized and how it takes input.
Result<void> describeWindow(Connection& connection, std::uint32_t window,
                            const WindowCreateOptions& opt) {
    x11::Connection& conn = connection.conn;
    const WindowAtoms& atoms = connection.atoms;
    if (auto r = x11::setClass(conn, window, opt.instance_name, opt.class_name); !r) return r;
    if (auto r = x11::setText(conn, window, atoms.net_wm_name, atoms.utf8_string, opt.title); !r) {
        return r;
    }
    std::array<char, 256> buffer{};
    if (const std::string_view host = hostName(buffer); !host.empty()) {
        if (auto r =
                x11::setText(conn, window, x11::atom::wm_client_machine, x11::atom::string, host);
            !r) {
            return r;
        }
    }
    const std::uint32_t pid[] = {static_cast<std::uint32_t>(::getpid())};
    if (auto r = x11::setCardinals(conn, window, atoms.net_wm_pid, pid); !r) return r;
    if (auto r = x11::setNormalHints(conn, window,
                                     x11::programSizeHints(opt.x, opt.y, opt.width, opt.height));
        !r) {
        return r;
    }
    if (auto r = x11::setHints(conn, window, x11::normalInputHints()); !r) return r;
    if (opt.icon.empty()) return {};
    return x11::setCardinals(conn, window, atoms.net_wm_icon, opt.icon);
}

}  // namespace

Result<Window> Window::init(Connection& connection, const WindowCreateOptions& opt) {
    x11::Connection& conn = connection.conn;
    Window w;
    w.c = &connection;
    if (auto r = connection.internWindowAtoms(); !r) return std::unexpected(r.error());
    auto id = x11::generateResourceId(conn);
    if (!id) return std::unexpected(id.error());
    w.id = *id;
    if (auto r = x11::createWindowWithSize(conn, w.id, opt.x, opt.y, opt.width, opt.height); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = x11::setName(conn, w.id, opt.title); !r) return std::unexpected(r.error());
    const std::uint32_t protocols[] = {connection.atoms.wm_delete_window,
                                       connection.atoms.net_wm_ping};
    if (auto r = x11::setProtocols(conn, w.id, connection.atoms.wm_protocols, protocols); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = describeWindow(connection, w.id, opt); !r) return std::unexpected(r.error());
    if (auto r = x11::mapWindow(conn, w.id); !r) return std::unexpected(r.error());
    if (auto r = x11::flush(conn); !r) return std::unexpected(r.error());
    auto gc = x11::generateResourceId(conn);
    if (!gc) return std::unexpected(gc.error());
    w.gc = *gc;
    connection.windows.add(w.id, Size{opt.width, opt.height});
    return w;
}

Result<void> Window::deinit() {
    // A window destroyed by somebody else is gone: a request for it would
    // only earn an error.
    if (!c->hasWindow(id)) return {};
    c->windows.remove(id);
    if (auto r = x11::destroyWindow(c->conn, id); !r) return r;
    return x11::flush(c->conn);
}

std::uint64_t monotonicNanos() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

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

// Sends the changed runs of row y and brings its part of delta up to date.
Result<void> presentRow(Window& w, std::uint16_t width, std::uint16_t y,
                        std::span<const Pixel> pixels, std::span<Pixel> delta, PresentCounters& n) {
    const std::size_t from = std::size_t{y} * width;
    std::optional<Run> run;
    for (std::uint16_t x = 0; x < width; ++x) {
        // One whole-word read: the value compared is the value sent and mirrored.
        const Pixel value = loadPixel(pixels[from + x]);
        Pixel& mirror = delta[from + x];
        if (value == mirror) {
            if (auto r = closeRun(w, run, y, n); !r) return r;
            ++n.skipped;
            continue;
        }
        if (run && run->color == value) {
            ++run->length;
        } else {
            if (auto r = closeRun(w, run, y, n); !r) return r;
            run = Run{value, x, 1};
        }
        mirror = value;
    }
    return closeRun(w, run, y, n);
}

}  // namespace

Result<bool> Window::presentCanvasWithDeltaU32BGRA(std::uint16_t width, std::uint16_t height,
                                                   std::span<const Pixel> pixels,
                                                   std::span<Pixel> delta) {
    if (width == 0 || height == 0) return true;
    const std::size_t count = std::size_t{width} * height;
    if (width > maxPresentableSide || height > maxPresentableSide || pixels.size() < count ||
        delta.size() < count) {
        return std::unexpected(Error::Overflow);
    }
    const std::uint64_t start = clock();
    PresentCounters n;
    // A row left over from a larger canvas starts again at the top.
    std::uint16_t y = resume_row < height ? resume_row : 0;
    std::uint32_t visited = 0;
    while (visited < height) {
        if (auto r = presentRow(*this, width, y, pixels, delta, n); !r) {
            return std::unexpected(r.error());
        }
        ++visited;
        y = static_cast<std::uint16_t>(y + 1 == height ? 0 : y + 1);
        if (visited < height && clock() - start >= budget_nanos) break;
    }
    resume_row = y;
    diag::writeLine(diag::Line{}
                        .text("req ")
                        .num(n.requests)
                        .text(" wr ")
                        .num(n.written)
                        .text(" sk ")
                        .num(n.skipped));
    if (auto r = x11::flush(c->conn); !r) return std::unexpected(r.error());
    return visited == height;
}

}  // namespace rx11
