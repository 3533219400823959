// The program on a real X server (Xvfb) under load: hundreds of resizes
// while it renders, thousands of input events, and a shutdown after Escape
// that leaves no leak. Everything goes through XTEST and the core protocol
// with xdotool, one process per burst of commands.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/program_on_xvfb.hpp"
#include "tests/support/named_case.hpp"

namespace e2e {
namespace {

using testsupport::PrintTo;

using std::chrono::milliseconds;
using testing::HasSubstr;

struct WindowSize {
    int width;
    int height;
    bool operator==(const WindowSize&) const = default;
};

// One "req R wr W sk K" line: W pixels sent, K skipped.
struct Presentation {
    std::uint64_t written;
    std::uint64_t skipped;
    // The pixels visited: the whole canvas, or a part when the presentation
    // ran out of its time budget and left the rest to the next one.
    std::uint64_t area() const { return written + skipped; }
};

std::vector<Presentation> presentations(const std::string& err) {
    std::vector<Presentation> out;
    static const std::regex line("(^|\n)req [0-9]+ wr ([0-9]+) sk ([0-9]+)(?=\n)");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it) {
        out.push_back({std::stoull((*it)[2]), std::stoull((*it)[3])});
    }
    return out;
}

std::vector<std::uint64_t> presentedAreas(const std::string& err) {
    std::vector<std::uint64_t> out;
    for (const Presentation& p : presentations(err)) out.push_back(p.area());
    return out;
}

std::vector<std::uint64_t> withoutRepeats(std::vector<std::uint64_t> v) {
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

class ProgramUnderLoad : public ProgramOnXvfb {
protected:
    WindowSize geometry(std::uint32_t id) {
        const std::string out =
            runOutput({"xdotool", "getwindowgeometry", std::to_string(id)}, server->env());
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) return {-1, -1};
        return {std::stoi(m[1]), std::stoi(m[2])};
    }

    // The program's window, given `size` unless it is the creation size,
    // with the pointer on it where the floods go; 0 (after a failed
    // expectation) when no window appeared.
    std::uint32_t sizedWindowUnderPointer(WindowSize size) {
        const std::uint32_t id = window();
        if (id == 0) return 0;
        if (size != WindowSize{kCreationWidth, kCreationHeight}) {
            resize(id, size.width, size.height);
        }
        xdotool({"mousemove", "10", "10"});
        return id;
    }

    void pressEscapeAndExpectExitZero(Process& program) {
        pressEscape();
        expectCleanExit(program);
    }
};

// --- Resize storm --------------------------------------------------------------

struct StormCase {
    const char* name;
    int threads;
    std::size_t resizes;
    std::uint32_t seed;
};
// 1 by 1, repeats of the size before, small, medium and large sizes (larger
// than the screen), the widest and tallest windows the program can show,
// then the final size.
std::vector<WindowSize> stormSizes(std::uint32_t seed, std::size_t count, WindowSize last) {
    std::mt19937 rng(seed);
    auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<WindowSize> sizes{{32767, 1}, {1, 32767}};
    while (sizes.size() + 1 < count) {
        const int kind = in(0, 19);
        if (kind < 3) sizes.push_back({1, 1});
        else if (kind < 6) sizes.push_back(sizes.back());
        else if (kind < 11) sizes.push_back({in(2, 64), in(2, 64)});
        else if (kind < 18) sizes.push_back({in(65, 900), in(65, 700)});
        else sizes.push_back({in(1100, 3000), in(800, 2000)});
    }
    std::shuffle(sizes.begin(), sizes.end(), rng);
    sizes.push_back(last);
    return sizes;
}

class ResizeStorm : public ProgramUnderLoad, public testing::WithParamInterface<StormCase> {};

TEST_P(ResizeStorm, TheSizesTakenAreInOrderAndTheFinalSizeRendersWhole) {
    const StormCase& c = GetParam();
    constexpr int kSamples = 4;
    const WindowSize last{128, 96};
    auto program = startProgram(
        {"--threads", std::to_string(c.threads), "--samples", std::to_string(kSamples)});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    const std::string wid = std::to_string(id);
    // The first image, at the creation size, is complete before the storm;
    // the presentations after it are the storm's.
    ASSERT_TRUE(waitUntilIdle(*program)) << "the program never finished its first image\n"
                                         << program->stderrText();
    const std::size_t stormStart = program->stderrText().size();

    // Bursts of resizes with short pauses between them, so that some arrive
    // while the program is busy rendering and others pile up.
    const std::vector<WindowSize> sizes = stormSizes(c.seed, c.resizes, last);
    std::vector<std::uint64_t> expectedAreas;
    constexpr std::size_t kBurst = 25;
    for (std::size_t at = 0; at < sizes.size(); at += kBurst) {
        std::vector<std::string> chain;
        for (std::size_t i = at; i < std::min(at + kBurst, sizes.size()); ++i) {
            chain.insert(chain.end(), {"windowsize", wid, std::to_string(sizes[i].width),
                                       std::to_string(sizes[i].height)});
            // The canvases hold the part of the window on the 1024 by 768 screen.
            expectedAreas.push_back(std::uint64_t(std::min(sizes[i].width, 1024)) *
                                    std::uint64_t(std::min(sizes[i].height, 768)));
        }
        xdotool(chain);
        std::this_thread::sleep_for(milliseconds(30));
    }
    EXPECT_EQ(geometry(id), last);
    ASSERT_TRUE(waitUntilIdle(*program)) << "the program never came to rest\n"
                                         << program->stderrText();

    // The size changes reached the program and were presented in order. Of
    // the sizes queued when the program looks, only the last starts a render,
    // and a presentation stops after its time budget (the next one resumes),
    // so a size may never be presented whole: the whole presentations must
    // follow the sizes in order and end with the last size.
    const std::string err = program->stderrText().substr(stormStart);
    const std::vector<std::uint64_t> areasWanted = withoutRepeats(expectedAreas);
    std::vector<std::uint64_t> whole;
    for (const std::uint64_t area : presentedAreas(err)) {
        if (std::find(areasWanted.begin(), areasWanted.end(), area) != areasWanted.end())
            whole.push_back(area);
    }
    whole = withoutRepeats(whole);
    std::size_t matched = 0;
    for (const std::uint64_t area : areasWanted)
        matched += matched < whole.size() && whole[matched] == area;
    EXPECT_EQ(matched, whole.size()) << "whole presentations out of order";
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), areasWanted.back());

    // The window shows a whole image of the final size: close, block by
    // block, to a headless render of it. (Every earlier size drew from the
    // same generator, so the noise differs; the image must not.)
    const Image shown = readWindow(server->env(), id);
    const Image want = headless(last.width, last.height, kSamples);
    ASSERT_EQ(shown.width, want.width);
    ASSERT_EQ(shown.height, want.height);
    const std::vector<double> a = blockMeans(shown, 32), b = blockMeans(want, 32);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 20.0) << "block " << i;

    pressEscapeAndExpectExitZero(*program);
    std::printf("resizes sent: %zu, size changes presented: %zu\n", sizes.size(),
                withoutRepeats(expectedAreas).size());
}

