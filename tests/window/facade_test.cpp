// The window facade on a fake X server: handles, the shared connection and
// the rules of nextEvent.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/window/window.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/fake_display.hpp"

namespace {

using testsupport::PrintTo;

using fakex::kInternAtomsBytes;
using fakex::kWindowRequestsBytes;

WindowCreateOptions options() {
    return WindowCreateOptions{
        .title = "Pathtracer", .x = 0, .y = 0, .width = 600, .height = 400, .fullscreen = false};
}

class Facade : public testing::Test {
protected:
    // A fake server on display 6 that completes the handshake, then plays `then`.
    void serve(std::vector<fakex::Step> then) {
        display_.serve(fakex::windowServerThen(std::move(then)));
    }
    fakex::Transcript finish() {
        fakex::Transcript t = display_.server().finish();
        EXPECT_EQ(t.problem, "");
        return t;
    }

    fakex::FakeDisplay display_{6};
};

TEST_F(Facade, HandlesCountUpAndWindowsShareOneConnection) {
    serve({});
    const std::uint16_t first = window_state::nextWindowHandle;
    Window a = Window::init(options());
    Window b = Window::init(options());
    EXPECT_EQ(a.handle, first);
    EXPECT_EQ(b.handle, first + 1u);
    EXPECT_EQ(window_state::window_count, 2u);
    EXPECT_NE(window_state::rx11W[a.handle].id, window_state::rx11W[b.handle].id);
    a.deinit();
    EXPECT_TRUE(window_state::rx11C_connected);  // b still uses it
    b.deinit();
    EXPECT_FALSE(window_state::rx11C_connected);
    EXPECT_EQ(window_state::nextWindowHandle, first + 2u);  // never given back

    const fakex::Transcript t = finish();
    EXPECT_TRUE(t.client_closed);
    // One setup request, the atoms asked once, two windows' requests and two
    // DestroyWindow.
    EXPECT_EQ(t.client_bytes.size(), 12 + kInternAtomsBytes + 2 * kWindowRequestsBytes + 2 * 8);
}

TEST_F(Facade, ALaterWindowOpensAFreshConnection) {
    serve({});
    Window a = Window::init(options());
    a.deinit();
    EXPECT_TRUE(finish().client_closed);

    serve({});
    Window b = Window::init(options());
    EXPECT_TRUE(window_state::rx11C_connected);
    b.deinit();
    const fakex::Transcript t = finish();
    EXPECT_EQ(t.client_bytes.size(), 12 + kInternAtomsBytes + kWindowRequestsBytes + 8);
}

TEST_F(Facade, NonBlockingWithNothingPendingReturnsNone) {
    serve({});
    Window w = Window::init(options());
    EXPECT_FALSE(nextEvent(false).has_value());
    w.deinit();
    finish();
}

TEST_F(Facade, NonBlockingWithOnlyAnErrorRecordPrintsItAndReturnsNone) {
    serve({fakex::receive(kWindowRequestsBytes), fakex::send(fakex::errorRecord(3, 7, 0x201, 8))});
    Window w = Window::init(options());
    testing::internal::CaptureStderr();
    std::optional<EventData> got;
    // The record may still be on its way: read until the error line shows.
    std::string err;
    for (int i = 0; i < 2000 && err.empty(); ++i) {
        got = nextEvent(false);
        err = testing::internal::GetCapturedStderr();
        if (err.empty()) testing::internal::CaptureStderr();
    }
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(
        err,
        "error .{ .code = 0, .error_code = .Window, .sequence_number = 7, .unknown = 513, "
        ".minor_opcode = 0, .major_opcode = 8, .unused_1 = 0, .unused_2 = { 0, 0, 0, 0, 0 } }\n");
    w.deinit();
    finish();
}

TEST_F(Facade, BlockingConsumesRecordsThatReportNothing) {
    fakex::Bytes pending;
    for (const auto& r : {fakex::record(7), fakex::record(0x80 | 2, 9),
                          fakex::errorRecord(9, 3, 1, 70), fakex::record(35), fakex::record(12)}) {
        pending.insert(pending.end(), r.begin(), r.end());
    }
    serve({fakex::receive(kWindowRequestsBytes), fakex::send(pending)});
    Window w = Window::init(options());
    testing::internal::CaptureStderr();
    const std::optional<EventData> got = nextEvent(true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tag, Event::paint);
    EXPECT_NE(err.find(".error_code = .Drawable"), std::string::npos) << err;
    w.deinit();
    finish();
}

// The window takes part in the window manager's close protocol: the atoms
// asked once, before the window exists, and WM_PROTOCOLS set before it is
// mapped.
TEST_F(Facade, TheCloseProtocolIsSetUpByteForByte) {
    serve({});
    Window w = Window::init(options());
    const std::uint32_t id = window_state::rx11W[w.handle].id;
    w.deinit();
    const fakex::Transcript t = finish();
    const fakex::Bytes& b = t.client_bytes;
    ASSERT_EQ(b.size(), 12 + kInternAtomsBytes + kWindowRequestsBytes + 8);
    EXPECT_EQ(fakex::hex(fakex::Bytes(b.begin() + 12, b.begin() + 12 + kInternAtomsBytes)),
              "10 00 05 00 0C 00 00 00 57 4D 5F 50 52 4F 54 4F 43 4F 4C 53 "  // WM_PROTOCOLS
              "10 00 06 00 10 00 00 00 57 4D 5F 44 45 4C 45 54 45 5F 57 49 4E 44 4F 57");
    fakex::Bytes protocols;
    fakex::put8(protocols, 18);  // ChangeProperty, Replace
    fakex::put8(protocols, 0);
    fakex::put16(protocols, 7);
    fakex::put32(protocols, id);
    fakex::put32(protocols, fakex::kWmProtocols);
    fakex::put32(protocols, 4);  // ATOM
    fakex::put32(protocols, 32);
    fakex::put32(protocols, 1);
    fakex::put32(protocols, fakex::kWmDeleteWindow);
    const auto at = b.begin() + 12 + kInternAtomsBytes + 40 + 36;
    EXPECT_EQ(fakex::hex(fakex::Bytes(at, at + 28)), fakex::hex(protocols));
    EXPECT_EQ(at[28], 8);  // MapWindow after it
}

// Somebody else destroyed the window (xdotool windowclose, a tiling window
// manager): the program hears closewindow and sends nothing more for it.
TEST_F(Facade, AWindowDestroyedElsewhereClosesAndIsNotDestroyedAgain) {
    serve({fakex::receive(kWindowRequestsBytes), fakex::send(fakex::destroyNotify())});
    Window w = Window::init(options());
    ASSERT_EQ(window_state::rx11W[w.handle].id, fakex::kFirstWindow);
    const std::optional<EventData> got = nextEvent(true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tag, Event::closewindow);
    w.deinit();
    const fakex::Transcript t = finish();
    EXPECT_EQ(t.client_bytes.size(),
              12 + kInternAtomsBytes + kWindowRequestsBytes);  // no DestroyWindow
    EXPECT_TRUE(t.client_closed);
}

struct VisualCase {
    const char* name;
    fakex::Setup setup;
    const char* line;  // printed before the connection is given up; empty: accepted
};

class RootVisual : public Facade, public testing::WithParamInterface<VisualCase> {};

TEST_P(RootVisual, OnlyDepth24TrueColorWithTheCanvasMasksIsAccepted) {
    display_.serve(fakex::handshakeThen({}, GetParam().setup));
    testing::internal::CaptureStderr();
    auto c = rx11::Connection::init();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string want = GetParam().line;
    if (want.empty()) {
        ASSERT_TRUE(c) << errorName(c.error());
        c->deinit();
    } else {
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), Error::UnsupportedVisual);
    }
    EXPECT_EQ(err, want.empty() ? ""
                                : want +
                                      "; the window needs depth 24 TrueColor with masks 0xFF0000 "
                                      "0xFF00 0xFF\n");
    const fakex::Transcript t = finish();
    EXPECT_TRUE(t.client_closed);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, RootVisual,
    testing::Values(
        VisualCase{"truecolor_24", {}, ""},
        VisualCase{"depth_16",
                   {.root_depth = 16, .red_mask = 0xF800, .green_mask = 0x7E0, .blue_mask = 0x1F},
                   "unsupported display: root depth 16, visual class TrueColor"},
        VisualCase{
            "depth_30",
            {.root_depth = 30, .red_mask = 0x3FF00000, .green_mask = 0xFFC00, .blue_mask = 0x3FF},
            "unsupported display: root depth 30, visual class TrueColor"},
        VisualCase{"directcolor_24",
                   {.visual_class = 5},
                   "unsupported display: root depth 24, visual class DirectColor"},
        VisualCase{"pseudocolor_8",
                   {.root_depth = 8, .visual_class = 3},
                   "unsupported display: root depth 8, visual class PseudoColor"},
        VisualCase{"unknown_class",
                   {.visual_class = 9},
                   "unsupported display: root depth 24, visual class 9"},
        VisualCase{"bgr_masks",
                   {.red_mask = 0xFF, .blue_mask = 0xFF0000},
                   "unsupported display: root depth 24, visual class TrueColor"},
        VisualCase{"root_visual_not_listed",
                   {.list_root_visual = false},
                   "unsupported display: root depth 24, visual class not listed"}),
    [](const testing::TestParamInfo<VisualCase>& i) { return i.param.name; });

