// What another client of the display can do to the program's window, done
// as such a client does it (xdotool, and the tests' own client built on the
// program's X11 library), on a bare Xvfb whose small screen (320 by 240)
// makes a window beyond it stand out: a real resize to the largest sizes
// the protocol allows, bursts of resizes, and size reports of its own.
// Peak memory is compared with a run of the same test at the screen's size;
// nothing here is timed.

#include <algorithm>
#include <chrono>
#include <cstdio>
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

constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;
constexpr int kSamples = 2;

class ProgramOnASmallScreen : public ProgramOnXvfb {
protected:
    ProgramOnASmallScreen() : ProgramOnXvfb(false, "320x240x24") {}

    // What the screen shows: the window's visible part, as it lies at the
    // top left of a bare server. (xwd on the window itself would read all
    // of a window far larger than the screen.)
    Image screen() { return readScreen(displayEnv()); }

    // Polls the screen until it shows `want`; returns what it showed last.
    Image waitForScreen(const Image& want) {
        Image seen;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = screen();
            if (sameImage(seen, want)) return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return seen;
    }
};

bool showsRenderedPixels(const Image& seen) {
    return std::any_of(seen.pixels.begin(), seen.pixels.end(),
                       [](std::uint32_t p) { return (p & 0xFFFFFFu) != 0; });
}

// --- A window far larger than the screen -------------------------------------

struct LargeCase {
    const char* name;
    const char* threads;
    int width;
    int height;
};
class WindowBeyondTheScreen : public ProgramOnASmallScreen,
                              public testing::WithParamInterface<LargeCase> {
protected:
    // Starts the program, resizes its window to width x height, waits for
    // its image to be complete (the screen shows the visible tiles of the
    // window's tile-stream image, or the progressive image comes to rest),
    // then ends it with Escape; returns the peak resident memory in KiB.
    long peakAfterResizeTo(int width, int height) {
        const LargeCase& c = GetParam();
        auto program =
            startProgram({"--threads", c.threads, "--samples", std::to_string(kSamples)});
        const std::uint32_t id = window();
        EXPECT_NE(id, 0u);
        if (id == 0) return 0;
        resize(id, width, height);
        const std::string geometry =
            runOutput({"xdotool", "getwindowgeometry", std::to_string(id)}, displayEnv());
        EXPECT_THAT(geometry, testing::HasSubstr("Geometry: " + std::to_string(width) + "x" +
                                                 std::to_string(height)));
        if (std::string(c.threads) != "0") {
            const Image want =
                headlessTopLeft(width, height, kSamples, kScreenWidth, kScreenHeight);
            const Image shown = waitForScreen(want);
            EXPECT_TRUE(sameImage(shown, want))
                << differingPixels(shown, want) << " pixels differ from the visible tiles of the "
                << width << "x" << height << " image\n"
                << program->stderrText().substr(0, 2000);
        }
        EXPECT_TRUE(waitUntilIdle(*program)) << program->stderrText().substr(0, 2000);
        EXPECT_TRUE(showsRenderedPixels(screen()));
        const long peak = program->memoryKiB("VmHWM");
        EXPECT_GT(peak, 0) << "the program ended\n" << program->stderrText().substr(0, 2000);
        pressEscape();
        expectCleanExit(*program);
        return peak;
    }
};

// A real resize, which any client may make when no window manager
// redirects it: the program allocates and renders only what the screen can
// show, so its memory is that of a screen-sized window, it shows the
// window's exact visible tiles (tile streams), and Escape ends it.
TEST_P(WindowBeyondTheScreen, CostsWhatAScreenSizedWindowDoes) {
    const LargeCase& c = GetParam();
    const long screenSized = peakAfterResizeTo(kScreenWidth, kScreenHeight);
    const long large = peakAfterResizeTo(c.width, c.height);
    std::printf("peak resident at %dx%d: %ld KiB, at the screen's size: %ld KiB\n", c.width,
                c.height, large, screenSized);
    ASSERT_GT(screenSized, 0);
    EXPECT_LE(static_cast<double>(large), 1.2 * static_cast<double>(screenSized))
        << "peak resident " << large << " KiB at " << c.width << "x" << c.height << ", "
        << screenSized << " KiB at the screen's size";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowBeyondTheScreen,
    testing::Values(LargeCase{"largest_coordinates_pool", "2", 32767, 32767},
                    LargeCase{"largest_coordinates_progressive", "0", 32767, 32767},
                    LargeCase{"largest_of_the_protocol_pool", "2", 65535, 65535},
                    LargeCase{"wide_and_low_progressive", "0", 40000, 100}),
    [](const testing::TestParamInfo<LargeCase>& i) { return i.param.name; });

