// The core events the window adapter reads, as the protocol lays them out:
// the same 32 bytes as an Event, with the fields named. A record is read as
// one of these with asEvent<T> once its kind is known.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "src/window/adapters/protocols/x11/input.hpp"

namespace x11 {

// KeyPress, KeyRelease, ButtonPress, ButtonRelease and MotionNotify.
struct InputEvent {
    EventCode code;
    std::uint8_t detail;  // the keycode, the button, or the motion hint
    std::uint16_t sequence_number;
    std::uint32_t time;
    std::uint32_t root;
    std::uint32_t event;  // the window the event is reported on
    std::uint32_t child;
    std::int16_t root_x;
    std::int16_t root_y;
    std::int16_t event_x;  // the pointer in the event window's coordinates
    std::int16_t event_y;
    std::uint16_t state;
    std::uint8_t same_screen;
    std::uint8_t unused;
};
static_assert(sizeof(InputEvent) == 32);
static_assert(offsetof(InputEvent, detail) == 1);
static_assert(offsetof(InputEvent, time) == 4);
static_assert(offsetof(InputEvent, root) == 8);
static_assert(offsetof(InputEvent, event) == 12);
static_assert(offsetof(InputEvent, child) == 16);
static_assert(offsetof(InputEvent, root_x) == 20);
static_assert(offsetof(InputEvent, event_x) == 24);
static_assert(offsetof(InputEvent, event_y) == 26);
static_assert(offsetof(InputEvent, state) == 28);
static_assert(offsetof(InputEvent, same_screen) == 30);

struct ExposeEvent {
    EventCode code;
    std::uint8_t unused_1;
    std::uint16_t sequence_number;
    std::uint32_t window;
    std::uint16_t x;
    std::uint16_t y;
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t count;  // how many more Expose events follow
    std::uint8_t unused_2[14];
};
static_assert(sizeof(ExposeEvent) == 32);
static_assert(offsetof(ExposeEvent, window) == 4);
static_assert(offsetof(ExposeEvent, x) == 8);
static_assert(offsetof(ExposeEvent, y) == 10);
static_assert(offsetof(ExposeEvent, width) == 12);
static_assert(offsetof(ExposeEvent, height) == 14);
static_assert(offsetof(ExposeEvent, count) == 16);
static_assert(offsetof(ExposeEvent, unused_2) == 18);

struct ConfigureNotifyEvent {
    EventCode code;
    std::uint8_t unused_1;
    std::uint16_t sequence_number;
    std::uint32_t event;
    std::uint32_t window;
    std::uint32_t above_sibling;
    std::int16_t x;
    std::int16_t y;
    std::uint16_t width;  // the inner size
    std::uint16_t height;
    std::uint16_t border_width;
    std::uint8_t override_redirect;
    std::uint8_t unused_2[5];
};
static_assert(sizeof(ConfigureNotifyEvent) == 32);
static_assert(offsetof(ConfigureNotifyEvent, event) == 4);
static_assert(offsetof(ConfigureNotifyEvent, window) == 8);
static_assert(offsetof(ConfigureNotifyEvent, above_sibling) == 12);
static_assert(offsetof(ConfigureNotifyEvent, x) == 16);
static_assert(offsetof(ConfigureNotifyEvent, width) == 20);
static_assert(offsetof(ConfigureNotifyEvent, height) == 22);
static_assert(offsetof(ConfigureNotifyEvent, border_width) == 24);
static_assert(offsetof(ConfigureNotifyEvent, override_redirect) == 26);
static_assert(offsetof(ConfigureNotifyEvent, unused_2) == 27);

struct DestroyNotifyEvent {
    EventCode code;
    std::uint8_t unused_1;
    std::uint16_t sequence_number;
    std::uint32_t event;
    std::uint32_t window;
    std::uint8_t unused_2[20];
};
static_assert(sizeof(DestroyNotifyEvent) == 32);
static_assert(offsetof(DestroyNotifyEvent, event) == 4);
static_assert(offsetof(DestroyNotifyEvent, window) == 8);
static_assert(offsetof(DestroyNotifyEvent, unused_2) == 12);

// With format 32, the 20 data bytes are five 32-bit values.
struct ClientMessageEvent {
    EventCode code;
    std::uint8_t format;  // 8, 16 or 32: how the data is to be read
    std::uint16_t sequence_number;
    std::uint32_t window;
    std::uint32_t type;  // an atom: what the message is
    std::uint32_t data[5];
};
static_assert(sizeof(ClientMessageEvent) == 32);
static_assert(offsetof(ClientMessageEvent, format) == 1);
static_assert(offsetof(ClientMessageEvent, window) == 4);
static_assert(offsetof(ClientMessageEvent, type) == 8);
static_assert(offsetof(ClientMessageEvent, data) == 12);

// The event's bytes as the record of its kind; the caller has checked the kind.
template <class T>
T asEvent(const Event& event) {
    static_assert(sizeof(T) == sizeof(Event));
    return std::bit_cast<T>(event);
}

// The record's bytes as a plain event again, to be sent.
template <class T>
Event fromEvent(const T& record) {
    static_assert(sizeof(T) == sizeof(Event));
    return std::bit_cast<Event>(record);
}

}  // namespace x11
