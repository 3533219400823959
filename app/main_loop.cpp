#include "app/main_loop.hpp"

#include <cstdlib>

#include "app/config.hpp"
#include "app/scene_icon.hpp"
#include "generated/version.hpp"
#include "render/clock.hpp"
#include "render/progressive.hpp"
#include "src/index.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/render_pixel.hpp"

namespace {

constexpr std::int64_t kPoolPresentInterval = 100'000'000;  // 100 ms

// What the delta canvas holds after a resize: a word no canvas pixel ever
// has (rendered pixels are opaque, the cleared canvas is 0), so the first
// presentation at a new size sends the whole cleared canvas, and the delta
// never holds undefined memory.
constexpr Pixel kNothingShown = 0x00FFFFFF;

bool presentToWindow(void* context, Canvas& canvas, Canvas& dcanvas) {
    return presentWithDeltaCanvas32(*static_cast<Window*>(context), canvas, dcanvas);
}

void stopPool(App& app) {
    if (app.renderer) {
        app.renderer->stopRenderingAndDeinit(*app.allocator);
        app.renderer.reset();
    }
}

}  // namespace

WindowCreateOptions mainWindowOptions() {
    return WindowCreateOptions{.title = "Pathtracer",
                               .x = 0,
                               .y = 0,
                               .width = 600,
                               .height = 400,
                               .fullscreen = false,
                               .instance_name = "pathtracer",
                               .class_name = "Pathtracer",
                               .icon = sceneIcon()};
}

Result<void> resizeSteps(App& app, Size size) {
    if (app.image.width == size.width && app.image.height == size.height) return {};
    // Any client can give the window any size the protocol allows when no
    // window manager redirects it: only what can be on the screen is
    // allocated, cleared and rendered. One that could still never be shown
    // (a screen beyond the coordinates) is refused before anything is
    // allocated for it. The program ends as on any error, with the pool
    // stopped and everything released.
    const Size visible = visibleSize(size, screenSize());
    if (!isPresentableSize(visible.width, visible.height)) {
        describeUnpresentableSize(app.failure, visible.width, visible.height);
        return std::unexpected(Error::Overflow);
    }
    // The workers write the canvas: they stop before it changes.
    stopPool(app);
    app.image = size;
    if (auto r = reallocateCanvasPair(app.canvas, app.dcanvas, visible, kNothingShown); !r) {
        return r;
    }
    is_rendering = true;
    // Whatever this bounded presentation leaves out, the next ones send:
    // rendering has just restarted and ends only after a whole one.
    static_cast<void>(presentWithDeltaCanvas32(app.window, app.canvas, app.dcanvas));
    app.nextPresent = monotonicNanos() + kPoolPresentInterval;
    // The cleared canvas is refined again from the coarsest level. A window
    // manager that only reports the size (a synthetic ConfigureNotify) sends
    // no expose to start it.
    if (cfg.threads == 0) {
        restartProgressiveRefinement(size.width, size.height);
        return {};
    }

    // The canvas is the top-left part of the window's image: with tile
    // streams its tiles are that image's own tiles, byte for byte.
    const ImagePart part{.imageWidth = size.width, .imageHeight = size.height, .x0 = 0, .y0 = 0};
    auto pool = ThreadedRenderer::init(*app.allocator, app.canvas, renderPixel,
                                       defaultStreamRule(cfg.threads), part);
    if (!pool) return std::unexpected(pool.error());
    app.renderer.emplace(*pool);
    if (auto r = app.renderer->spawnThreads(); !r) {
        stopPool(app);  // the workers that did start finish before anything is freed
        return r;
    }
    return {};
}

bool hasWork(const App& app) {
    // Until the first size there is nothing to show, and nothing may be
    // traced: a trace would draw from the generator that the first image
    // draws from, as often as the timing of the first expose allows.
    if (cfg.threads == 0) return is_rendering && app.canvas.width != 0;
    return app.renderer.has_value() && is_rendering;
}

void idleStep(App& app) {
    if (cfg.threads == 0) {
        progressiveRendererer(app.canvas, app.dcanvas, Presenter{presentToWindow, &app.window});
        return;
    }
    if (!app.renderer) return;
    // Read before presenting: a whole presentation of a finished canvas
    // shows the final image.
    const bool finished = app.renderer->isFinishedRendering();
    if (!finished) {
        // The wait ends with the first input: a key is read at once, not
        // after the presentation is due.
        const std::int64_t left = app.nextPresent - monotonicNanos();
        if (left > 0 && waitForInput(static_cast<std::uint64_t>(left))) return;
    }
    const bool whole = presentWithDeltaCanvas32(app.window, app.canvas, app.dcanvas);
    app.nextPresent = monotonicNanos() + kPoolPresentInterval;
    is_rendering = !(finished && whole);
}

