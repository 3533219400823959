// The presets' known answers against the portable core: every preset small
// enough to render in a test, both stream rules, and the standard region,
// each in a child process of its own as the machine check renders them.
#include <string_view>

#include <gtest/gtest.h>
#include "render/clock.hpp"
#include "render/headless/isolated_run.hpp"
#include "render/headless/known_answers.hpp"
#include "tests/support/named_case.hpp"

namespace {

using testsupport::PrintTo;

struct RenderCase {
    const char* name;
    const char* preset;
    StreamChoice streams;
    std::uint64_t threads;
    bool region;
};

// Every preset small enough to render in a test, both ways, and the region,
// each by the portable core in a child process.
const RenderCase kRenderCases[] = {
    {"quick single stream", "quick", StreamChoice::single, 1, false},
    {"quick tile streams", "quick", StreamChoice::tiles, 2, false},
    {"standard single stream", "standard", StreamChoice::single, 1, false},
    {"standard tile streams", "standard", StreamChoice::tiles, 2, false},
    {"standard region", "standard", StreamChoice::tiles, 2, true},
};

class PortableCore : public testing::TestWithParam<RenderCase> {};

TEST_P(PortableCore, RendersThePresetsKnownAnswer) {
    const RenderCase& c = GetParam();
    RunSpec request;
    request.preset = *presetNamed(c.preset);
    request.kernel = tracer::kPortableKernel;
    request.streams = c.streams;
    request.threads = c.threads;
    if (c.region) request.region = standardRegion();
    auto memory = RunMemory::map(request.width() * request.height());
    ASSERT_TRUE(memory.has_value());
    auto run = startRun(request, *memory, 600'000'000'000);
    ASSERT_TRUE(run.has_value());
    RunOutcome outcome;
    while ((outcome = pollRun(*run, *memory, monotonicNanos())) == RunOutcome::running) {
        sleepMonotonic(1'000'000);
    }
    ASSERT_EQ(outcome, RunOutcome::finished);
    EXPECT_EQ(std::string_view(memory->measure->kernel), "portable");
    EXPECT_EQ(hexView(pixelDigest(memory->image(request.width(), request.height()))),
              request.expectedDigest());
    memory->unmap();
}

INSTANTIATE_TEST_SUITE_P(KnownAnswers, PortableCore, testing::ValuesIn(kRenderCases));

}  // namespace
