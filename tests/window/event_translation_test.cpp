// Translating X11 records into the backend-neutral events.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "src/window/adapters/rx11.hpp"
#include "tests/support/events.hpp"
#include "tests/support/named_case.hpp"

namespace {

using testsupport::PrintTo;

// Window ids the cases tell apart: kOurWindow and kOurOtherWindow are entered in kLiveWindows,
// kOtherWindow never is, so a record naming it stands for a window of some other client. Adding it
// to that table would turn the cases that expect nothing for it.
constexpr std::uint32_t kOurWindow = 0x00400001;
constexpr std::uint32_t kOtherWindow = 0x00A00007;
// The atom values are arbitrary but must be non-zero and differ from each other. They must also
// differ from 0x12F and 0x200, which cases below use as a protocol and a message type that match
// none of them.
constexpr std::uint32_t kWmProtocols = 0x12D;
constexpr std::uint32_t kWmDeleteWindow = 0x12E;
constexpr std::uint32_t kNetWmPing = 0x140;
// Listed first in kLiveWindows, ahead of kOurWindow, so a lookup that took the first entry instead
// of comparing ids would find 300 by 200 for kOurWindow and fail the case that sends 640 by 480.
constexpr std::uint32_t kOurOtherWindow = 0x00400009;
// Our window was created at 600 by 400 and the server has since reported
// 640 by 480; the other one still has the size it was created with.
constexpr rx11::KnownWindow kLiveWindows[] = {{.id = kOurOtherWindow, .size = {300, 200}},
                                              {.id = kOurWindow, .size = {640, 480}}};
// Differs from every window id above, so its presence in the window field of a ping's answer shows
// that the field was rewritten and not copied.
constexpr std::uint32_t kRoot = 0x000004A1;

// Shared by the table-driven cases of both suites and never changed by them: translation is given
// the known sizes here, so a case's result does not depend on the cases run before it.
const rx11::EventContext kContext{.windows = kLiveWindows,
                                  .wm_protocols = kWmProtocols,
                                  .wm_delete_window = kWmDeleteWindow,
                                  .net_wm_ping = kNetWmPing};

// The bit X11 sets in an event's code when a client sent it with SendEvent. Or-ed with a code it
// gives the sent form: 0x80 | 22 is 150, a ConfigureNotify that did not originate in the server.
constexpr std::uint8_t kSynthetic = 0x80;

// Starts from an all-zero record, so a field that no helper fills reads as 0. The detail byte
// means something else for each code: the keycode for key events, the format for a ClientMessage.
x11::Response recordWith(std::uint8_t code, std::uint8_t detail = 0) {
    x11::Response r{};
    r.code = code;
    r.unknown_1 = detail;
    return r;
}

// Takes the record by value and returns the changed copy, so calls can be nested or chained and
// the caller's record stays as it was. The type of `value` decides how many bytes are written,
// which is why callers spell out std::int16_t{1000}: two bytes at 20 must not spill into the field
// at 22.
template <class T>
x11::Response putAt(x11::Response r, std::size_t offset, T value) {
    // Copies in the host's byte order, whatever the alignment of the offset. Nothing checks the
    // range: offset plus the size of the value must stay within the record.
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + offset, &value, sizeof value);
    return r;
}

// One row of the table: the record goes in, `want` comes out, and an empty `want` means the record
// must be dropped without an event. GoogleTest uses `name` as the test's suffix, so it has to be
// unique in the table and made of letters, digits and underscores.
struct TranslationCase {
    const char* name;
    x11::Response record;
    std::optional<EventData> want;
};

// Serves presses, releases and motion alike, since the three share one layout. The root pair is
// 1000, a value no case expects, so reading offsets 20 and 22 in place of 24 and 26 shows up as a
// wrong position. The window fields stay 0.
x11::Response pointerRecord(std::uint8_t code, std::int16_t x, std::int16_t y) {
    x11::Response r = recordWith(code);
    r = putAt(r, 20, std::int16_t{1000});  // root coordinates: not reported
    r = putAt(r, 22, std::int16_t{1000});
    r = putAt(r, 24, x);
    return putAt(r, 26, y);
}

