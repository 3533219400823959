// The window facade on a fake X server: handles, the shared connection and
// the rules of nextEvent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/support/diag.hpp"
#include "src/window/window.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/fake_display.hpp"

namespace {

using testsupport::PrintTo;

using fakex::kInternAtomsBytes;

// Two pictures, 2 by 1 and 1 by 1, so that the icon's words go out as given.
const std::vector<std::uint32_t> kIcon = {2, 1, 0xFF000000, 0xFFFFFFFF, 1, 1, 0xFF808080};

WindowCreateOptions options() {
    return WindowCreateOptions{.title = "Pathtracer",
                               .x = 0,
                               .y = 0,
                               .width = 600,
                               .height = 400,
                               .fullscreen = false,
                               .instance_name = "pathtracer",
                               .class_name = "Pathtracer",
                               .icon = kIcon};
}

const std::size_t kWindowRequestsBytes = fakex::windowRequestsBytes({.icon_words = kIcon.size()});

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

// Before the window exists, every atom it needs is asked for at once and the
// replies are read after; before it is mapped, it tells the window manager
// who it is (names, machine, process), how it may be sized, that it takes
// input, its icon, and the protocols it follows (close and ping).
TEST_F(Facade, TheWindowDescribesItselfByteForByteBeforeItIsMapped) {
    serve({});
    Window w = Window::init(options());
    const std::uint32_t id = window_state::rx11W[w.handle].id;
    w.deinit();
    const fakex::Transcript t = finish();
    const fakex::Bytes& b = t.client_bytes;
    ASSERT_EQ(b.size(), 12 + kInternAtomsBytes + kWindowRequestsBytes + 8);
    fakex::Bytes interns;
    for (const std::string_view name : fakex::kAtomNames) {
        fakex::put8(interns, 16);  // InternAtom, only-if-exists false
        fakex::put8(interns, 0);
        fakex::put16(interns, static_cast<std::uint16_t>(2 + (name.size() + 3) / 4));
        fakex::put16(interns, static_cast<std::uint16_t>(name.size()));
        fakex::put16(interns, 0);
        fakex::putBytes(interns, name);
        fakex::padTo4(interns);
    }
    const auto requests = b.begin() + 12 + kInternAtomsBytes;
    EXPECT_EQ(fakex::hex(fakex::Bytes(b.begin() + 12, requests)), fakex::hex(interns));
    EXPECT_EQ(fakex::hex(fakex::Bytes(requests, requests + kWindowRequestsBytes)),
              fakex::hex(fakex::windowRequests(id, 600, 400, {},
                                               static_cast<std::uint32_t>(getpid()), kIcon)));
}

// Unchanged from before the window described itself: the requests that
// create, name and map it.
TEST_F(Facade, CreateWindowAndTheTitleKeepTheirBytes) {
    serve({});
    Window w = Window::init(options());
    w.deinit();
    const fakex::Bytes& b = finish().client_bytes;
    ASSERT_GE(b.size(), 12 + kInternAtomsBytes + 40 + 36);
    const auto at = b.begin() + 12 + kInternAtomsBytes;
    EXPECT_EQ(fakex::hex(fakex::Bytes(at, at + 76)),
              "01 18 0A 00 01 00 40 00 A1 04 00 00 00 00 00 00 58 02 90 01 00 00 01 00 00 00 00 00 "
              "00 28 00 00 7F 80 02 00 20 00 00 00 "
              "12 00 09 00 01 00 40 00 27 00 00 00 1F 00 00 00 08 00 00 00 0A 00 00 00 "
              "50 61 74 68 74 72 61 63 65 72 00 00");
}

// A window manager pings (EWMH _NET_WM_PING) to tell a hung program from a
// busy one: the answer goes back at once, to the root window, where the
// window manager listens, and is no event for the program.
TEST_F(Facade, APingIsAnsweredAtOnceToTheRootWindow) {
    fakex::Bytes pending = fakex::pingMessage(fakex::kFirstWindow, 0xCAFE);
    const fakex::Bytes expose = fakex::record(12);
    pending.insert(pending.end(), expose.begin(), expose.end());
    serve({fakex::receive(kWindowRequestsBytes), fakex::send(pending), fakex::receive(44)});
    Window w = Window::init(options());
    const std::optional<EventData> got = nextEvent(true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->tag, Event::paint);  // the ping itself reports nothing
    w.deinit();
    const fakex::Bytes& b = finish().client_bytes;
    ASSERT_EQ(b.size(), 12 + kInternAtomsBytes + kWindowRequestsBytes + 44 + 8);
    const auto at = b.begin() + 12 + kInternAtomsBytes + kWindowRequestsBytes;
    EXPECT_EQ(fakex::hex(fakex::Bytes(at, at + 44)),
              // SendEvent, no propagation, to the root, SubstructureNotify and
              // SubstructureRedirect
              "19 00 0B 00 A1 04 00 00 00 00 18 00 "
              // the ping as a plain ClientMessage, its window now the root
              "21 20 00 00 A1 04 00 00 2D 01 00 00 2F 01 00 00 FE CA 00 00 01 00 40 00 "
              "00 00 00 00 00 00 00 00");
}

// The server reports every change of the window's size. Another client's
// report (a window manager's, after it moved the window) is taken when it
// carries the size the server last reported, or the one the window was
// created with while the server has reported none; any other size it
// carries is passed over, however large, and so is the created size once
// the window has been resized. The server's own reports are taken whatever
// they say.
TEST_F(Facade, AnotherClientsSizeReportIsTakenOnlyWithTheSizeTheServerLastReported) {
    constexpr std::uint32_t kNotOurs = 0x00A00007;
    fakex::Bytes pending;
    for (const auto& r :
         {fakex::configureNotify(30000, 30000, fakex::kFirstWindow, true),   // passed over
          fakex::configureNotify(600, 400, fakex::kFirstWindow, true),       // created
          fakex::configureNotify(300, 200, fakex::kFirstWindow, false),      // the server's
          fakex::configureNotify(600, 400, fakex::kFirstWindow, true),       // passed over now
          fakex::configureNotify(300, 200, fakex::kFirstWindow, true),       // current
          fakex::configureNotify(800, 500, fakex::kFirstWindow, false),      // the server's
          fakex::configureNotify(300, 200, fakex::kFirstWindow, true),       // passed over now
          fakex::configureNotify(800, 500, fakex::kFirstWindow, true),       // current
          fakex::configureNotify(30000, 30000, fakex::kFirstWindow, true),   // passed over
          fakex::configureNotify(801, 500, fakex::kFirstWindow, true),       // passed over
          fakex::configureNotify(800, 500, kNotOurs, true),                  // passed over
          fakex::configureNotify(600, 400, fakex::kFirstWindow, true),       // passed over
          fakex::configureNotify(30000, 30000, fakex::kFirstWindow, false),  // the server's
          fakex::configureNotify(30000, 30000, fakex::kFirstWindow, true),   // current now
          fakex::record(12)}) {
        pending.insert(pending.end(), r.begin(), r.end());
    }
    serve({fakex::receive(kWindowRequestsBytes), fakex::send(pending)});
    Window w = Window::init(options());
    std::vector<std::string> sizes;
    for (;;) {
        const std::optional<EventData> got = nextEvent(true);
        ASSERT_TRUE(got.has_value());
        if (got->tag == Event::paint) break;
        ASSERT_EQ(got->tag, Event::resize);
        sizes.push_back(std::to_string(got->payload.size.width) + "x" +
                        std::to_string(got->payload.size.height));
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"600x400", "300x200", "300x200", "800x500",
                                               "800x500", "30000x30000", "30000x30000"}));
    w.deinit();
    finish();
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
    EXPECT_EXIT(
        {
            Window::init(options());
            nextEvent(true);
        },
        testing::ExitedWithCode(1), "unhandled reply\nthread [0-9]+ panic: event read failed\n");
}

