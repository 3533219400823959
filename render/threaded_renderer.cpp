#include "render/threaded_renderer.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include "app/config.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/render_pixel.hpp"

static_assert(alignof(std::uint64_t) >= std::atomic_ref<std::uint64_t>::required_alignment);
static_assert(alignof(bool) >= std::atomic_ref<bool>::required_alignment);

namespace {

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

// Stores pixel (x, y) of the image, as one word, when it lies in the canvas.
void storeImagePixel(const ThreadedRenderer& r, std::uint64_t x, std::uint64_t y, Pixel p) {
    Canvas& canvas = *r.canvas;
    const ImagePart& part = r.part;
    if (y < part.y0 || x < part.x0 || x - part.x0 >= canvas.width) return;
    storePixel(canvas.pixels[(y - part.y0) * canvas.width + (x - part.x0)], p);
}

// The tile's pixels from (x, y) on, row by row, left to right, each stored
// when it lies in the canvas.
void renderJobFrom(const ThreadedRenderer& r, const RenderJob& job, std::uint64_t x,
                   std::uint64_t y) {
    for (; y < job.y1; ++y, x = job.x0) {
        for (; x < job.x1; ++x) {
            storeImagePixel(r, x, y,
                            r.pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                    r.part.imageWidth, r.part.imageHeight));
        }
    }
}

// Every pixel of the tile.
void renderJob(const ThreadedRenderer& r, const RenderJob& job) {
    renderJobFrom(r, job, job.x0, job.y0);
}

bool cancelSeen(ThreadedRenderer& r) {
    return flagRef(r.cancelled).load(std::memory_order_acquire);
}

std::atomic_ref<std::uint8_t> doneRef(const ThreadedRenderer& r, std::uint64_t index) {
    return std::atomic_ref<std::uint8_t>(r.jobDone[index]);
}

// The next job's index, or none when every job is taken or the pool is
// cancelled. Jobs flagged done before the start are passed over.
std::optional<std::uint64_t> claimJob(ThreadedRenderer& r) {
    const std::uint64_t jobCount = r.jobs.size();
    for (;;) {
        if (counterRef(r.jobsTaken).load(std::memory_order_relaxed) >= jobCount) {
            return std::nullopt;
        }
        if (cancelSeen(r)) return std::nullopt;
        // The fetch-and-add is the claim; the tests above are only early exits.
        const std::uint64_t claimed =
            counterRef(r.jobsTaken).fetch_add(1, std::memory_order_relaxed);
        if (claimed >= jobCount) return std::nullopt;
        // Only the claimant writes an unfinished job's flag, so it reads 0 here.
        if (r.jobDone.empty() || doneRef(r, claimed).load(std::memory_order_relaxed) == 0) {
            return claimed;
        }
    }
}

// The job whose tile begins at (x0, y0): jobs are the tiles the canvas
// touches, row by row.
std::uint64_t jobIndexAt(const ThreadedRenderer& r, std::uint64_t x0, std::uint64_t y0) {
    const TileSpan rows = tilesTouched(r.part.y0, r.part.y0 + r.canvas->height);
    const TileSpan columns = tilesTouched(r.part.x0, r.part.x0 + r.canvas->width);
    const std::uint64_t tile = ThreadedRenderer::tileSize;
    return (y0 / tile - rows.first) * (columns.end - columns.first) + (x0 / tile - columns.first);
}

// Release: whoever sees the count or the job's flag also sees the tile's
// pixels.
void countFinishedJob(ThreadedRenderer& r, std::uint64_t x0, std::uint64_t y0) {
    if (!r.jobDone.empty()) doneRef(r, jobIndexAt(r, x0, y0)).store(1, std::memory_order_release);
    counterRef(r.jobsFinished).fetch_add(1, std::memory_order_release);
}

// The one-ray loop: one tile after another.
void renderTilesOneByOne(ThreadedRenderer& r) {
    while (const std::optional<std::uint64_t> claimed = claimJob(r)) {
        const RenderJob& job = r.jobs[*claimed];
        if (r.streams == StreamRule::perTile) {
            useTileStream(tileIndexAt(job.x0, job.y0, r.part.imageWidth));
        }
        renderJob(r, job);
        countFinishedJob(r, job.x0, job.y0);
    }
}

// A lane handed over at the end of a path: the one-ray kernel takes its
// pixel up where the lane left it, from the lane's generator, then renders
// the rest of its tile.
void finishHandedOverLane(ThreadedRenderer& r, const tracer::WideLanes& lanes, unsigned lane) {
    const tracer::WideTile& tile = lanes.tile[lane];
    const RenderJob job{tile.x0, tile.x1, tile.y0, tile.y1, 0};
    continueTileStream(tracer::wideLaneGenerator(lanes, lane));
    std::uint64_t x = lanes.x[lane], y = lanes.y[lane];
    storeImagePixel(
        r, x, y,
        finishPixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), r.part.imageWidth,
                    r.part.imageHeight, lanes.finished[lane], lanes.color[lane]));
    if (++x == job.x1) {
        x = job.x0;
        ++y;
    }
    renderJobFrom(r, job, x, y);
    countFinishedJob(r, job.x0, job.y0);
}

void addLaneUse(ThreadedRenderer& r, const tracer::WideLaneUse& use) {
    auto add = [](std::uint64_t& sum, std::uint64_t n) {
        counterRef(sum).fetch_add(n, std::memory_order_relaxed);
    };
    add(r.laneUse.rounds, use.rounds);
    add(r.laneUse.queryLanes, use.queryLanes);
    add(r.laneUse.shadowRounds, use.shadowRounds);
    add(r.laneUse.shadowLanes, use.shadowLanes);
    add(r.laneUse.sphereRounds, use.sphereRounds);
    add(r.laneUse.sphereLanes, use.sphereLanes);
}

