// The interactive program under weston's Xwayland, on weston's headless
// backend. Weston's X window manager reparents the window without resizing
// it and sends no size for it, so the program learns no size from it: it
// renders at the size it created the window with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "tests/e2e/ping_client.hpp"
#include "tests/e2e/program_on_xvfb.hpp"
#include "tests/e2e/weston.hpp"
#include "tests/support/named_case.hpp"

namespace e2e {
namespace {

using testsupport::PrintTo;

using testing::HasSubstr;

class ProgramOnXwayland : public ProgramOnDisplay {
protected:
    void SetUp() override {
        weston = WestonXwayland::start();
        ASSERT_NE(weston, nullptr);
        useDisplay(weston->env());
    }

    // Ends the program as another client can: by destroying its window.
    void closeAndExpectCleanExit(Process& program, std::uint32_t id) {
        runOutput({"xdotool", "windowclose", std::to_string(id)}, displayEnv());
        expectCleanExit(program);
    }

    std::unique_ptr<WestonXwayland> weston;
};

struct ModeCase {
    const char* name;
    const char* threads;
    // With one worker the window shows exactly the headless image; in the
    // progressive mode the same scene with noise of its own.
    bool exact;
};

class EachModeOnXwayland : public ProgramOnXwayland,
                           public testing::WithParamInterface<ModeCase> {};

TEST_P(EachModeOnXwayland, TheWindowShowsTheImageAtItsCreationSize) {
    constexpr int kSamples = 2;
    const ModeCase& mode = GetParam();
    const Image expected = headless(kCreationWidth, kCreationHeight, kSamples);
    auto program = startProgram({"--threads", mode.threads, "--samples", std::to_string(kSamples)});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u) << program->stderrText() << weston->log();

    Image shown;
    if (mode.exact) {
        shown = waitForImage(id, expected);
        EXPECT_TRUE(sameImage(shown, expected))
            << differingPixels(shown, expected) << " pixels differ from the headless image\n"
            << program->stderrText().substr(0, 2000);
    } else {
        EXPECT_TRUE(waitUntilIdle(*program)) << "the program never finished its image";
        shown = readWindow(displayEnv(), id);
        ASSERT_EQ(shown.width, expected.width);
        ASSERT_EQ(shown.height, expected.height);
        const std::set<std::uint32_t> colours(shown.pixels.begin(), shown.pixels.end());
        EXPECT_GT(colours.size(), 16u) << "the window shows no finished image";
        // Other noise, the same scene: close to the headless image block by block.
        const std::vector<double> a = blockMeans(shown, 32), b = blockMeans(expected, 32);
        double worst = 0;
        for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
        EXPECT_LT(worst, 20.0) << "the grey levels of 32 by 32 blocks differ from the scene's";
    }
    EXPECT_THAT(program->stderrText(), HasSubstr("req "));
    closeAndExpectCleanExit(*program, id);
}

INSTANTIATE_TEST_SUITE_P(Modes, EachModeOnXwayland,
                         testing::Values(ModeCase{"one_worker", "1", true},
                                         ModeCase{"progressive", "0", false}),
                         [](const testing::TestParamInfo<ModeCase>& i) { return i.param.name; });

TEST_F(ProgramOnXwayland, TheWindowSaysWhoItIs) {
    auto program = startProgram({"--threads", "1", "--samples", "1"});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u) << program->stderrText() << weston->log();
    expectIdentity(id, program->pid());
    closeAndExpectCleanExit(*program, id);
}

// Weston's window manager selects the root window's substructure too: the
// answers reach the test's client beside it.
class PingOnXwayland : public ProgramOnXwayland, public testing::WithParamInterface<PingCase> {};

TEST_P(PingOnXwayland, AnswersEachPingOnTheRootWindow) {
    auto program = startProgram({"--threads", "1", "--samples", "1"});
    const std::uint32_t id = window();
    ASSERT_NE(id, 0u) << program->stderrText() << weston->log();
    auto client = PingClient::connect(displayEnv());
    ASSERT_NE(client, nullptr);
    expectPingAnswers(*client, id, GetParam());
    client.reset();
    closeAndExpectCleanExit(*program, id);
}

INSTANTIATE_TEST_SUITE_P(Pings, PingOnXwayland, testing::ValuesIn(pingCases()),
                         [](const testing::TestParamInfo<PingCase>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
