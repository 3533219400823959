#include "render/threaded_renderer.hpp"

#include <algorithm>

#include "app/config.hpp"
#include "render/clock.hpp"
#include "tracer/render_pixel.hpp"

static_assert(alignof(std::uint64_t) >= std::atomic_ref<std::uint64_t>::required_alignment);
static_assert(alignof(bool) >= std::atomic_ref<bool>::required_alignment);

namespace {

constexpr std::uint64_t stopPollNanos = 100'000'000;

// Squared distance of (x, y) from the centre, from the signed differences.
// The sum wraps instead of overflowing for sizes no window can have.
std::uint64_t orderOf(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    const auto centerX = static_cast<std::int64_t>(x) - static_cast<std::int64_t>(width / 2);
    const auto centerY = static_cast<std::int64_t>(y) - static_cast<std::int64_t>(height / 2);
    const auto ux = static_cast<std::uint64_t>(centerX);
    const auto uy = static_cast<std::uint64_t>(centerY);
    return ux * ux + uy * uy;
}

// Row by row from the top-left tile; returns the number of jobs written.
std::uint64_t buildJobs(std::span<RenderJob> slots, std::uint64_t width, std::uint64_t height) {
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    std::uint64_t jobIndex = 0;
    for (std::uint64_t y = 0; y < height; y += tile) {
        for (std::uint64_t x = 0; x < width; x += tile) {
            slots[jobIndex++] = RenderJob{.x0 = x,
                                          .x1 = std::min(x + tile, width),
                                          .y0 = y,
                                          .y1 = std::min(y + tile, height),
                                          .order = orderOf(x, y, width, height)};
        }
    }
    return jobIndex;
}

// Every pixel of the tile, row by row, left to right, stored as one word.
void renderJob(const ThreadedRenderer& r, const RenderJob& job) {
    Canvas& canvas = *r.canvas;
    for (std::uint64_t y = job.y0; y < job.y1; ++y) {
        for (std::uint64_t x = job.x0; x < job.x1; ++x) {
            const Pixel p = r.pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                    canvas.width, canvas.height);
            storePixel(canvas.pixels[y * canvas.width + x], p);
        }
    }
}

}  // namespace

Result<std::uint64_t> allocJobCount(std::uint64_t width, std::uint64_t height) {
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(width / tile + 1, height / tile + 1, &count)) {
        return std::unexpected(Error::Overflow);
    }
    return count;
}

Result<ThreadedRenderer> ThreadedRenderer::init(Allocator& allocator, Canvas& canvas) {
    return init(allocator, canvas, renderPixel);
}

Result<ThreadedRenderer> ThreadedRenderer::init(Allocator& allocator, Canvas& canvas,
                                                PixelFn pixel) {
    auto handles = allocArray<pthread_t>(allocator, cfg.threads);
    if (!handles) return std::unexpected(handles.error());
    ThreadedRenderer r;
    r.threads = std::span<pthread_t>(*handles, cfg.threads);
    r.canvas = &canvas;
    r.pixel = pixel;

    // A slot count that overflows has a byte size that overflows as well.
    const auto slotCount = allocJobCount(canvas.width, canvas.height);
    auto slots = slotCount ? allocArray<RenderJob>(allocator, *slotCount)
                           : Result<RenderJob*>(std::unexpected(Error::OutOfMemory));
    if (!slots) {
        r.deinit(allocator);
        return std::unexpected(slots.error());
    }
    r.jobsAllocated = std::span<RenderJob>(*slots, *slotCount);
    r.jobs = r.jobsAllocated.first(buildJobs(r.jobsAllocated, canvas.width, canvas.height));
    return r;
}

Result<void> ThreadedRenderer::spawnThreads() {
    // A worker beyond the number of tiles would find nothing to claim: it
    // would only cost its start (thousands of them, minutes of CPU).
    const std::uint64_t workers = std::min<std::uint64_t>(threads.size(), jobs.size());
    for (std::uint64_t i = 0; i < workers; ++i) {
        const int rc = pthread_create(&threads[i], nullptr, threadFn, this);
        if (rc != 0) return std::unexpected(errorFromThreadErrno(rc));
        threadsSpawned = i + 1;
    }
    return {};
}

void* ThreadedRenderer::threadFn(void* renderer) {
    auto& r = *static_cast<ThreadedRenderer*>(renderer);
    // The order in which workers begin numbers them 0, 1, 2, ...: each takes
    // the random stream of its number, so no two workers share a generator
    // state and a single worker draws from the generator itself.
    const std::uint64_t index = counterRef(r.threadStated).fetch_add(1, std::memory_order_relaxed);
    useRandomStream(index);

    const std::uint64_t jobCount = r.jobs.size();
    for (;;) {
        if (counterRef(r.jobsTaken).load(std::memory_order_relaxed) >= jobCount) break;
        if (flagRef(r.cancelled).load(std::memory_order_acquire)) break;
        // The fetch-and-add is the claim; the test above is only an early exit.
        const std::uint64_t claimed =
            counterRef(r.jobsTaken).fetch_add(1, std::memory_order_relaxed);
        if (claimed >= jobCount) break;
        renderJob(r, r.jobs[claimed]);
        // Release: whoever sees this count also sees the tile's pixels.
        counterRef(r.jobsFinished).fetch_add(1, std::memory_order_release);
    }
    counterRef(r.threadFinished).fetch_add(1, std::memory_order_release);
    return nullptr;
}

bool ThreadedRenderer::isFinishedRendering() const {
    return counterRef(jobsFinished).load(std::memory_order_acquire) == jobs.size();
}

void ThreadedRenderer::stopRenderingAndDeinit(Allocator& allocator) {
    flagRef(cancelled).store(true, std::memory_order_release);
    while (counterRef(threadStated).load(std::memory_order_acquire) !=
           counterRef(threadFinished).load(std::memory_order_acquire)) {
        sleepMonotonic(stopPollNanos);
    }
    // A worker that has not begun yet is not counted above; the join waits
    // for it, and it finds `cancelled` set before its first claim.
    for (std::uint64_t i = 0; i < threadsSpawned; ++i) pthread_join(threads[i], nullptr);
    threadsSpawned = 0;
    deinit(allocator);
}

void ThreadedRenderer::deinit(Allocator& allocator) {
    freeArray(allocator, threads.data(), threads.size());
    threads = {};
    freeArray(allocator, jobsAllocated.data(), jobsAllocated.size());
    jobsAllocated = {};
    jobs = {};
}
