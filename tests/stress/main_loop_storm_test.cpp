// The main loop under a storm of resizes, its window on a fake X server.
//
// This binary is linked with --wrap=pthread_create: the wrapper counts the
// pool's workers from their creation until their thread function has
// returned, and a memory resource around the program's allocator records
// every allocation or release made while a worker was alive. Canvases and
// pool arrays all come from that allocator, so a storm in which it never
// sees a live worker shows that every pool was stopped before the main
// thread reallocated, cleared or freed anything the workers use.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory_resource>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/main_loop.hpp"
#include "render/progressive.hpp"
#include "src/index.hpp"
#include "tests/app/app_on_fake_display.hpp"
#include "tests/support/named_case.hpp"
#include "tests/support/test_allocators.hpp"
#include "tracer/integrator.hpp"
#include "tracer/random_streams.hpp"

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {

using testsupport::PrintTo;

// Pool workers created and not yet finished with their thread function.
std::atomic<int> liveWorkers{0};

struct WorkerStart {
    void* (*fn)(void*);
    void* arg;
};

void* countedWorker(void* p) {
    const WorkerStart start = *static_cast<WorkerStart*>(p);
    delete static_cast<WorkerStart*>(p);
    void* result = start.fn(start.arg);
    liveWorkers.fetch_sub(1, std::memory_order_release);
    return result;
}

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*fn)(void*), void* arg) {
    // Only the pool's workers are counted; the fake server's thread is not.
    if (fn != &ThreadedRenderer::threadFn) return __real_pthread_create(thread, attr, fn, arg);
    liveWorkers.fetch_add(1, std::memory_order_acq_rel);
    auto* start = new WorkerStart{fn, arg};
    const int rc = __real_pthread_create(thread, attr, countedWorker, start);
    if (rc != 0) {
        delete start;
        liveWorkers.fetch_sub(1, std::memory_order_acq_rel);
    }
    return rc;
}

namespace {

// Passes everything to `inner` and counts the calls made while a pool worker
// was alive. Used by the main thread only.
class WorkerWatchingResource : public std::pmr::memory_resource {
public:
    explicit WorkerWatchingResource(std::pmr::memory_resource& inner) : inner_(inner) {}

    std::size_t calls = 0;
    std::size_t callsWithWorkersAlive = 0;

private:
    void note() {
        ++calls;
        if (liveWorkers.load(std::memory_order_acquire) != 0) ++callsWithWorkersAlive;
    }
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        note();
        return inner_.allocate(bytes, align);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        note();
        inner_.deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    std::pmr::memory_resource& inner_;
};

EventData resizeTo(Size s) {
    EventData e{};
    e.tag = Event::resize;
    e.payload.size = s;
    return e;
}

EventData bare(Event tag) {
    EventData e{};
    e.tag = tag;
    return e;
}

EventData keyDown(Key k) {
    EventData e{};
    e.tag = Event::keydown;
    e.payload.key = k;
    return e;
}

// The sizes of a storm: 1 by 1, repeats of the current size, small, medium
// and large sizes, and the widest canvas that can be shown.
std::vector<Size> stormSizes(std::uint32_t seed, std::size_t count) {
    std::mt19937 rng(seed);
    auto in = [&](int lo, int hi) {
        return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(lo, hi)(rng));
    };
    std::vector<Size> sizes{{32767, 1}};
    while (sizes.size() < count) {
        const int kind = in(0, 19);
        if (kind < 3) sizes.push_back({1, 1});
        else if (kind < 6) sizes.push_back(sizes.back());
        else if (kind < 12) sizes.push_back({in(1, 48), in(1, 48)});
        else if (kind < 18) sizes.push_back({in(49, 400), in(49, 300)});
        else sizes.push_back({in(1000, 2500), in(800, 1800)});
    }
    std::shuffle(sizes.begin(), sizes.end(), rng);
    return sizes;
}

// What a presentation of the freshly cleared canvas prints: the delta canvas
// holds nothing shown yet, so every row is one run of the cleared colour.
std::string wholeClearedPresentation(Size s) {
    return "req " + std::to_string(s.height) + " wr " +
           std::to_string(std::uint64_t{s.width} * s.height) + " sk 0\n";
}

// One thread rendering a width x height canvas tile by tile in creation
// order, starting from generator state `g`.
std::vector<Pixel> serialTileRender(tracer::Xoshiro256pp g, std::uint64_t width,
                                    std::uint64_t height) {
    std::vector<Pixel> out(width * height, 0);
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    for (std::uint64_t ty = 0; ty < height; ty += tile) {
        for (std::uint64_t tx = 0; tx < width; tx += tile) {
            for (std::uint64_t y = ty; y < std::min(ty + tile, height); ++y) {
                for (std::uint64_t x = tx; x < std::min(tx + tile, width); ++x) {
                    out[y * width + x] = tracer::renderPixelReference(
                        g, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), width,
                        height, cfg.samples);
                }
            }
        }
    }
    return out;
}