TEST_F(FacadeDeath, TheServerHangingUpIsAnEventReadFailure) {
    serve({fakex::receive(kWindowRequestsBytes), fakex::hangUp()});
    EXPECT_EXIT(
        {
            Window::init(options());
            while (!nextEvent(false)) {
            }
        },
        testing::ExitedWithCode(1),
        "thread [0-9]+ panic: event read failed\nerror: ProtocolClosed\n");
}

TEST_F(FacadeDeath, ASeventeenthWindowIsRefused) {
    serve({});
    EXPECT_EXIT(
        {
            for (std::size_t i = window_state::nextWindowHandle; i <= window_state::maxWindows;
                 ++i) {
                Window::init(options());
            }
        },
        testing::ExitedWithCode(1), "thread [0-9]+ panic: window creation failed");
}

// A display that cannot be reached: the panic line keeps its empty message,
// the error line says after the error's name what was tried and where.
// Each case sets DISPLAY (and XAUTHORITY) beside a fake server on display 6
// with nothing to play, and gets the exact error line; `where` may hold DIR
// for the server's socket directory.
struct UnreachableCase {
    const char* name;
    const char* display;  // nullptr: unset
    std::string xauthority;
    std::string error;
};

class Unreachable : public FacadeDeath, public testing::WithParamInterface<UnreachableCase> {};

