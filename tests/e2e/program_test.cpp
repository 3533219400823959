// The interactive program against a real X server (Xvfb with its own cookie).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/ping_client.hpp"
#include "tests/e2e/program_on_xvfb.hpp"
#include "tests/support/named_case.hpp"

namespace e2e {
namespace {

using testsupport::PrintTo;

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// Rows y0 <= y < y1 of an image.
Image rowsOf(const Image& image, int y0, int y1) {
    Image rows{image.width, static_cast<std::uint32_t>(y1 - y0), {}};
    rows.pixels.assign(image.pixels.begin() + std::ptrdiff_t{y0} * image.width,
                       image.pixels.begin() + std::ptrdiff_t{y1} * image.width);
    return rows;
}

// Some pixel is not black: the first tiles are shown.
bool showsRenderedPixels(const Image& seen) {
    return std::any_of(seen.pixels.begin(), seen.pixels.end(),
                       [](std::uint32_t p) { return (p & 0xFFFFFFu) != 0; });
}

TEST_F(ProgramOnXvfb, OpensTheTitledWindowAndEscapeExitsZero) {
    auto program = startProgram({"--threads", "1", "--samples", "1"});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    const std::string geometry =
        runOutput({"xdotool", "getwindowgeometry", std::to_string(id)}, server->env());
    EXPECT_THAT(geometry, HasSubstr("Geometry: 600x400"));
    pressEscape();
    expectCleanExit(*program);
    EXPECT_THAT(program->stderrText(), HasSubstr("generated id "));
}

// No window manager reports a size for the new window: the program renders
// at the size it created the window with, from the first expose on.
TEST_F(ProgramOnXvfb, PoolModeShowsExactlyTheHeadlessImageAtTheCreationSizeWithoutAResize) {
    constexpr int kSamples = 2;
    const Image expected = headless(kCreationWidth, kCreationHeight, kSamples);
    ASSERT_EQ(expected.pixels.size(), std::size_t{kCreationWidth} * kCreationHeight);

    auto program = startProgram({"--threads", "1", "--samples", std::to_string(kSamples)});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    const Image shown = waitForImage(id, expected);
    EXPECT_EQ(shown.width, expected.width);
    EXPECT_EQ(shown.height, expected.height);
    EXPECT_TRUE(sameImage(shown, expected))
        << differingPixels(shown, expected) << " pixels differ from the headless image\n"
        << program->stderrText().substr(0, 2000);

    pressEscape();
    expectCleanExit(*program);
    EXPECT_THAT(program->stderrText(), HasSubstr("req "));
}

// With two or more workers every tile draws from its own stream, so the pool
// window ends on the headless renderer's default (tile-stream) image at its
// first size, and on that of the new size after a resize, whether the resize
// comes as the window appears, while the first image is being rendered (the
// stopped pool's streams must leave nothing behind) or after it is complete.
enum class ResizeWhen { never, early, midway, late };
struct TileStreamWindowCase {
    const char* name;
    const char* threads;
    ResizeWhen when;
    int samples;
};
class PoolWindowTileStreams : public ProgramOnXvfb,
                              public testing::WithParamInterface<TileStreamWindowCase> {};

TEST_P(PoolWindowTileStreams, EndsOnTheHeadlessDefaultImageOfItsSize) {
    constexpr int kNewWidth = 200, kNewHeight = 150;
    const TileStreamWindowCase& c = GetParam();
    const Image first = c.when == ResizeWhen::midway
                            ? Image{}
                            : headless(kCreationWidth, kCreationHeight, c.samples, 0);
    const Image resized = headless(kNewWidth, kNewHeight, c.samples, 0);
    if (c.when == ResizeWhen::never) {
        // The tile streams give another image than the one generator.
        ASSERT_FALSE(sameImage(first, headless(kCreationWidth, kCreationHeight, c.samples, 1)));
    }

    auto program = startProgram({"--threads", c.threads, "--samples", std::to_string(c.samples)});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    if (c.when == ResizeWhen::early) resize(id, kNewWidth, kNewHeight);
    if (c.when == ResizeWhen::midway) {
        // Some tiles shown, not all: the first pool is at work. The last row
        // of tiles is taken last, so while it differs from its final pixels
        // the image is unfinished. (It is rendered alone: the whole image at
        // this sample count would take the test longer than the window's
        // stopped render.)
        const Image partial = waitForWindow(id, showsRenderedPixels);
        resize(id, kNewWidth, kNewHeight);
        ASSERT_EQ(partial.height, std::uint32_t{kCreationHeight});
        const int lastRow = (kCreationHeight - 1) / 32 * 32;
        EXPECT_FALSE(sameImage(
            rowsOf(partial, lastRow, kCreationHeight),
            headlessRows(kCreationWidth, kCreationHeight, c.samples, lastRow, kCreationHeight)))
            << "the first image was complete before the resize";
    }
    if (c.when == ResizeWhen::never || c.when == ResizeWhen::late) {
        const Image shown = waitForImage(id, first);
        EXPECT_TRUE(sameImage(shown, first))
            << differingPixels(shown, first) << " pixels differ from the headless image\n"
            << program->stderrText().substr(0, 2000);
    }
    if (c.when == ResizeWhen::late) resize(id, kNewWidth, kNewHeight);
    if (c.when != ResizeWhen::never) {
        const Image shown = waitForImage(id, resized);
        EXPECT_TRUE(sameImage(shown, resized))
            << differingPixels(shown, resized) << " pixels differ from the headless image at "
            << kNewWidth << "x" << kNewHeight << "\n"
            << program->stderrText().substr(0, 2000);
    }
    pressEscape();
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolWindowTileStreams,
    testing::Values(TileStreamWindowCase{"two_workers_first_size", "2", ResizeWhen::never, 2},
                    TileStreamWindowCase{"two_workers_early_resize", "2", ResizeWhen::early, 2},
                    TileStreamWindowCase{"two_workers_resize_midway", "2", ResizeWhen::midway, 256},
                    TileStreamWindowCase{"two_workers_late_resize", "2", ResizeWhen::late, 2},
                    TileStreamWindowCase{"four_workers_early_resize", "4", ResizeWhen::early, 2}),
    [](const testing::TestParamInfo<TileStreamWindowCase>& i) { return i.param.name; });

TEST_F(ProgramOnXvfb, TheWindowSaysWhoItIs) {
    auto program = startProgram({"--threads", "1", "--samples", "1"});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    expectIdentity(id, program->pid());
    pressEscape();
    expectCleanExit(*program);
}

// Escape while a large noisy image is being rendered and presented: the
// loop must see it within a bounded presentation, not after a whole one.
struct HeavyRun {
    const char* name;
    std::vector<std::string> args;
};
class EscapeDuringHeavyPresentation : public ProgramOnXvfb,
                                      public testing::WithParamInterface<HeavyRun> {};

TEST_P(EscapeDuringHeavyPresentation, ExitsZeroPromptly) {
    auto program = startProgram(GetParam().args);
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    resize(id, 1000, 700);
    // Let presentations of the noisy image get under way.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (program->stderrText().find("req ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(100));
    }
    std::this_thread::sleep_for(milliseconds(1500));
    pressEscape();
    // Only bounds a hang: a presentation that held the loop took 14 s and more.
    const ExitStatus status = program->wait(seconds(10));
    EXPECT_TRUE(status.exited && status.code == 0) << program->stderrText().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EscapeDuringHeavyPresentation,
    testing::Values(HeavyRun{"pool_two_workers", {"--threads", "2", "--samples", "64"}},
                    HeavyRun{"progressive", {"--threads", "0", "--samples", "64"}}),
    [](const testing::TestParamInfo<HeavyRun>& i) { return i.param.name; });

TEST_F(ProgramOnXvfb, ProgressiveModeCompletesAndThenWaitsWithoutCpu) {
    auto program = startProgram({"--samples", "2"});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    resize(id, 160, 120);
    // Once the refinement is complete the loop blocks in the event wait: the
    // CPU time stops growing.
    EXPECT_TRUE(waitUntilIdle(*program)) << "the program kept using CPU";
    // The finished image has more than the few colours of the coarse levels.
    const Image shown = readWindow(server->env(), id);
    std::set<std::uint32_t> colours(shown.pixels.begin(), shown.pixels.end());
    EXPECT_GT(colours.size(), 16u);
    pressEscape();
    expectCleanExit(*program);
}

// The progressive mode traces every pixel of one size once, in a fixed
// order, from the generator's first state: every run at the same size ends
// with the same image, however its events and batches fall in time. (A
// run with exposes is compared with one without under the window managers.)
TEST_F(ProgramOnXvfb, ProgressiveModeEndsWithTheSameImageInEveryRun) {
    constexpr int kRuns = 3;
    Image first;
    for (int run = 0; run < kRuns; ++run) {
        auto program = startProgram({"--threads", "0", "--samples", "2"});
        const std::uint32_t id = window();
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(waitUntilIdle(*program)) << "the program never finished its image";
        const Image shown = readWindow(server->env(), id);
        ASSERT_EQ(shown.pixels.size(), std::size_t{kCreationWidth} * kCreationHeight);
        if (run == 0) first = shown;
        EXPECT_TRUE(sameImage(shown, first))
            << "run " << run + 1 << ": " << differingPixels(shown, first) << " of "
            << first.pixels.size() << " pixels differ from the first run's";
        pressEscape();
        expectCleanExit(*program);
    }
}

// Pings as a window manager sends them, with no window manager running:
// each well-formed one is answered on the root window, the others not.
class PingOnBareServer : public ProgramOnXvfb, public testing::WithParamInterface<PingCase> {};

TEST_P(PingOnBareServer, AnswersEachPingOnTheRootWindow) {
    auto program = startProgram({"--threads", "1", "--samples", "1"});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    auto client = PingClient::connect(server->env());
    ASSERT_NE(client, nullptr);
    expectPingAnswers(*client, id, GetParam());
    pressEscape();
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(Pings, PingOnBareServer, testing::ValuesIn(pingCases()),
                         [](const testing::TestParamInfo<PingCase>& i) { return i.param.name; });

// Any client on the display may send the window a ConfigureNotify. One
// that carries a size the window never had is not the window's: taken, the
// 30000 by 30000 here would make the two canvases 7.2 GB and the workers
// render 900 million pixels. The program keeps its memory and goes on to
// the image of the size the window has.
TEST_F(ProgramOnXvfb, ASizeAnotherClientSendsDoesNotSteerTheCanvases) {
    // Enough samples that the report comes while the workers render.
    constexpr int kSamples = 16;
    const Image expected = headless(kCreationWidth, kCreationHeight, kSamples, 0);
    auto program = startProgram({"--threads", "2", "--samples", std::to_string(kSamples)});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    // The canvases have their size and the workers are at it.
    waitForWindow(id, showsRenderedPixels);
    const long before = program->memoryKiB("VmHWM");
    ASSERT_GT(before, 0);

    auto client = PingClient::connect(server->env());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->sendConfigureNotify(id, 30000, 30000));
    // Answered pings sent after it: the program has read the size report and
    // done with it whatever it does.
    expectPingAnswers(*client, id, pingCases().front());
    const Image shown = waitForImage(id, expected);
    EXPECT_TRUE(sameImage(shown, expected))
        << differingPixels(shown, expected) << " pixels differ from the headless image\n"
        << program->stderrText().substr(0, 2000);
    const long peak = program->memoryKiB("VmHWM");
    ASSERT_GT(peak, 0) << "the program ended\n" << program->stderrText().substr(0, 2000);
    EXPECT_LT(peak - before, 64 * 1024)
        << "resident " << before << " KiB before the report, at most " << peak << " KiB after";
    std::printf("resident before the report: %ld KiB, most after: %ld KiB, now: %ld KiB\n", before,
                peak, program->memoryKiB("VmRSS"));

    pressEscape();
    expectCleanExit(*program);
}

TEST_F(ProgramOnXvfb, ServerGoingAwayEndsWithEventReadFailed) {
    auto program = startProgram({"--threads", "1", "--samples", "1"});
    ASSERT_NE(window(), 0u);
    // The image is complete and the program waits for events: the read is
    // what finds the server gone (while it renders, a presentation may).
    ASSERT_TRUE(waitUntilIdle(*program)) << program->stderrText();
    server->kill();
    const ExitStatus status = program->wait(kDeadline);
    expectFatalStopStatus(status, program->stderrText());
    EXPECT_TRUE(containsMatch(program->stderrText(), "thread [0-9]+ panic: event read failed\n"))
        << program->stderrText();
}

struct RenderingMode {
    const char* name;
    std::vector<std::string> args;
};

class ServerGoingAwayMidRender : public ProgramOnXvfb,
                                 public testing::WithParamInterface<RenderingMode> {};

// The server ends while the image is far from complete: whichever of the
// presentation and the event read meets the dead connection first stops
// the program, at once, with status 1, whatever its workers are doing.
TEST_P(ServerGoingAwayMidRender, EndsWithStatusOneAndThePanicLines) {
    auto program = startProgram(GetParam().args);
    ASSERT_NE(window(), 0u);
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(program->running()) << program->stderrText();
    server->kill();
    const ExitStatus status = program->wait(kDeadline);
    const std::string err = program->stderrText();
    expectFatalStopStatus(status, err);
    EXPECT_TRUE(containsMatch(err,
                              "thread [0-9]+ panic: (presentCanvasWithDeltaU32BGRA failed|event "
                              "read failed|event handling failed)\nerror: [A-Za-z]+\n$"))
        << err;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ServerGoingAwayMidRender,
    testing::Values(RenderingMode{"progressive", {"--threads", "0", "--samples", "100000"}},
                    RenderingMode{"pool", {"--threads", "2", "--samples", "100000"}}),
    [](const testing::TestParamInfo<RenderingMode>& i) { return i.param.name; });

struct StartFailure {
    const char* name;
    bool unsetDisplay;
    bool wrongCookie;
    const char* causeLine;
};

class ProgramStartFailure : public ProgramOnXvfb,
                            public testing::WithParamInterface<StartFailure> {};

TEST_P(ProgramStartFailure, PanicsWithAnEmptyMessageAndNamesTheCause) {
    const StartFailure& t = GetParam();
    Env env = server->env();
    const std::string otherAuth = tempPath(".xauth");
    if (t.unsetDisplay) env["DISPLAY"] = std::nullopt;
    if (t.wrongCookie) {
        runOutput({"xauth", "-q", "-f", otherAuth, "add", server->displayName(), ".",
                   "00112233445566778899aabbccddeeff"});
        env["XAUTHORITY"] = otherAuth;
    }
    auto program = startProgram({}, env);
    const ExitStatus status = program->wait(kDeadline);
    std::remove(otherAuth.c_str());
    const std::string err = program->stderrText();
    expectFatalStopStatus(status, err);
    EXPECT_TRUE(containsMatch(err, "thread [0-9]+ panic: \n" + std::string(t.causeLine) + "\n"))
        << err;
    if (t.wrongCookie) {
        EXPECT_TRUE(containsMatch(
            err, "major 11 minor 0 reasonlen [0-9]+\nreturned bytes [0-9]+\nprotocol setup fail: "))
            << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ProgramStartFailure,
    testing::Values(StartFailure{"no_display", true, false,
                                 "error: DisplayNotFound: DISPLAY is not set"},
                    StartFailure{"refused_cookie", false, true,
                                 "error: ConnectionSetupFailed: display :[0-9]+"}),
    [](const testing::TestParamInfo<StartFailure>& i) { return i.param.name; });

// --- TCP displays -----------------------------------------------------------------

struct RemoteForm {
    const char* name;
    const char* host;          // DISPLAY is HOST:N
    bool ssh_style_authority;  // the cookie only under HOSTNAME/unix:N, as ssh -X stores it
};

class ProgramOverTcp : public ProgramOnXvfb, public testing::WithParamInterface<RemoteForm> {
protected:
    ProgramOverTcp() : ProgramOnXvfb(/*tcp=*/true) {}

    // An authority file such as ssh -X writes: entries of this host for
    // the display, the one of another display first.
    std::string sshStyleAuthority() {
        const std::string listed = runOutput({"xauth", "-f", server->authFile(), "list"});
        const std::string cookie = listed.substr(listed.find_last_of(' ') + 1, 32);
        const std::string host = hostName();
        const std::string path = tempPath(".xauth");
        const std::string n = std::to_string(server->displayNumber());
        const std::string other = std::to_string(server->displayNumber() + 1);
        runOutput({"xauth", "-q", "-f", path, "add", host + "/unix:" + other, "MIT-MAGIC-COOKIE-1",
                   "00000000000000000000000000000000"});
        runOutput(
            {"xauth", "-q", "-f", path, "add", host + "/unix:" + n, "MIT-MAGIC-COOKIE-1", cookie});
        return path;
    }
};

TEST_P(ProgramOverTcp, ShowsTheHeadlessImageAndEscapeExitsZero) {
    constexpr int kSamples = 2;
    const Image expected = headless(kCreationWidth, kCreationHeight, kSamples);

    Env env = server->env();
    env["DISPLAY"] = std::string(GetParam().host) + ":" + std::to_string(server->displayNumber());
    std::string authority;
    if (GetParam().ssh_style_authority) env["XAUTHORITY"] = authority = sshStyleAuthority();
    auto program = startProgram({"--threads", "1", "--samples", std::to_string(kSamples)}, env);
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u) << program->stderrText();
    const Image shown = waitForImage(id, expected);
    EXPECT_TRUE(sameImage(shown, expected)) << "the window never showed the headless image\n"
                                            << program->stderrText().substr(0, 2000);
    pressEscape();
    expectCleanExit(*program);
    if (!authority.empty()) std::remove(authority.c_str());
}

INSTANTIATE_TEST_SUITE_P(Forms, ProgramOverTcp,
                         testing::Values(RemoteForm{"localhost", "localhost", false},
                                         RemoteForm{"ipv4_loopback", "127.0.0.1", false},
                                         RemoteForm{"ssh_forwarding_authority", "localhost", true}),
                         [](const testing::TestParamInfo<RemoteForm>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
