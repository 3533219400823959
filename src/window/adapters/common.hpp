// Backend-neutral event and option types shared by the window facade and its
// backends.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

enum class Event : std::uint8_t {
    unknown = 0,
    paint = 1,  // payload: area
    closewindow = 2,
    keydown = 3,      // payload: key
    keyup = 4,        // payload: key
    resize = 5,       // payload: size
    pointermove = 6,  // payload: position
    pointerdown = 7,  // payload: position
    pointerup = 8,    // payload: position
};

enum class Key : std::uint8_t { unknown = 0, escape = 1, up = 2, left = 3, down = 4, right = 5 };

// A pointer position in window coordinates, pixels from the top-left corner.
struct Position {
    std::int16_t x;
    std::int16_t y;
};

// The new inner size of a window in pixels.
struct Size {
    std::uint16_t width;
    std::uint16_t height;
};

// A rectangle of a window in pixels: the part to paint again.
struct Area {
    std::uint16_t x;
    std::uint16_t y;
    std::uint16_t width;
    std::uint16_t height;
};

struct EventData {
    union Payload {
        Key key;
        Size size;
        Position position;
        Area area;
    } payload;
    Event tag;
};
static_assert(sizeof(EventData::Payload) == 8);

struct WindowCreateOptions {
    std::string_view title;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool fullscreen = false;  // accepted and not acted on
    // The program's names for window rules and taskbar grouping: the
    // instance (usually the program's file name) and the class (the same,
    // capitalised).
    std::string_view instance_name;
    std::string_view class_name;
    // Pictures for taskbars and switchers, one after the other, each its
    // width, its height, then its pixels row by row as 0xAARRGGBB words;
    // empty for none. Not copied: it must outlive the window's creation.
    std::span<const std::uint32_t> icon;
};

enum class WindowManagerIntegration : std::uint8_t { win32 = 0, rx11 = 1, xcb = 2 };
