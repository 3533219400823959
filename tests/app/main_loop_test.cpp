// The main loop's reactions to events, with its window on a fake X server.
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/main_loop.hpp"
#include "render/progressive.hpp"
#include "tests/app/app_on_fake_display.hpp"
#include "tests/support/events.hpp"
#include "tests/support/test_allocators.hpp"

namespace {

constexpr std::size_t kRunBytes = 48;

using testevents::bare;
using testevents::resize;

EventData key(Key k) { return testevents::key(Event::keydown, k); }

// An App as the main routine builds it, its window on a fake server.
class MainLoop : public testing::Test {
protected:
    void SetUp() override {
        cfg = Configuration{};
        cfg.samples = 1;
        testapp::openOnFakeDisplay(app_, res_, display_);
    }
    void TearDown() override {
        if (!shutDown_) shutdown(app_);
        EXPECT_EQ(res_.liveBlocks, 0u);
        cfg = Configuration{};
    }
    // Bytes the loop sent after the window's creation requests.
    std::size_t sentAfterWindow() {
        shutdown(app_);
        shutDown_ = true;
        const fakex::Transcript t = display_.server().finish();
        EXPECT_EQ(t.problem, "");
        return t.client_bytes.size() - 12 - fakex::kInternAtomsBytes -
               testapp::mainWindowRequestsBytes() - 8;  // less DestroyWindow
    }
    Result<bool> dispatch(const EventData& e) {
        testing::internal::CaptureStderr();
        auto r = dispatchEvent(app_, e);
        lastStderr_ = testing::internal::GetCapturedStderr();
        return r;
    }

