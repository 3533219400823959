// The interactive program on a real X server: fixtures that start a server
// for each test (Xvfb here), start the program on it, finds its window, waits for what the
// window shows or for the program to come to rest, and reads pixels back.
// Plus the checks on a program's output and images that its tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/e2e/xvfb.hpp"

namespace e2e {

// Bounds a hang and nothing else: sanitizer builds run several times slower,
// so it is generous, and no test measures speed with it.
inline constexpr std::chrono::seconds kDeadline{240};

// True when `pattern` matches somewhere in `text`. std::regex, unlike the
// matchers of GoogleTest, reads past the NUL bytes a server's padding leaves.
bool containsMatch(const std::string& text, const std::string& pattern);

// Waits until the program has used no CPU for two seconds: its image is
// complete and the loop blocks in its event wait. False when it ended or the
// deadline passed first.
bool waitUntilIdle(Process& program, std::chrono::milliseconds bound = kDeadline);

// Waits for the program to end and expects a clean exit: status 0, no panic.
void expectCleanExit(Process& program, std::chrono::milliseconds bound = kDeadline);

// Expects the end of a fatal stop: exit status 1, not a signal (so no core
// file and no crash report).
void expectFatalStopStatus(const ExitStatus& status, const std::string& err);

bool sameImage(const Image& a, const Image& b);

// The number of pixels in which two images of the same size differ.
std::size_t differingPixels(const Image& a, const Image& b);

// Pixels whose red, green and blue differ: the scene has none, so these are
// what another window left on the program's.
std::size_t colouredPixels(const Image& image);

// The host name, as gethostname gives it.
std::string hostName();

// One icon of a _NET_WM_ICON property, pixels as 0xAARRGGBB.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;
};

// Decodes xprop's numeric listing of _NET_WM_ICON ("_NET_WM_ICON = 32, 32,
// ..."): width, height and width times height pixels, again for each icon.
// Empty, after a failed expectation, when the numbers do not make whole icons.
std::vector<Icon> decodeIcons(const std::string& listing);

// The mean of the grey level (the blue channel) over each whole `side` by
// `side` block, row by row; the strips a block does not fit at the right and
// bottom edges are left out.
std::vector<double> blockMeans(const Image& image, std::uint32_t side);

// The size the program creates its window with, and renders at until a
// different size is reported.
inline constexpr int kCreationWidth = 600;
inline constexpr int kCreationHeight = 400;

// The program as a client of a display server that a derived fixture starts
// in SetUp and names with useDisplay: the helpers that start the program,
// find its window, drive it and read what it shows.
class ProgramOnDisplay : public testing::Test {
protected:
    // DISPLAY (and what else a client needs) for the display in use.
    const Env& displayEnv() const { return displayEnv_; }
    void useDisplay(Env env) { displayEnv_ = std::move(env); }

    // The program with `args`, a client of the display (or of what `env` names).
    std::unique_ptr<Process> startProgram(std::vector<std::string> args);
    std::unique_ptr<Process> startProgram(std::vector<std::string> args, const Env& env);

    // The program's window, waiting for it to appear; 0 (after a failed
    // expectation) when it never did.
    std::uint32_t window();

    // One xdotool process running a chain of commands on the display.
    void xdotool(const std::vector<std::string>& chain);
    void resize(std::uint32_t id, int width, int height);
    // A real key press through XTEST, delivered to the window under the
    // pointer (on a bare server the program's window is at the top left).
    void pressEscape();

    // Polls the window until `done` holds for what it shows; returns the last
    // image read.
    Image waitForWindow(std::uint32_t id, const std::function<bool(const Image&)>& done,
                        std::chrono::milliseconds bound = kDeadline);
    // Waits until the window shows exactly `want`; returns what it showed last.
    Image waitForImage(std::uint32_t id, const Image& want,
                       std::chrono::milliseconds bound = kDeadline);

    // The headless renderer's image of the same scene: with one thread, the
    // same generator and tile order as the program's `--threads 1`; with 0,
    // its default thread count, the tile-stream image of `--threads 2` and up.
    Image headless(int width, int height, int samples, int threads = 1);
    // Rows y0 <= y < y1 of the tile-stream image of width x height, rendered
    // alone (`--region`).
    Image headlessRows(int width, int height, int samples, int y0, int y1);
    // The top-left `partWidth` x `partHeight` pixels of the tile-stream
    // image of width x height, rendered alone (`--region`): what a window
    // of that size shows on a screen of the part's size.
    Image headlessTopLeft(int width, int height, int samples, int partWidth, int partHeight);

    // A path for a file of this test, removed by the test itself.
    std::string tempPath(const std::string& suffix);

    // Expects the window to say who it is, as xprop and xdotool read it:
    // class, names, machine, process, size hints, input hints, protocols,
    // and the built icons of 16 to 64 pixels (sceneIcon()), word for word.
    void expectIdentity(std::uint32_t id, pid_t pid);

private:
    Env displayEnv_;
    int counter_ = 0;
};

// The program on a private Xvfb started for each test.
class ProgramOnXvfb : public ProgramOnDisplay {
protected:
    // With tcp, the server also listens on TCP (see XvfbServer::start); its
    // screen is `screen`.
    explicit ProgramOnXvfb(bool tcp = false, std::string screen = "1024x768x24")
        : tcp_(tcp), screen_(std::move(screen)) {}

    void SetUp() override;

    std::unique_ptr<XvfbServer> server;

private:
    bool tcp_;
    std::string screen_;
};

}  // namespace e2e