struct StormCase {
    const char* name;
    std::uint64_t threads;  // 0: progressive refinement on the main thread
    std::size_t resizes;
    std::uint32_t seed;
};
class ResizeStorm : public testing::TestWithParam<StormCase> {
protected:
    void SetUp() override {
        cfg = Configuration{};
        cfg.samples = 1;
        cfg.threads = GetParam().threads;
        testapp::openOnFakeDisplay(app_, watch_, display_);
    }
    void TearDown() override {
        shutdown(app_);
        const fakex::Transcript t = display_.server().finish();
        EXPECT_EQ(t.problem, "");
        EXPECT_TRUE(t.client_closed);
        EXPECT_EQ(res_.liveBlocks, 0u);
        EXPECT_EQ(liveWorkers.load(), 0);
        EXPECT_GT(watch_.calls, 0u);
        EXPECT_EQ(watch_.callsWithWorkersAlive, 0u)
            << "the main thread allocated or freed while a worker was running";
        cfg = Configuration{};
    }
    // Dispatches one event; its standard error goes to lastStderr_.
    bool dispatch(const EventData& e) {
        testing::internal::CaptureStderr();
        const auto r = dispatchEvent(app_, e);
        lastStderr_ = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.has_value());
        return r.value_or(false);
    }
    void idle() {
        testing::internal::CaptureStderr();
        idleStep(app_);
        testing::internal::GetCapturedStderr();
    }

    CountingResource res_;
    WorkerWatchingResource watch_{res_};
    fakex::FakeDisplay display_{9};
    App app_;
    std::string lastStderr_;
};

TEST_P(ResizeStorm, EverySizeIsTakenWithNoWorkerAliveAndTheFinalSizeRendersWhole) {
    const StormCase& c = GetParam();
    std::mt19937 rng(c.seed + 1);
    auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
    };

    for (const Size s : stormSizes(c.seed, c.resizes)) {
        const bool changes = app_.image.width != s.width || app_.image.height != s.height;
        ASSERT_TRUE(dispatch(resizeTo(s)));
        // The canvases hold the part of the window on the 1920 by 1080 screen.
        const Size visible = visibleSize(s, screenSize());
        ASSERT_EQ(app_.image.width, s.width);
        ASSERT_EQ(app_.image.height, s.height);
        ASSERT_EQ(app_.canvas.width, visible.width);
        ASSERT_EQ(app_.canvas.height, visible.height);
        ASSERT_EQ(app_.dcanvas.pixels.size(), app_.canvas.pixels.size());
        EXPECT_EQ(lastStderr_, changes ? wholeClearedPresentation(visible) : "")
            << s.width << "x" << s.height;
        if (c.threads > 0) {
            ASSERT_TRUE(app_.renderer.has_value());
            EXPECT_EQ(app_.renderer->canvas, &app_.canvas);
        } else {
            EXPECT_FALSE(app_.renderer.has_value());
        }
        // Between sizes: nothing, input that changes nothing, a paint, a
        // moment for the workers to get going, or some rendering.
        if (chance(20)) {
            ASSERT_TRUE(dispatch(keyDown(Key::up)));
            ASSERT_TRUE(dispatch(bare(Event::pointermove)));
            EXPECT_EQ(lastStderr_, "");
        }
        if (chance(30)) {
            ASSERT_TRUE(dispatch(bare(Event::paint)));
        }
        if (chance(30)) std::this_thread::sleep_for(std::chrono::microseconds(500));
        // A pool's idle step waits up to 100 ms while it renders, and presenting a
        // large canvas in progress sends a run for nearly every pixel: rarely,
        // and only at modest sizes.
        const bool modest = std::uint64_t{s.width} * s.height <= 400 * 300;
        if (modest && chance(c.threads > 0 ? 5 : 30)) {
            for (int i = 0; i < 3 && is_rendering; ++i) {
                idle();
            }
        }
    }

    // The storm's last pool is stopped here, so that the generator state the
    // final pool starts from is known.
    if (app_.renderer) {
        app_.renderer->stopRenderingAndDeinit(watch_);
        app_.renderer.reset();
    }
    const tracer::Xoshiro256pp before = tracer::rand;
    const Size last = app_.image;
    const Size target = last.width == 70 && last.height == 45 ? Size{71, 45} : Size{70, 45};
    ASSERT_TRUE(dispatch(resizeTo(target)));
    ASSERT_TRUE(dispatch(bare(Event::paint)));
    while (is_rendering) idle();

    ASSERT_EQ(app_.canvas.pixels.size(), std::size_t{target.width} * target.height);
    for (const Pixel p : app_.canvas.pixels)
        ASSERT_EQ(p >> 24, 0xFFu) << "a pixel was never rendered";
    EXPECT_TRUE(std::equal(app_.canvas.pixels.begin(), app_.canvas.pixels.end(),
                           app_.dcanvas.pixels.begin()))
        << "the window was not brought up to date";
    if (c.threads == 1) {
        // One worker continues one sequence: exactly the serial tile render.
        const std::vector<Pixel> want = serialTileRender(before, target.width, target.height);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), app_.canvas.pixels.begin()))
            << "the final size differs from one thread rendering it";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ResizeStorm,
                         testing::Values(StormCase{"progressive", 0, 100, 11},
                                         StormCase{"one_worker", 1, 50, 12},
                                         StormCase{"four_workers", 4, 50, 13}),
                         [](const testing::TestParamInfo<StormCase>& i) { return i.param.name; });

}  // namespace