Result<void> paintSteps(App& app, Area area) {
    // Nobody reported a size: no window manager runs, or one reparents the
    // window without a word (as Xwayland's does). The window still has the
    // size it was created with, and a resize to it sends everything anyway.
    if (app.canvas.width == 0 || app.canvas.height == 0) {
        const WindowCreateOptions created = mainWindowOptions();
        return resizeSteps(app, Size{created.width, created.height});
    }
    // The server lost these pixels: once the mirror forgets them, the next
    // presentation sends them again, even those whose value has not changed.
    // Rendering goes on where it was; the picture itself is not lost.
    app.dcanvas.rect(area.x, area.y, std::int32_t{area.x} + area.width,
                     std::int32_t{area.y} + area.height, kNothingShown);
    // A complete image is shown again at once: no timed presentation is
    // coming. While rendering goes on, the next timed one sends the area with
    // whatever else changed, instead of a second full pass. What a bounded
    // presentation leaves out, the idle steps send.
    if (!hasWork(app) && !presentWithDeltaCanvas32(app.window, app.canvas, app.dcanvas)) {
        is_rendering = true;
    }
    return {};
}

namespace {

// The pending size, if any, taken: resizeSteps.
Result<void> takePendingSize(App& app) {
    if (!app.pendingSize) return {};
    const Size size = *app.pendingSize;
    app.pendingSize.reset();
    return resizeSteps(app, size);
}

}  // namespace

Result<bool> loopStep(App& app) {
    const auto event = nextEvent(!hasWork(app) && !app.pendingSize);
    if (!event) {
        if (app.pendingSize) {
            if (auto r = takePendingSize(app); !r) return std::unexpected(r.error());
            return true;
        }
        idleStep(app);
        return true;
    }
    switch (event->tag) {
        case Event::resize:
            // Only the last of the reports queued now counts: each of the
            // others would stop the pool, reallocate, clear and start again.
            app.pendingSize = event->payload.size;
            return true;
        case Event::paint:
            if (app.pendingSize) {
                // A new size presents the whole window anyway: an expose
                // that comes with it (the server exposes all of a resized
                // window) would only present the old image once more. The
                // first expose renders at the newest size, not the created
                // one, and one queued behind a report of the size the
                // window has is painted as usual.
                const bool sameImage = app.pendingSize->width == app.image.width &&
                                       app.pendingSize->height == app.image.height;
                if (app.canvas.width != 0 && !sameImage) return true;
                if (auto r = takePendingSize(app); !r) return std::unexpected(r.error());
            }
            break;
        default: break;
    }
    return dispatchEvent(app, *event);
}

Result<bool> dispatchEvent(App& app, const EventData& event) {
    switch (event.tag) {
        case Event::paint:
            if (auto r = paintSteps(app, event.payload.area); !r) return std::unexpected(r.error());
            return true;
        case Event::closewindow: return false;
        case Event::keydown: return event.payload.key != Key::escape;
        case Event::resize:
            if (auto r = resizeSteps(app, event.payload.size); !r)
                return std::unexpected(r.error());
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

Result<void> runMainRoutine(Allocator& allocator, std::span<const char* const> args,
                            diag::Line& detail) {
    // A bad option ends the program before anything else exists, and so
    // does a request for the usage or the version: no display is needed.
    const auto request = parseCliArguments(allocator, args);
    if (!request) return std::unexpected(request.error());
    switch (*request) {
        case CliRequest::help: return writeStandardOutput({cliUsage()});
        case CliRequest::version:
            return writeStandardOutput({"pathtracer ", kProjectVersion, "\n"});
        case CliRequest::run: break;
    }
    // So is a kernel forced by name that does not exist or cannot run here.
    const auto kernel =
        tracer::kernelForRun(std::getenv(tracer::kKernelVariable), tracer::thisCpu());
    if (!kernel) return std::unexpected(kernel.error());
    tracer::useKernel(*kernel);

    App app;
    app.allocator = &allocator;
    app.canvas = Canvas::initAllocEmpty(allocator);
    app.dcanvas = Canvas::initAllocEmpty(allocator);
    app.window = Window::init(mainWindowOptions());

    Result<void> result{};
    for (;;) {
        const auto keepGoing = loopStep(app);
        if (!keepGoing) {
            result = std::unexpected(keepGoing.error());
            break;
        }
        if (!*keepGoing) break;
    }
    shutdown(app);
    if (!result) detail = app.failure;
    return result;
}
