// Builders of backend-neutral events for tests.
#pragma once

#include <cstdint>

#include "src/window/adapters/common.hpp"

namespace testevents {

// Value-initialises the event before setting the tag; the other builders start from this and fill
// in one payload member.
inline EventData bare(Event tag) {
    EventData d{};
    d.tag = tag;
    return d;
}

// The caller must pass a tag whose payload is the key, since nothing here checks it.
inline EventData key(Event tag, Key k) {
    EventData d = bare(tag);
    d.payload.key = k;
    return d;
}

inline EventData position(Event tag, std::int16_t x, std::int16_t y) {
    EventData d = bare(tag);
    d.payload.position = Position{x, y};
    return d;
}

inline EventData resize(std::uint16_t w, std::uint16_t h) {
    EventData d = bare(Event::resize);
    d.payload.size = Size{w, h};
    return d;
}

}  // namespace testevents
