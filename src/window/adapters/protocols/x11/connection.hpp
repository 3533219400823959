// The connection to one X server: its socket, the resource-id allocator and
// what the client keeps of the setup answer; the byte transport every request
// and input record goes through; and the handshake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/support/error.hpp"
#include "src/window/adapters/protocols/x11/auth.hpp"
#include "src/window/adapters/protocols/x11/display.hpp"
#include "src/window/adapters/protocols/x11/wire.hpp"

namespace x11 {

// Hands out resource ids from the range the server granted: the counter bits
// of mask over base.
struct IdGenerator {
    std::uint32_t mask = 0;
    std::uint32_t base = 0;
    std::uint32_t id = 0;  // the last id handed out, 0 before the first
};

// The fixed first 40 bytes of a screen record, as the server sent them.
struct Screen {
    std::uint32_t root;
    std::uint32_t default_colormap;
    std::uint32_t white_pixel;
    std::uint32_t black_pixel;
    std::uint32_t current_input_masks;
    std::uint16_t width_in_pixels;
    std::uint16_t height_in_pixels;
    std::uint16_t width_in_millimeters;
    std::uint16_t height_in_millimeters;
    std::uint16_t min_installed_maps;
    std::uint16_t max_installed_maps;
    std::uint32_t root_visual;
    std::uint8_t backing_stores;
    std::uint8_t save_unders;
    std::uint8_t root_depth;
    std::uint8_t number_of_allowed_depths;
};
static_assert(sizeof(Screen) == 40);
static_assert(offsetof(Screen, default_colormap) == 4);
static_assert(offsetof(Screen, current_input_masks) == 16);
static_assert(offsetof(Screen, width_in_pixels) == 20);
static_assert(offsetof(Screen, max_installed_maps) == 30);
static_assert(offsetof(Screen, root_visual) == 32);
static_assert(offsetof(Screen, backing_stores) == 36);
static_assert(offsetof(Screen, number_of_allowed_depths) == 39);

// A depth of a screen: followed by its visuals.
struct Depth {
    std::uint8_t depth;
    std::uint8_t unused_1;
    std::uint16_t number_of_visuals;
    std::uint32_t unused_2;
};
static_assert(sizeof(Depth) == 8);
static_assert(offsetof(Depth, number_of_visuals) == 2);
static_assert(offsetof(Depth, unused_2) == 4);

struct VisualType {
    std::uint32_t visual_id;
    std::uint8_t class_;  // "class" in the protocol
    std::uint8_t bits_per_rgb_value;
    std::uint16_t colormap_entries;
    std::uint32_t red_mask;
    std::uint32_t green_mask;
    std::uint32_t blue_mask;
    std::uint32_t unused;
};
static_assert(sizeof(VisualType) == 24);
static_assert(offsetof(VisualType, class_) == 4);
static_assert(offsetof(VisualType, colormap_entries) == 6);
static_assert(offsetof(VisualType, red_mask) == 8);
static_assert(offsetof(VisualType, green_mask) == 12);
static_assert(offsetof(VisualType, blue_mask) == 16);
static_assert(offsetof(VisualType, unused) == 20);

namespace visual_class {
inline constexpr std::uint8_t static_gray = 0;
inline constexpr std::uint8_t gray_scale = 1;
inline constexpr std::uint8_t static_color = 2;
inline constexpr std::uint8_t pseudo_color = 3;
inline constexpr std::uint8_t true_color = 4;
inline constexpr std::uint8_t direct_color = 5;
}  // namespace visual_class

// The name of a visual class ("TrueColor"), or empty for a number outside
// the six.
std::string_view visualClassName(std::uint8_t class_);

// The first thing written on the socket; followed by the authorisation name
// and data, each padded to a multiple of 4.
struct ConnectionSetupRequest {
    std::uint8_t byte_order = 0x6C;  // 'l': least significant byte first
    std::uint8_t _unused_1 = 0;
    std::uint16_t protocol_major_version = 11;
    std::uint16_t protocol_minor_version = 0;
    std::uint16_t auth_protocol_name_len = 0;
    std::uint16_t auth_protocol_data_len = 0;
    std::uint16_t _unused_2 = 0;
};
static_assert(sizeof(ConnectionSetupRequest) == 12);
static_assert(offsetof(ConnectionSetupRequest, protocol_major_version) == 2);
static_assert(offsetof(ConnectionSetupRequest, protocol_minor_version) == 4);
static_assert(offsetof(ConnectionSetupRequest, auth_protocol_name_len) == 6);
static_assert(offsetof(ConnectionSetupRequest, auth_protocol_data_len) == 8);
static_assert(offsetof(ConnectionSetupRequest, _unused_2) == 10);

// The first 8 bytes of the server's answer.
struct ConnectionSetupReplyStatus {
    std::uint8_t code;  // 0 failed, 1 success, 2 authenticate
    std::uint8_t failed_reason_length_or_unused;
    std::uint16_t protocol_major_version_or_unused;
    std::uint16_t protocol_minor_version_or_unused;
    std::uint16_t additional_data_length_4bytes;
};
static_assert(sizeof(ConnectionSetupReplyStatus) == 8);
static_assert(offsetof(ConnectionSetupReplyStatus, failed_reason_length_or_unused) == 1);
static_assert(offsetof(ConnectionSetupReplyStatus, protocol_major_version_or_unused) == 2);
static_assert(offsetof(ConnectionSetupReplyStatus, protocol_minor_version_or_unused) == 4);
static_assert(offsetof(ConnectionSetupReplyStatus, additional_data_length_4bytes) == 6);

namespace setup_status {
inline constexpr std::uint8_t failed = 0;
inline constexpr std::uint8_t success = 1;
inline constexpr std::uint8_t authenticate = 2;
}  // namespace setup_status

// The 32 bytes after a success status. The vendor string, the pixmap formats
// and the screens follow.
struct SuccessfulConnectionHeaderAdditional {
    std::uint32_t release_number;
    std::uint32_t resource_id_base;
    std::uint32_t resource_id_mask;
    std::uint32_t motion_buffer_size;
    std::uint16_t vendor_length;
    std::uint16_t max_request_length;
    std::uint8_t number_of_SCREENs_in_roots;
    std::uint8_t number_of_FORMATs_in_pixmap_formats;
    std::uint8_t image_byte_order;
    std::uint8_t bitmap_format_bit_order;
    std::uint8_t bitmap_format_scanline_unit;
    std::uint8_t bitmap_format_scanline_pad;
    std::uint8_t min_keycode;
    std::uint8_t max_keycode;
    std::uint32_t unused;
};
static_assert(sizeof(SuccessfulConnectionHeaderAdditional) == 32);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, resource_id_base) == 4);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, resource_id_mask) == 8);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, vendor_length) == 16);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, max_request_length) == 18);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, number_of_SCREENs_in_roots) == 20);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, number_of_FORMATs_in_pixmap_formats) ==
              21);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, max_keycode) == 27);
