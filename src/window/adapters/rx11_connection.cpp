// The X11 adapter's connection: the display connection with the atoms the
// windows need, the table of our live windows and the sizes the server
// reported for them, and the reading of input records (pings answered at
// once). Event translation is in rx11_events.cpp, the windows and their
// presentation in rx11_window.cpp.
#include "src/window/adapters/rx11.hpp"

#include <algorithm>
#include <bit>

#include "src/support/diag.hpp"
#include "src/window/adapters/protocols/x11/events.hpp"

namespace rx11 {

namespace {

constexpr std::uint32_t kRedMask = 0xFF0000;
constexpr std::uint32_t kGreenMask = 0x00FF00;
constexpr std::uint32_t kBlueMask = 0x0000FF;

void reportUnsupportedVisual(std::uint8_t root_depth, const x11::VisualType& visual) {
    diag::Line line;
    line.text("unsupported display: root depth ").num(root_depth).text(", visual class ");
    // A visual_id of 0 stands for a root visual that was not found, so its class means nothing and
    // is not printed; isSupportedVisual refuses the same case.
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
    // Depth alone does not settle it: canvas words go out unconverted as foreground colours, so a
    // depth-24 visual with red in 0x0000FF and blue in 0xFF0000 would show the two swapped.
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
        // On this path the caller gets an error and no Connection to call deinit on, so the socket
        // has to be closed here, after the report has read the screen's values.
        conn->deinit();
        return std::unexpected(Error::UnsupportedVisual);
    }
    return Connection{.conn = *conn, .atoms = {}, .windows = {}};
}

void Connection::deinit() { conn.deinit(); }

Result<void> Connection::internWindowAtoms() {
    // wm_protocols doubles as the mark that interning is done. The atoms are stored together only
    // after the last reply, so a failure half way leaves it 0 and the next window tries again.
    if (atoms.wm_protocols != 0) return {};
    constexpr std::size_t count = std::size(windowAtomNames);
    std::array<std::uint16_t, count> sequences{};
    for (std::size_t i = 0; i < count; ++i) {
        if (auto r = x11::internAtom(conn, windowAtomNames[i].name); !r) return r;
        // Read straight after the send, this is the number of the request just made, by which the
        // second loop picks out its reply.
        sequences[i] = conn.sequence_number;
    }
    WindowAtoms interned;
    for (std::size_t i = 0; i < count; ++i) {
        const auto reply = x11::readReply(conn, sequences[i]);
        if (!reply) return std::unexpected(reply.error());
        // The table's member pointer chooses the field: the reply to request 2, "_NET_WM_PING",
        // lands in net_wm_ping. Both loops must therefore walk the table in the same order.
        interned.*windowAtomNames[i].atom = std::bit_cast<x11::InternAtomReply>(*reply).atom;
    }
    atoms = interned;
    return {};
}

EventContext Connection::eventContext() const {
    // The context holds a view into this connection's table, not a copy. A later add, remove or
    // follow changes what it shows, so callers build a new one for each use.
    return EventContext{.windows = windows.live(),
                        .wm_protocols = atoms.wm_protocols,
                        .wm_delete_window = atoms.wm_delete_window,
                        .net_wm_ping = atoms.net_wm_ping};
}

namespace {

// The window of `windows` whose id is `window`; null when there is none.
template <class W>
W* findWindow(std::span<W> windows, std::uint32_t window) {
    // W is KnownWindow or const KnownWindow, so one search serves both the read-only queries and
    // the table's own updates, and the result is writable only where the span was.
    const auto at = std::find_if(windows.begin(), windows.end(),
                                 [window](const KnownWindow& w) { return w.id == window; });
    return at == windows.end() ? nullptr : &*at;
}

bool sameSize(Size a, Size b) { return a.width == b.width && a.height == b.height; }

}  // namespace

bool EventContext::owns(std::uint32_t window) const {
    return findWindow(windows, window) != nullptr;
}

bool EventContext::isCurrentSize(std::uint32_t window, Size size) const {
    const KnownWindow* const w = findWindow(windows, window);
    return w != nullptr && sameSize(size, w->size);
}

bool Connection::hasWindow(std::uint32_t window) const { return eventContext().owns(window); }

std::span<const KnownWindow> WindowTable::live() const {
    return std::span<const KnownWindow>(entries.data(), count);
}

void WindowTable::add(std::uint32_t window, Size size) {
    // count is both the number of live entries and the index of the next free slot. With the table
    // full, nothing is stored.
    if (count < entries.size()) entries[count++] = KnownWindow{window, size};
}

void WindowTable::remove(std::uint32_t window) {
    KnownWindow* const at = findWindow(std::span<KnownWindow>(entries.data(), count), window);
    // An unknown id is no error: Window::deinit takes its window out before asking for the
    // destruction, so a DestroyNotify for it that comes later finds nothing here.
    if (at == nullptr) return;
    // Closes the gap and keeps the order: with ids 5, 6, 7, removing 6 moves 7 into slot 1 and
    // count becomes 2. The old copy in slot 2 stays but lies outside live().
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
        // A ping ends here with no event. Skipping follow loses nothing, since a ClientMessage
        // does not alter the window table.
        if (const auto answer = pingAnswer(*e, eventContext(), conn.first_screen_id)) {
            if (auto r = sendToWindowManager(conn, *answer); !r) return std::unexpected(r.error());
            return std::nullopt;
        }
    }
    // Translation must come before follow. A DestroyNotify becomes closewindow only while the
    // table still holds the window; were the entry removed first, owns would be false and the
    // program would not hear that its window is gone.
    const auto event = eventDataFrom(record, eventContext());
    if (const auto e = x11::isEvent(record)) windows.follow(*e);
    return event;
}

void WindowTable::follow(const x11::Event& event) {
    // If a sent DestroyNotify counted, a living window would drop out of the table and
    // Window::deinit would then leave it undestroyed.
    if (x11::isSynthetic(event)) return;
    switch (x11::eventKind(event)) {
        case x11::EventCode::ConfigureNotify: {
            const auto configure = x11::asEvent<x11::ConfigureNotifyEvent>(event);
            if (KnownWindow* const w =
                    findWindow(std::span<KnownWindow>(entries.data(), count), configure.window)) {
                // This is the size isCurrentSize compares with. For a window created at 800x600
                // that the server then reports as 1024x768, a window manager's later message
                // passes with 1024x768 and is dropped with 800x600.
                w->size = Size{configure.width, configure.height};
            }
            return;
        }
        case x11::EventCode::DestroyNotify:
            // From here on hasWindow is false for this id, so Window::deinit returns without
            // sending a request for it.
            remove(x11::asEvent<x11::DestroyNotifyEvent>(event).window);
            return;
        default: return;
    }
}

}  // namespace rx11
