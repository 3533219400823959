// The properties a top-level window describes itself with to the window
// manager, taskbars and tools such as xprop and xdotool: who it is (ICCCM
// WM_CLASS and WM_CLIENT_MACHINE, EWMH _NET_WM_NAME and _NET_WM_PID), how it
// may be sized (WM_NORMAL_HINTS), how it takes input (WM_HINTS) and its icon
// (_NET_WM_ICON). Each is one ChangeProperty in replace mode, set before the
// window is mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/support/error.hpp"
#include "src/window/adapters/protocols/x11/connection.hpp"

namespace x11 {

// WM_SIZE_HINTS, the type of WM_NORMAL_HINTS: eighteen 32-bit fields.
struct SizeHints {
    std::uint32_t flags;
    // Obsolete since ICCCM 1.0; old window managers still read them, so
    // they repeat the program-specified position and size.
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
    std::int32_t min_width;
    std::int32_t min_height;
    std::int32_t max_width;
    std::int32_t max_height;
    std::int32_t width_inc;
    std::int32_t height_inc;
    std::int32_t min_aspect_num;
    std::int32_t min_aspect_den;
    std::int32_t max_aspect_num;
    std::int32_t max_aspect_den;
    std::int32_t base_width;
    std::int32_t base_height;
    std::uint32_t win_gravity;
};
static_assert(sizeof(SizeHints) == 72);
static_assert(offsetof(SizeHints, x) == 4);
static_assert(offsetof(SizeHints, width) == 12);
static_assert(offsetof(SizeHints, min_width) == 20);
static_assert(offsetof(SizeHints, max_width) == 28);
static_assert(offsetof(SizeHints, width_inc) == 36);
static_assert(offsetof(SizeHints, min_aspect_num) == 44);
static_assert(offsetof(SizeHints, base_width) == 60);
static_assert(offsetof(SizeHints, win_gravity) == 68);

namespace size_hint {
inline constexpr std::uint32_t program_position = 1u << 2;  // PPosition
inline constexpr std::uint32_t program_size = 1u << 3;      // PSize
inline constexpr std::uint32_t program_min_size = 1u << 4;  // PMinSize
}  // namespace size_hint

// WM_HINTS: nine 32-bit fields.
struct WmHints {
    std::uint32_t flags;
    std::uint32_t input;
    std::uint32_t initial_state;
    std::uint32_t icon_pixmap;
    std::uint32_t icon_window;
    std::int32_t icon_x;
    std::int32_t icon_y;
    std::uint32_t icon_mask;
    std::uint32_t window_group;
};
static_assert(sizeof(WmHints) == 36);
static_assert(offsetof(WmHints, input) == 4);
static_assert(offsetof(WmHints, initial_state) == 8);
static_assert(offsetof(WmHints, icon_pixmap) == 12);
static_assert(offsetof(WmHints, icon_x) == 20);
static_assert(offsetof(WmHints, icon_mask) == 28);
static_assert(offsetof(WmHints, window_group) == 32);

namespace wm_hint {
inline constexpr std::uint32_t input = 1u << 0;  // InputHint
inline constexpr std::uint32_t state = 1u << 1;  // StateHint
inline constexpr std::uint32_t normal_state = 1;
}  // namespace wm_hint

// WM_CLASS (STRING): the instance name and the class name, each ended by a
// NUL byte.
Result<void> setClass(Connection& conn, std::uint32_t window_id, std::string_view instance,
                      std::string_view class_name);

// A property of 8-bit text of the given type (STRING for WM_CLIENT_MACHINE,
// UTF8_STRING for _NET_WM_NAME), bytes as they are.
Result<void> setText(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                     std::uint32_t type, std::string_view text);

// A property of 32-bit CARDINALs (_NET_WM_PID, _NET_WM_ICON).
Result<void> setCardinals(Connection& conn, std::uint32_t window_id, std::uint32_t property,
                          std::span<const std::uint32_t> values);

// WM_NORMAL_HINTS, of type WM_SIZE_HINTS.
Result<void> setNormalHints(Connection& conn, std::uint32_t window_id, const SizeHints& hints);

// WM_HINTS, of type WM_HINTS.
Result<void> setHints(Connection& conn, std::uint32_t window_id, const WmHints& hints);

// The hints of a window that starts at the size the program chose and may be
// made as small as one pixel: PSize (and the obsolete fields) with the size,
// PMinSize 1 by 1.
SizeHints programSizeHints(std::int16_t x, std::int16_t y, std::uint16_t width,
                           std::uint16_t height);

// A window that takes keyboard input when the window manager gives it focus
// and starts in the normal (not iconic) state.
WmHints normalInputHints();

}  // namespace x11
