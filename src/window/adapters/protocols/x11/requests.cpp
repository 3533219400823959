#include "src/window/adapters/protocols/x11/requests.hpp"

namespace x11 {
namespace {

constexpr std::uint8_t depth_24 = 24;
constexpr std::uint16_t input_output = 1;
constexpr std::uint32_t copy_from_parent = 0;
constexpr std::uint8_t mode_replace = 0;

// The length of a request of fixed size, checked when compiling.
template <std::size_t Bytes>
constexpr std::uint16_t fixedLength() {
    constexpr auto len = requestLength(Bytes);
    static_assert(len.has_value());
    return *len;
}

Result<void> writeResourceRequest(Connection& conn, std::uint8_t code, std::uint32_t id) {
    const ResourceRequest request{
        .opcode = code, .unused = 0, .request_length = fixedLength<sizeof(ResourceRequest)>(), .id = id};
    return writeStruct(conn, request);
}

}  // namespace

Result<void> createWindowWithSize(Connection& conn, std::uint32_t window_id, std::int16_t x,
                                  std::int16_t y, std::uint16_t width, std::uint16_t height) {
    const std::uint32_t values[] = {window_event_mask, conn.first_screen.default_colormap};
    const CreateWindowRequest request{
        .opcode = opcode::create_window,
        .depth = depth_24,
        .request_length = fixedLength<sizeof(CreateWindowRequest) + sizeof values>(),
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

Result<void> createWindowRaw(Connection& conn, const CreateWindowRequest& request,
                             std::span<const std::uint32_t> values) {
    if (auto sent = writeStruct(conn, request); !sent) return sent;
    return writeU32(conn, values);
}

Result<void> setName(Connection& conn, std::uint32_t window_id, std::string_view title) {
    const auto len = requestLength(pad4(sizeof(ChangePropertyRequest) + title.size()));
    if (!len) return std::unexpected(len.error());
    const ChangePropertyRequest request{
        .opcode = opcode::change_property,
        .mode = mode_replace,
        .request_len = *len,
        .window = window_id,
        .property = atom::wm_name,
        .property_type = atom::string,
        .format = 8,
        .unused = {},
        .data_len = static_cast<std::uint32_t>(title.size()),
    };
    if (auto sent = writeStruct(conn, request); !sent) return sent;
    const ByteString bytes(reinterpret_cast<const std::uint8_t*>(title.data()), title.size());
    if (auto sent = writeBytes(conn, bytes); !sent) return sent;
    static constexpr std::uint8_t zeros[3] = {};
    return writeBytes(conn, ByteString(zeros, pad4of(title.size())));
}

Result<void> mapWindow(Connection& conn, std::uint32_t window_id) {
    return writeResourceRequest(conn, opcode::map_window, window_id);
}

Result<void> destroyWindow(Connection& conn, std::uint32_t window_id) {
    return writeResourceRequest(conn, opcode::destroy_window, window_id);
}

Result<void> createGC(Connection& conn, std::uint32_t gc_id, std::uint32_t drawable_id,
                      std::uint32_t value_mask, std::span<const std::uint32_t> values) {
    const auto len = requestLength(sizeof(CreateGCRequest) + 4 * values.size());
    if (!len) return std::unexpected(len.error());
    const CreateGCRequest request{
        .opcode = opcode::create_gc,
        .unused = 0,
        .request_len = *len,
        .gcontext = gc_id,
        .drawable = drawable_id,
        .bitmask = value_mask,
    };
    if (auto sent = writeStruct(conn, request); !sent) return sent;
    return writeU32(conn, values);
}

Result<void> polyFillRectangle(Connection& conn, std::uint32_t drawable_id, std::uint32_t gc_id,
                               std::int16_t x, std::int16_t y, std::uint16_t width,
                               std::uint16_t height) {
    const PolyFillRectangleRequest request{
        .opcode = opcode::poly_fill_rectangle,
        .unused = 0,
        .request_len = fixedLength<sizeof(PolyFillRectangleRequest) + sizeof(Rectangle)>(),
        .drawable = drawable_id,
        .gcontext = gc_id,
    };
    if (auto sent = writeStruct(conn, request); !sent) return sent;
    return writeStruct(conn, Rectangle{.x = x, .y = y, .width = width, .height = height});
}

Result<void> freeGC(Connection& conn, std::uint32_t gc_id) {
    return writeResourceRequest(conn, opcode::free_gc, gc_id);
}

}  // namespace x11
