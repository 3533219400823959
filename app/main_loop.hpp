// The interactive program's main routine: window, canvases, worker pool and
// the event loop that drives them.
#pragma once

#include <optional>
#include <span>

#include "render/threaded_renderer.hpp"
#include "src/canvas/canvas.hpp"
#include "src/support/allocator.hpp"
#include "src/support/diag.hpp"
#include "src/support/error.hpp"
#include "src/window/adapters/common.hpp"
#include "src/window/window.hpp"

// Everything the main routine owns, in order of creation. Released in
// reverse order by shutdown().
struct App {
    Allocator* allocator = nullptr;
    // The render target: the part of the window that can be on the screen,
    // its top-left corner (see visibleSize). Memory and work follow what can
    // be seen, however large another client makes the window.
    Canvas canvas;
    Canvas dcanvas;  // what the window shows; always the size of canvas
    // The size the window last took (0 by 0 before the first): the image the
    // canvas is the top-left part of.
    Size image{};
    // A size reported and not yet taken: while more input is pending, a
    // newer report may replace it, so a burst of reports starts one render.
    std::optional<Size> pendingSize;
    // When the pool's next timed presentation is due, on the monotonic clock.
    std::int64_t nextPresent = 0;
    Window window{};
    // The current pool. It lives here, at a fixed address, while its workers run.
    std::optional<ThreadedRenderer> renderer;
    // What a failed step adds to its error's name: what and where.
    diag::Line failure;
};

// The window every application window is opened with.
WindowCreateOptions mainWindowOptions();

// Reads the settings and the kernel forced by PATHTRACER_KERNEL, opens the
// window and runs the loop until Escape; for --help or --version prints the
// usage or the version instead, without opening anything.
// Errors leave the loop, release what exists in shutdown order and are
// returned for the caller to print, with what and where in `detail` when a
// step said so.
Result<void> runMainRoutine(Allocator& allocator, std::span<const char* const> args,
                            diag::Line& detail);

// One reaction of the loop to an event; false when the loop is to end.
Result<bool> dispatchEvent(App& app, const EventData& event);

// The steps for a size reported by the window: nothing for the size it has;
// otherwise the canvases get the visible part of it (the size clipped to
// the screen's) and rendering starts again for an image of the window's
// size. A visible part that could never be presented is Overflow
// (app.failure names it) before anything is allocated or stopped.
Result<void> resizeSteps(App& app, Size size);

// One turn of the loop: the next event, dispatched, except that a size
// report only becomes the pending size (a later one replaces it); once no
// input is pending, the pending size is taken (resizeSteps), or, with none,
// an idle step is made. A paint while a new size is pending is passed over
// (the new size presents everything); the first paint, before any size was
// taken, takes the pending size first. False when the loop is to end.
Result<bool> loopStep(App& app);

// The mirror forgets the area the server lost and, when the image is
// complete, presents at once (while it renders, the next timed presentation
// sends the area); rendering is never restarted by it. Before any size was
// reported, the first expose starts rendering at the size the window was
// created with.
Result<void> paintSteps(App& app, Area area);

// True while there is rendering or presenting to do; otherwise the loop waits
// for events.
bool hasWork(const App& app);

// One step of rendering work while no event is pending. In the pool mode it
// waits for input until the next timed presentation is due (every 100 ms)
// and returns early when input comes, so the keys are read at once.
void idleStep(App& app);

// Stops the pool if there is one, destroys the window and frees the canvases.
void shutdown(App& app);
