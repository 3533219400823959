// The interactive program under real window managers on Xvfb: the size a
// window manager reports, exposes after another window covered it, and
// closing the window through the window manager or by destroying it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/program_on_xvfb.hpp"
#include "tests/support/named_case.hpp"

namespace e2e {
namespace {

using testsupport::PrintTo;

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

// How a test asks the window manager to close the program's window.
enum class CloseWay {
    wmctrl,      // _NET_CLOSE_WINDOW through wmctrl (window managers with EWMH)
    keyBinding,  // the key the configuration below binds to f.delete (twm)
};

struct WindowManagerCase {
    const char* name;
    std::vector<std::string> argv;  // "CONFIG" stands for the configuration file
    const char* config;             // written to a file for the run; nullptr: none
    const char* readyProperty;      // a root property set once it runs; nullptr: none
    CloseWay close;
};

// twm's default fonts are not on a bare Xvfb; "fixed" is built into it.
constexpr const char* kTwmConfig = R"(RandomPlacement
NoGrabServer
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
"F9" = : window|frame|title : f.delete
)";

const std::vector<WindowManagerCase>& windowManagers() {
    static const std::vector<WindowManagerCase> cases{
        {"twm", {"twm", "-f", "CONFIG"}, kTwmConfig, nullptr, CloseWay::keyBinding},
        {"openbox",
         {"openbox", "--sm-disable"},
         nullptr,
         "_NET_SUPPORTING_WM_CHECK",
         CloseWay::wmctrl},
        {"icewm", {"icewm", "--replace"}, nullptr, "_NET_SUPPORTING_WM_CHECK", CloseWay::wmctrl},
    };
    return cases;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The number after `label` in xwininfo's output, or -1.
int xwininfoField(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::stoi(text.substr(at + label.size()));
}

std::size_t countLinesStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// The program on the server, and the helpers that drive both.
class ProgramOnServer : public ProgramOnXvfb {
protected:
    void TearDown() override {
        cover.reset();
        program.reset();
    }

    std::string xwininfo(std::uint32_t id, bool tree = false) {
        std::vector<std::string> argv{"xwininfo", "-id", std::to_string(id)};
        if (tree) argv.emplace_back("-tree");
        return runCommand(argv, server->env()).out;
    }

    // Where the window is on the screen and its size, as the server has it now.
    Rect geometry(std::uint32_t id) {
        const std::string info = xwininfo(id);
        return {xwininfoField(info, "Absolute upper-left X:"),
                xwininfoField(info, "Absolute upper-left Y:"), xwininfoField(info, "Width:"),
                xwininfoField(info, "Height:")};
    }

    // Maps xlogo over the top-left part of `area` and waits until the
    // program's window shows something other than `shown` there.
    void coverWith(std::uint32_t id, const Rect& area, const Image& shown) {
        const int w = std::min(200, area.width), h = std::min(150, area.height);
        cover = std::make_unique<Process>(
            // Red and blue: the scene is grey, so a pixel of the cover left
            // behind shows as a colour.
            std::vector<std::string>{"xlogo", "-fg", "red", "-bg", "blue", "-geometry",
                                     std::to_string(w) + "x" + std::to_string(h) + "+" +
                                         std::to_string(area.x) + "+" + std::to_string(area.y)},
            server->env());
        const std::uint32_t logo = findWindow(server->env(), "xlogo");
        ASSERT_NE(logo, 0u) << "xlogo did not appear";
        // Wherever the window manager placed it, put it on the program's
        // window and on top.
        runCommand({"xdotool", "windowmove", std::to_string(logo), std::to_string(area.x),
                    std::to_string(area.y)},
                   server->env());
        runCommand({"xdotool", "windowraise", std::to_string(logo)}, server->env());
        const Image covered =
            waitForWindow(id, [&](const Image& seen) { return !sameImage(seen, shown); });
        ASSERT_FALSE(sameImage(covered, shown)) << "xlogo never covered the program's window";
    }

    void uncover() {
        ::kill(cover->pid(), SIGTERM);
        cover->wait(kDeadline);
        cover.reset();
    }

    // A real key press through XTEST, with the pointer over the window and the
    // focus on it.
    void pressEscapeOn(std::uint32_t id) {
        const Rect area = geometry(id);
        runOutput({"xdotool", "mousemove", std::to_string(area.x + area.width / 2),
                   std::to_string(area.y + area.height / 2)},
                  server->env());
        runCommand({"xdotool", "windowfocus", std::to_string(id)}, server->env());
        runOutput({"xdotool", "key", "Escape"}, server->env());
    }

    std::unique_ptr<Process> program;
    std::unique_ptr<Process> cover;  // a window placed over the program's
};

// The same, with a window manager running on the server before the program
// starts.
class ProgramUnderWindowManager : public ProgramOnServer {
protected:
    void startWindowManager(const WindowManagerCase& wm) {
        std::vector<std::string> argv = wm.argv;
        if (wm.config != nullptr) {
            configPath = tempPath(std::string("-") + wm.name + ".rc");
            std::ofstream(configPath) << wm.config;
            for (auto& a : argv) {
                if (a == "CONFIG") a = configPath;
            }
        }
        manager = std::make_unique<Process>(argv, server->env());
        ASSERT_TRUE(waitUntilManagerReady(wm)) << wm.name << " did not start\n"
                                               << manager->stderrText();
        ASSERT_TRUE(waitUntilManagerFrames()) << wm.name << " never framed a window\n"
                                              << manager->stderrText();
    }

    // A window manager may announce itself before it handles map requests
    // (openbox loses one that arrives during its start): a probe window is
    // mapped, again if need be, until the window manager frames one.
    bool waitUntilManagerFrames() {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline && manager->running()) {
            Process probe({"xlogo", "-name", "wm-probe", "-title", "wm-probe"}, server->env());
            const std::uint32_t id = findWindow(server->env(), "wm-probe");
            const bool framed = id != 0 && waitUntilReparented(id, seconds(10));
            ::kill(probe.pid(), SIGTERM);
            probe.wait(seconds(30));
            if (framed) return true;
        }
        return false;
    }

    // Ready once it has set its root property, or, for one that sets none,
    // once it has created its own windows (after taking over the root).
    bool waitUntilManagerReady(const WindowManagerCase& wm) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline && manager->running()) {
            if (wm.readyProperty != nullptr) {
                const CommandResult r =
                    runCommand({"xprop", "-root", wm.readyProperty}, server->env());
                if (r.code == 0 && r.out.find("window id") != std::string::npos) return true;
            } else {
                const CommandResult r =
                    runCommand({"xwininfo", "-root", "-children"}, server->env());
                if (r.code == 0 && r.out.find(" 0 children") == std::string::npos &&
                    r.out.find("children") != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }

    // Waits until the window manager has put the window in a frame of its own.
    bool waitUntilReparented(std::uint32_t id, std::chrono::milliseconds bound = kDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string tree = xwininfo(id, true);
            const std::regex root("Root window id: (0x[0-9a-f]+)");
            const std::regex parent("Parent window id: (0x[0-9a-f]+)");
            std::smatch r, p;
            if (std::regex_search(tree, r, root) && std::regex_search(tree, p, parent) &&
                r[1] != p[1]) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }

    // Starts the program and returns its window once the window manager
    // manages it (0 on failure, after a failed expectation).
    std::uint32_t startManaged(const std::vector<std::string>& args) {
        program = startProgram(args);
        const std::uint32_t id = window();
        if (id == 0) return 0;
        EXPECT_TRUE(waitUntilReparented(id))
            << "the window manager never framed the window " << id << "\n"
            << xwininfo(id, true) << "\nwindow manager:\n"
            << manager->stderrText();
        return id;
    }

    void TearDown() override {
        ProgramOnServer::TearDown();
        if (manager) {
            ::kill(manager->pid(), SIGTERM);
            manager->wait(seconds(30));
            manager.reset();
        }
        if (!configPath.empty()) std::remove(configPath.c_str());
    }

    std::unique_ptr<Process> manager;
    std::string configPath;
};

class EachWindowManager : public ProgramUnderWindowManager,
                          public testing::WithParamInterface<WindowManagerCase> {};

std::string caseName(const testing::TestParamInfo<WindowManagerCase>& i) { return i.param.name; }

TEST_P(EachWindowManager, ShowsTheHeadlessImageAtTheSizeItGivesWithoutAResize) {
    constexpr int kSamples = 2;
    ASSERT_NO_FATAL_FAILURE(startWindowManager(GetParam()));
    const std::uint32_t id = startManaged({"--threads", "1", "--samples", "2"});
    ASSERT_NE(id, 0u);
    const Rect area = geometry(id);
    ASSERT_GT(area.width, 0);
    ASSERT_GT(area.height, 0);
    const Image expected = headless(area.width, area.height, kSamples);
    ASSERT_EQ(expected.pixels.size(), std::size_t(area.width) * area.height);

    const Image shown = waitForImage(id, expected);
    EXPECT_TRUE(sameImage(shown, expected)) << "the window (" << area.width << "x" << area.height
                                            << ") never showed the headless image\n"
                                            << program->stderrText();
    EXPECT_THAT(program->stderrText(), HasSubstr("req "));

    pressEscapeOn(id);
    expectCleanExit(*program);
}

TEST_P(EachWindowManager, AdvertisesTheCloseProtocolAndClosingExitsZero) {
    const WindowManagerCase& wm = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWindowManager(wm));
    const std::uint32_t id = startManaged({"--threads", "1", "--samples", "2"});
    ASSERT_NE(id, 0u);
    const std::string protocols =
        runOutput({"xprop", "-id", std::to_string(id), "WM_PROTOCOLS"}, server->env());
    EXPECT_THAT(protocols, HasSubstr("WM_DELETE_WINDOW"));

    switch (wm.close) {
        case CloseWay::wmctrl: runOutput({"wmctrl", "-c", "Pathtracer"}, server->env()); break;
        case CloseWay::keyBinding: {
            const Rect area = geometry(id);
            runOutput({"xdotool", "mousemove", std::to_string(area.x + area.width / 2),
                       std::to_string(area.y + area.height / 2)},
                      server->env());
            runOutput({"xdotool", "key", "F9"}, server->env());
            break;
        }
    }
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, EachWindowManager, testing::ValuesIn(windowManagers()),
                         caseName);

// Covering and uncovering, in each rendering mode.
struct CoverCase {
    const char* name;
    const char* threads;
    // With one worker the finished image is the headless renderer's; with
    // other modes the reference is what the window showed once complete.
    bool headlessReference;
    // The progressive mode refines the whole image again after an expose,
    // with the random stream where it stopped: a new image of the same scene
    // (the same block means), in which nothing of the cover may be left.
    bool retraced = false;
};

// Pixels whose red, green and blue differ: the scene has none.
std::size_t colouredPixels(const Image& image) {
    std::size_t n = 0;
    for (const std::uint32_t p : image.pixels) {
        n += ((p >> 16) & 0xFF) != (p & 0xFF) || ((p >> 8) & 0xFF) != (p & 0xFF);
    }
    return n;
}

class CoverUnderWindowManager
    : public ProgramUnderWindowManager,
      public testing::WithParamInterface<std::tuple<WindowManagerCase, CoverCase>> {};

TEST_P(CoverUnderWindowManager, UncoveringShowsTheCompleteImageAgain) {
    const auto& [wm, mode] = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWindowManager(wm));
    const std::uint32_t id = startManaged({"--threads", mode.threads, "--samples", "2"});
    ASSERT_NE(id, 0u);
    const Rect area = geometry(id);
    ASSERT_GT(area.width, 0);
    ASSERT_GT(area.height, 0);

