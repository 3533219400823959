// An App as the main routine builds it, its window on a fake X server, for
// the tests that drive the main loop directly.
#pragma once

#include <cstdint>

#include "app/main_loop.hpp"
#include "app/scene_icon.hpp"
#include "render/progressive.hpp"
#include "tests/x11/fake_display.hpp"

namespace testapp {

// The bytes of the requests that create the program's window (see
// fakex::windowRequestsBytes), with its names and icon.
inline std::size_t mainWindowRequestsBytes() {
    return fakex::windowRequestsBytes({.icon_words = sceneIcon().size()});
}

// Serves `display` with a server that answers the window's creation and then
// records, and opens the app's window on it, with canvases from `allocator`.
// Presentations are never cut short by their time budget, so the tests can
// check them whole however slow the build; the budget has tests of its own.
// The screen is the setup's (1920 by 1080 unless it says otherwise).
inline void openOnFakeDisplay(App& app, Allocator& allocator, fakex::FakeDisplay& display,
                              const fakex::Setup& setup = {}) {
    display.serve(fakex::windowServerThen({}, setup));
    app.allocator = &allocator;
    app.canvas = Canvas::initAllocEmpty(allocator);
    app.dcanvas = Canvas::initAllocEmpty(allocator);
    app.window = Window::init(mainWindowOptions());
    window_state::rx11W[app.window.handle].budget_nanos = ~std::uint64_t{0};
    is_rendering = true;
}

}  // namespace testapp