static_assert(offsetof(SuccessfulConnectionHeaderAdditional, unused) == 28);

// Buffer sizes of the handshake, all on the stack.
inline constexpr std::size_t setup_rest_capacity = 65536;
inline constexpr std::size_t refusal_reason_capacity = 256;

// Size of the output buffer every write is gathered in.
inline constexpr std::size_t output_buffer_capacity = 65536;

// Bytes waiting to be sent, in the order they were written. Lives inside the
// connection: nothing is allocated. A copy takes the waiting bytes along, so
// a connection is copied only while nothing waits (as after init).
struct OutputBuffer {
    std::array<std::uint8_t, output_buffer_capacity> bytes;
    std::size_t used = 0;

    std::size_t space() const { return bytes.size() - used; }
    std::span<std::uint8_t> free() { return std::span<std::uint8_t>(bytes).subspan(used); }
    ByteString pending() const { return ByteString(bytes.data(), used); }
};

// Size of the input buffer every read is served from.
inline constexpr std::size_t input_buffer_capacity = 16384;

// Bytes received and not yet handed on, bytes[begin, end). Lives inside the
// connection, as the output buffer does: one receive takes whatever the
// socket holds, up to the capacity (hundreds of 32-byte records), and reads
// hand the bytes on in order. A copy takes the unread bytes along.
struct InputBuffer {
    std::array<std::uint8_t, input_buffer_capacity> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t held() const { return end - begin; }
};