// The size sits at 20 and 22, behind the position at 16 and 18, whose 50 and 60 match no expected
// size. With the default code the record is the server's own report; passing kSynthetic | 22 makes
// it one sent by a client, which is held against the known size of `window`.
x11::Response configureRecord(std::uint16_t w, std::uint16_t h, std::uint8_t code = 22,
                              std::uint32_t window = kOurWindow) {
    x11::Response r = recordWith(code);
    r = putAt(r, 4, window);  // event
    r = putAt(r, 8, window);
    r = putAt(r, 16, std::int16_t{50});  // position: not reported
    r = putAt(r, 18, std::int16_t{60});
    r = putAt(r, 20, w);
    return putAt(r, 22, h);
}

// The rectangle lies at offsets 8 to 15. The count of exposures still to follow, at 16, stays 0
// unless a test writes it.
x11::Response exposeRecord(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                           std::uint8_t code = 12) {
    x11::Response r = putAt(recordWith(code), 4, kOurWindow);
    r = putAt(r, 8, x);
    r = putAt(r, 10, y);
    r = putAt(r, 12, w);
    return putAt(r, 14, h);
}

// Offset 4 is the window the event is delivered to and 8 the one destroyed; both get the same id,
// as when a window's own structure events are selected.
x11::Response destroyRecord(std::uint32_t window) {
    return putAt(putAt(recordWith(17), 4, window), 8, window);
}

// A ClientMessage as a window manager sends it: synthetic, format 32.
x11::Response clientMessage(std::uint32_t type, std::uint32_t data0,
                            std::uint32_t window = kOurWindow, std::uint8_t format = 32,
                            std::uint8_t code = kSynthetic | 33) {
    // The format travels in the detail byte. With format 32 the data is five 32-bit words from
    // offset 12, so data[0], which names the protocol, is at 12 and data[1] at 16.
    x11::Response r = recordWith(code, format);
    r = putAt(r, 4, window);
    r = putAt(r, 8, type);
    r = putAt(r, 12, data0);
    return putAt(r, 16, std::uint32_t{0x5A5A});  // the time stamp
}

// The expected event for an Expose: the rectangle is carried over unclipped, even one such as
// 65535 wide at x 65535.
EventData paint(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
    EventData d = testevents::bare(Event::paint);
    d.payload.area = Area{x, y, w, h};
    return d;
}

// The table's cases run as Records/Translation, while the plain TESTs further down form a suite
// named Translation; a filter of Translation.* selects only the latter.
class Translation : public testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, GivesTheEventOrNone) {
    const TranslationCase& t = GetParam();
    const std::optional<EventData> got = rx11::eventDataFrom(t.record, kContext);
    // Has to be an ASSERT: past this line `got` and `want` are either both filled or both empty,
    // and the single check of `got` below then covers reading `want` as well.
    ASSERT_EQ(got.has_value(), t.want.has_value());
    if (!got) return;
    EXPECT_EQ(got->tag, t.want->tag);
    // Compares only the payload member that belongs to the tag. A new event that carries a payload
    // needs its own case here, or it falls to the default and only its tag is checked.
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
        case Event::paint:
            EXPECT_EQ(got->payload.area.x, t.want->payload.area.x);
            EXPECT_EQ(got->payload.area.y, t.want->payload.area.y);
            EXPECT_EQ(got->payload.area.width, t.want->payload.area.width);
            EXPECT_EQ(got->payload.area.height, t.want->payload.area.height);
            break;
        default: break;
    }
}

