// The window facade on a fake X server: handles, the shared connection and
// the rules of nextEvent.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/window/window.hpp"
#include "tests/x11/fake_x_server.hpp"
#include "tests/x11/scoped_env.hpp"

namespace {

constexpr std::size_t kWindowRequestsBytes = 40 + 36 + 8;  // CreateWindow, title, MapWindow

WindowCreateOptions options() {
    return WindowCreateOptions{.title = "Pathtracer", .x = 0, .y = 0, .width = 600,
                               .height = 400, .fullscreen = false};
}

class Facade : public testing::Test {
protected:
    // A fake server on display 6 that completes the handshake, then plays `then`.
    void serve(std::vector<fakex::Step> then) {
        server_.emplace(fakex::handshakeThen(std::move(then)), 6);
        env_.set("DISPLAY", ":6").set("XAUTHORITY", "/nonexistent/.Xauthority");
        env_.socketDirectory(server_->socketDirectory());
    }
    fakex::Transcript finish() {
        fakex::Transcript t = server_->finish();
        EXPECT_EQ(t.problem, "");
        return t;
    }

    fakex::ScopedEnv env_;
    std::optional<fakex::FakeXServer> server_;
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
    // One setup request, two windows' requests and two DestroyWindow.
    EXPECT_EQ(t.client_bytes.size(), 12 + 2 * kWindowRequestsBytes + 2 * 8);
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
    EXPECT_EQ(t.client_bytes.size(), 12 + kWindowRequestsBytes + 8);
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
    EXPECT_EQ(err,
              "error .{ .code = 0, .error_code = .Window, .sequence_number = 7, .unknown = 513, "
              ".minor_opcode = 0, .major_opcode = 8, .unused_1 = 0, .unused_2 = { 0, 0, 0, 0, 0 } }\n");
    w.deinit();
    finish();
}

TEST_F(Facade, BlockingConsumesRecordsThatReportNothing) {
    fakex::Bytes pending;
    for (const auto& r : {fakex::record(7), fakex::record(0x80 | 2, 9), fakex::errorRecord(9, 3, 1, 70),
                          fakex::record(35), fakex::record(12)}) {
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
            for (std::size_t i = window_state::nextWindowHandle; i <= window_state::maxWindows; ++i) {
                Window::init(options());
            }
        },
        "thread [0-9]+ panic: window creation failed");
}

TEST_F(FacadeDeath, NoDisplayPanicsWithAnEmptyMessageAndNamesTheCause) {
    env_.set("DISPLAY", nullptr);
    EXPECT_DEATH(Window::init(options()), "thread [0-9]+ panic: \nerror: DisplayNotFound\n");
}

// The reason fills whole 4-byte units: padding would put NUL bytes in the
// output, which the death-test matcher cannot read past.
TEST_F(FacadeDeath, ARefusedHandshakePrintsTheReasonThenPanics) {
    server_.emplace(std::vector<fakex::Step>{fakex::receiveSetupRequest(),
                                             fakex::send(fakex::refusalAnswer("Not you!"))},
                    6);
    env_.set("DISPLAY", ":6").set("XAUTHORITY", "/nonexistent/.Xauthority");
    env_.socketDirectory(server_->socketDirectory());
    EXPECT_DEATH(Window::init(options()),
                 "major 11 minor 0 reasonlen 8\nreturned bytes 8\nprotocol setup fail: Not you!\n"
                 "(.|\n)*thread [0-9]+ panic: \nerror: ConnectionSetupFailed\n");
}

}  // namespace