using FacadeDeath = Facade;

TEST_F(FacadeDeath, AReplyIsAnEventReadFailure) {
    serve({fakex::receive(kWindowRequestsBytes), fakex::send(fakex::record(1))});
    EXPECT_DEATH(
        {
            Window::init(options());
            nextEvent(true);
        },
        "unhandled reply\nthread [0-9]+ panic: event read failed\n");
}

TEST_F(FacadeDeath, TheServerHangingUpIsAnEventReadFailure) {
    serve({fakex::receive(kWindowRequestsBytes), fakex::hangUp()});
    EXPECT_DEATH(
        {
            Window::init(options());
            while (!nextEvent(false)) {
            }
        },
        "thread [0-9]+ panic: event read failed\nerror: ProtocolClosed\n");
}

TEST_F(FacadeDeath, ASeventeenthWindowIsRefused) {
    serve({});
    EXPECT_DEATH(
        {
            for (std::size_t i = window_state::nextWindowHandle; i <= window_state::maxWindows;
                 ++i) {
                Window::init(options());
            }
        },
        "thread [0-9]+ panic: window creation failed");
}

TEST_F(FacadeDeath, NoDisplayPanicsWithAnEmptyMessageAndNamesTheCause) {
    display_.env().set("DISPLAY", nullptr);
    EXPECT_DEATH(Window::init(options()), "thread [0-9]+ panic: \nerror: DisplayNotFound\n");
}

// The reason fills whole 4-byte units: padding would put NUL bytes in the
// output, which the death-test matcher cannot read past.
TEST_F(FacadeDeath, ARefusedHandshakePrintsTheReasonThenPanics) {
    display_.serve({fakex::receiveSetupRequest(), fakex::send(fakex::refusalAnswer("Not you!"))});
    EXPECT_DEATH(Window::init(options()),
                 "major 11 minor 0 reasonlen 8\nreturned bytes 8\nprotocol setup fail: Not you!\n"
                 "(.|\n)*thread [0-9]+ panic: \nerror: ConnectionSetupFailed\n");
}

}  // namespace