    Image reference;
    if (mode.headlessReference) {
        reference = headless(area.width, area.height, 2);
        const Image shown = waitForImage(id, reference);
        ASSERT_TRUE(sameImage(shown, reference)) << "the window never showed the headless image";
    } else {
        ASSERT_TRUE(waitUntilIdle(*program)) << "the program never finished its image";
        reference = readWindow(server->env(), id);
        ASSERT_EQ(reference.pixels.size(), std::size_t(area.width) * area.height);
    }

    ASSERT_EQ(colouredPixels(reference), 0u);
    ASSERT_NO_FATAL_FAILURE(coverWith(id, area, reference));
    uncover();
    if (!mode.headlessReference) {
        EXPECT_TRUE(waitUntilIdle(*program)) << "the program never settled after the expose";
    }
    if (mode.retraced) {
        const Image after = readWindow(server->env(), id);
        ASSERT_EQ(after.pixels.size(), reference.pixels.size());
        EXPECT_EQ(colouredPixels(after), 0u) << "pixels of the cover stayed on the window";
        const std::vector<double> a = blockMeans(after, 32), b = blockMeans(reference, 32);
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 25.0) << "block " << i;
        pressEscapeOn(id);
        expectCleanExit(*program);
        return;
    }
    const Image after =
        waitForImage(id, reference, mode.headlessReference ? kDeadline : seconds(20));
    std::size_t differing = 0;
    if (after.pixels.size() == reference.pixels.size()) {
        for (std::size_t i = 0; i < after.pixels.size(); ++i) {
            differing += after.pixels[i] != reference.pixels[i];
        }
    }
    EXPECT_TRUE(sameImage(after, reference))
        << differing << " of " << reference.pixels.size()
        << " pixels differ from the complete image after uncovering\n"
        << program->stderrText();

    pressEscapeOn(id);
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, CoverUnderWindowManager,
    testing::Combine(testing::ValuesIn(windowManagers()),
                     testing::Values(CoverCase{"progressive", "0", false, true},
                                     CoverCase{"one_worker", "1", true},
                                     CoverCase{"two_workers", "2", false})),
    [](const testing::TestParamInfo<std::tuple<WindowManagerCase, CoverCase>>& i) {
        return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

// A bare server: the window destroyed by another client.
struct DestroyCase {
    const char* name;
    const char* threads;
    bool sized;  // resized (so rendering) before it is destroyed
};

class DestroyedOnBareServer : public ProgramOnServer,
                              public testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyedOnBareServer, ExitsZeroWithFewErrorLines) {
    const DestroyCase& c = GetParam();
    program = startProgram({"--threads", c.threads, "--samples", "2"});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    if (c.sized) {
        resize(id, 160, 120);
        // Something of the image is on the window before it goes.
        const Image shown = waitForWindow(id, [](const Image& seen) {
            for (std::uint32_t p : seen.pixels) {
                if (p != 0) return true;
            }
            return false;
        });
        ASSERT_EQ(shown.width, 160u);
    }
    runOutput({"xdotool", "windowclose", std::to_string(id)}, server->env());
    // A generous bound: it only separates ending from hanging or flooding.
    const ExitStatus status = program->wait(seconds(30));
    const std::string err = program->stderrText();
    EXPECT_TRUE(status.exited) << "signal " << status.signal << "\n" << err.substr(0, 4000);
    EXPECT_EQ(status.code, 0) << err.substr(0, 4000);
    EXPECT_THAT(err, Not(HasSubstr("panic"))) << err.substr(0, 4000);
    EXPECT_LT(countLinesStartingWith(err, "error"), 20u) << err.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Modes, DestroyedOnBareServer,
                         testing::Values(DestroyCase{"unsized", "1", false},
                                         DestroyCase{"progressive", "0", true},
                                         DestroyCase{"one_worker", "1", true},
                                         DestroyCase{"two_workers", "2", true}),
                         [](const testing::TestParamInfo<DestroyCase>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