// Keycodes 112 and 115 lie between the arrows' 111, 113, 114 and 116 and must still give a
// keydown, with Key::unknown. The sent bit matters by kind: sent keys, pointer events, exposures
// and destroys are dropped, a sent configure passes only with its window's known size, and a close
// request counts with or without the bit.
INSTANTIATE_TEST_SUITE_P(
    Records, Translation,
    testing::Values(
        TranslationCase{"escape", recordWith(2, 9), testevents::key(Event::keydown, Key::escape)},
        TranslationCase{"up", recordWith(2, 111), testevents::key(Event::keydown, Key::up)},
        TranslationCase{"left", recordWith(2, 113), testevents::key(Event::keydown, Key::left)},
        TranslationCase{"right", recordWith(2, 114), testevents::key(Event::keydown, Key::right)},
        TranslationCase{"down", recordWith(2, 116), testevents::key(Event::keydown, Key::down)},
        TranslationCase{"keycode_112", recordWith(2, 112),
                        testevents::key(Event::keydown, Key::unknown)},
        TranslationCase{"keycode_115", recordWith(2, 115),
                        testevents::key(Event::keydown, Key::unknown)},
        TranslationCase{"release", recordWith(3, 9), testevents::key(Event::keyup, Key::escape)},
        TranslationCase{"button_press", pointerRecord(4, -3, 700),
                        testevents::position(Event::pointerdown, -3, 700)},
        TranslationCase{"button_release", pointerRecord(5, 12, -1),
                        testevents::position(Event::pointerup, 12, -1)},
        TranslationCase{"motion", pointerRecord(6, 32767, -32768),
                        testevents::position(Event::pointermove, 32767, -32768)},
        TranslationCase{"expose", exposeRecord(10, 20, 300, 40), paint(10, 20, 300, 40)},
        TranslationCase{"expose_past_any_canvas", exposeRecord(65535, 1, 65535, 65535),
                        paint(65535, 1, 65535, 65535)},
        // The server's reports are the window's sizes, whatever they are.
        TranslationCase{"configure", configureRecord(800, 500), testevents::resize(800, 500)},
        TranslationCase{"configure_large", configureRecord(65535, 1), testevents::resize(65535, 1)},
        TranslationCase{"configure_of_a_window_not_ours",
                        configureRecord(800, 500, 22, kOtherWindow), testevents::resize(800, 500)},
        // A window manager that moves or reparents the window without
        // resizing it reports the size itself (ICCCM 4.1.5): the one the
        // server last reported, or, before any report, the one it was
        // created with.
        TranslationCase{"configure_sent_with_the_current_size",
                        configureRecord(640, 480, kSynthetic | 22), testevents::resize(640, 480)},
        TranslationCase{"configure_sent_with_the_created_size_before_any_report",
                        configureRecord(300, 200, kSynthetic | 22, kOurOtherWindow),
                        testevents::resize(300, 200)},
        // Once the server has reported a size, the created one is history.
        TranslationCase{"configure_sent_with_the_created_size_after_a_report",
                        configureRecord(600, 400, kSynthetic | 22), std::nullopt},
        // Only the server changes a window's size: any other size a client
        // sends is not the window's.
        TranslationCase{"configure_sent_with_another_size",
                        configureRecord(30000, 30000, kSynthetic | 22), std::nullopt},
        TranslationCase{"configure_sent_with_the_current_width_only",
                        configureRecord(640, 400, kSynthetic | 22), std::nullopt},
        TranslationCase{"configure_sent_with_the_created_height_only",
                        configureRecord(30000, 400, kSynthetic | 22), std::nullopt},
        TranslationCase{"configure_sent_with_the_size_of_our_other_window",
                        configureRecord(300, 200, kSynthetic | 22), std::nullopt},
        TranslationCase{"configure_sent_before_any_report_with_another_size",
                        configureRecord(640, 480, kSynthetic | 22, kOurOtherWindow), std::nullopt},
        TranslationCase{"configure_sent_for_another_window",
                        configureRecord(600, 400, kSynthetic | 22, kOtherWindow), std::nullopt},
        TranslationCase{"destroy_of_our_window", destroyRecord(kOurWindow),
                        testevents::bare(Event::closewindow)},
        TranslationCase{"destroy_of_another_window", destroyRecord(kOtherWindow), std::nullopt},
        TranslationCase{"destroy_sent_by_a_client",
                        putAt(destroyRecord(kOurWindow), 0, kSynthetic | 17), std::nullopt},
        TranslationCase{"delete_window", clientMessage(kWmProtocols, kWmDeleteWindow),
                        testevents::bare(Event::closewindow)},
        TranslationCase{"delete_window_not_marked_sent",
                        clientMessage(kWmProtocols, kWmDeleteWindow, kOurWindow, 32, 33),
                        testevents::bare(Event::closewindow)},
        TranslationCase{"take_focus", clientMessage(kWmProtocols, 0x12F), std::nullopt},
        // Answered by the connection, never reported.
        TranslationCase{"ping", clientMessage(kWmProtocols, kNetWmPing), std::nullopt},
        TranslationCase{"another_message_type", clientMessage(0x200, kWmDeleteWindow),
                        std::nullopt},
        TranslationCase{"delete_window_for_another_window",
                        clientMessage(kWmProtocols, kWmDeleteWindow, kOtherWindow), std::nullopt},
        TranslationCase{"delete_window_in_format_8",
                        clientMessage(kWmProtocols, kWmDeleteWindow, kOurWindow, 8), std::nullopt},
        TranslationCase{"enter", recordWith(7), std::nullopt},
        TranslationCase{"focus_in", recordWith(9), std::nullopt},
        TranslationCase{"map_notify", recordWith(19), std::nullopt},
        TranslationCase{"mapping_notify", recordWith(34), std::nullopt},
        TranslationCase{"extension_event", recordWith(35), std::nullopt},
        TranslationCase{"send_event_key", recordWith(kSynthetic | 2, 9), std::nullopt},
        TranslationCase{"send_event_pointer", pointerRecord(kSynthetic | 4, 1, 1), std::nullopt},
        TranslationCase{"send_event_expose", exposeRecord(0, 0, 10, 10, kSynthetic | 12),
                        std::nullopt},
        TranslationCase{"error_record", recordWith(0, 3), std::nullopt}),
    [](const testing::TestParamInfo<TranslationCase>& i) { return i.param.name; });