std::string withDirectory(std::string text, const std::string& dir) {
    for (std::size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at)) {
        text.replace(at, 3, dir);
        at += dir.size();
    }
    return text;
}

// The death-test matcher reads a regular expression: the expected line is
// matched literally.
std::string literally(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

TEST_P(Unreachable, PanicsWithAnEmptyMessageThenNamesTheErrorWithWhatAndWhere) {
    const UnreachableCase& t = GetParam();
    display_.serve({}, t.xauthority);
    display_.env().set("DISPLAY", t.display);
    const std::string dir = display_.server().socketDirectory();
    EXPECT_EXIT(Window::init(options()), testing::ExitedWithCode(1),
                "^thread [0-9]+ panic: \n" + literally(withDirectory(t.error, dir)) + "\n$");
    display_.server().stopWaitingForClient();
}

// A socket file that nobody listens on refuses the connection.
TEST_F(FacadeDeath, ASocketNobodyListensOnNamesDisplayAndSocket) {
    serve({});
    const std::string dir = display_.server().socketDirectory();
    const std::string stale = dir + "/X9";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    display_.env().set("DISPLAY", ":9");
    EXPECT_EXIT(Window::init(options()), testing::ExitedWithCode(1),
                "^thread [0-9]+ panic: \n" +
                    literally("error: ConnectionRefused: display :9, socket " + stale) + "\n$");
    ::close(fd);
    ::unlink(stale.c_str());
    display_.server().stopWaitingForClient();
}

// Nothing listens on a free TCP port: the host and port are named.
TEST_F(FacadeDeath, ATcpDisplayNobodyServesNamesHostAndPort) {
    const int number = fakex::freeTcpDisplay();
    if (number < 0) GTEST_SKIP() << "no free TCP display port";
    serve({});
    const std::string display = "127.0.0.1:" + std::to_string(number);
    display_.env().set("DISPLAY", display.c_str());
    EXPECT_EXIT(Window::init(options()), testing::ExitedWithCode(1),
                "^thread [0-9]+ panic: \n" +
                    literally("error: ConnectionRefused: display " + display +
                              ", host 127.0.0.1 port " + std::to_string(6000 + number)) +
                    "\n$");
    display_.server().stopWaitingForClient();
}

// A host name that does not resolve is named; one longer than any host's is
// refused without asking a resolver, so the test needs no network.
TEST_F(FacadeDeath, AnUnknownHostIsNamed) {
    serve({});
    const std::string host(300, 'h');
    const std::string display = host + ":0";
    display_.env().set("DISPLAY", display.c_str());
    EXPECT_EXIT(Window::init(options()), testing::ExitedWithCode(1),
                "^thread [0-9]+ panic: \n" +
                    literally("error: UnknownHostName: display " + display + ", host " + host) +
                    "\n$");
    display_.server().stopWaitingForClient();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unreachable,
    testing::Values(
        UnreachableCase{"no_display", nullptr, fakex::kNoAuthority,
                        "error: DisplayNotFound: DISPLAY is not set"},
        UnreachableCase{"display_not_parsed", ":x", fakex::kNoAuthority,
                        "error: DisplayParseError: DISPLAY ':x' is not [HOST]:NUMBER[.SCREEN]"},
        UnreachableCase{
            "no_server", ":7", fakex::kNoAuthority,
            "error: FileNotFound: display :7, socket DIR/X7 or abstract socket @DIR/X7"},
        UnreachableCase{"no_server_screen_given", ":7.0", fakex::kNoAuthority,
                        "error: FileNotFound: display :7.0, socket DIR/X7 or abstract socket "
                        "@DIR/X7"},
        UnreachableCase{"protocol_not_spoken", "host/decnet:0", fakex::kNoAuthority,
                        "error: ProtocolNotSupported: display host/decnet:0, protocol decnet"},
        UnreachableCase{"authority_file_is_a_directory", ":6", "/",
                        "error: IsDir: display :6, authority file / (XAUTHORITY)"},
        UnreachableCase{
            "authority_file_is_a_device", ":6", "/dev/null",
            "error: NotRegularFile: display :6, authority file /dev/null (XAUTHORITY)"}),
    [](const testing::TestParamInfo<UnreachableCase>& i) { return i.param.name; });

// The reason fills whole 4-byte units: padding would put NUL bytes in the
// output, which the death-test matcher cannot read past.
TEST_F(FacadeDeath, ARefusedHandshakePrintsTheReasonThenPanics) {
    display_.serve({fakex::receiveSetupRequest(), fakex::send(fakex::refusalAnswer("Not you!"))});
    EXPECT_EXIT(Window::init(options()), testing::ExitedWithCode(1),
                "major 11 minor 0 reasonlen 8\nreturned bytes 8\nprotocol setup fail: Not you!\n"
                "(.|\n)*thread [0-9]+ panic: \nerror: ConnectionSetupFailed: display :6\n");
}

// A fatal stop is an ordinary end, not a crash: its lines, then exit status 1
// at once. No exit handler runs (one could wait on a dead connection): the
// line this one would write never appears.
struct FatalStopCase {
    const char* name;
    const char* message;
    std::optional<Error> cause;
    const char* lines;
    const char* detail = "";
};
class FatalStop : public testing::TestWithParam<FatalStopCase> {};

void writeCleanUpLine() { diag::writeLine("clean-up ran"); }

TEST_P(FatalStop, WritesItsLinesAndExitsWithStatusOneWithoutCleanUp) {
    const FatalStopCase& t = GetParam();
    EXPECT_EXIT(
        {
            std::atexit(writeCleanUpLine);
            fatalStop(t.message, t.cause, t.detail);
        },
        testing::ExitedWithCode(1), t.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalStop,
    testing::Values(
        FatalStopCase{"message_and_cause", "event read failed", Error::ProtocolClosed,
                      "^thread [0-9]+ panic: event read failed\nerror: ProtocolClosed\n$"},
        FatalStopCase{"empty_message", "", Error::DisplayNotFound,
                      "^thread [0-9]+ panic: \nerror: DisplayNotFound\n$"},
        FatalStopCase{"no_cause", "window creation failed", std::nullopt,
                      "^thread [0-9]+ panic: window creation failed\n$"},
        FatalStopCase{"cause_and_detail", "", Error::FileNotFound,
                      "^thread [0-9]+ panic: \nerror: FileNotFound: display :5, socket /s/X5\n$",
                      "display :5, socket /s/X5"}),
    [](const testing::TestParamInfo<FatalStopCase>& i) { return i.param.name; });

}  // namespace
