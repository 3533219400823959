/*
 * Turns what a window says about itself into ChangeProperty requests: each setter picks the
 * property and type atoms, the element width in bits and the element count, and hands byte views
 * of the data to changeProperty. The two hint builders send nothing; they fill the records that
 * setNormalHints and setHints write. A setter that succeeds has passed its request to the
 * connection, where it may wait for a flush.
 */
#include "src/window/adapters/protocols/x11/properties.hpp"

#include "src/window/adapters/protocols/x11/requests.hpp"

namespace x11 {
namespace {

// A count of property elements as its 32-bit field. A count that does not
// fit is refused by the request's 16-bit length before anything is written.
std::uint32_t elementCount(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

Result<void> setClass(Connection& conn, std::uint32_t window_id, std::string_view instance,
                      std::string_view class_name) {
    static constexpr std::uint8_t nul[1] = {0};
    // The parts view the caller's text without joining it. For "app" and "App" they hold 3 + 1 + 3
    // + 1 bytes, so the count is 8, both NULs included.
    const ByteString parts[] = {bytesOfText(instance), ByteString(nul), bytesOfText(class_name),
                                ByteString(nul)};
    return changeProperty(conn, window_id, atom::wm_class, atom::string, 8,
                          elementCount(instance.size() + class_name.size() + 2), parts);
}

Result<void> setText(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                     std::uint32_t type, std::string_view text) {
    return changeProperty(conn, window_id, property, type, 8, elementCount(text.size()),
                          bytesOfText(text));
}

Result<void> setCardinals(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                          std::span<const std::uint32_t> values) {
    return changeProperty(conn, window_id, property, atom::cardinal, 32,
                          elementCount(values.size()), bytesOfValues(values));
}

Result<void> setNormalHints(Connection& conn, std::uint32_t window_id, const SizeHints& hints) {
    // The count is in 32-bit elements, not bytes: 72 / 4 = 18.
    return changeProperty(conn, window_id, atom::wm_normal_hints, atom::wm_size_hints, 32,
                          sizeof hints / 4, bytesOf(hints));
}

Result<void> setHints(Connection& conn, std::uint32_t window_id, const WmHints& hints) {
    return changeProperty(conn, window_id, atom::wm_hints, atom::wm_hints, 32, sizeof hints / 4,
                          bytesOf(hints));
}

SizeHints programSizeHints(std::int16_t x, std::int16_t y, std::uint16_t width,
                           std::uint16_t height) {
    SizeHints hints{};
    // The flags tell the window manager which fields to heed: x and y are filled in, but no
    // position flag is set for them.
    hints.flags = size_hint::program_size | size_hint::program_min_size;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    hints.min_width = 1;
    hints.min_height = 1;
    return hints;
}

WmHints normalInputHints() {
    WmHints hints{};
    // The icon and group fields stay zero and have no flag, so they carry no meaning.
    hints.flags = wm_hint::input | wm_hint::state;
    hints.input = 1;
    hints.initial_state = wm_hint::normal_state;
    return hints;
}

}  // namespace x11