// --- Bursts of resizes ---------------------------------------------------------

struct BurstCase {
    const char* name;
    const char* threads;
    bool imageFirst;  // wait for the last size's image before the Escape
};
class ResizeBurst : public ProgramOnASmallScreen, public testing::WithParamInterface<BurstCase> {};

// A thousand resizes between 1 by 1 and 300 by 200 from one xdotool, as
// fast as it sends them: only the last size counts, so the program ends
// with the image of 300 by 200 (exact with tile streams) or, given the
// Escape at once, simply ends.
TEST_P(ResizeBurst, OnlyTheLastSizeCountsAndEscapeEnds) {
    const BurstCase& c = GetParam();
    auto program = startProgram({"--threads", c.threads, "--samples", std::to_string(kSamples)});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    waitForWindow(id, showsRenderedPixels);
    std::vector<std::string> chain;
    const std::string window = std::to_string(id);
    for (int i = 0; i < 1000; ++i) {
        const bool small = i % 2 == 0;
        chain.insert(chain.end(), {"windowsize", window, small ? "1" : "300", small ? "1" : "200"});
    }
    xdotool(chain);
    if (c.imageFirst) {
        EXPECT_TRUE(waitUntilIdle(*program)) << program->stderrText().substr(0, 2000);
        if (std::string(c.threads) != "0") {
            const Image want = headless(300, 200, kSamples, 0);
            const Image shown = waitForImage(id, want);
            EXPECT_TRUE(sameImage(shown, want))
                << differingPixels(shown, want) << " pixels differ from the headless image\n"
                << program->stderrText().substr(0, 2000);
        } else {
            EXPECT_TRUE(showsRenderedPixels(readWindow(displayEnv(), id)));
        }
    }
    pressEscape();
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(Modes, ResizeBurst,
                         testing::Values(BurstCase{"pool_escape_at_once", "2", false},
                                         BurstCase{"progressive_escape_at_once", "0", false},
                                         BurstCase{"pool_image_then_escape", "2", true},
                                         BurstCase{"progressive_image_then_escape", "0", true}),
                         [](const testing::TestParamInfo<BurstCase>& i) { return i.param.name; });

// --- Size reports of another client ----------------------------------------------

// After a real resize to 300 by 200, another client reports the size the
// window was created with (600 by 400), again and again: the server has
// reported 300 by 200 since, so the reports are not the window's. The
// window keeps the exact 300 by 200 image and the program comes to rest.
TEST_F(ProgramOnASmallScreen, TheCreatedSizeReportedAfterARealResizeIsNotTaken) {
    const Image expected = headless(300, 200, kSamples, 0);
    auto program = startProgram({"--threads", "2", "--samples", std::to_string(kSamples)});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    resize(id, 300, 200);
    Image shown = waitForImage(id, expected);
    ASSERT_TRUE(sameImage(shown, expected)) << differingPixels(shown, expected);

    auto client = PingClient::connect(displayEnv());
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(
            client->sendConfigureNotify(id, i % 2 == 0 ? 600 : 300, i % 2 == 0 ? 400 : 200));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(client->sendConfigureNotify(id, kCreationWidth, kCreationHeight));
    // Pings answered after the reports: the program has read them.
    expectPingAnswers(*client, id, pingCases().front());
    EXPECT_TRUE(waitUntilIdle(*program)) << "the reports keep the program rendering";
    shown = readWindow(displayEnv(), id);
    EXPECT_TRUE(sameImage(shown, expected))
        << differingPixels(shown, expected) << " pixels differ from the 300x200 image\n"
        << program->stderrText().substr(0, 2000);

    pressEscape();
    expectCleanExit(*program);
}

}  // namespace
}  // namespace e2e