// The same record, with a count of 2, is translated three times and must give a paint each time.
// An implementation that waited for a count of 0, or merged the exposures, would return nothing
// here.
TEST(Translation, EveryExposeIsOnePaintWhateverItsCount) {
    const x11::Response r =
        putAt(exposeRecord(0, 0, 5, 5), 16, std::uint16_t{2});  // two more follow
    for (int i = 0; i < 3; ++i) {
        const auto got = rx11::eventDataFrom(r, kContext);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->tag, Event::paint);
    }
}

TEST(Translation, NoCloseRequestOrPingBeforeTheAtomsAreKnown) {
    // Atom 0 is None: a message naming it is nobody's close request or ping.
    const rx11::EventContext before{.windows = kLiveWindows};
    // With type and data[0] both 0, the message equals the atoms this context leaves unset, so
    // comparing for equality alone would take it for a close request, and in the next check for a
    // ping.
    EXPECT_FALSE(rx11::eventDataFrom(clientMessage(0, 0), before).has_value());
    EXPECT_FALSE(rx11::pingAnswer(*x11::isEvent(clientMessage(0, 0)), before, kRoot).has_value());
}

// What the table holds for a window: "now WxH", or "not ours".
std::string sizesOf(const rx11::WindowTable& table, std::uint32_t window) {
    // Looks the window up by id, not by position, so the checks hold in whatever order the table
    // keeps its entries.
    for (const rx11::KnownWindow& w : table.live()) {
        if (w.id != window) continue;
        return "now " + std::to_string(w.size.width) + "x" + std::to_string(w.size.height);
    }
    return "not ours";
}