INSTANTIATE_TEST_SUITE_P(Modes, ResizeStorm,
                         testing::Values(StormCase{"progressive", 0, 200, 21},
                                         StormCase{"one_worker", 1, 100, 22},
                                         StormCase{"four_workers", 4, 100, 23}),
                         [](const testing::TestParamInfo<StormCase>& i) { return i.param.name; });

// --- Input flood ----------------------------------------------------------------

// Key names xdotool knows: letters, digits, arrows and others, never Escape.
const std::vector<std::string> kKeys{"a",    "q",    "z",     "1",  "space", "Return", "Up",
                                     "Down", "Left", "Right", "F1", "Tab",   "shift",  "BackSpace"};

std::vector<std::string> keyFlood(std::size_t count, std::mt19937& rng) {
    std::vector<std::string> chain{"key", "--delay", "0"};
    for (std::size_t i = 0; i < count; ++i) chain.push_back(kKeys[rng() % kKeys.size()]);
    return chain;
}

// Pointer motions inside the window's top-left w x h, with a click now and then.
std::vector<std::string> pointerFlood(std::size_t count, int w, int h, std::mt19937& rng) {
    std::vector<std::string> chain;
    for (std::size_t i = 0; i < count; ++i) {
        chain.insert(chain.end(), {"mousemove", std::to_string(1 + rng() % (w - 2)),
                                   std::to_string(1 + rng() % (h - 2))});
        if (i % 20 == 0) chain.insert(chain.end(), {"mousedown", "1", "mouseup", "1"});
    }
    return chain;
}

// Each map of the window makes the server send it an Expose.
std::vector<std::string> exposeFlood(std::size_t count, const std::string& wid) {
    std::vector<std::string> chain;
    for (std::size_t i = 0; i < count; ++i)
        chain.insert(chain.end(), {"windowunmap", wid, "windowmap", wid});
    return chain;
}