// Tiles into free lanes, steps, finished pixels and tiles, hand-overs:
// until the lanes are empty or the pool is stopped.
void stepLanes(ThreadedRenderer& r, tracer::WideLanes& lanes) {
    const tracer::wide::Build& build = *r.wide;
    tracer::WidePixels pixels;
    bool tilesLeft = true;
    for (;;) {
        while (tilesLeft && static_cast<std::uint64_t>(std::popcount(lanes.busy)) < r.wideLanes) {
            const std::optional<std::uint64_t> claimed = claimJob(r);
            if (!claimed) {
                tilesLeft = false;
                break;
            }
            const auto lane = static_cast<unsigned>(std::countr_one(lanes.busy));
            const RenderJob& job = r.jobs[*claimed];
            tracer::wideStartTile(
                lanes, lane,
                {tileIndexAt(job.x0, job.y0, r.part.imageWidth), job.x0, job.x1, job.y0, job.y1});
        }
        if (lanes.busy == 0) return;
        if (!tilesLeft && static_cast<unsigned>(std::popcount(lanes.busy)) < build.handOverBelow) {
            lanes.handOver = lanes.busy;
        }
        const tracer::WideStep step = build.step(lanes, pixels, r.cancelled);
        for (unsigned i = 0; i < step.pixels; ++i) {
            storeImagePixel(r, pixels[i].x, pixels[i].y, pixels[i].word);
        }
        for (std::uint32_t done = step.tilesDone; done != 0; done &= done - 1) {
            const tracer::WideTile& tile = lanes.tile[std::countr_zero(done)];
            countFinishedJob(r, tile.x0, tile.y0);
        }
        for (std::uint32_t handed = step.handedOver; handed != 0; handed &= handed - 1) {
            const auto lane = static_cast<unsigned>(std::countr_zero(handed));
            finishHandedOverLane(r, lanes, lane);
        }
        // Stopped: the tiles still in the lanes are left unfinished.
        if (cancelSeen(r)) return;
    }
}

// The wide loop: up to r.wideLanes tiles in flight, one per lane.
void renderTilesInLanes(ThreadedRenderer& r) {
    // The lanes' state lives on this worker's stack (a few kilobytes).
    tracer::WideLanes lanes;
    tracer::wideLanesFor(lanes, r.part.imageWidth, r.part.imageHeight,
                         static_cast<std::uint32_t>(cfg.samples));
    stepLanes(r, lanes);
    addLaneUse(r, lanes.use);
}

}  // namespace

WideChoice wideKernelFor(StreamRule streams, PixelFn pixel, std::uint64_t samples,
                         std::uint64_t jobs, std::uint64_t workers) {
    const tracer::wide::Build* build = tracer::wideKernelInUse();
    if (build == nullptr || streams != StreamRule::perTile || pixel != renderPixel ||
        samples == 0 || samples > tracer::kWideMaxSamples || workers == 0) {
        return {nullptr, 0};
    }
    const std::uint64_t share = jobs / workers + (jobs % workers != 0 ? 1 : 0);
    const std::uint64_t lanes = std::min<std::uint64_t>(build->lanes, share);
    if (lanes < build->handOverBelow) return {nullptr, 0};
    return {build, lanes};
}

std::string_view tileKernelName(const ThreadedRenderer& pool) {
    const tracer::Kernel k = tracer::kernelInUse();
    return pool.wide != nullptr ? tracer::kernelName(k) : tracer::kernelName(tracer::oneRayOnly(k));
}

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
    const WideChoice wide = wideKernelFor(streams, pixel, cfg.samples, r.jobs.size(), workers);
    r.wide = wide.build;
    r.wideLanes = wide.lanes;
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

    if (r.wide != nullptr) {
        renderTilesInLanes(r);
    } else {
        renderTilesOneByOne(r);
    }
    counterRef(r.threadFinished).fetch_add(1, std::memory_order_release);
    return nullptr;
}

void skipFinishedJobs(ThreadedRenderer& pool, std::span<std::uint8_t> done) {
    pool.jobDone = done;
    pool.jobsFinished = static_cast<std::uint64_t>(
        std::count_if(done.begin(), done.end(), [](std::uint8_t flag) { return flag != 0; }));
    // The lanes are chosen for the tiles left: counted with the skipped ones,
    // the first few workers would fill their lanes with every tile there is
    // and the others find none.
    const WideChoice wide =
        wideKernelFor(pool.streams, pool.pixel, cfg.samples, pool.jobs.size() - pool.jobsFinished,
                      pool.threads.size());
    pool.wide = wide.build;
    pool.wideLanes = wide.lanes;
}

bool jobFinished(const ThreadedRenderer& pool, std::uint64_t index) {
    return !pool.jobDone.empty() && doneRef(pool, index).load(std::memory_order_acquire) != 0;
}

bool ThreadedRenderer::isFinishedRendering() const {
    return counterRef(jobsFinished).load(std::memory_order_acquire) == jobs.size();
}

void ThreadedRenderer::stopRenderingAndDeinit(Allocator& allocator) {
    flagRef(cancelled).store(true, std::memory_order_release);
    // Each join returns as soon as its worker has left: a busy one after its
    // tile (or its lanes' round), one that has not begun yet at once, as it
    // finds `cancelled` set before its first claim. No polling, so a stop
    // costs what the slowest worker's tile does.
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
