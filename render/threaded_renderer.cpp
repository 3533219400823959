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

// First tile row or column that a span [begin, end) of pixels touches, and
// one past the last; no tile for an empty span.
struct TileSpan {
    std::uint64_t first;
    std::uint64_t end;
};
TileSpan tilesTouched(std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    if (begin >= end) return {0, 0};
    return {begin / tile, (end - 1) / tile + 1};
}

// Row by row from the top-left tile the canvas touches; returns the number
// of jobs written.
std::uint64_t buildJobs(std::span<RenderJob> slots, std::uint64_t width, std::uint64_t height,
                        const ImagePart& part) {
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    const TileSpan rows = tilesTouched(part.y0, part.y0 + height);
    const TileSpan columns = tilesTouched(part.x0, part.x0 + width);
    const std::uint64_t lastRow = part.y0 + height;
    std::uint64_t jobIndex = 0;
    for (std::uint64_t ty = rows.first; ty < rows.end; ++ty) {
        for (std::uint64_t tx = columns.first; tx < columns.end; ++tx) {
            const std::uint64_t x = tx * tile;
            const std::uint64_t y = ty * tile;
            slots[jobIndex++] =
                RenderJob{.x0 = x,
                          .x1 = std::min(x + tile, part.imageWidth),
                          .y0 = y,
                          .y1 = std::min(y + tile, lastRow),
                          .order = orderOf(x, y, part.imageWidth, part.imageHeight)};
        }
    }
    return jobIndex;
}

// Every pixel of the tile, row by row, left to right; those inside the
// canvas are stored, each as one word.
void renderJob(const ThreadedRenderer& r, const RenderJob& job) {
    Canvas& canvas = *r.canvas;
    const ImagePart& part = r.part;
    for (std::uint64_t y = job.y0; y < job.y1; ++y) {
        for (std::uint64_t x = job.x0; x < job.x1; ++x) {
            const Pixel p = r.pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                    part.imageWidth, part.imageHeight);
            if (y < part.y0 || x < part.x0 || x - part.x0 >= canvas.width) continue;
            storePixel(canvas.pixels[(y - part.y0) * canvas.width + (x - part.x0)], p);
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

StreamRule defaultStreamRule(std::uint64_t threads) {
    return threads >= 2 ? StreamRule::perTile : StreamRule::perWorker;
}

ImagePart wholeCanvas(const Canvas& canvas) {
    return ImagePart{.imageWidth = canvas.width, .imageHeight = canvas.height, .x0 = 0, .y0 = 0};
}

std::uint64_t tileIndexAt(std::uint64_t x0, std::uint64_t y0, std::uint64_t imageWidth) {
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    const std::uint64_t perRow = imageWidth / tile + (imageWidth % tile != 0 ? 1 : 0);
    return (y0 / tile) * perRow + x0 / tile;
}

Result<ThreadedRenderer> ThreadedRenderer::init(Allocator& allocator, Canvas& canvas) {
    return init(allocator, canvas, renderPixel);
}

Result<ThreadedRenderer> ThreadedRenderer::init(Allocator& allocator, Canvas& canvas,
                                                PixelFn pixel) {
    return init(allocator, canvas, pixel, defaultStreamRule(cfg.threads), wholeCanvas(canvas));
}

Result<ThreadedRenderer> ThreadedRenderer::init(Allocator& allocator, Canvas& canvas, PixelFn pixel,
                                                StreamRule streams, const ImagePart& part) {
    ThreadedRenderer r;
    r.canvas = &canvas;
    r.pixel = pixel;
    r.streams = streams;
    r.part = part;

    // A slot count that overflows has a byte size that overflows as well. A
    // part of an image may touch one tile more across and down than a canvas
    // of its size; the count of tiles never exceeds the larger of the two.
    auto slotCount = allocJobCount(canvas.width, canvas.height);
    if (slotCount) {
        const TileSpan rows = tilesTouched(part.y0, part.y0 + canvas.height);
        const TileSpan columns = tilesTouched(part.x0, part.x0 + canvas.width);
        slotCount = std::max(*slotCount, (rows.end - rows.first) * (columns.end - columns.first));
    }
    auto slots = slotCount ? allocArray<RenderJob>(allocator, *slotCount)
                           : Result<RenderJob*>(std::unexpected(Error::OutOfMemory));
    if (!slots) {
        r.deinit(allocator);
        return std::unexpected(slots.error());
    }
    r.jobsAllocated = std::span<RenderJob>(*slots, *slotCount);
    r.jobs = r.jobsAllocated.first(buildJobs(r.jobsAllocated, canvas.width, canvas.height, part));

    // A worker beyond the number of tiles would find nothing to claim, so
    // there is a handle for each worker that can have work and no more: a
    // thread count far beyond the tiles is neither started nor allocated.
    const std::uint64_t workers = std::min<std::uint64_t>(cfg.threads, r.jobs.size());
    auto handles = allocArray<pthread_t>(allocator, workers);
    if (!handles) {
        r.deinit(allocator);
        return std::unexpected(handles.error());
    }
    r.threads = std::span<pthread_t>(*handles, workers);
    return r;
}

Result<void> ThreadedRenderer::spawnThreads() {
    // init sized the handles to the workers that can have a tile.
    for (std::uint64_t i = 0; i < threads.size(); ++i) {
        const int rc = pthread_create(&threads[i], nullptr, threadFn, this);
        if (rc != 0) return std::unexpected(errorFromThreadErrno(rc));
        threadsSpawned = i + 1;
    }
    return {};
}

void* ThreadedRenderer::threadFn(void* renderer) {
    auto& r = *static_cast<ThreadedRenderer*>(renderer);
    // The order in which workers begin numbers them 0, 1, 2, ...: with worker
    // streams each takes the random stream of its number, so no two workers
    // share a generator state and a single worker draws from the generator
    // itself. With tile streams each tile binds its own below.
    const std::uint64_t index = counterRef(r.threadStated).fetch_add(1, std::memory_order_relaxed);
    if (r.streams == StreamRule::perWorker) useRandomStream(index);

    const std::uint64_t jobCount = r.jobs.size();
    for (;;) {
        if (counterRef(r.jobsTaken).load(std::memory_order_relaxed) >= jobCount) break;
        if (flagRef(r.cancelled).load(std::memory_order_acquire)) break;
        // The fetch-and-add is the claim; the test above is only an early exit.
        const std::uint64_t claimed =
            counterRef(r.jobsTaken).fetch_add(1, std::memory_order_relaxed);
        if (claimed >= jobCount) break;
        const RenderJob& job = r.jobs[claimed];
        if (r.streams == StreamRule::perTile) {
            useTileStream(tileIndexAt(job.x0, job.y0, r.part.imageWidth));
        }
        renderJob(r, job);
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
