// The input side: after the handshake the server sends only 32-byte records
// (events, errors, replies). This tells whether one is waiting, reads one,
// prints error records and refuses replies in the event stream; the one
// request with a reply (InternAtom) waits for it with readReply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/support/diag.hpp"
#include "src/support/error.hpp"
#include "src/window/adapters/protocols/x11/connection.hpp"

namespace x11 {

// A record as read, before it is known what it is.
struct Response {
    std::uint8_t code;  // 0 error, 1 reply, 2..34 core event
    std::uint8_t unknown_1;
    std::uint16_t sequence_number;
    std::uint32_t unknown_2;
    std::uint32_t unknown_3[6];
};
static_assert(sizeof(Response) == 32);
static_assert(offsetof(Response, sequence_number) == 2);
static_assert(offsetof(Response, unknown_2) == 4);
static_assert(offsetof(Response, unknown_3) == 8);

namespace response_code {
inline constexpr std::uint8_t error = 0;
inline constexpr std::uint8_t reply = 1;
}  // namespace response_code

enum class EventCode : std::uint8_t {
    KeyPress = 2,
    KeyRelease = 3,
    ButtonPress = 4,
    ButtonRelease = 5,
    MotionNotify = 6,
    EnterNotify = 7,
    LeaveNotify = 8,
    FocusIn = 9,
    FocusOut = 10,
    KeymapNotify = 11,
    Expose = 12,
    GraphicsExposure = 13,
    NoExposure = 14,
    VisibilityNotify = 15,
    CreateNotify = 16,
    DestroyNotify = 17,
    UnmapNotify = 18,
    MapNotify = 19,
    MapRequest = 20,
    ReparentNotify = 21,
    ConfigureNotify = 22,
    ConfigureRequest = 23,
    GravityNotify = 24,
    ResizeRequest = 25,
    CirculateNotify = 26,
    CirculateRequest = 27,
    PropertyNotify = 28,
    SelectionClear = 29,
    SelectionRequest = 30,
    SelectionNotify = 31,
    ColormapNotify = 32,
    ClientMessage = 33,
    MappingNotify = 34,
};

// The same bytes when code is a core event. The event's own fields sit in
// unknown_3 at their protocol offsets.
struct Event {
    EventCode code;
    std::uint8_t unknown_1;  // the detail byte, e.g. the keycode
    std::uint16_t sequence_number;
    std::uint32_t unknown_2;
    std::uint32_t unknown_3[6];
};
static_assert(sizeof(Event) == 32);
static_assert(offsetof(Event, sequence_number) == 2);
static_assert(offsetof(Event, unknown_2) == 4);
static_assert(offsetof(Event, unknown_3) == 8);

enum class ErrorCode : std::uint8_t {
    Request = 1,
    Value = 2,
    Window = 3,
    Pixmap = 4,
    Atom = 5,
    Cursor = 6,
    Font = 7,
    Match = 8,
    Drawable = 9,
    Access = 10,
    Alloc = 11,
    Colormap = 12,
    GContext = 13,
    IDChoice = 14,
    Name = 15,
    Length = 16,
    Implementation = 17,
};

// The same bytes when code is 0.
struct Error {
    std::uint8_t code;
    ErrorCode error_code;
    std::uint16_t sequence_number;
    std::uint32_t unknown;  // the bad resource id or value
    std::uint16_t minor_opcode;
    std::uint8_t major_opcode;  // the failed request
    std::uint8_t unused_1;
    std::uint32_t unused_2[5];
};
static_assert(sizeof(Error) == 32);
static_assert(offsetof(Error, error_code) == 1);
static_assert(offsetof(Error, sequence_number) == 2);
static_assert(offsetof(Error, unknown) == 4);
static_assert(offsetof(Error, minor_opcode) == 8);
static_assert(offsetof(Error, major_opcode) == 10);
static_assert(offsetof(Error, unused_1) == 11);
static_assert(offsetof(Error, unused_2) == 12);

// The reply to InternAtom.
struct InternAtomReply {
    std::uint8_t code;  // response_code::reply
    std::uint8_t unused_1;
    std::uint16_t sequence_number;
    std::uint32_t reply_length;  // 0: nothing follows the 32 bytes
    std::uint32_t atom;
    std::uint32_t unused_2[5];
};
static_assert(sizeof(InternAtomReply) == 32);
static_assert(offsetof(InternAtomReply, sequence_number) == 2);
static_assert(offsetof(InternAtomReply, reply_length) == 4);
static_assert(offsetof(InternAtomReply, atom) == 8);

// The sent-by-another-client bit of a record's code (SendEvent).
inline constexpr std::uint8_t synthetic_bit = 0x80;

// Flushes the output buffer, then: true when a read would not block now
// (the input buffer holds bytes, or the socket has some), including when
// the server has hung up or the socket is in error, so that the read
// reports it. Never waits for input.
Result<bool> poll(Connection& conn);
Result<bool> hasInput(Connection& conn);
// As poll, but waits up to timeoutMillis (interrupted waits start again)
// for input to come; false when none came in that time.
Result<bool> waitForInput(Connection& conn, int timeoutMillis);

// Reads one whole record into out. An error record is printed and returned;
// a reply prints "unhandled reply" and fails; anything else is returned.
Result<void> readInput(Connection& conn, Response& out);

// Waits for the reply to the request numbered sequence, which must be a
// whole 32 bytes. Events that come first are passed over (they are read
// before any window exists, so none concerns the caller), and so are error
// records of other requests, printed. An error record of this request is
// printed and is RequestRefused; any other reply, or a longer one, prints
// "unhandled reply" and is ProtocolReadError.
Result<Response> readReply(Connection& conn, std::uint16_t sequence);

// The record as an event when its code, less the synthetic bit, is a core
// event (2 to 34); the code keeps the bit, so the event tells whether another
// client sent it. Extension events are not events here.
std::optional<Event> isEvent(const Response& response);

// The event's kind, without the synthetic bit.
inline EventCode eventKind(const Event& event) {
    return static_cast<EventCode>(static_cast<std::uint8_t>(event.code) & ~synthetic_bit);
}
inline bool isSynthetic(const Event& event) {
    return (static_cast<std::uint8_t>(event.code) & synthetic_bit) != 0;
}

// The name of a core error code, or empty for a number outside the 17.
std::string_view errorCodeName(ErrorCode code);

// "error .{ .code = 0, .error_code = .Window, ... }", without the newline.
void formatErrorLine(diag::Line& line, const Error& error);

}  // namespace x11