    CountingResource res_;
    fakex::FakeDisplay display_{7};
    App app_;
    std::string lastStderr_;
    bool shutDown_ = false;
};

TEST_F(MainLoop, EscapeLeavesAndNothingElseDoes) {
    EXPECT_EQ(dispatch(key(Key::escape)), false);
    EXPECT_EQ(dispatch(bare(Event::closewindow)), false);
    for (const EventData& e :
         {key(Key::up), key(Key::left), key(Key::down), key(Key::right), key(Key::unknown),
          bare(Event::keyup), bare(Event::pointermove), bare(Event::pointerdown),
          bare(Event::pointerup), bare(Event::unknown)}) {
        EXPECT_EQ(dispatch(e), true) << static_cast<int>(e.tag);
    }
    EXPECT_EQ(sentAfterWindow(), 0u);
}

TEST_F(MainLoop, ResizeClearsBothCanvasesSizeAndPresentsTheWholeCanvas) {
    ASSERT_EQ(dispatch(resize(5, 3)), true);
    EXPECT_EQ(app_.canvas.width, 5u);
    EXPECT_EQ(app_.canvas.height, 3u);
    EXPECT_EQ(app_.dcanvas.width, 5u);
    EXPECT_EQ(app_.dcanvas.height, 3u);
    for (Pixel p : app_.canvas.pixels) EXPECT_EQ(p, 0u);
    EXPECT_EQ(app_.dcanvas.pixels.size(), app_.canvas.pixels.size());
    for (Pixel p : app_.dcanvas.pixels) EXPECT_EQ(p, 0u);  // brought up to date
    EXPECT_EQ(lastStderr_, "req 3 wr 15 sk 0\n");          // one run per row
    EXPECT_TRUE(is_rendering);
    EXPECT_FALSE(app_.renderer.has_value());  // progressive mode: no pool
    EXPECT_EQ(sentAfterWindow(), 3 * kRunBytes);
}

TEST_F(MainLoop, ResizeToTheCurrentSizeChangesNothing) {
    ASSERT_EQ(dispatch(resize(4, 4)), true);
    app_.canvas.pixels[5] = 0xFFABCDEF;
    is_rendering = false;
    ASSERT_EQ(dispatch(resize(4, 4)), true);
    EXPECT_EQ(lastStderr_, "");
    EXPECT_EQ(app_.canvas.pixels[5], 0xFFABCDEFu);
    EXPECT_FALSE(is_rendering);
    EXPECT_EQ(sentAfterWindow(), 4 * kRunBytes);  // the first resize only
}

// A case for each rendering mode: its name and its --threads.
struct ModeCase {
    const char* name;
    std::uint64_t threads;
};

// No window manager reported a size (a bare server, Xwayland): the first
// expose renders at the size the window was created with, and a later report
// of that same size changes nothing.
class FirstPaint : public MainLoop, public testing::WithParamInterface<ModeCase> {};

TEST_P(FirstPaint, WithoutASizeRendersAtTheCreatedSize) {
    cfg.threads = GetParam().threads;
    progress_k = 8;  // whatever an earlier run left
    ASSERT_EQ(dispatch(bare(Event::paint)), true);
    EXPECT_EQ(app_.canvas.width, 600u);
    EXPECT_EQ(app_.canvas.height, 400u);
    EXPECT_EQ(lastStderr_, "req 400 wr 240000 sk 0\n");  // the cleared canvas, whole
    EXPECT_TRUE(hasWork(app_));
    EXPECT_EQ(app_.renderer.has_value(), cfg.threads != 0);
    if (cfg.threads == 0) {
        EXPECT_EQ(progress_k, 64);
    }

    if (app_.renderer) app_.renderer->stopRenderingAndDeinit(res_);
    app_.renderer.reset();
    progress_k = 16;
    ASSERT_EQ(dispatch(resize(600, 400)), true);
    EXPECT_EQ(lastStderr_, "");
    EXPECT_EQ(progress_k, 16);
    EXPECT_FALSE(app_.renderer.has_value());
    EXPECT_EQ(sentAfterWindow(), 400 * kRunBytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstPaint,
                         testing::Values(ModeCase{"progressive", 0}, ModeCase{"pool", 1}),
                         [](const testing::TestParamInfo<ModeCase>& i) { return i.param.name; });

TEST_F(MainLoop, PoolModeRendersTheNewSizeAndIsFoundFinished) {
    cfg.threads = 2;
    ASSERT_EQ(dispatch(resize(40, 36)), true);
    ASSERT_TRUE(app_.renderer.has_value());
    testing::internal::CaptureStderr();
    while (is_rendering) idleStep(app_);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(app_.renderer->isFinishedRendering());
    for (Pixel p : app_.canvas.pixels) EXPECT_EQ(p >> 24, 0xFFu);  // every pixel rendered
    EXPECT_EQ(app_.dcanvas.pixels.size(), app_.canvas.pixels.size());
    EXPECT_TRUE(std::equal(app_.canvas.pixels.begin(), app_.canvas.pixels.end(),
                           app_.dcanvas.pixels.begin()));
    // A new size replaces the pool with one for the new canvas.
    ASSERT_EQ(dispatch(resize(20, 10)), true);
    ASSERT_TRUE(app_.renderer.has_value());
    EXPECT_EQ(app_.renderer->canvas, &app_.canvas);
    EXPECT_EQ(app_.renderer->jobs.size(), 1u);
}

EventData paint(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
    EventData d = bare(Event::paint);
    d.payload.area = Area{x, y, w, h};
    return d;
}

TEST_F(MainLoop, ResizeRestartsTheProgressiveRefinement) {
    progress_k = 0;  // a refinement completed at the old size
    is_rendering = false;
    ASSERT_EQ(dispatch(resize(6, 2)), true);
    EXPECT_EQ(progress_k, 64);
    EXPECT_TRUE(is_rendering);
    EXPECT_TRUE(hasWork(app_));
}

// An expose makes the mirror forget what the server lost, clipped to the
// canvas, so the next presentation sends exactly those pixels again; the
// refinement goes on where it was.
TEST_F(MainLoop, PaintForgetsTheExposedAreaOfTheMirror) {
    ASSERT_EQ(dispatch(resize(8, 4)), true);
    progress_k = 2;
    progress_x = 4;
    ASSERT_EQ(dispatch(paint(6, 1, 100, 2)), true);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            const bool lost = x >= 6 && y >= 1 && y < 3;
            EXPECT_EQ(app_.dcanvas.pixels[y * 8 + x], lost ? 0x00FFFFFFu : 0u) << x << "," << y;
        }
    }
    EXPECT_EQ(progress_k, 2);
    EXPECT_EQ(progress_x, 4);
    EXPECT_TRUE(is_rendering);
    EXPECT_EQ(lastStderr_, "");                   // the progressive mode presents as it refines
    EXPECT_EQ(sentAfterWindow(), 4 * kRunBytes);  // the resize's presentation only
}

