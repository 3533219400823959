// The real program against a scripted X server that fails at every stage,
// and against displays and authority files that are wrong in every way the
// client can meet. Each run must end with its own diagnostics: a fatal stop
// (exit status 1 after the panic line), never a hang, never a signal.
//
// The program finds its server only through DISPLAY, so the fake server's
// socket is linked into the standard socket directory under a display
// number that nothing else uses, and unlinked afterwards.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/scene_icon.hpp"
#include "tests/e2e/program_on_xvfb.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/authority_entry.hpp"
#include "tests/x11/fake_display.hpp"
#include "tests/x11/fake_x_server.hpp"

namespace {

using e2e::containsMatch;
using e2e::Env;
using e2e::ExitStatus;
using e2e::Process;
using testsupport::PrintTo;

// Only bounds a hang; a healthy run ends in well under a second.
constexpr auto kDeadline = std::chrono::seconds(60);

const std::string kSocketDir = "/tmp/.X11-unix";

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string socketPathOf(int n) { return kSocketDir + "/X" + std::to_string(n); }
std::string lockPathOf(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }

// A display number in 200..255 that no server uses, claimed by linking its
// socket name to `target` (or only found free, for an empty target).
class DisplayNumber {
public:
    explicit DisplayNumber(const std::string& target) {
        ::mkdir(kSocketDir.c_str(), 01777);
        std::random_device rd;
        const int base = static_cast<int>(rd() % 56);
        for (int i = 0; i < 56 && number_ < 0; ++i) {
            const int n = 200 + (base + i) % 56;
            if (exists(lockPathOf(n)) || exists(socketPathOf(n))) continue;
            if (target.empty()) {
                number_ = n;
            } else if (::symlink(target.c_str(), socketPathOf(n).c_str()) == 0) {
                number_ = n;
                linked_ = true;
            }
        }
    }
    ~DisplayNumber() {
        if (linked_) ::unlink(socketPathOf(number_).c_str());
    }
    DisplayNumber(const DisplayNumber&) = delete;
    DisplayNumber& operator=(const DisplayNumber&) = delete;

