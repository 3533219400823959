// Weston, the reference Wayland compositor, on its headless backend with
// Xwayland: an X server whose window manager (weston's own) reparents
// windows without resizing them and reports no size for them.
#pragma once

#include <memory>
#include <string>

#include "tests/e2e/process.hpp"
#include "tests/e2e/xvfb.hpp"

namespace e2e {

class WestonXwayland {
public:
    // Starts weston with a runtime directory of its own and waits until it
    // listens for X clients (Xwayland itself starts with the first one);
    // returns nullptr, after ADD_FAILURE, when it does not.
    static std::unique_ptr<WestonXwayland> start();
    ~WestonXwayland();

    // ":N", the display weston listens on for Xwayland.
    const std::string& displayName() const { return display_; }
    // DISPLAY for clients. The Xwayland weston starts asks for no
    // credentials: XAUTHORITY names a file that does not exist, so no
    // authority file of the user's is read.
    Env env() const;
    // What weston wrote to its log so far.
    std::string log() const;

private:
    WestonXwayland() = default;
    std::string runtimeDir_;
    std::string display_;
    std::unique_ptr<Process> weston_;
};

}  // namespace e2e