// After the refinement is complete, an expose sends exactly the exposed
// pixels again at once and leaves the image and the finished refinement
// alone: nothing is traced again.
TEST_F(MainLoop, ProgressivePaintAfterCompletionResendsOnlyTheExposedPixels) {
    ASSERT_EQ(dispatch(resize(40, 36)), true);
    testing::internal::CaptureStderr();
    while (is_rendering) idleStep(app_);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(progress_k, 0);
    EXPECT_FALSE(hasWork(app_));
    const std::vector<Pixel> before(app_.canvas.pixels.begin(), app_.canvas.pixels.end());

    ASSERT_EQ(dispatch(paint(30, 34, 20, 20)), true);
    EXPECT_EQ(lastStderr_.substr(lastStderr_.find(" wr ")), " wr 20 sk 1420\n");  // 10 x 2 pixels
    EXPECT_TRUE(std::equal(before.begin(), before.end(), app_.canvas.pixels.begin()));
    EXPECT_TRUE(std::equal(app_.canvas.pixels.begin(), app_.canvas.pixels.end(),
                           app_.dcanvas.pixels.begin()));
    EXPECT_EQ(progress_k, 0);
    EXPECT_FALSE(hasWork(app_));
}

TEST_F(MainLoop, PoolModePaintPresentsTheExposedAreaAtOnce) {
    cfg.threads = 1;
    ASSERT_EQ(dispatch(resize(40, 36)), true);
    testing::internal::CaptureStderr();
    while (is_rendering) idleStep(app_);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(hasWork(app_));  // complete: the loop waits for events
    ASSERT_EQ(dispatch(paint(30, 34, 20, 20)), true);
    EXPECT_EQ(lastStderr_.substr(lastStderr_.find(" wr ")), " wr 20 sk 1420\n");  // 10 x 2 pixels
    EXPECT_TRUE(std::equal(app_.canvas.pixels.begin(), app_.canvas.pixels.end(),
                           app_.dcanvas.pixels.begin()));
    ASSERT_EQ(dispatch(paint(0, 0, 0, 0)), true);
    EXPECT_EQ(lastStderr_, "req 0 wr 0 sk 1440\n");
}

// Before the first size the loop waits: in neither mode is anything traced,
// so the first image draws from the generator's first numbers whenever its
// expose arrives.
class NoWorkBeforeTheFirstSize : public MainLoop, public testing::WithParamInterface<ModeCase> {};

TEST_P(NoWorkBeforeTheFirstSize, AndAResizeBringsIt) {
    cfg.threads = GetParam().threads;
    is_rendering = true;
    EXPECT_FALSE(hasWork(app_));
    ASSERT_EQ(dispatch(resize(4, 4)), true);
    EXPECT_TRUE(hasWork(app_));
}

INSTANTIATE_TEST_SUITE_P(Modes, NoWorkBeforeTheFirstSize,
                         testing::Values(ModeCase{"progressive", 0}, ModeCase{"pool", 2}),
                         [](const testing::TestParamInfo<ModeCase>& i) { return i.param.name; });

// Any client may report a size. One that cannot be presented ends the loop
// with Overflow, which names the size, before a canvas is allocated: with
// every allocation failing, a late refusal would be OutOfMemory instead.
// Nothing is presented and nothing is written: the program ends on the one
// error line, with no panic before it.
// A burst of size reports (an edge drag, or another client resizing the
// window a thousand times), each with the expose of the whole window that
// follows a resize, queued at once: only the last size starts a render, the
// old image is not presented again for the exposes, and an Escape queued
// after them ends the loop before any size is taken.
struct BurstCase {
    const char* name;
    std::uint64_t threads;
    bool escapeAfter;
};
class Burst : public testing::Test, public testing::WithParamInterface<BurstCase> {
protected:
    void TearDown() override {
        shutdown(app_);
        static_cast<void>(display_.server().finish());
        EXPECT_EQ(res_.liveBlocks, 0u);
        cfg = Configuration{};
    }

