// Translating X11 records into the backend-neutral events.
#include <cstring>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "src/window/adapters/rx11.hpp"
#include "tests/support/events.hpp"

namespace {

x11::Response recordWith(std::uint8_t code, std::uint8_t detail = 0) {
    x11::Response r{};
    r.code = code;
    r.unknown_1 = detail;
    return r;
}

template <class T>
void putAt(x11::Response& r, std::size_t offset, T value) {
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + offset, &value, sizeof value);
}

struct TranslationCase {
    const char* name;
    x11::Response record;
    std::optional<EventData> want;
};

x11::Response pointerRecord(std::uint8_t code, std::int16_t x, std::int16_t y) {
    x11::Response r = recordWith(code);
    putAt(r, 20, std::int16_t{1000});  // root coordinates: not reported
    putAt(r, 22, std::int16_t{1000});
    putAt(r, 24, x);
    putAt(r, 26, y);
    return r;
}

x11::Response configureRecord(std::uint16_t w, std::uint16_t h) {
    x11::Response r = recordWith(22);
    putAt(r, 16, std::int16_t{50});  // position: not reported
    putAt(r, 18, std::int16_t{60});
    putAt(r, 20, w);
    putAt(r, 22, h);
    return r;
}

void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

class Translation : public testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, GivesTheEventOrNone) {
    const TranslationCase& t = GetParam();
    const std::optional<EventData> got = rx11::eventDataFrom(t.record);
    ASSERT_EQ(got.has_value(), t.want.has_value());
    if (!got) return;
    EXPECT_EQ(got->tag, t.want->tag);
    switch (got->tag) {
        case Event::keydown:
        case Event::keyup: EXPECT_EQ(got->payload.key, t.want->payload.key); break;
        case Event::resize:
            EXPECT_EQ(got->payload.size.width, t.want->payload.size.width);
            EXPECT_EQ(got->payload.size.height, t.want->payload.size.height);
            break;
        case Event::pointermove:
        case Event::pointerdown:
        case Event::pointerup:
            EXPECT_EQ(got->payload.position.x, t.want->payload.position.x);
            EXPECT_EQ(got->payload.position.y, t.want->payload.position.y);
            break;
        default: break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, Translation,
    testing::Values(
        TranslationCase{"escape", recordWith(2, 9), testevents::key(Event::keydown, Key::escape)},
        TranslationCase{"up", recordWith(2, 111), testevents::key(Event::keydown, Key::up)},
        TranslationCase{"left", recordWith(2, 113), testevents::key(Event::keydown, Key::left)},
        TranslationCase{"right", recordWith(2, 114), testevents::key(Event::keydown, Key::right)},
        TranslationCase{"down", recordWith(2, 116), testevents::key(Event::keydown, Key::down)},
        TranslationCase{"keycode_112", recordWith(2, 112), testevents::key(Event::keydown, Key::unknown)},
        TranslationCase{"keycode_115", recordWith(2, 115), testevents::key(Event::keydown, Key::unknown)},
        TranslationCase{"release", recordWith(3, 9), testevents::key(Event::keyup, Key::escape)},
        TranslationCase{"button_press", pointerRecord(4, -3, 700),
                        testevents::position(Event::pointerdown, -3, 700)},
        TranslationCase{"button_release", pointerRecord(5, 12, -1),
                        testevents::position(Event::pointerup, 12, -1)},
        TranslationCase{"motion", pointerRecord(6, 32767, -32768),
                        testevents::position(Event::pointermove, 32767, -32768)},
        TranslationCase{"expose", recordWith(12), testevents::bare(Event::paint)},
        TranslationCase{"configure", configureRecord(640, 480), testevents::resize(640, 480)},
        TranslationCase{"configure_large", configureRecord(65535, 1), testevents::resize(65535, 1)},
        TranslationCase{"enter", recordWith(7), std::nullopt},
        TranslationCase{"focus_in", recordWith(9), std::nullopt},
        TranslationCase{"map_notify", recordWith(19), std::nullopt},
        TranslationCase{"client_message", recordWith(33), std::nullopt},
        TranslationCase{"mapping_notify", recordWith(34), std::nullopt},
        TranslationCase{"extension_event", recordWith(35), std::nullopt},
        TranslationCase{"send_event_key", recordWith(0x80 | 2, 9), std::nullopt},
        TranslationCase{"send_event_client_message", recordWith(0x80 | 33), std::nullopt},
        TranslationCase{"error_record", recordWith(0, 3), std::nullopt}),
    [](const testing::TestParamInfo<TranslationCase>& i) { return i.param.name; });

TEST(Translation, EveryExposeIsOnePaintWhateverItsCount) {
    x11::Response r = recordWith(12);
    putAt(r, 16, std::uint16_t{2});  // two more exposures follow
    for (int i = 0; i < 3; ++i) {
        const auto got = rx11::eventDataFrom(r);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->tag, Event::paint);
    }
}

}  // namespace
