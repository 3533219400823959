// The main loop's reactions to events, with its window on a fake X server.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/main_loop.hpp"
#include "render/progressive.hpp"
#include "tests/support/events.hpp"
#include "tests/support/test_allocators.hpp"
#include "tests/x11/fake_x_server.hpp"
#include "tests/x11/scoped_env.hpp"

namespace {

constexpr std::size_t kWindowRequestsBytes = 40 + 36 + 8;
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
        server_.emplace(fakex::handshakeThen({}), 7);
        env_.set("DISPLAY", ":7").set("XAUTHORITY", "/nonexistent/.Xauthority");
        env_.socketDirectory(server_->socketDirectory());
        app_.allocator = &res_;
        app_.canvas = Canvas::initAllocEmpty(res_);
        app_.dcanvas = Canvas::initAllocEmpty(res_);
        app_.window = Window::init(mainWindowOptions());
        is_rendering = true;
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
        const fakex::Transcript t = server_->finish();
        EXPECT_EQ(t.problem, "");
        return t.client_bytes.size() - 12 - kWindowRequestsBytes - 8;  // less DestroyWindow
    }
    Result<bool> dispatch(const EventData& e) {
        testing::internal::CaptureStderr();
        auto r = dispatchEvent(app_, e);
        lastStderr_ = testing::internal::GetCapturedStderr();
        return r;
    }

    CountingResource res_;
    fakex::ScopedEnv env_;
    std::optional<fakex::FakeXServer> server_;
    App app_;
    std::string lastStderr_;
    bool shutDown_ = false;
};

TEST_F(MainLoop, EscapeLeavesAndNothingElseDoes) {
    EXPECT_EQ(dispatch(key(Key::escape)), false);
    EXPECT_EQ(dispatch(bare(Event::closewindow)), false);
    for (const EventData& e : {key(Key::up), key(Key::left), key(Key::down), key(Key::right),
                               key(Key::unknown), bare(Event::keyup), bare(Event::pointermove),
                               bare(Event::pointerdown), bare(Event::pointerup), bare(Event::unknown)}) {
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
    EXPECT_EQ(lastStderr_, "req 3 wr 15 sk 0\n");           // one run per row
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

TEST_F(MainLoop, PaintRestartsTheRefinementAndDrawsNothing) {
    progress_k = 8;
    progress_x = 40;
    progress_y = 16;
    is_rendering = false;
    ASSERT_EQ(dispatch(bare(Event::paint)), true);
    EXPECT_EQ(progress_k, 64);
    EXPECT_EQ(progress_x, 0);
    EXPECT_EQ(progress_y, 0);
    EXPECT_TRUE(is_rendering);
    EXPECT_EQ(sentAfterWindow(), 0u);
}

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

TEST_F(MainLoop, AllocationFailureOnResizeIsOutOfMemory) {
    // The window and the empty canvases allocated nothing from res_; the
    // first canvas allocation succeeds, the second fails.
    res_.failAt(1);
    const auto r = dispatch(resize(8, 8));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
}

}  // namespace