// The table of our windows keeps each one's size as the server reports it;
// what other clients send changes nothing, nor does the server's report of
// a window that is not ours.
TEST(WindowTable, FollowsOnlyWhatTheServerReportsOfOurWindows) {
    rx11::WindowTable table;
    table.add(kOurWindow, {600, 400});
    table.add(kOurOtherWindow, {300, 200});
    // Dereferences the result of isEvent unchecked, so it may only be handed records that are
    // events, as the configure and destroy records here are.
    const auto follow = [&table](const x11::Response& r) { table.follow(*x11::isEvent(r)); };

    // A size sent by a client must leave the created 600 by 400 in place; storing it would make
    // later sent configures be compared with a size the window never had.
    follow(configureRecord(30000, 30000, kSynthetic | 22));
    EXPECT_EQ(sizesOf(table, kOurWindow), "now 600x400");
    follow(configureRecord(800, 500));
    // A genuine server report, but for a window never added: it must neither create an entry nor
    // touch the 800 by 500 just stored.
    follow(configureRecord(1, 1, 22, kOtherWindow));
    EXPECT_EQ(sizesOf(table, kOurWindow), "now 800x500");
    EXPECT_EQ(sizesOf(table, kOurOtherWindow), "now 300x200");
    EXPECT_EQ(sizesOf(table, kOtherWindow), "not ours");

    // Neither destroy may remove anything: the first names our window but was sent by a client,
    // the second comes from the server but names a foreign window. Both entries are therefore
    // still counted.
    follow(putAt(destroyRecord(kOurOtherWindow), 0, kSynthetic | 17));
    follow(destroyRecord(kOtherWindow));
    EXPECT_EQ(table.live().size(), 2u);
    // The server's own destroy of our window is what removes the entry, and only that one: the
    // other window keeps its last reported size.
    follow(destroyRecord(kOurOtherWindow));
    EXPECT_EQ(sizesOf(table, kOurOtherWindow), "not ours");
    EXPECT_EQ(sizesOf(table, kOurWindow), "now 800x500");
}

// A window manager's ping: the answer is the same message, unmarked, with the
// root window in its window field; everything else in it (the time stamp,
// the window in data[2]) goes back as it came.
struct PingCase {
    const char* name;
    x11::Response record;
    // False means pingAnswer must return nothing, not an unchanged copy of the message.
    bool answered;
};

class Ping : public testing::TestWithParam<PingCase> {};

TEST_P(Ping, IsAnsweredOnlyWhenItIsOneForOurWindow) {
    // Offset 20 is data[2]. It names kOurWindow in every case, even those whose window field holds
    // another id, so the verdict has to come from the field at offset 4: the case for another
    // window stays unanswered although data[2] is ours.
    const x11::Response record = putAt(GetParam().record, 20, kOurWindow);
    const auto answer = rx11::pingAnswer(*x11::isEvent(record), kContext, kRoot);
    ASSERT_EQ(answer.has_value(), GetParam().answered);
    if (!answer) return;
    // Built from the record itself, so just two things may differ: the window field and the code,
    // which drops from 161 (0x80 | 33) to 33. A ping that came unmarked already has code 33.
    x11::Response want = putAt(record, 4, kRoot);
    want.code = 33;
    // Compares the whole record, so a time stamp, data[2] or detail byte that was lost or altered
    // on the way back fails too.
    EXPECT_EQ(std::memcmp(&*answer, &want, sizeof want), 0);
}

// Each refused case departs from a valid ping in one respect: window, format, message type,
// protocol or event code. The last keeps all the ping's fields and changes just the code to 28, so
// a match on the fields alone would wrongly answer it.
INSTANTIATE_TEST_SUITE_P(
    Messages, Ping,
    testing::Values(
        PingCase{"from_the_window_manager", clientMessage(kWmProtocols, kNetWmPing), true},
        PingCase{"not_marked_sent", clientMessage(kWmProtocols, kNetWmPing, kOurWindow, 32, 33),
                 true},
        PingCase{"for_our_other_window", clientMessage(kWmProtocols, kNetWmPing, kOurOtherWindow),
                 true},
        PingCase{"for_another_window", clientMessage(kWmProtocols, kNetWmPing, kOtherWindow),
                 false},
        PingCase{"in_format_8", clientMessage(kWmProtocols, kNetWmPing, kOurWindow, 8), false},
        PingCase{"in_format_16", clientMessage(kWmProtocols, kNetWmPing, kOurWindow, 16), false},
        PingCase{"another_message_type", clientMessage(0x200, kNetWmPing), false},
        PingCase{"delete_window", clientMessage(kWmProtocols, kWmDeleteWindow), false},
        PingCase{"not_a_client_message",
                 putAt(clientMessage(kWmProtocols, kNetWmPing), 0, std::uint8_t{kSynthetic | 28}),
                 false}),
    [](const testing::TestParamInfo<PingCase>& i) { return i.param.name; });

}  // namespace
