// The core requests the client sends, as fixed-layout records built on the
// stack. Every request leaves through sendRequest, which sets its length
// field from the parts it writes and counts it for the sequence number. Only
// InternAtom has a reply (see input.hpp). The properties a top-level window
// describes itself with are in properties.hpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/support/error.hpp"
#include "src/window/adapters/protocols/x11/connection.hpp"

namespace x11 {

namespace opcode {
inline constexpr std::uint8_t create_window = 1;
inline constexpr std::uint8_t destroy_window = 4;
inline constexpr std::uint8_t map_window = 8;
inline constexpr std::uint8_t intern_atom = 16;
inline constexpr std::uint8_t change_property = 18;
inline constexpr std::uint8_t send_event = 25;
inline constexpr std::uint8_t create_gc = 55;
inline constexpr std::uint8_t free_gc = 60;
inline constexpr std::uint8_t poly_fill_rectangle = 70;
}  // namespace opcode

// The request length field: the whole request (record and what follows it)
// in 4-byte units. Overflow when it does not fit 16 bits. Every request's
// length comes from here.
constexpr Result<std::uint16_t> requestLength(std::size_t bytes) {
    const std::size_t units = bytes / 4;
    if (units > 0xFFFF) return std::unexpected(::Error::Overflow);
    return static_cast<std::uint16_t>(units);
}

struct CreateWindowRequest {
    std::uint8_t opcode;
    std::uint8_t depth;
    std::uint16_t request_length;
    std::uint32_t wid;
    std::uint32_t parent;
    std::int16_t x;
    std::int16_t y;
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t border_width;
    std::uint16_t class_;  // "class" in the protocol
    std::uint32_t visual;
    std::uint32_t bitmask;
};
static_assert(sizeof(CreateWindowRequest) == 32);
static_assert(offsetof(CreateWindowRequest, wid) == 4);
static_assert(offsetof(CreateWindowRequest, parent) == 8);
static_assert(offsetof(CreateWindowRequest, x) == 12);
static_assert(offsetof(CreateWindowRequest, width) == 16);
static_assert(offsetof(CreateWindowRequest, border_width) == 20);
static_assert(offsetof(CreateWindowRequest, class_) == 22);
static_assert(offsetof(CreateWindowRequest, visual) == 24);
static_assert(offsetof(CreateWindowRequest, bitmask) == 28);

// Window attributes the client sets, in the order of their mask bits.
namespace window_attribute {
inline constexpr std::uint32_t event_mask = 0x00000800;
inline constexpr std::uint32_t colormap = 0x00002000;
}  // namespace window_attribute

// KeyPress, KeyRelease, ButtonPress, ButtonRelease, EnterWindow,
// LeaveWindow, PointerMotion, Exposure and StructureNotify.
inline constexpr std::uint32_t window_event_mask = 0x0002807F;

struct ChangePropertyRequest {
    std::uint8_t opcode;
    std::uint8_t mode;
    std::uint16_t request_len;
    std::uint32_t window;
    std::uint32_t property;
    std::uint32_t property_type;
    std::uint8_t format;
    std::uint8_t unused[3];
    std::uint32_t data_len;
};
static_assert(sizeof(ChangePropertyRequest) == 24);
static_assert(offsetof(ChangePropertyRequest, window) == 4);
static_assert(offsetof(ChangePropertyRequest, property) == 8);
static_assert(offsetof(ChangePropertyRequest, property_type) == 12);
static_assert(offsetof(ChangePropertyRequest, format) == 16);
static_assert(offsetof(ChangePropertyRequest, unused) == 17);
static_assert(offsetof(ChangePropertyRequest, data_len) == 20);

// Predefined atoms.
namespace atom {
inline constexpr std::uint32_t atom = 4;
inline constexpr std::uint32_t cardinal = 6;
inline constexpr std::uint32_t string = 31;
inline constexpr std::uint32_t wm_hints = 35;
inline constexpr std::uint32_t wm_client_machine = 36;
inline constexpr std::uint32_t wm_name = 39;
inline constexpr std::uint32_t wm_normal_hints = 40;
inline constexpr std::uint32_t wm_size_hints = 41;
inline constexpr std::uint32_t wm_class = 67;
}  // namespace atom

// Followed by the name, padded to a multiple of 4.
struct InternAtomRequest {
    std::uint8_t opcode;
    std::uint8_t only_if_exists;
    std::uint16_t request_length;
    std::uint16_t name_length;
    std::uint16_t unused;
};
static_assert(sizeof(InternAtomRequest) == 8);
static_assert(offsetof(InternAtomRequest, request_length) == 2);
static_assert(offsetof(InternAtomRequest, name_length) == 4);
static_assert(offsetof(InternAtomRequest, unused) == 6);

// MapWindow, DestroyWindow and FreeGC: an opcode and one resource id.
struct ResourceRequest {
    std::uint8_t opcode;
    std::uint8_t unused;
    std::uint16_t request_length;
    std::uint32_t id;
};
static_assert(sizeof(ResourceRequest) == 8);
static_assert(offsetof(ResourceRequest, request_length) == 2);
static_assert(offsetof(ResourceRequest, id) == 4);

// Followed by the 32-byte event.
struct SendEventRequest {
    std::uint8_t opcode;
    std::uint8_t propagate;
    std::uint16_t request_length;
    std::uint32_t destination;
    std::uint32_t event_mask;
};
static_assert(sizeof(SendEventRequest) == 12);
static_assert(offsetof(SendEventRequest, propagate) == 1);
static_assert(offsetof(SendEventRequest, request_length) == 2);
static_assert(offsetof(SendEventRequest, destination) == 4);
static_assert(offsetof(SendEventRequest, event_mask) == 8);

// The event masks a message to the root window is sent with, so that the
// window manager (which selects SubstructureRedirect on the root) gets it.
namespace event_mask {
inline constexpr std::uint32_t substructure_notify = 0x00080000;
inline constexpr std::uint32_t substructure_redirect = 0x00100000;
}  // namespace event_mask

// The size of every event record.
inline constexpr std::size_t event_size = 32;

struct CreateGCRequest {
    std::uint8_t opcode;
    std::uint8_t unused;
    std::uint16_t request_len;
    std::uint32_t gcontext;
    std::uint32_t drawable;
    std::uint32_t bitmask;
};
static_assert(sizeof(CreateGCRequest) == 16);
static_assert(offsetof(CreateGCRequest, gcontext) == 4);
static_assert(offsetof(CreateGCRequest, drawable) == 8);
static_assert(offsetof(CreateGCRequest, bitmask) == 12);

struct PolyFillRectangleRequest {
    std::uint8_t opcode;
    std::uint8_t unused;
    std::uint16_t request_len;
    std::uint32_t drawable;
    std::uint32_t gcontext;
};
static_assert(sizeof(PolyFillRectangleRequest) == 12);
static_assert(offsetof(PolyFillRectangleRequest, drawable) == 4);
static_assert(offsetof(PolyFillRectangleRequest, gcontext) == 8);

struct Rectangle {
    std::int16_t x;
    std::int16_t y;
    std::uint16_t width;
    std::uint16_t height;
};
static_assert(sizeof(Rectangle) == 8);
static_assert(offsetof(Rectangle, y) == 2);
static_assert(offsetof(Rectangle, width) == 4);
static_assert(offsetof(Rectangle, height) == 6);

// Text and 32-bit values as the bytes that go on the wire, as they are.
ByteString bytesOfText(std::string_view text);
ByteString bytesOfValues(std::span<const std::uint32_t> values);

// The bytes one request takes on the wire: record, parts and the zeros that
// pad the whole to a multiple of 4. Overflow when its length field could
// not hold them.
template <WireRecord Record>
Result<std::size_t> requestSize(std::span<const ByteString> parts = {});

// Encodes one request into out, which holds exactly requestSize bytes:
// record with its length field (named by length_field) set from those
// bytes, then each part, then the padding. Depends on nothing but its
// arguments.
template <WireRecord Record>
void encodeRequest(std::span<std::uint8_t> out, Record record, std::uint16_t Record::*length_field,
                   std::span<const ByteString> parts = {});

// Writes one request into the connection's output buffer: whole, after
// sending what the buffer holds when the request does not fit the space
// left; in pieces through writeBytes when it is longer than the buffer.
// Overflow, nothing written, when the length does not fit 16 bits. The
// connection's sequence number counts the request.
template <WireRecord Record>
Result<void> sendRequest(Connection& conn, Record record, std::uint16_t Record::*length_field,
                         std::span<const ByteString> parts = {});

// A depth-24 input-output child of the first screen's root with the screen's
// default colormap, selecting window_event_mask. Written by createWindowRaw.
Result<void> createWindowWithSize(Connection& conn, std::uint32_t window_id, std::int16_t x,
                                  std::int16_t y, std::uint16_t width, std::uint16_t height);

// The record, then its value list (one value per bit of bitmask).
Result<void> createWindowRaw(Connection& conn, const CreateWindowRequest& request,
                             std::span<const std::uint32_t> values);

// Sets WM_NAME to title (type STRING, format 8), bytes as they are. A title
// whose request would not fit the 16-bit length is Overflow, nothing sent.
Result<void> setName(Connection& conn, std::uint32_t window_id, std::string_view title);

// Replaces a property of window with count elements of format bits each
// (8, 16 or 32), given as their bytes: in one piece, or in parts written one
// after the other.
Result<void> changeProperty(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                            std::uint32_t type, std::uint8_t format, std::uint32_t count,
                            ByteString data);
Result<void> changeProperty(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                            std::uint32_t type, std::uint8_t format, std::uint32_t count,
                            std::span<const ByteString> parts);

// Sets WM_PROTOCOLS (type ATOM, format 32) to the given protocol atoms.
Result<void> setProtocols(Connection& conn, std::uint32_t window_id, std::uint32_t wm_protocols,
                          std::span<const std::uint32_t> protocols);

// Asks for the atom of name, creating it when the server has none
// (only-if-exists false). The reply arrives with the request's sequence
// number, conn.sequence_number right after this call.
Result<void> internAtom(Connection& conn, std::string_view name);

// Sends the 32-byte event to destination, to the clients that select one of
// event_mask on it (propagate false: no further up the window tree).
Result<void> sendEvent(Connection& conn, std::uint32_t destination, std::uint32_t event_mask,
                       std::span<const std::uint8_t, event_size> event);

Result<void> mapWindow(Connection& conn, std::uint32_t window_id);
Result<void> destroyWindow(Connection& conn, std::uint32_t window_id);

// A graphics context on drawable with one value per bit of value_mask
// (presentation passes 0x4, the foreground pixel).
Result<void> createGC(Connection& conn, std::uint32_t gc_id, std::uint32_t drawable_id,
                      std::uint32_t value_mask, std::span<const std::uint32_t> values);

// One filled rectangle.
Result<void> polyFillRectangle(Connection& conn, std::uint32_t drawable_id, std::uint32_t gc_id,
                               std::int16_t x, std::int16_t y, std::uint16_t width,
                               std::uint16_t height);

Result<void> freeGC(Connection& conn, std::uint32_t gc_id);

template <WireRecord Record>
Result<std::size_t> requestSize(std::span<const ByteString> parts) {
    std::size_t bytes = sizeof(Record);
    for (const ByteString part : parts) bytes += part.size();
    const auto len = requestLength(pad4(bytes));
    if (!len) return std::unexpected(len.error());
    return pad4(bytes);
}

template <WireRecord Record>
void encodeRequest(std::span<std::uint8_t> out, Record record, std::uint16_t Record::*length_field,
                   std::span<const ByteString> parts) {
    record.*length_field = static_cast<std::uint16_t>(out.size() / 4);
    const ByteString head = bytesOf(record);
    std::uint8_t* at = std::copy(head.begin(), head.end(), out.data());
    for (const ByteString part : parts) at = std::copy(part.begin(), part.end(), at);
    std::fill(at, out.data() + out.size(), std::uint8_t{0});
}

template <WireRecord Record>
Result<void> sendRequest(Connection& conn, Record record, std::uint16_t Record::*length_field,
                         std::span<const ByteString> parts) {
    const auto size = requestSize<Record>(parts);
    if (!size) return std::unexpected(size.error());
    if (*size <= conn.out.bytes.size()) {
        if (*size > conn.out.space()) {
            if (auto sent = flush(conn); !sent) return sent;
        }
        encodeRequest(conn.out.free().first(*size), record, length_field, parts);
        conn.out.used += *size;
        ++conn.sequence_number;
        if (conn.out.space() == 0) return flush(conn);
        return {};
    }
    // Longer than the whole buffer: the same bytes, a buffer at a time.
    std::size_t bytes = sizeof(Record);
    for (const ByteString part : parts) bytes += part.size();
    record.*length_field = static_cast<std::uint16_t>(*size / 4);
    if (auto sent = writeStruct(conn, record); !sent) return sent;
    for (const ByteString part : parts) {
        if (auto sent = writeBytes(conn, part); !sent) return sent;
    }
    static constexpr std::uint8_t zeros[3] = {};
    if (auto sent = writeBytes(conn, ByteString(zeros, pad4of(bytes))); !sent) return sent;
    ++conn.sequence_number;
    return {};
}

}  // namespace x11