    int number() const { return number_; }
    std::string display() const { return ":" + std::to_string(number_); }

private:
    int number_ = -1;
    bool linked_ = false;
};

fakex::Bytes concat(std::initializer_list<fakex::Bytes> parts) {
    fakex::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

using fakex::configureNotify;

fakex::Bytes expose() { return fakex::record(12); }
fakex::Bytes keyPress(std::uint8_t keycode) { return fakex::record(2, keycode); }

std::string tempPath(const std::string& what) {
    static int counter = 0;
    return "/tmp/pt-stress-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + what;
}

// An authority file of one entry for any address and display.
void writeCookieFile(const std::string& path, const std::string& name, const std::string& data) {
    const fakex::Bytes entry = fakex::authorityEntry(0xFFFF, "", "", name, data);  // FamilyWild
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(entry.data()),
               static_cast<std::streamsize>(entry.size()));
}

// The program's environment for the server at `display`, by default with an
// authority file that cannot exist: no credentials are sent.
Env clientEnv(const std::string& display, const std::string& xauthority = fakex::kNoAuthority) {
    return {{"DISPLAY", display}, {"XAUTHORITY", xauthority}};
}

struct ProgramRun {
    ExitStatus status;
    std::string err;
};

ProgramRun runProgram(std::vector<std::string> args, const Env& env) {
    args.insert(args.begin(), PT_PATHTRACER);
    Process p(args, env);
    ProgramRun r;
    r.status = p.wait(kDeadline);
    r.err = p.stderrText();
    return r;
}

// --- The server failing at each stage -----------------------------------------

struct ServerFault {
    const char* name;
    std::vector<const char*> args;
    std::vector<fakex::Step> script;
    // A fatal stop (exit status 1) whose standard error matches this; empty for a
    // run that must end with exit status 0.
    std::string stderrPattern;
};
// The program's window: its creation requests carry its names and its icon.
std::vector<fakex::Step> afterWindow(std::vector<fakex::Step> then,
                                     const fakex::Setup& setup = {}) {
    then.insert(then.begin(),
                fakex::receive(fakex::windowRequestsBytes({.icon_words = sceneIcon().size()})));
    return fakex::windowServerThen(std::move(then), setup);
}

// A screen of the given size: the most of a window the program renders.
fakex::Setup screenOf(std::uint16_t width, std::uint16_t height) {
    fakex::Setup setup;
    setup.width_in_pixels = width;
    setup.height_in_pixels = height;
    return setup;
}

const fakex::Bytes kSuccess = fakex::successAnswer();

const std::vector<fakex::Step> kPassOver = afterWindow({fakex::send(
    concat({fakex::errorRecord(8, 3, 0x400001, 1), fakex::record(0x80 | 2, 9), fakex::record(35),
            configureNotify(0, 7), configureNotify(4, 3), expose(), keyPress(24), keyPress(9)}))});

std::vector<ServerFault> serverFaults() {
    const std::string closed = "(ProtocolClosed|ConnectionResetByPeer)";
    const std::string broken = "(BrokenPipe|ConnectionResetByPeer)";
    const std::string readFailed = "thread [0-9]+ panic: event read failed\nerror: ";
    auto setup = [](const std::string& cause) {
        return "thread [0-9]+ panic: \nerror: " + cause + ": display :[0-9]+\n";
    };
    auto keep = [](const std::string& s) { return s; };
    return {
        // During the handshake.
        {"hangs_up_at_once",
         {},
         {fakex::hangUp()},
         keep("^" + setup("(ProtocolClosed|BrokenPipe|ConnectionResetByPeer)") + "$")},
        {"hangs_up_after_the_setup_request",
         {},
         {fakex::receiveSetupRequest(), fakex::hangUp()},
         keep("^" + setup(closed) + "$")},
        {"hangs_up_inside_the_status",
         {},
         {fakex::receiveSetupRequest(),
          fakex::send(fakex::Bytes(kSuccess.begin(), kSuccess.begin() + 5)), fakex::hangUp()},
         keep("^" + setup("ProtocolReadError") + "$")},
        {"hangs_up_after_the_status",
         {},
         {fakex::receiveSetupRequest(),
          fakex::send(fakex::Bytes(kSuccess.begin(), kSuccess.begin() + 8)), fakex::hangUp()},
         keep("^" + setup(closed) + "$")},
        {"hangs_up_inside_the_screen",
         {},
         {fakex::receiveSetupRequest(),
          fakex::send(fakex::Bytes(kSuccess.begin(), kSuccess.end() - 10)), fakex::hangUp()},
         keep("^" + setup("ProtocolReadError") + "$")},
        {"refuses_the_setup",
         {},
         {fakex::receiveSetupRequest(), fakex::send(fakex::refusalAnswer("Access denied"))},
         keep(
             "^major 11 minor 0 reasonlen 13\nreturned bytes 16\nprotocol setup fail: Access denied"
             "\\x00\\x00\\x00\n" +
             setup("ConnectionSetupFailed") + "$")},
        {"asks_to_authenticate",
         {},
         {fakex::receiveSetupRequest(), fakex::send(fakex::statusOnly(2))},
         keep("^" + setup("ConnectionSetupNeedsAuthenticate") + "$")},
        {"answers_an_unknown_status",
         {},
         {fakex::receiveSetupRequest(), fakex::send(fakex::statusOnly(7))},
         keep("^" + setup("ConnectionSetupUnknownReply") + "$")},
        // On a display the window could not show.
        {"offers_a_16_bit_root_visual",
         {},
         {fakex::receiveSetupRequest(),
          fakex::send(fakex::successAnswer(fakex::Setup{.root_depth = 16}))},
         keep("^unsupported display: root depth 16, visual class TrueColor; the window needs depth "
              "24 "
              "TrueColor with masks 0xFF0000 0xFF00 0xFF\n" +
              setup("UnsupportedVisual") + "$")},
        // While the window is being created: the atoms it needs are asked
        // for, all at once, and awaited first.
        {"hangs_up_before_the_atoms_are_answered",
         {},
         fakex::handshakeThen({fakex::hangUp()}),
         keep("^thread [0-9]+ panic: window creation failed\nerror: (" + broken + "|" + closed +
              ")\n$")},
        {"answers_an_atom_with_an_error",
         {},
         fakex::handshakeThen({fakex::receive(fakex::kInternAtomsBytes),
                               fakex::send(fakex::errorRecord(11, 1, 0, 16))}),
         keep("^error \\.\\{ \\.code = 0, \\.error_code = \\.Alloc, \\.sequence_number = 1, .*\n"
              "thread [0-9]+ panic: window creation failed\nerror: RequestRefused\n$")},
        {"answers_an_atom_with_another_sequence_number",
         {},
         fakex::handshakeThen({fakex::receive(fakex::kInternAtomsBytes),
                               fakex::send(fakex::internAtomReply(9, fakex::kWmProtocols))}),
         keep("^unhandled reply\nthread [0-9]+ panic: window creation failed\nerror: "
              "ProtocolReadError\n$")},
        // After the window is created, in both modes.
        {"hangs_up_after_the_window",
         {},
         afterWindow({fakex::hangUp()}),
         keep(readFailed + closed + "\n$")},
        {"hangs_up_after_the_window_pool_mode",
         {"--threads", "2"},
         afterWindow({fakex::hangUp()}),
         keep(readFailed + closed + "\n$")},
        {"hangs_up_inside_a_record",
         {},
         afterWindow({fakex::send(fakex::Bytes(20, 12)), fakex::hangUp()}),
         keep(readFailed + "ProtocolReadError\n$")},
        {"sends_a_reply",
         {},
         afterWindow({fakex::send(fakex::record(1))}),
         keep("unhandled reply\n" + readFailed)},
        // In the middle of a presentation: the cleared 1 x 20000 canvas is one
        // run per row, far more than a socket holds, and the server stops
        // reading after 50 runs.
        {"hangs_up_inside_a_presentation",
         {},
         afterWindow(
             {fakex::send(configureNotify(1, 20000)), fakex::receive(50 * 48), fakex::hangUp()},
             screenOf(1920, 20000)),
         keep("thread [0-9]+ panic: presentCanvasWithDeltaU32BGRA failed\nerror: " + broken +
              "\n$")},
        {"hangs_up_inside_a_presentation_pool_mode",
         {"--threads", "4", "--samples", "1"},
         afterWindow(
             {fakex::send(configureNotify(1, 20000)), fakex::receive(50 * 48), fakex::hangUp()},
             screenOf(1920, 20000)),
         keep("thread [0-9]+ panic: presentCanvasWithDeltaU32BGRA failed\nerror: " + broken +
              "\n$")},
        // A visible part no presentation can show (on a screen wider or
        // taller than 16-bit coordinates reach): the program ends as on any
        // error, with the one error line that names the size, no panic
        // before it.
        {"reports_a_size_too_wide",
         {},
         afterWindow({fakex::send(configureNotify(40000, 400))}, screenOf(50000, 1080)),
         keep("^(generated id [0-9]+\n)+"
              "error: Overflow: window size 40000x400 is beyond 32767x32767\n$")},
        {"reports_a_size_too_tall_pool_mode",
         {"--threads", "2", "--samples", "1"},
         afterWindow(
             {fakex::send(configureNotify(300, 200)), fakex::send(configureNotify(8, 32768))},
             screenOf(1920, 40000)),
         keep("^(generated id [0-9]+\n|req [0-9]+ wr [0-9]+ sk [0-9]+\n)+"
              "error: Overflow: window size 8x32768 is beyond 32767x32767\n$")},
        // While the workers render and the loop presents every 100 ms.
        {"hangs_up_while_the_pool_renders",
         {"--threads", "2", "--samples", "50"},
         afterWindow(
             {fakex::send(configureNotify(300, 200)), fakex::receive(200 * 48), fakex::hangUp()}),
         keep("thread [0-9]+ panic: (presentCanvasWithDeltaU32BGRA failed\nerror: " + broken +
              "|event read failed\nerror: " + closed + ")\n$")},
        // Not faults: error records, a key press sent by another client, an
        // extension event and a size of 0 are passed over, and Escape still
        // ends the run with 0, in both modes.
        {"passes_over_errors_and_foreign_events", {"--samples", "1"}, kPassOver, ""},
        {"passes_over_errors_and_foreign_events_pool_mode",
         {"--threads", "3", "--samples", "1"},
         kPassOver,
         ""},
    };
}

class ServerFaults : public testing::TestWithParam<ServerFault> {};

TEST_P(ServerFaults, EndWithTheirOwnDiagnostics) {
    const ServerFault& f = GetParam();
    fakex::FakeXServer server(f.script, 0);
    const DisplayNumber display(server.socketPath());
    ASSERT_GE(display.number(), 0) << "no free display number";
    std::vector<std::string> args(f.args.begin(), f.args.end());
    const ProgramRun run = runProgram(args, clientEnv(display.display()));
    server.stopWaitingForClient();
    const fakex::Transcript t = server.finish();

    if (f.stderrPattern.empty()) {
        EXPECT_TRUE(run.status.exited) << run.err;
        EXPECT_EQ(run.status.code, 0) << run.err;
        EXPECT_TRUE(containsMatch(run.err, "error \\.\\{ \\.code = 0, \\.error_code = \\.Match, "))
            << run.err;
        // The forged Escape was passed over: the size after it was taken.
        EXPECT_TRUE(containsMatch(run.err, "\nreq 3 wr 12 sk 0\n")) << run.err;
        EXPECT_EQ(t.problem, "");
        EXPECT_TRUE(t.client_closed);
        return;
    }
    e2e::expectFatalStopStatus(run.status, run.err);
    EXPECT_TRUE(containsMatch(run.err, f.stderrPattern)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Stages, ServerFaults, testing::ValuesIn(serverFaults()),
                         [](const testing::TestParamInfo<ServerFault>& i) { return i.param.name; });

// --- Over TCP ----------------------------------------------------------------------

struct TcpRun {
    const char* name;
    const char* host;  // DISPLAY is HOST:N
    std::vector<fakex::Step> script;
    std::string stderrPattern;  // empty: a run that ends with 0
};
class OverTcp : public testing::TestWithParam<TcpRun> {};

// The same conversation, and the same diagnostics, over a TCP connection on
// the loopback address.
TEST_P(OverTcp, EndsAsOverTheLocalSocket) {
    const TcpRun& r = GetParam();
    const int number = fakex::freeTcpDisplay();
    ASSERT_GE(number, 0) << "no free TCP display number";
    fakex::FakeXServer server(r.script, static_cast<std::uint8_t>(number),
                              fakex::FakeXServer::Socket::Tcp);
    const ProgramRun run = runProgram(
        {"--samples", "1"}, clientEnv(std::string(r.host) + ":" + std::to_string(number)));
    server.stopWaitingForClient();
    const fakex::Transcript t = server.finish();
    if (r.stderrPattern.empty()) {
        EXPECT_TRUE(run.status.exited && run.status.code == 0) << run.err;
        EXPECT_TRUE(containsMatch(run.err, "\nreq 3 wr 12 sk 0\n")) << run.err;
        EXPECT_EQ(t.problem, "");
        return;
    }
    e2e::expectFatalStopStatus(run.status, run.err);
    EXPECT_TRUE(containsMatch(run.err, r.stderrPattern)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OverTcp,
    testing::Values(
        TcpRun{"a_whole_run_closed_by_the_window_manager", "127.0.0.1",
               afterWindow({fakex::send(configureNotify(4, 3)),
                            fakex::send(fakex::deleteWindowMessage())}),
               ""},
        TcpRun{"a_whole_run_through_localhost", "localhost",
               afterWindow({fakex::send(configureNotify(4, 3)),
                            fakex::send(fakex::deleteWindowMessage())}),
               ""},
        TcpRun{"hangs_up_during_the_handshake",
               "127.0.0.1",
               {fakex::receiveSetupRequest(), fakex::hangUp()},
               "^thread [0-9]+ panic: \nerror: (ProtocolClosed|ConnectionResetByPeer): display "
               "127\\.0\\.0\\.1:[0-9]+\n$"},
        TcpRun{"refuses_the_cookie",
               "127.0.0.1",
               {fakex::receiveSetupRequest(),
                fakex::send(fakex::refusalAnswer("No protocol specified"))},
               "^major 11 minor 0 reasonlen 21\nreturned bytes 24\nprotocol setup fail: No "
               "protocol specified"
               "\\x00\\x00\\x00\nthread [0-9]+ panic: \nerror: ConnectionSetupFailed: display "
               "127\\.0\\.0\\.1:[0-9]+\n$"}),
    [](const testing::TestParamInfo<TcpRun>& i) { return i.param.name; });

// --- The window closed from outside ------------------------------------------------

struct WindowEnd {
    const char* name;
    std::vector<const char*> args;
    fakex::Bytes ending;  // after the window manager's size report
    bool destroyed;       // the window is gone: no DestroyWindow may follow
};
class WindowEnds : public testing::TestWithParam<WindowEnd> {};

// The window manager gives the window a size and reports it again itself
// (a synthetic ConfigureNotify), then closes the window through the close
// protocol, or somebody destroys it: the run ends with 0 and no panic.
TEST_P(WindowEnds, TheRunEndsWithZero) {
    const WindowEnd& e = GetParam();
    fakex::FakeXServer server(
        afterWindow({fakex::send(concat({configureNotify(4, 3),
                                         configureNotify(4, 3, fakex::kFirstWindow, true)})),
                     // The size was taken and presented (one run a row)
                     // before the window ends.
                     fakex::receive(3 * 48), fakex::send(e.ending)}),
        0);
    const DisplayNumber display(server.socketPath());
    ASSERT_GE(display.number(), 0) << "no free display number";
    std::vector<std::string> args(e.args.begin(), e.args.end());
    const ProgramRun run = runProgram(args, clientEnv(display.display()));
    const fakex::Transcript t = server.finish();
    EXPECT_TRUE(run.status.exited && run.status.code == 0) << run.err;
    EXPECT_FALSE(containsMatch(run.err, "panic")) << run.err;
    EXPECT_TRUE(containsMatch(run.err, "\nreq 3 wr 12 sk 0\n")) << run.err;  // the size was taken
    EXPECT_EQ(t.problem, "");
    EXPECT_TRUE(t.client_closed);
    const fakex::Bytes destroy = {4, 0, 2, 0, 0x01, 0x00, 0x40, 0x00};
    const bool sent = std::search(t.client_bytes.begin(), t.client_bytes.end(), destroy.begin(),
                                  destroy.end()) != t.client_bytes.end();
    EXPECT_EQ(sent, !e.destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WindowEnds,
    testing::Values(
        WindowEnd{"close_button", {"--samples", "1"}, fakex::deleteWindowMessage(), false},
        WindowEnd{"close_button_pool_mode",
                  {"--threads", "2", "--samples", "1"},
                  fakex::deleteWindowMessage(),
                  false},
        WindowEnd{"destroyed", {"--samples", "1"}, fakex::destroyNotify(), true},
        WindowEnd{"destroyed_pool_mode",
                  {"--threads", "2", "--samples", "1"},
                  fakex::destroyNotify(),
                  true}),
    [](const testing::TestParamInfo<WindowEnd>& i) { return i.param.name; });

// --- Nothing to do ------------------------------------------------------------------

struct IdleCase {
    const char* name;
    std::vector<const char*> args;
    std::vector<fakex::Step> then;  // after the window requests
};
class IdleLoop : public testing::TestWithParam<IdleCase> {};

// With nothing to render or present the loop waits for events. A spinning
// loop uses a whole core: 100 ticks a second; the bound is generous for a
// loaded machine.
TEST_P(IdleLoop, WaitsForEventsWithoutCpu) {
    fakex::FakeXServer server(afterWindow(GetParam().then), 0);
    const DisplayNumber display(server.socketPath());
    ASSERT_GE(display.number(), 0) << "no free display number";
    std::vector<std::string> argv{PT_PATHTRACER};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Process p(argv, clientEnv(display.display()));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the window and any rendering
    const long before = p.cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = p.cpuTicks() - before;
    EXPECT_TRUE(p.running()) << p.stderrText();
    EXPECT_LT(used, 50) << "ticks in 2 s\n" << p.stderrText();
    ::kill(p.pid(), SIGKILL);
    p.wait(kDeadline);
    server.stopWaitingForClient();
    server.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IdleLoop,
    testing::Values(IdleCase{"pool_mode_before_the_first_size", {"--threads", "2"}, {}},
                    IdleCase{"progressive_after_a_size_without_expose",
                             {"--samples", "1"},
                             {fakex::send(configureNotify(16, 16))}},
                    IdleCase{"pool_mode_after_completion",
                             {"--threads", "2", "--samples", "1"},
                             {fakex::send(configureNotify(16, 16))}}),
    [](const testing::TestParamInfo<IdleCase>& i) { return i.param.name; });

// --- Credentials -----------------------------------------------------------------

TEST(Credentials, ACookieTheServerRefusesIsSentAsFoundAndTheRefusalDiagnosed) {
    const std::string cookie = "0123456789abcdef";
    const std::string authFile = tempPath(".xauth");
    writeCookieFile(authFile, "MIT-MAGIC-COOKIE-1", cookie);
    fakex::FakeXServer server({fakex::receiveSetupRequest(),
                               fakex::send(fakex::refusalAnswer("Invalid MIT-MAGIC-COOKIE-1 key"))},
                              0);
    const DisplayNumber display(server.socketPath());
    ASSERT_GE(display.number(), 0);
    const ProgramRun run = runProgram({}, clientEnv(display.display(), authFile));
    const fakex::Transcript t = server.finish();
    std::remove(authFile.c_str());

    e2e::expectFatalStopStatus(run.status, run.err);
    EXPECT_TRUE(
        containsMatch(run.err,
                      "^major 11 minor 0 reasonlen 30\nreturned bytes 32\nprotocol setup fail: "
                      "Invalid MIT-MAGIC-COOKIE-1 key\\x00\\x00\nthread [0-9]+ panic: \nerror: "
                      "ConnectionSetupFailed: display :[0-9]+\n$"))
        << run.err;
    // 18-byte name, 2 bytes of padding, 16-byte cookie.
    ASSERT_EQ(t.client_bytes.size(), 12u + 20 + 16);
    EXPECT_EQ(fakex::hex(fakex::Bytes(t.client_bytes.begin(), t.client_bytes.begin() + 12)),
              "6C 00 0B 00 00 00 12 00 10 00 00 00");
    EXPECT_EQ(std::string(t.client_bytes.begin() + 12, t.client_bytes.begin() + 30),
              "MIT-MAGIC-COOKIE-1");
    EXPECT_EQ(std::string(t.client_bytes.begin() + 32, t.client_bytes.end()), cookie);
}

TEST(Credentials, AMissingAuthorityFileMeansNoAuthorisationAndTheProgramRuns) {
    fakex::FakeXServer server(
        afterWindow({fakex::send(concat({configureNotify(2, 2), expose(), keyPress(9)}))}), 0);
    const DisplayNumber display(server.socketPath());
    ASSERT_GE(display.number(), 0);
    const ProgramRun run = runProgram(
        {"--samples", "1"}, clientEnv(display.display(), tempPath("-missing/.Xauthority")));
    const fakex::Transcript t = server.finish();
    EXPECT_TRUE(run.status.exited && run.status.code == 0) << run.err;
    ASSERT_GE(t.client_bytes.size(), 12u);
    EXPECT_EQ(fakex::hex(fakex::Bytes(t.client_bytes.begin(), t.client_bytes.begin() + 12)),
              "6C 00 0B 00 00 00 00 00 00 00 00 00");
    EXPECT_TRUE(t.client_closed);
}

// --- Displays and authority files that cannot be used -------------------------

// What a case's set-up works on: the program's environment, the fake server
// and the display number it may take, and the files and directories the
// fixture removes after the test.
struct StartSetup {
    Env& env;
    std::optional<fakex::FakeXServer>& server;
    std::optional<DisplayNumber>& display;
    std::vector<std::string>& cleanup;
    std::vector<std::string>& cleanupDirs;
    std::string& detail;  // what the error line says after the error's name

    // The detail of a failure at DISPLAY's display, after "display :N, ".
    void detailAfterDisplay(const std::string& where) {
        detail = "display " + env["DISPLAY"].value_or("") + ", " + where;
    }

    // A server that answers nothing, named by DISPLAY.
    void serveNothing() {
        server.emplace(std::vector<fakex::Step>{}, 0);
        display.emplace(server->socketPath());
        env["DISPLAY"] = display->display();
    }
};

void unparsableDisplay(StartSetup& s) {
    s.env["DISPLAY"] = ":x";
    s.detail = "DISPLAY ':x' is not [HOST]:NUMBER[.SCREEN]";
}

void displayUnset(StartSetup& s) {
    s.env["DISPLAY"] = std::nullopt;
    s.detail = "DISPLAY is not set";
}

void displayOverDecnet(StartSetup& s) {
    s.env["DISPLAY"] = "somehost/decnet:0";
    s.detailAfterDisplay("protocol decnet");
}

void tcpDisplayWithoutAServer(StartSetup& s) {
    const int free = fakex::freeTcpDisplay();
    ASSERT_GE(free, 0) << "no free TCP display number";
    s.env["DISPLAY"] = "127.0.0.1:" + std::to_string(free);
    s.detailAfterDisplay("host 127.0.0.1 port " + std::to_string(6000 + free));
}

// A host name longer than any: refused without a resolver, so no network
// is needed.
void displayOnAnUnknownHost(StartSetup& s) {
    const std::string host(300, 'h');
    s.env["DISPLAY"] = host + ":0";
    s.detailAfterDisplay("host " + host);
}

// Neither the socket file nor the abstract socket of that name exists.
void displayWithoutAServer(StartSetup& s) {
    s.display.emplace("");
    s.env["DISPLAY"] = s.display->display();
    const std::string socket = socketPathOf(s.display->number());
    s.detailAfterDisplay("socket " + socket + " or abstract socket @" + socket);
}

// A socket file whose server is gone: it exists but refuses.
void displayWithADeadSocket(StartSetup& s) {
    const std::string dead = tempPath(".sock");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dead.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    s.cleanup.push_back(dead);
    s.display.emplace(dead);
    s.env["DISPLAY"] = s.display->display();
    s.detailAfterDisplay("socket " + socketPathOf(s.display->number()));
}

void authorityFileIsADirectory(StartSetup& s) {
    const std::string dir = tempPath(".d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    s.cleanupDirs.push_back(dir);
    s.env["XAUTHORITY"] = dir;
    s.serveNothing();
    s.detailAfterDisplay("authority file " + dir + " (XAUTHORITY)");
}

void authorityFileIsAFifo(StartSetup& s) {
    const std::string fifo = tempPath(".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    s.cleanup.push_back(fifo);
    s.env["XAUTHORITY"] = fifo;
    s.serveNothing();
    s.detailAfterDisplay("authority file " + fifo + " (XAUTHORITY)");
}

void authorityPathTooLong(StartSetup& s) {
    s.env["XAUTHORITY"] = "/tmp/" + std::string(5000, 'a');
    s.serveNothing();
    s.detailAfterDisplay("authority file of 5005 bytes (XAUTHORITY)");
}

void authorityFileBelowAFile(StartSetup& s) {
    const std::string file = tempPath(".f");
    std::ofstream(file) << "x";
    s.cleanup.push_back(file);
    s.env["XAUTHORITY"] = file + "/.Xauthority";
    s.serveNothing();
    s.detailAfterDisplay("authority file " + file + "/.Xauthority (XAUTHORITY)");
}

struct StartFault {
    const char* name;
    const char* cause;  // the error named after the panic line
    void (*setUp)(StartSetup&);
};
class StartFaults : public testing::TestWithParam<StartFault> {
protected:
    void TearDown() override {
        for (const auto& p : cleanup_) ::unlink(p.c_str());
        for (const auto& d : cleanupDirs_) ::rmdir(d.c_str());
    }
    std::vector<std::string> cleanup_;
    std::vector<std::string> cleanupDirs_;
};

TEST_P(StartFaults, PanicWithAnEmptyMessageAndNameTheCause) {
    Env env{{"XAUTHORITY", fakex::kNoAuthority}};
    std::optional<fakex::FakeXServer> server;
    std::optional<DisplayNumber> display;
    std::string detail;
    StartSetup setup{env, server, display, cleanup_, cleanupDirs_, detail};
    ASSERT_NO_FATAL_FAILURE(GetParam().setUp(setup));
    ASSERT_TRUE(!display || display->number() >= 0) << "no free display number";

    const ProgramRun run = runProgram({}, env);
    if (server) {
        server->stopWaitingForClient();
        const fakex::Transcript t = server->finish();
        // Nothing is sent when the authority file cannot be read.
        EXPECT_TRUE(t.client_bytes.empty());
    }
    e2e::expectFatalStopStatus(run.status, run.err);
    // The panic line as it always was, then the error line, exactly: the
    // error's name, what and where.
    const std::string errorLine = "error: " + std::string(GetParam().cause) + ": " + detail;
    EXPECT_TRUE(containsMatch(run.err, "^thread [0-9]+ panic: \n")) << run.err;
    EXPECT_EQ(run.err.substr(run.err.find('\n') + 1), errorLine + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartFaults,
    testing::Values(
        StartFault{"unparsable_display", "DisplayParseError", unparsableDisplay},
        StartFault{"display_unset", "DisplayNotFound", displayUnset},
        StartFault{"display_on_an_unknown_host", "UnknownHostName", displayOnAnUnknownHost},
        StartFault{"display_over_decnet", "ProtocolNotSupported", displayOverDecnet},
        StartFault{"tcp_display_without_a_server", "ConnectionRefused", tcpDisplayWithoutAServer},
        StartFault{"display_without_a_server", "FileNotFound", displayWithoutAServer},
        StartFault{"display_with_a_dead_socket", "ConnectionRefused", displayWithADeadSocket},
        StartFault{"authority_file_is_a_directory", "IsDir", authorityFileIsADirectory},
        StartFault{"authority_file_is_a_fifo", "NotRegularFile", authorityFileIsAFifo},
        StartFault{"authority_file_below_a_file", "NotDir", authorityFileBelowAFile},
        StartFault{"authority_path_too_long", "NameTooLong", authorityPathTooLong}),
    [](const testing::TestParamInfo<StartFault>& i) { return i.param.name; });

}  // namespace
