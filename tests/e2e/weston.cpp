/*
 * Runs a private weston with Xwayland for the tests and finds its X display by polling the log.
 * The object owns both the process and the runtime directory holding the log, so its destructor
 * undoes whatever a start got done.
 */
#include "tests/e2e/weston.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {
namespace {

// The directory of X sockets: Xvfb makes it itself, weston expects it.
void ensureSocketDirectory() {
    const char* dir = "/tmp/.X11-unix";
    // Only a directory made here gets its mode set: a umask of 022 would have left 01755, while an
    // existing one keeps its mode.
    if (::mkdir(dir, 01777) == 0) ::chmod(dir, 01777);  // past the umask
}

}  // namespace

std::unique_ptr<WestonXwayland> WestonXwayland::start() {
    ensureSocketDirectory();
    char tmpl[] = "/tmp/pt-e2e-xdg-XXXXXX";  // made with mode 0700
    if (::mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "no runtime directory for weston";
        return nullptr;
    }
    // From here on an early return destroys w, which stops weston and removes the directory.
    std::unique_ptr<WestonXwayland> w(new WestonXwayland());
    w->runtimeDir_ = tmpl;
    const std::string logPath = w->runtimeDir_ + "/weston.log";
    w->weston_ = std::make_unique<Process>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--xwayland",
                                 "--socket=pt-e2e", "--width=1024", "--height=768", "--idle-time=0",
                                 "--log=" + logPath},
        Env{{"XDG_RUNTIME_DIR", w->runtimeDir_},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"WAYLAND_SOCKET", std::nullopt},
            {"DISPLAY", std::nullopt}});
    const std::regex listening("xserver listening on display (:[0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A weston that exits early ends the wait before the 60 seconds are up.
    while (std::chrono::steady_clock::now() < deadline && w->weston_->running()) {
        std::smatch m;
        const std::string text = w->log();
        if (std::regex_search(text, m, listening)) {
            w->display_ = m[1];
            return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "weston never listened for X clients\n"
                  << w->log() << w->weston_->stderrText();
    return nullptr;
}

WestonXwayland::~WestonXwayland() {
    if (weston_) {
        // Weston ends the Xwayland it started and removes its sockets.
        ::kill(weston_->pid(), SIGTERM);
        // Weston has to be gone before its directory is removed, or it could still write there.
        weston_->wait(std::chrono::seconds(30));
        weston_.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
}

Env WestonXwayland::env() const {
    return {{"DISPLAY", display_}, {"XAUTHORITY", runtimeDir_ + "/no-authority"}};
}

std::string WestonXwayland::log() const {
    std::ifstream in(runtimeDir_ + "/weston.log");
    std::ostringstream s;
    // While the log does not exist yet this inserts nothing, so the result is empty and start()
    // keeps polling.
    s << in.rdbuf();
    return s.str();
}

}  // namespace e2e