struct Connection {
    int stream = -1;  // owned; closed by deinit
    IdGenerator id_generator;
    std::uint32_t first_screen_id = 0;  // root window of the first screen
    Screen first_screen{};
    // The first screen's root visual as listed under the root depth; a zero
    // visual_id when the answer does not list it there.
    VisualType root_visual_type{};
    // The sequence number of the last request sent (16 bits, as the server
    // counts them); 0 after the handshake.
    std::uint16_t sequence_number = 0;
    // Written but not yet sent; see flush.
    OutputBuffer out;
    // Received but not yet read; see readBytes.
    InputBuffer in;
    // Send system calls made on stream so far.
    std::uint64_t sends = 0;
    // Receive system calls made on stream so far.
    std::uint64_t receives = 0;

    // DISPLAY, the server's socket, the handshake. Leaves no socket open on
    // failure, and given `where`, says there what failed and where:
    // "display :5, socket /tmp/.X11-unix/X5", "display :5, authority file
    // F", "display :5" for a failed handshake, "DISPLAY is not set" (see
    // describeDisplayStream).
    static Result<Connection> init(diag::Line* where = nullptr);
    // Sends what is still buffered (a failure is not reported: the socket
    // goes away anyway), then closes the socket; the connection is not used
    // afterwards.
    void deinit();
};

// --- Handshake -------------------------------------------------------------

// Sends the setup request and reads the answer on conn.stream; on success
// fills id_generator, first_screen_id, first_screen and root_visual_type. The display selects
// the authority entry. The caller closes the stream on failure.
// Given `where`, an authority file that cannot be read is named there
// (", authority file F").
Result<void> setupConnection(Connection& conn, const Display& display, diag::Line* where = nullptr);

// Finds the credentials for display and writes the setup request with them.
// Given `where`, an authority file that cannot be read is named there.
Result<void> sendConnectionSetupRequest(Connection& conn, const Display& display,
                                        diag::Line* where = nullptr);

// The setup request with the given authorisation, each part padded.
Result<void> writeConnectionSetupRequest(Connection& conn, ByteString auth_name,
                                         ByteString auth_data);

// --- Transport -------------------------------------------------------------
// Writes gather in conn.out. The buffer goes to the socket in one send
// (without the broken-pipe signal) when it is full and whenever flush is
// called: before every read and readiness test, and by the layers above at
// the end of a batch of requests. A send error is reported by the operation
// that flushed, and the buffered bytes are dropped with it.

// Sends everything buffered, repeating the send for whatever a short count
// left; nothing when the buffer is empty.
Result<void> flush(Connection& conn);

// Appends bytes to the buffer, sending it each time it fills up.
Result<void> writeBytes(Connection& conn, ByteString bytes);

template <WireRecord T>
Result<void> writeStruct(Connection& conn, const T& record) {
    return writeBytes(conn, bytesOf(record));
}

// Nothing for an empty string; else the bytes, then their padding to a
// multiple of 4.
Result<void> writeU8andPad(Connection& conn, ByteString bytes);

// Flushes, then fills out completely: first from what the input buffer
// holds, then from the socket, receiving as often as the bytes arrive in
// pieces. A receive asks for as much as the buffer can take, so what the
// server sent in one go (a flood of events) costs one receive for hundreds
// of records; the bytes beyond `out` stay buffered for the next read, in
// order. A read of a buffer's size or more receives straight into `out`.
// End of stream before the first byte is ProtocolClosed, inside the record
// ProtocolReadError; a receive error passes on.
Result<void> readBytes(Connection& conn, std::span<std::uint8_t> out);

template <WireRecord T>
Result<void> read(Connection& conn, T& record) {
    return readBytes(conn, writableBytesOf(record));
}

// The bytes, 0 to 3, that bring size to a multiple of 4.
constexpr std::uint8_t pad4of(std::size_t size) { return static_cast<std::uint8_t>(-size & 3u); }
constexpr std::size_t pad4(std::size_t size) { return size + pad4of(size); }

// --- Resource ids ------------------------------------------------------------

// The next id of the range (counting wraps round to base), announced on
// standard error. ResourceIdsExhausted when the mask leaves no room for an
// id other than the last.
Result<std::uint32_t> generateId(IdGenerator& generator);

Result<std::uint32_t> generateResourceId(Connection& conn);

}  // namespace x11
