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

#include "tests/e2e/ping_client.hpp"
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

// The part of `image` inside `area` (clipped to the image).
Image crop(const Image& image, const Rect& area) {
    Image part;
    const auto x0 = static_cast<std::uint32_t>(std::max(area.x, 0));
    const auto y0 = static_cast<std::uint32_t>(std::max(area.y, 0));
    const std::uint32_t x1 = std::min<std::uint32_t>(image.width, x0 + std::max(area.width, 0));
    const std::uint32_t y1 = std::min<std::uint32_t>(image.height, y0 + std::max(area.height, 0));
    if (x0 >= x1 || y0 >= y1) return part;
    part.width = x1 - x0;
    part.height = y1 - y0;
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            part.pixels.push_back(image.pixels[std::size_t{y} * image.width + x]);
        }
    }
    return part;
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
    // program's window shows some of it.
    void coverWith(const Rect& area) {
        const int w = std::min(200, area.width), h = std::min(150, area.height);
        cover = std::make_unique<Process>(
            // Red and blue: the scene is grey, so a pixel of the cover shows
            // as a colour.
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
        // The screen shows it over the window (what xwd reads of a covered
        // window itself is undefined).
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        std::size_t shown = 0;
        while (std::chrono::steady_clock::now() < deadline &&
               (shown = colouredPixels(crop(readScreen(server->env()), area))) == 0) {
            std::this_thread::sleep_for(milliseconds(100));
        }
        ASSERT_GT(shown, 0u) << "xlogo never covered the program's window";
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

TEST_P(EachWindowManager, TheWindowSaysWhoItIs) {
    const WindowManagerCase& wm = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWindowManager(wm));
    const std::uint32_t id = startManaged({"--threads", "1", "--samples", "1"});
    ASSERT_NE(id, 0u);
    expectIdentity(id, program->pid());
    // A window manager that announces the desktop conventions lists its
    // clients: wmctrl shows the window with its process, class and machine.
    if (wm.readyProperty != nullptr) {
        const std::string listing = runOutput({"wmctrl", "-l", "-p", "-x"}, server->env());
        char hexId[16];
        std::snprintf(hexId, sizeof hexId, "%x", id);
        EXPECT_TRUE(containsMatch(listing, "(^|\n)0x0*" + std::string(hexId) + " +-?[0-9]+ +" +
                                               std::to_string(program->pid()) +
                                               " +pathtracer\\.Pathtracer +" + hostName() +
                                               " +Pathtracer\n"))
            << listing;
    }
    pressEscapeOn(id);
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, EachWindowManager, testing::ValuesIn(windowManagers()),
                         caseName);

// Pings under each window manager: the answers reach the root window,
// where the window manager (and the test's client) select them.
class PingUnderWindowManager
    : public ProgramUnderWindowManager,
      public testing::WithParamInterface<std::tuple<WindowManagerCase, PingCase>> {};

TEST_P(PingUnderWindowManager, AnswersEachPingOnTheRootWindow) {
    const auto& [wm, ping] = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWindowManager(wm));
    const std::uint32_t id = startManaged({"--threads", "1", "--samples", "1"});
    ASSERT_NE(id, 0u);
    auto client = PingClient::connect(server->env());
    ASSERT_NE(client, nullptr);
    expectPingAnswers(*client, id, ping);
    pressEscapeOn(id);
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, PingUnderWindowManager,
    testing::Combine(testing::ValuesIn(windowManagers()), testing::ValuesIn(pingCases())),
    [](const testing::TestParamInfo<std::tuple<WindowManagerCase, PingCase>>& i) {
        return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

// Covering and uncovering once the image is complete, in each rendering
// mode: the window shows the same pixels again, and nothing is rendered again.
struct CoverCase {
    const char* name;
    const char* threads;
    // With one worker the complete image is the headless renderer's; with
    // other modes the reference is what the window showed once complete.
    bool headlessReference;
};

class CoverUnderWindowManager
    : public ProgramUnderWindowManager,
      public testing::WithParamInterface<std::tuple<WindowManagerCase, CoverCase>> {};

TEST_P(CoverUnderWindowManager, UncoveringShowsTheSameImageWithoutRenderingAgain) {
    const auto& [wm, mode] = GetParam();
    // Enough samples that rendering the image costs far more CPU than
    // presenting the exposed part of it.
    constexpr int kSamples = 6;
    ASSERT_NO_FATAL_FAILURE(startWindowManager(wm));
    const std::uint32_t id =
        startManaged({"--threads", mode.threads, "--samples", std::to_string(kSamples)});
    ASSERT_NE(id, 0u);
    const Rect area = geometry(id);
    ASSERT_GT(area.width, 0);
    ASSERT_GT(area.height, 0);

    ASSERT_TRUE(waitUntilIdle(*program)) << "the program never finished its image";
    const Image reference = readWindow(server->env(), id);
    ASSERT_EQ(reference.pixels.size(), std::size_t(area.width) * area.height);
    if (mode.headlessReference) {
        const Image expected = headless(area.width, area.height, kSamples);
        ASSERT_TRUE(sameImage(reference, expected))
            << differingPixels(reference, expected) << " pixels differ from the headless image";
    }
    ASSERT_EQ(colouredPixels(reference), 0u);
    const long imageTicks = program->cpuTicks();

    ASSERT_NO_FATAL_FAILURE(coverWith(area));
    uncover();
    EXPECT_TRUE(waitUntilIdle(*program)) << "the program never settled after the expose";
    const long exposeTicks = program->cpuTicks() - imageTicks;
    const Image after = waitForImage(id, reference, seconds(20));
    EXPECT_TRUE(sameImage(after, reference))
        << differingPixels(after, reference) << " of " << reference.pixels.size()
        << " pixels differ from the complete image after uncovering\n"
        << program->stderrText().substr(0, 2000);
    // Rendering again would cost about what the image cost the first time;
    // sending the exposed area again costs a small part of it.
    EXPECT_LT(4 * exposeTicks, imageTicks)
        << "CPU ticks: " << imageTicks << " up to the complete image, " << exposeTicks
        << " after the expose";

    pressEscapeOn(id);
    expectCleanExit(*program);
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, CoverUnderWindowManager,
    testing::Combine(testing::ValuesIn(windowManagers()),
                     testing::Values(CoverCase{"progressive", "0", false},
                                     CoverCase{"one_worker", "1", true},
                                     CoverCase{"two_workers", "2", false})),
    [](const testing::TestParamInfo<std::tuple<WindowManagerCase, CoverCase>>& i) {
        return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

// A cover while the progressive mode refines its image: the expose it leaves
// is sent again and the refinement goes on where it was, so the complete
// image is the one a run without a cover ends with.
class CoverDuringRefinement : public ProgramUnderWindowManager,
                              public testing::WithParamInterface<WindowManagerCase> {
protected:
    // Runs the program in the progressive mode until its image is complete,
    // covered for a while during the refinement or not at all, and returns
    // the complete image.
    Image completeImage(bool covered) {
        const std::uint32_t id = startManaged({"--threads", "0", "--samples", "24"});
        if (id == 0) return {};
        if (covered) {
            // The refinement is under way once it has presented.
            const auto deadline = std::chrono::steady_clock::now() + kDeadline;
            while (countLinesStartingWith(program->stderrText(), "req ") == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(20));
            }
            coverWith(geometry(id));
            if (HasFatalFailure()) return {};
            const std::size_t before = countLinesStartingWith(program->stderrText(), "req ");
            uncover();
            EXPECT_TRUE(waitUntilIdle(*program)) << "the program never finished its image";
            // Timed presentations after the uncover: the refinement was still
            // going, so the cover came during it.
            EXPECT_GE(countLinesStartingWith(program->stderrText(), "req "), before + 3)
                << "the image was complete before the cover went";
        } else {
            EXPECT_TRUE(waitUntilIdle(*program)) << "the program never finished its image";
        }
        const Image shown = readWindow(server->env(), id);
        EXPECT_EQ(colouredPixels(shown), 0u) << "pixels of the cover stayed on the window";
        pressEscapeOn(id);
        expectCleanExit(*program);
        program.reset();
        return shown;
    }
};

TEST_P(CoverDuringRefinement, LeavesTheCompleteImageOfARunWithoutACover) {
    ASSERT_NO_FATAL_FAILURE(startWindowManager(GetParam()));
    const Image plain = completeImage(false);
    ASSERT_FALSE(plain.pixels.empty());
    const Image covered = completeImage(true);
    EXPECT_TRUE(sameImage(covered, plain))
        << differingPixels(covered, plain) << " of " << plain.pixels.size()
        << " pixels differ from the run without a cover";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, CoverDuringRefinement, testing::ValuesIn(windowManagers()),
                         caseName);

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
