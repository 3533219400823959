/*
 * Builds the fixed record of each request on the stack and passes it to sendRequest, with any
 * variable data as byte views that follow it. Records leave here with length 0; the member pointer
 * given alongside names the field sendRequest fills in, since the records do not all call it the
 * same. Success means the bytes were buffered or written, not that the server accepted them: its
 * errors arrive later as input. Requests may wait in the output buffer until a flush.
 */
#include "src/window/adapters/protocols/x11/requests.hpp"

namespace x11 {
namespace {

constexpr std::uint8_t depth_24 = 24;
constexpr std::uint16_t input_output = 1;
constexpr std::uint32_t copy_from_parent = 0;
// Replace discards the property's old value, so setting it again needs no delete first and may
// change its type or format.
constexpr std::uint8_t mode_replace = 0;

// The whole request is the 8-byte record, so its length comes out as 2 units.
Result<void> sendResourceRequest(Connection& conn, std::uint8_t code, std::uint32_t id) {
    return sendRequest(conn,
                       ResourceRequest{.opcode = code, .unused = 0, .request_length = 0, .id = id},
                       &ResourceRequest::request_length);
}

}  // namespace

// A view, not a copy: the text must stay alive until the request has been sent or buffered.
ByteString bytesOfText(std::string_view text) {
    return ByteString(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Values go out in host byte order, which wire.hpp requires to be little-endian. Two values give 8
// bytes.
ByteString bytesOfValues(std::span<const std::uint32_t> values) {
    return ByteString(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
}

Result<void> createWindowWithSize(Connection& conn, std::uint32_t window_id, std::int16_t x,
                                  std::int16_t y, std::uint16_t width, std::uint16_t height) {
    // The server reads the values from the lowest mask bit up, so the event mask (0x800) must come
    // before the colormap (0x2000). With both, the request is 32 + 8 = 40 bytes, 10 units.
    const std::uint32_t values[] = {window_event_mask, conn.first_screen.default_colormap};
    // The visual is inherited from the root while the depth is fixed at 24, so the root must have
    // depth 24 too or the server refuses the window. The connection setup in rx11.cpp checks this
    // beforehand.
    const CreateWindowRequest request{
        .opcode = opcode::create_window,
        .depth = depth_24,
        .request_length = 0,
        .wid = window_id,
        .parent = conn.first_screen_id,
        .x = x,
        .y = y,
        .width = width,
        .height = height,
        .border_width = 0,
        .class_ = input_output,
        .visual = copy_from_parent,
        .bitmask = window_attribute::event_mask | window_attribute::colormap,
    };
    return createWindowRaw(conn, request, values);
}

// The number of values must equal the number of bits set in the request's bitmask; that is not
// checked here.
Result<void> createWindowRaw(Connection& conn, const CreateWindowRequest& request,
                             std::span<const std::uint32_t> values) {
    const ByteString parts[] = {bytesOfValues(values)};
    return sendRequest(conn, request, &CreateWindowRequest::request_length, parts);
}

Result<void> changeProperty(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                            std::uint32_t type, std::uint8_t format, std::uint32_t count,
                            ByteString data) {
    const ByteString parts[] = {data};
    return changeProperty(conn, window_id, property, type, format, count, parts);
}

Result<void> changeProperty(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                            std::uint32_t type, std::uint8_t format, std::uint32_t count,
                            std::span<const ByteString> parts) {
    // The count is in elements of the given format, so count * format / 8 must equal the total
    // size of the parts; the caller keeps the two in step. Five bytes of text at format 8 make 24
    // + 5 = 29 bytes, padded to 32, and the count of 5 tells the server where the padding begins.
    const ChangePropertyRequest request{
        .opcode = opcode::change_property,
        .mode = mode_replace,
        .request_len = 0,
        .window = window_id,
        .property = property,
        .property_type = type,
        .format = format,
        .unused = {},
        .data_len = count,
    };
    return sendRequest(conn, request, &ChangePropertyRequest::request_len, parts);
}

Result<void> setName(Connection& conn, std::uint32_t window_id, std::string_view title) {
    // The longest title that fits is 262116 bytes: 65535 units of 4 bytes, less the 24-byte
    // record.
    return changeProperty(conn, window_id, atom::wm_name, atom::string, 8,
                          static_cast<std::uint32_t>(title.size()), bytesOfText(title));
}

Result<void> setProtocols(Connection& conn, std::uint32_t window_id, std::uint32_t wm_protocols,
                          std::span<const std::uint32_t> protocols) {
    return changeProperty(conn, window_id, wm_protocols, atom::atom, 32,
                          static_cast<std::uint32_t>(protocols.size()), bytesOfValues(protocols));
}

Result<void> internAtom(Connection& conn, std::string_view name) {
    // The name has its own 16-bit length, which the request length check does not cover: 65536
    // bytes would pass that check, yet the cast below would turn the size into 0.
    if (name.size() > 0xFFFF) return std::unexpected(::Error::Overflow);
    const InternAtomRequest request{
        .opcode = opcode::intern_atom,
        .only_if_exists = 0,
        .request_length = 0,
        .name_length = static_cast<std::uint16_t>(name.size()),
        .unused = 0,
    };
    const ByteString parts[] = {bytesOfText(name)};
    return sendRequest(conn, request, &InternAtomRequest::request_length, parts);
}

Result<void> sendEvent(Connection& conn, std::uint32_t destination, std::uint32_t event_mask,
                       std::span<const std::uint8_t, event_size> event) {
    const SendEventRequest request{
        .opcode = opcode::send_event,
        .propagate = 0,
        .request_length = 0,
        .destination = destination,
        .event_mask = event_mask,
    };
    // The span's fixed extent guarantees 32 bytes, so the request is 12 + 32 = 44 bytes, 11 units.
    const ByteString parts[] = {event};
    return sendRequest(conn, request, &SendEventRequest::request_length, parts);
}

Result<void> mapWindow(Connection& conn, std::uint32_t window_id) {
    return sendResourceRequest(conn, opcode::map_window, window_id);
}

Result<void> destroyWindow(Connection& conn, std::uint32_t window_id) {
    return sendResourceRequest(conn, opcode::destroy_window, window_id);
}

// Values follow the mask bits from the lowest up. The id must not name a live resource;
// presentation reuses one id by freeing the context after each run.
Result<void> createGC(Connection& conn, std::uint32_t gc_id, std::uint32_t drawable_id,
                      std::uint32_t value_mask, std::span<const std::uint32_t> values) {
    const CreateGCRequest request{
        .opcode = opcode::create_gc,
        .unused = 0,
        .request_len = 0,
        .gcontext = gc_id,
        .drawable = drawable_id,
        .bitmask = value_mask,
    };
    const ByteString parts[] = {bytesOfValues(values)};
    return sendRequest(conn, request, &CreateGCRequest::request_len, parts);
}

Result<void> polyFillRectangle(Connection& conn, std::uint32_t drawable_id, std::uint32_t gc_id,
                               std::int16_t x, std::int16_t y, std::uint16_t width,
                               std::uint16_t height) {
    const PolyFillRectangleRequest request{
        .opcode = opcode::poly_fill_rectangle,
        .unused = 0,
        .request_len = 0,
        .drawable = drawable_id,
        .gcontext = gc_id,
    };
    // The protocol takes a list of rectangles here and has no count field: the server derives the
    // number from the request length. One rectangle gives 12 + 8 = 20 bytes, 5 units.
    const Rectangle rect{.x = x, .y = y, .width = width, .height = height};
    const ByteString parts[] = {bytesOf(rect)};
    return sendRequest(conn, request, &PolyFillRectangleRequest::request_len, parts);
}

// The server handles a connection's requests in order, so fills queued earlier still use the
// context, and the id may be created again right after.
Result<void> freeGC(Connection& conn, std::uint32_t gc_id) {
    return sendResourceRequest(conn, opcode::free_gc, gc_id);
}

}  // namespace x11