TEST_F(ProgramUnderLoad, PoolModeIgnoresAFloodOfKeysAndPointerAndShowsExactlyTheHeadlessImage) {
    constexpr int kSamples = 8;
    // No resize: one pool renders the window at its creation size from the
    // first expose on.
    const WindowSize size{kCreationWidth, kCreationHeight};
    auto program = startProgram({"--threads", "1", "--samples", std::to_string(kSamples)});
    // The flood starts as soon as the pool does and runs while it renders.
    const std::uint32_t id = sizedWindowUnderPointer(size);
    ASSERT_NE(id, 0u);
    const std::string wid = std::to_string(id);
    std::mt19937 rng(31);
    xdotool(keyFlood(1500, rng));
    xdotool(pointerFlood(1500, size.width, size.height, rng));
    xdotool(keyFlood(1500, rng));
    ASSERT_TRUE(waitUntilIdle(*program)) << program->stderrText();

    // One pool, one worker, started from the generator's first state: the
    // very image the headless renderer makes with one thread.
    const Image want = headless(size.width, size.height, kSamples);
    const Image shown = readWindow(server->env(), id);
    ASSERT_EQ(shown.width, want.width);
    ASSERT_EQ(shown.height, want.height);
    EXPECT_TRUE(shown.pixels == want.pixels) << "the window differs from the headless image";

    // Exposes once the image is complete (the window unmapped and mapped):
    // the server lost the pixels, and the exposes have them sent again, so
    // the window shows the same image afterwards.
    constexpr std::size_t kMaps = 40;
    const std::size_t before = presentations(program->stderrText()).size();
    xdotool(exposeFlood(kMaps, wid));
    ASSERT_TRUE(waitUntilIdle(*program)) << program->stderrText();
    const std::vector<Presentation> after = presentations(program->stderrText());
    ASSERT_GT(after.size(), before) << "no expose reached the program";
    // On a busy machine a presentation may stop at its time budget and the
    // next one resume: together they visit the whole window at least once.
    const std::uint64_t whole = std::uint64_t(size.width) * size.height;
    std::uint64_t resent = 0;
    std::uint64_t visited = 0;
    for (std::size_t i = before; i < after.size(); ++i) {
        EXPECT_LE(after[i].area(), whole);
        visited += after[i].area();
        resent += after[i].written;
    }
    EXPECT_GE(visited, whole) << "the exposed window was never presented whole";
    EXPECT_GT(resent, 0u) << "no expose sent the lost pixels again";
    EXPECT_TRUE(readWindow(server->env(), id).pixels == want.pixels)
        << "the image was not restored";

    pressEscapeAndExpectExitZero(*program);
    std::printf("events flooded: %d key events, %d pointer events, %zu maps\n", 2 * 3000,
                1500 + 2 * 75, kMaps);
}

TEST_F(ProgramUnderLoad, ProgressiveModeKeepsUpWithAFloodAndFinishesItsImage) {
    const WindowSize size{200, 150};
    auto program = startProgram({"--samples", "2"});
    const std::uint32_t id = sizedWindowUnderPointer(size);
    ASSERT_NE(id, 0u);
    const std::string wid = std::to_string(id);
    std::mt19937 rng(32);
    // Keys, motions and exposes mixed, while the refinement runs: each
    // expose has its area sent again and the refinement go on.
    for (int round = 0; round < 4; ++round) {
        xdotool(keyFlood(500, rng));
        xdotool(pointerFlood(500, size.width, size.height, rng));
        xdotool(exposeFlood(25, wid));
        xdotool({"mousemove", "10", "10"});
    }
    ASSERT_TRUE(waitUntilIdle(*program)) << program->stderrText();

    // It came to rest with a finished image: more than the few colours of
    // the coarse levels, and the last presentation of the final size.
    const Image shown = readWindow(server->env(), id);
    ASSERT_EQ(shown.width, std::uint32_t(size.width));
    std::set<std::uint32_t> colours(shown.pixels.begin(), shown.pixels.end());
    EXPECT_GT(colours.size(), 16u);
    const std::vector<std::uint64_t> areas = presentedAreas(program->stderrText());
    ASSERT_FALSE(areas.empty());
    EXPECT_EQ(areas.back(), std::uint64_t(size.width) * size.height);

    pressEscapeAndExpectExitZero(*program);
}

// --- Clean shutdown -------------------------------------------------------------

// After Escape the program releases everything. Sanitizer builds check with
// LeakSanitizer, which fails the exit status on a leak; other builds run the
// program under valgrind.
TEST_F(ProgramUnderLoad, EscapeShutsDownWithoutALeak) {
#if PT_ADDRESS_SANITIZER
    Env env = server->env();
    env["ASAN_OPTIONS"] = "detect_leaks=1";
    auto program = startProgram({"--threads", "2", "--samples", "1"}, env);
#else
    auto program = std::make_unique<Process>(
        std::vector<std::string>{"valgrind", "--leak-check=full",
                                 "--show-leak-kinds=definite,indirect",
                                 "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                                 PT_PATHTRACER, "--threads", "2", "--samples", "1"},
        server->env());
#endif
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u);
    // A finished pool, then a running one when Escape comes.
    resize(id, 48, 32);
    ASSERT_TRUE(waitUntilIdle(*program)) << program->stderrText();
    resize(id, 300, 200);
    pressEscapeAndExpectExitZero(*program);
#if !PT_ADDRESS_SANITIZER
    EXPECT_THAT(program->stderrText(), HasSubstr("ERROR SUMMARY: 0 errors"));
#endif
}

}  // namespace
}  // namespace e2e
