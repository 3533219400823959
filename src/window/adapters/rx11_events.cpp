// The X11 adapter's event translation: the facade's event for a record,
// with what other clients may send passed over, the answer to a window
// manager's ping, and the keycodes. Each event is read through its typed
// record (protocols/x11/events.hpp).
#include "src/window/adapters/rx11.hpp"

#include "src/window/adapters/protocols/x11/events.hpp"

namespace rx11 {

namespace {

EventData pointerEvent(Event tag, const x11::Event& event) {
    const auto input = x11::asEvent<x11::InputEvent>(event);
    EventData d{};
    d.tag = tag;
    d.payload.position = Position{input.event_x, input.event_y};
    return d;
}

EventData keyEvent(Event tag, const x11::Event& event) {
    EventData d{};
    d.tag = tag;
    d.payload.key = keyFromKeycode(x11::asEvent<x11::InputEvent>(event).detail);
    return d;
}

EventData bareEvent(Event tag) {
    EventData d{};
    d.tag = tag;
    return d;
}

// A ClientMessage of WM_PROTOCOLS for one of our windows whose first 32-bit
// datum is `protocol` (WM_DELETE_WINDOW, _NET_WM_PING). Never before the
// atoms are interned: atom 0 is None, nobody's protocol.
bool isProtocolMessage(const x11::ClientMessageEvent& message, const EventContext& context,
                       std::uint32_t protocol) {
    return context.wm_protocols != 0 && protocol != 0 && message.format == 32 &&  // 32-bit data
           context.owns(message.window) && message.type == context.wm_protocols &&
           message.data[0] == protocol;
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
            const auto expose = x11::asEvent<x11::ExposeEvent>(event);
            EventData d = bareEvent(Event::paint);
            d.payload.area = Area{expose.x, expose.y, expose.width, expose.height};
            return d;
        }
        case EventCode::ConfigureNotify: {
            const auto configure = x11::asEvent<x11::ConfigureNotifyEvent>(event);
            const Size size{configure.width, configure.height};
            // The server reports every change of a window's size itself. A
            // window manager that moves or reparents the window without
            // resizing it reports the size the window already has: the one
            // the server last reported. Any other size in another client's
            // report, the created size after a real resize included, is not
            // the window's, and taking it would show a wrong image.
            if (synthetic && !context.isCurrentSize(configure.window, size)) return std::nullopt;
            EventData d = bareEvent(Event::resize);
            d.payload.size = size;
            return d;
        }
        case EventCode::DestroyNotify:
            if (!context.owns(x11::asEvent<x11::DestroyNotifyEvent>(event).window)) {
                return std::nullopt;
            }
            return bareEvent(Event::closewindow);
        case EventCode::ClientMessage:
            if (!isProtocolMessage(x11::asEvent<x11::ClientMessageEvent>(event), context,
                                   context.wm_delete_window)) {
                return std::nullopt;
            }
            return bareEvent(Event::closewindow);
        default: return std::nullopt;
    }
}

std::optional<x11::Event> pingAnswer(const x11::Event& event, const EventContext& context,
                                     std::uint32_t root) {
    if (x11::eventKind(event) != x11::EventCode::ClientMessage) return std::nullopt;
    auto answer = x11::asEvent<x11::ClientMessageEvent>(event);
    if (!isProtocolMessage(answer, context, context.net_wm_ping)) return std::nullopt;
    // The server marks what it delivers as sent; a code with the mark is
    // not an event SendEvent accepts.
    answer.code = x11::EventCode::ClientMessage;
    answer.window = root;
    return x11::fromEvent(answer);
}

}  // namespace rx11