    CountingResource res_;
    fakex::FakeDisplay display_{8};
    App app_;
};

TEST_P(Burst, OnlyTheLastQueuedSizeStartsARender) {
    const BurstCase& c = GetParam();
    cfg = Configuration{};
    cfg.samples = 1;
    cfg.threads = c.threads;
    constexpr int kReports = 1000;
    fakex::Bytes burst;
    for (int i = 0; i < kReports; ++i) {
        const fakex::Bytes r = i + 1 == kReports ? fakex::configureNotify(30, 20)
                               : i % 2 == 0      ? fakex::configureNotify(1, 1)
                                                 : fakex::configureNotify(600, 400);
        burst.insert(burst.end(), r.begin(), r.end());
        // The server exposes all of a resized window (its bit gravity is
        // Forget).
        fakex::Bytes expose = fakex::record(12);
        expose[12] = 0x58;  // width 600
        expose[13] = 0x02;
        expose[14] = 0x90;  // height 400
        expose[15] = 0x01;
        burst.insert(burst.end(), expose.begin(), expose.end());
    }
    if (c.escapeAfter) {
        const fakex::Bytes escape = fakex::record(2, 9);
        burst.insert(burst.end(), escape.begin(), escape.end());
    }
    display_.serve(fakex::windowServerThen(
        {fakex::receive(testapp::mainWindowRequestsBytes()), fakex::send(burst)}));
    app_.allocator = &res_;
    app_.canvas = Canvas::initAllocEmpty(res_);
    app_.dcanvas = Canvas::initAllocEmpty(res_);
    app_.window = Window::init(mainWindowOptions());
    window_state::rx11W[app_.window.handle].budget_nanos = ~std::uint64_t{0};
    is_rendering = true;
    // The window has a size already: the exposes in the burst are not its
    // first, which would render at the newest size.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dispatchEvent(app_, resize(10, 10)).has_value());
    // Its image is complete: an expose of it would present at once.
    while (is_rendering) idleStep(app_);
    testing::internal::GetCapturedStderr();
    // The whole burst is at hand before the loop looks for input.
    while (!waitForInput(1'000'000'000)) {
    }
    const int fd = window_state::rx11C.conn.stream;
    for (int tries = 0; tries < 1000; ++tries) {
        int queued = 0;
        ASSERT_EQ(::ioctl(fd, FIONREAD, &queued), 0);
        if (static_cast<std::size_t>(queued) + window_state::rx11C.conn.in.held() >= burst.size())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    testing::internal::CaptureStderr();
    bool going = true;
    int steps = 0;
    while (going && (app_.image.width != 30 || app_.pendingSize) && steps < 10 * kReports) {
        const auto r = loopStep(app_);
        ASSERT_TRUE(r.has_value());
        going = *r;
        ++steps;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.escapeAfter) {
        EXPECT_FALSE(going);
        EXPECT_EQ(app_.image.width, 10u) << "a size was taken before the Escape";
        EXPECT_EQ(err, "");
        return;
    }
    EXPECT_TRUE(going);
    EXPECT_EQ(app_.canvas.width, 30u);
    EXPECT_EQ(app_.canvas.height, 20u);
    EXPECT_FALSE(app_.pendingSize.has_value());
    // One render started: the cleared 30 by 20 canvas presented once, and
    // nothing for the sizes before it.
    EXPECT_EQ(err, "req 20 wr 600 sk 0\n");
    EXPECT_EQ(app_.renderer.has_value(), c.threads != 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Burst,
                         testing::Values(BurstCase{"progressive", 0, false},
                                         BurstCase{"pool", 2, false},
                                         BurstCase{"progressive_then_escape", 0, true},
                                         BurstCase{"pool_then_escape", 2, true}),
                         [](const testing::TestParamInfo<BurstCase>& i) { return i.param.name; });

// Any client may give the window any size the protocol allows: the
// canvases get the part that can be on the 1920 by 1080 screen, and the
// pool renders that part of the window's image, its top-left tiles.
struct VisibleCase {
    const char* name;
    Size window;
    Size visible;
};
class VisiblePart : public MainLoop, public testing::WithParamInterface<VisibleCase> {};

TEST_P(VisiblePart, TheCanvasesAreTheWindowClippedToTheScreen) {
    const VisibleCase& c = GetParam();
    cfg.threads = 2;
    ASSERT_EQ(dispatch(resize(c.window.width, c.window.height)), true);
    EXPECT_EQ(app_.canvas.width, c.visible.width);
    EXPECT_EQ(app_.canvas.height, c.visible.height);
    EXPECT_EQ(app_.dcanvas.pixels.size(), std::size_t{c.visible.width} * c.visible.height);
    EXPECT_EQ(app_.image.width, c.window.width);
    EXPECT_EQ(app_.image.height, c.window.height);
    ASSERT_TRUE(app_.renderer.has_value());
    EXPECT_EQ(app_.renderer->part.imageWidth, c.window.width);
    EXPECT_EQ(app_.renderer->part.imageHeight, c.window.height);
    // The tiles the canvas touches, and no more.
    const std::uint64_t across = (c.visible.width + 31) / 32, down = (c.visible.height + 31) / 32;
    EXPECT_EQ(app_.renderer->jobs.size(), across * down);
    EXPECT_EQ(lastStderr_, "req " + std::to_string(c.visible.height) + " wr " +
                               std::to_string(std::uint64_t{c.visible.width} * c.visible.height) +
                               " sk 0\n");
    // Another size beyond the screen is another image, though the canvas
    // keeps its size: rendering starts again.
    app_.renderer->stopRenderingAndDeinit(res_);
    app_.renderer.reset();
    ASSERT_EQ(dispatch(resize(c.window.width, static_cast<std::uint16_t>(c.window.height - 1))),
              true);
    EXPECT_TRUE(app_.renderer.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VisiblePart,
    testing::Values(VisibleCase{"the_screen", {1920, 1080}, {1920, 1080}},
                    VisibleCase{"largest_presentable", {32767, 32767}, {1920, 1080}},
                    VisibleCase{"largest_of_the_protocol", {65535, 65535}, {1920, 1080}},
                    VisibleCase{"wide", {32768, 16384}, {1920, 1080}},
                    VisibleCase{"tall_and_narrow", {1, 32768}, {1, 1080}},
                    VisibleCase{"wide_and_low", {40000, 3}, {1920, 3}}),
    [](const testing::TestParamInfo<VisibleCase>& i) { return i.param.name; });

// On a screen beyond 16-bit coordinates (none that exists), a visible part
// that could not be presented is refused before anything is allocated.
class MainLoopOnAHugeScreen : public MainLoop {
protected:
    void SetUp() override {
        cfg = Configuration{};
        cfg.samples = 1;
        fakex::Setup huge;
        huge.width_in_pixels = 65535;
        huge.height_in_pixels = 65535;
        testapp::openOnFakeDisplay(app_, res_, display_, huge);
    }
};

TEST_F(MainLoopOnAHugeScreen, AVisiblePartThatCannotBePresentedIsOverflowBeforeAllocating) {
    res_.failAt(0);
    const std::pair<EventData, const char*> cases[] = {
        {resize(32768, 16384), "window size 32768x16384 is beyond 32767x32767"},
        {resize(65535, 65535), "window size 65535x65535 is beyond 32767x32767"},
        {resize(1, 32768), "window size 1x32768 is beyond 32767x32767"}};
    for (const auto& [size, detail] : cases) {
        app_.failure.len = 0;
        const auto r = dispatch(size);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::Overflow);
        EXPECT_EQ(app_.failure.view(), detail);
        EXPECT_EQ(lastStderr_, "");
    }
    EXPECT_EQ(res_.allocations, 0u);
}

TEST_F(MainLoop, AllocationFailureOnResizeIsOutOfMemory) {
    // The window and the empty canvases allocated nothing from res_; the
    // first canvas allocation succeeds, the second fails.
    res_.failAt(1);
    const auto r = dispatch(resize(8, 8));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
}

}  // namespace
