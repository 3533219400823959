#include "app/main_loop.hpp"

#include "app/config.hpp"
#include "render/clock.hpp"
#include "render/progressive.hpp"
#include "src/index.hpp"

namespace {

constexpr std::uint64_t kPoolPresentInterval = 100'000'000;  // 100 ms

// What the delta canvas holds after a resize: a word no canvas pixel ever
// has (rendered pixels are opaque, the cleared canvas is 0), so the first
// presentation at a new size sends the whole cleared canvas, and the delta
// never holds undefined memory.
constexpr Pixel kNothingShown = 0x00FFFFFF;

void presentToWindow(void* context, Canvas& canvas, Canvas& dcanvas) {
    presentWithDeltaCanvas32(*static_cast<Window*>(context), canvas, dcanvas);
}

void stopPool(App& app) {
    if (app.renderer) {
        app.renderer->stopRenderingAndDeinit(*app.allocator);
        app.renderer.reset();
    }
}

}  // namespace

WindowCreateOptions mainWindowOptions() {
    return WindowCreateOptions{.title = "Pathtracer", .x = 0, .y = 0, .width = 600, .height = 400,
                               .fullscreen = false};
}

Result<void> resizeSteps(App& app, Size size) {
    if (app.canvas.width == size.width && app.canvas.height == size.height) return {};
    // The workers write the canvas: they stop before it changes.
    stopPool(app);
    if (auto r = app.canvas.reallocate(size.width, size.height); !r) return r;
    if (auto r = app.dcanvas.reallocate(size.width, size.height); !r) return r;
    app.dcanvas.clear(kNothingShown);
    is_rendering = true;
    app.canvas.clear(0);
    presentWithDeltaCanvas32(app.window, app.canvas, app.dcanvas);
    // The progressive mode restarts on the paint event that follows a resize.
    if (cfg.threads == 0) return {};

    auto pool = ThreadedRenderer::init(*app.allocator, app.canvas);
    if (!pool) return std::unexpected(pool.error());
    app.renderer.emplace(*pool);
    if (auto r = app.renderer->spawnThreads(); !r) {
        stopPool(app);  // the workers that did start finish before anything is freed
        return r;
    }
    return {};
}

void idleStep(App& app) {
    if (cfg.threads == 0) {
        progressiveRendererer(app.canvas, app.dcanvas, Presenter{presentToWindow, &app.window});
        return;
    }
    if (!app.renderer) return;  // no size known yet: poll again at once
    is_rendering = !app.renderer->isFinishedRendering();
    if (is_rendering) sleepMonotonic(kPoolPresentInterval);
    presentWithDeltaCanvas32(app.window, app.canvas, app.dcanvas);
}

Result<bool> dispatchEvent(App& app, const EventData& event) {
    switch (event.tag) {
        case Event::paint:
            restartProgressiveRefinement();
            return true;
        case Event::closewindow: return false;
        case Event::keydown: return event.payload.key != Key::escape;
        case Event::resize:
            if (auto r = resizeSteps(app, event.payload.size); !r) return std::unexpected(r.error());
            return true;
        case Event::keyup:
        case Event::pointermove:
        case Event::pointerdown:
        case Event::pointerup:
        case Event::unknown: return true;
    }
    return true;
}

void shutdown(App& app) {
    stopPool(app);
    app.window.deinit();
    app.dcanvas.deinit();
    app.canvas.deinit();
}

Result<void> runMainRoutine(Allocator& allocator, std::span<const char* const> args) {
    // A bad option ends the program before anything else exists.
    if (auto r = parseCliArguments(allocator, args); !r) return r;

    App app;
    app.allocator = &allocator;
    app.canvas = Canvas::initAllocEmpty(allocator);
    app.dcanvas = Canvas::initAllocEmpty(allocator);
    app.window = Window::init(mainWindowOptions());

    Result<void> result{};
    for (;;) {
        const auto event = nextEvent(!is_rendering);
        if (!event) {
            idleStep(app);
            continue;
        }
        const auto keepGoing = dispatchEvent(app, *event);
        if (!keepGoing) {
            result = std::unexpected(keepGoing.error());
            break;
        }
        if (!*keepGoing) break;
    }
    shutdown(app);
    return result;
}
