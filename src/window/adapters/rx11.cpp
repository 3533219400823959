#include "src/window/adapters/rx11.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "src/support/diag.hpp"

namespace rx11 {

// --- Connection -------------------------------------------------------------

namespace {

constexpr std::uint32_t kRedMask = 0xFF0000;
constexpr std::uint32_t kGreenMask = 0x00FF00;
constexpr std::uint32_t kBlueMask = 0x0000FF;

void reportUnsupportedVisual(std::uint8_t root_depth, const x11::VisualType& visual) {
    diag::Line line;
    line.text("unsupported display: root depth ").num(root_depth).text(", visual class ");
    if (visual.visual_id == 0) {
        line.text("not listed");
    } else if (const auto name = x11::visualClassName(visual.class_); !name.empty()) {
        line.text(name);
    } else {
        line.num(visual.class_);
    }
    line.text("; the window needs depth 24 TrueColor with masks 0xFF0000 0xFF00 0xFF");
    diag::writeLine(line);
}

}  // namespace

bool isSupportedVisual(std::uint8_t root_depth, const x11::VisualType& visual) {
    return root_depth == 24 && visual.visual_id != 0 &&
           visual.class_ == x11::visual_class::true_color && visual.red_mask == kRedMask &&
           visual.green_mask == kGreenMask && visual.blue_mask == kBlueMask;
}

Result<Connection> Connection::init(diag::Line* where) {
    auto conn = x11::Connection::init(where);
    if (!conn) return std::unexpected(conn.error());
    if (!isSupportedVisual(conn->first_screen.root_depth, conn->root_visual_type)) {
        reportUnsupportedVisual(conn->first_screen.root_depth, conn->root_visual_type);
        if (where != nullptr) x11::nameDisplay(*where);
        conn->deinit();
        return std::unexpected(Error::UnsupportedVisual);
    }
    return Connection{.conn = *conn, .atoms = {}, .windows = {}};
}

void Connection::deinit() { conn.deinit(); }

Result<void> Connection::internWindowAtoms() {
    if (atoms.wm_protocols != 0) return {};
    constexpr std::size_t count = std::size(windowAtomNames);
    std::array<std::uint16_t, count> sequences{};
    for (std::size_t i = 0; i < count; ++i) {
        if (auto r = x11::internAtom(conn, windowAtomNames[i].name); !r) return r;
        sequences[i] = conn.sequence_number;
    }
    WindowAtoms interned;
    for (std::size_t i = 0; i < count; ++i) {
        const auto reply = x11::readReply(conn, sequences[i]);
        if (!reply) return std::unexpected(reply.error());
        interned.*windowAtomNames[i].atom = std::bit_cast<x11::InternAtomReply>(*reply).atom;
    }
    atoms = interned;
    return {};
}

EventContext Connection::eventContext() const {
    return EventContext{.windows = windows.live(),
                        .wm_protocols = atoms.wm_protocols,
                        .wm_delete_window = atoms.wm_delete_window,
                        .net_wm_ping = atoms.net_wm_ping};
}

namespace {

// The window of `windows` whose id is `window`; null when there is none.
template <class W>
W* findWindow(std::span<W> windows, std::uint32_t window) {
    const auto at = std::find_if(windows.begin(), windows.end(),
                                 [window](const KnownWindow& w) { return w.id == window; });
    return at == windows.end() ? nullptr : &*at;
}

bool sameSize(Size a, Size b) { return a.width == b.width && a.height == b.height; }

}  // namespace

bool EventContext::owns(std::uint32_t window) const {
    return findWindow(windows, window) != nullptr;
}

bool EventContext::hasHadSize(std::uint32_t window, Size size) const {
    const KnownWindow* const w = findWindow(windows, window);
    return w != nullptr && sameSize(size, w->reported ? w->current : w->created);
}

bool Connection::hasWindow(std::uint32_t window) const { return eventContext().owns(window); }

std::span<const KnownWindow> WindowTable::live() const {
    return std::span<const KnownWindow>(entries.data(), count);
}

void WindowTable::add(std::uint32_t window, Size size) {
    if (count < entries.size()) entries[count++] = KnownWindow{window, size, size, false};
}

void WindowTable::remove(std::uint32_t window) {
    KnownWindow* const at = findWindow(std::span<KnownWindow>(entries.data(), count), window);
    if (at == nullptr) return;
    std::copy(at + 1, entries.data() + count, at);
    --count;
}

Result<bool> Connection::hasInput() { return x11::hasInput(conn); }

Result<bool> Connection::waitForInput(int timeoutMillis) {
    return x11::waitForInput(conn, timeoutMillis);
}

namespace {

// Sends a message to the root window the way EWMH asks, where the window
// manager selects it, and at once: a window manager waiting in vain for a
// ping's answer takes the program for hung.
Result<void> sendToWindowManager(x11::Connection& conn, const x11::Event& message) {
    constexpr std::uint32_t mask =
        x11::event_mask::substructure_notify | x11::event_mask::substructure_redirect;
    if (auto r = x11::sendEvent(conn, conn.first_screen_id, mask, x11::bytesOf(message)); !r) {
        return r;
    }
    return x11::flush(conn);
}

}  // namespace

Result<std::optional<EventData>> Connection::readInput() {
    x11::Response record{};
    if (auto r = x11::readInput(conn, record); !r) return std::unexpected(r.error());
    if (const auto e = x11::isEvent(record)) {
        if (const auto answer = pingAnswer(*e, eventContext(), conn.first_screen_id)) {
            if (auto r = sendToWindowManager(conn, *answer); !r) return std::unexpected(r.error());
            return std::nullopt;
        }
    }
    const auto event = eventDataFrom(record, eventContext());
    if (const auto e = x11::isEvent(record)) windows.follow(*e);
    return event;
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
    d.payload.position =
        Position{fieldAt<std::int16_t>(event, 24), fieldAt<std::int16_t>(event, 26)};
    return d;
}

EventData keyEvent(Event tag, const x11::Event& event) {
    EventData d{};
    d.tag = tag;
    d.payload.key = keyFromKeycode(event.unknown_1);
    return d;
}

EventData bareEvent(Event tag) {
    EventData d{};
    d.tag = tag;
    return d;
}

// The fields of the events that name a window, at their protocol offsets.
constexpr std::size_t kConfigureWindowAt = 8;      // ConfigureNotify: window
constexpr std::size_t kDestroyWindowAt = 8;        // DestroyNotify: window
constexpr std::size_t kClientMessageWindowAt = 4;  // ClientMessage: window
constexpr std::size_t kClientMessageTypeAt = 8;
constexpr std::size_t kClientMessageDataAt = 12;

// A ConfigureNotify's width and height: the window's inner size.
Size configuredSize(const x11::Event& event) {
    return Size{fieldAt<std::uint16_t>(event, 20), fieldAt<std::uint16_t>(event, 22)};
}

// A ClientMessage of WM_PROTOCOLS for one of our windows whose first 32-bit
// datum is `protocol` (WM_DELETE_WINDOW, _NET_WM_PING). Never before the
// atoms are interned: atom 0 is None, nobody's protocol.
bool isProtocolMessage(const x11::Event& event, const EventContext& context,
                       std::uint32_t protocol) {
    return context.wm_protocols != 0 && protocol != 0 &&
           event.unknown_1 == 32 &&  // format: 32-bit data
           context.owns(fieldAt<std::uint32_t>(event, kClientMessageWindowAt)) &&
           fieldAt<std::uint32_t>(event, kClientMessageTypeAt) == context.wm_protocols &&
           fieldAt<std::uint32_t>(event, kClientMessageDataAt) == protocol;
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

std::optional<EventData> eventDataFrom(const x11::Response& res, const EventContext& context) {
    const auto event = x11::isEvent(res);
    if (!event) return std::nullopt;
    return eventDataFromEvent(*event, context);
}

std::optional<EventData> eventDataFromEvent(const x11::Event& event, const EventContext& context) {
    using x11::EventCode;
    const EventCode kind = x11::eventKind(event);
    const bool synthetic = x11::isSynthetic(event);
    // Of what other clients send, only the window manager's size report and
    // its close request count; a key or a pointer event could be forged.
    if (synthetic && kind != EventCode::ConfigureNotify && kind != EventCode::ClientMessage) {
        return std::nullopt;
    }
    switch (kind) {
        case EventCode::KeyPress: return keyEvent(Event::keydown, event);
        case EventCode::KeyRelease: return keyEvent(Event::keyup, event);
        case EventCode::ButtonPress: return pointerEvent(Event::pointerdown, event);
        case EventCode::ButtonRelease: return pointerEvent(Event::pointerup, event);
        case EventCode::MotionNotify: return pointerEvent(Event::pointermove, event);
        case EventCode::Expose: {
            EventData d = bareEvent(Event::paint);
            d.payload.area =
                Area{fieldAt<std::uint16_t>(event, 8), fieldAt<std::uint16_t>(event, 10),
                     fieldAt<std::uint16_t>(event, 12), fieldAt<std::uint16_t>(event, 14)};
            return d;
        }
        case EventCode::ConfigureNotify: {
            const Size size = configuredSize(event);
            // The server reports every change of a window's size itself. A
            // window manager that moves or reparents the window without
            // resizing it reports the size the window already has: the one
            // the server last reported. Any other size in another client's
            // report, the created size after a real resize included, is not
            // the window's, and taking it would show a wrong image.
            if (synthetic &&
                !context.hasHadSize(fieldAt<std::uint32_t>(event, kConfigureWindowAt), size)) {
                return std::nullopt;
            }
            EventData d = bareEvent(Event::resize);
            d.payload.size = size;
            return d;
        }
        case EventCode::DestroyNotify:
            if (!context.owns(fieldAt<std::uint32_t>(event, kDestroyWindowAt))) return std::nullopt;
            return bareEvent(Event::closewindow);
        case EventCode::ClientMessage: {
            if (!isProtocolMessage(event, context, context.wm_delete_window)) return std::nullopt;
            return bareEvent(Event::closewindow);
        }
        default: return std::nullopt;
    }
}

void WindowTable::follow(const x11::Event& event) {
    if (x11::isSynthetic(event)) return;
    switch (x11::eventKind(event)) {
        case x11::EventCode::ConfigureNotify:
            if (KnownWindow* const w =
                    findWindow(std::span<KnownWindow>(entries.data(), count),
                               fieldAt<std::uint32_t>(event, kConfigureWindowAt))) {
                w->current = configuredSize(event);
                w->reported = true;
            }
            return;
        case x11::EventCode::DestroyNotify:
            remove(fieldAt<std::uint32_t>(event, kDestroyWindowAt));
            return;
        default: return;
    }
}

std::optional<x11::Event> pingAnswer(const x11::Event& event, const EventContext& context,
                                     std::uint32_t root) {
    if (x11::eventKind(event) != x11::EventCode::ClientMessage ||
        !isProtocolMessage(event, context, context.net_wm_ping)) {
        return std::nullopt;
    }
    x11::Event answer = event;
    // The server marks what it delivers as sent; a code with the mark is
    // not an event SendEvent accepts.
    answer.code = x11::EventCode::ClientMessage;
    std::memcpy(reinterpret_cast<unsigned char*>(&answer) + kClientMessageWindowAt, &root,
                sizeof root);
    return answer;
}

// --- Window -------------------------------------------------------------------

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
