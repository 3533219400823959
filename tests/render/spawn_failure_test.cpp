// spawnThreads failing part-way. This binary is linked with
// --wrap=pthread_create, so the pool's calls go through the wrapper below,
// which can refuse one of them with a chosen error number.
#include <pthread.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "render/threaded_renderer.hpp"
#include "tests/render/pixel_probe.hpp"
#include "tests/support/named_case.hpp"
#include "tests/support/test_allocators.hpp"

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {

using testsupport::PrintTo;

int callsBeforeFailure = -1;  // -1: never fail
int failureErrno = 0;

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*fn)(void*), void* arg) {
    if (callsBeforeFailure == 0) {
        callsBeforeFailure = -1;
        return failureErrno;
    }
    if (callsBeforeFailure > 0) --callsBeforeFailure;
    return __real_pthread_create(thread, attr, fn, arg);
}

namespace {

std::uint32_t probePixel(std::int32_t x, std::int32_t y, std::uint64_t, std::uint64_t) {
    return positionPixel(x, y);
}

struct SpawnFailureCase {
    const char* name;
    int started;  // workers started before the failing call
    int err;
    Error expected;
};
class SpawnFailure : public testing::TestWithParam<SpawnFailureCase> {
protected:
    void TearDown() override {
        cfg = saved;
        callsBeforeFailure = -1;
    }
    Configuration saved = cfg;
};

TEST_P(SpawnFailure, PassesTheErrorOnAndTheStopJoinsTheWorkersThatStarted) {
    const SpawnFailureCase& t = GetParam();
    cfg.threads = 4;
    CountingResource res;
    auto canvas = Canvas::initAlloc(res, 96, 64);
    ASSERT_TRUE(canvas.has_value());
    canvas->clear(0);
    auto pool = ThreadedRenderer::init(res, *canvas, probePixel);
    ASSERT_TRUE(pool.has_value());

    callsBeforeFailure = t.started;
    failureErrno = t.err;
    const auto spawned = pool->spawnThreads();
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error(), t.expected);

    // The workers that started may be rendering; the stop must wait for
    // exactly those before the arrays go.
    pool->stopRenderingAndDeinit(res);
    EXPECT_EQ(pool->threadStated, static_cast<std::uint64_t>(t.started));
    EXPECT_EQ(pool->threadFinished, static_cast<std::uint64_t>(t.started));
    canvas->deinit();
    EXPECT_EQ(res.liveBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnFailure,
    testing::Values(SpawnFailureCase{"first_refused", 0, EAGAIN, Error::ThreadQuotaExceeded},
                    SpawnFailureCase{"third_refused", 2, EAGAIN, Error::ThreadQuotaExceeded},
                    SpawnFailureCase{"last_refused", 3, EPERM, Error::LockedMemoryLimitExceeded},
                    SpawnFailureCase{"unnamed_errno", 1, EINVAL, Error::Unexpected}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
