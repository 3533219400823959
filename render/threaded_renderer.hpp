// The worker pool: the canvas cut into 32 by 32 tiles, rendered once by
// cfg.threads worker threads, never more than there are tiles, that claim
// tiles in creation order.
//
// Random streams (StreamRule): with tile streams every tile draws from a
// stream that starts from its index in the image's row-major tile order, so
// the image depends neither on the number of workers nor on which worker
// took which tile when; with worker streams worker i draws from stream i of
// the table, and a single worker from the program's generator itself.
//
// Part of an image (ImagePart): the canvas may hold one rectangle of a
// larger image. The pool then renders only the tiles of the image that the
// rectangle touches, each from its first pixel in the tile's order (a tile
// stream's draws depend on every pixel before), and stores the pixels that
// fall in the rectangle; they are the bytes of the whole image's render.
//
// Lifecycle: init (jobs built, no thread) -> spawnThreads -> any number of
// isFinishedRendering -> stopRenderingAndDeinit exactly once. The workers hold
// the pool's address, so the record must not move from spawnThreads until
// stopRenderingAndDeinit has returned, and the canvas's storage and size must
// not change in that time either.
//
// The wide kernel (tracer/wide_paths.hpp): with tile streams a worker keeps
// one tile per lane in flight, takes the next tile as a lane frees, stores
// each pixel as it is finished and counts a tile once its last pixel is
// stored. Once no tile is left and fewer lanes are busy than pay, each lane
// is handed over at the end of its current path and the one-ray kernel
// finishes its pixel and tile. A stop is seen within one round; the tiles
// then in the lanes stay unfinished and are not counted.
//
// Threads: the counters and the cancel flag are plain fields that every
// thread touches only through std::atomic_ref (see counterRef/flagRef), which
// keeps the record an ordinary value that init can return. Pixels go through
// storePixel, so presenting the canvas while workers run is safe.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "render/pixel_fn.hpp"
#include "src/canvas/canvas.hpp"
#include "src/support/allocator.hpp"
#include "src/support/error.hpp"
#include "tracer/wide_paths.hpp"

// One tile, a half-open pixel rectangle in the image's coordinates. When the
// canvas is part of the image, a tile below the part's last row stops there.
struct RenderJob {
    std::uint64_t x0;
    std::uint64_t x1;
    std::uint64_t y0;
    std::uint64_t y1;
    // Squared distance of (x0, y0) from the canvas centre. Kept for tools
    // that want a centre-out order; jobs are always handed out in creation
    // order.
    std::uint64_t order;
};

// Which random streams the workers draw from.
enum class StreamRule : std::uint8_t {
    perWorker,  // worker i: stream i of the table, continued from pool to pool
    perTile,    // each tile: its own stream, from its index in the image
};

// The rule of a pool that nobody chose one for: tile streams with two or
// more workers, the program's one generator with a single worker.
StreamRule defaultStreamRule(std::uint64_t threads);

// Where the canvas lies in the image: its top-left pixel is (x0, y0) of an
// imageWidth x imageHeight image, and the canvas must fit inside it.
struct ImagePart {
    std::uint64_t imageWidth;
    std::uint64_t imageHeight;
    std::uint64_t x0;
    std::uint64_t y0;
};

// The whole canvas is the image.
ImagePart wholeCanvas(const Canvas& canvas);

struct ThreadedRenderer {
    static constexpr std::uint64_t tileSize = 32;

    std::span<pthread_t> threads;        // min(cfg.threads, jobs) handles; owned
    Canvas* canvas = nullptr;            // rendered into; not owned
    std::uint64_t threadStated = 0;      // workers that have begun running
    std::uint64_t threadFinished = 0;    // workers that have left their job loop
    std::span<RenderJob> jobsAllocated;  // allocJobCount slots; owned
    std::span<RenderJob> jobs;           // the slots filled, in creation order
    std::uint64_t jobsTaken = 0;         // claims made = index of the next job
    std::uint64_t jobsFinished = 0;      // jobs completed
    bool cancelled = false;              // workers take no further job once set

    // How many entries of `threads` hold a started thread. spawnThreads may
    // fail part-way; the stop must then join exactly the workers that exist.
    std::uint64_t threadsSpawned = 0;
    // The pixel routine of the workers: renderPixel unless a test says otherwise.
    PixelFn pixel = nullptr;
    StreamRule streams = StreamRule::perWorker;
    // The image the canvas is part of; jobs are in its coordinates.
    ImagePart part{};
    // The wide kernel that renders the tiles (a worker keeps up to
    // `wideLanes` tiles in flight, one per lane), or null: the one-ray
    // kernel, through `pixel`. Chosen by init (wideKernelFor).
    const tracer::wide::Build* wide = nullptr;
    std::uint64_t wideLanes = 0;
    // How busy the lanes were, summed over the workers as each leaves its
    // loop (for the benchmarks).
    tracer::WideLaneUse laneUse{};
    // One flag per job, or empty: a job whose flag is set is passed over,
    // and a worker sets the flag of each job it completes (see
    // skipFinishedJobs). Owned by the caller.
    std::span<std::uint8_t> jobDone;

    // Builds the job list for the canvas's current size and allocates a
    // handle for each worker that can have a job (cfg.threads, no more than
    // there are jobs); starts no thread. OutOfMemory when either allocation
    // fails or its byte size does not fit in 64 bits.
    static Result<ThreadedRenderer> init(Allocator& allocator, Canvas& canvas);
    static Result<ThreadedRenderer> init(Allocator& allocator, Canvas& canvas, PixelFn pixel);
    // Both of the above use defaultStreamRule(cfg.threads) and the whole
    // canvas. This one takes the rule and the canvas's place in the image;
    // with a part that is not the whole canvas it allocates a slot for every
    // tile of the image that the canvas touches.
    static Result<ThreadedRenderer> init(Allocator& allocator, Canvas& canvas, PixelFn pixel,
                                         StreamRule streams, const ImagePart& part);

    // Starts a worker for every handle (cfg.threads, but no more than there
    // are jobs), running threadFn with this record's address.
    // Returns the thread facility's first error at once; the workers started
    // before it keep running until stopRenderingAndDeinit.
    Result<void> spawnThreads();

    // The body of every worker; `renderer` is the pool's address.
    static void* threadFn(void* renderer);

    // All jobs completed. Acquire ordering: once true, every pixel is visible.
    bool isFinishedRendering() const;

    // Cancels, waits for every worker (busy ones finish their tile first;
    // with the wide kernel they leave the tiles in their lanes unfinished
    // and uncounted, within a round), joins them and releases both arrays.
    // The pool is not usable afterwards.
    void stopRenderingAndDeinit(Allocator& allocator);

    // Frees `threads` and `jobsAllocated`; no thread handling.
    void deinit(Allocator& allocator);
};

// Hands the pool one flag per job (done.size() == pool.jobs.size()), before
// spawnThreads: the jobs already flagged are not rendered and count as
// finished from the start; every job a worker completes gets its flag set
// after its pixels are stored (read it with jobFinished); the wide kernel
// and its lanes are chosen anew for the jobs left. Lets a render take
// up tiles finished by an earlier run; tile streams make each tile's pixels
// independent of which tiles are rendered.
void skipFinishedJobs(ThreadedRenderer& pool, std::span<std::uint8_t> done);

// Whether job `index` is complete, its pixels visible (acquire); false
// without skipFinishedJobs.
bool jobFinished(const ThreadedRenderer& pool, std::uint64_t index);

// The wide kernel a pool renders its tiles with, and the tiles each worker
// keeps in flight: the kernel in use for tile streams when the pool draws
// from tile streams with the program's renderPixel, the sample count is one
// a lane counts exactly (1 to tracer::kWideMaxSamples) and each of the
// `workers` gets enough tiles to fill the lanes that pay (the build's
// handOverBelow); else none (a null build), and the one-ray kernel renders.
struct WideChoice {
    const tracer::wide::Build* build;
    std::uint64_t lanes;
};
WideChoice wideKernelFor(StreamRule streams, PixelFn pixel, std::uint64_t samples,
                         std::uint64_t jobs, std::uint64_t workers);

// The name of the kernel that renders the pool's tiles, as PATHTRACER_KERNEL
// takes it: the wide kernel's or the one-ray kernel's.
std::string_view tileKernelName(const ThreadedRenderer& pool);

// Slots of the job list: one more column and row than needed when a side is a
// multiple of the tile size. Overflow when the count does not fit in 64 bits.
Result<std::uint64_t> allocJobCount(std::uint64_t width, std::uint64_t height);

// The index of the tile whose top-left pixel is (x0, y0) in the row-major
// tile order of an image `imageWidth` pixels wide: the tile stream it draws
// from.
std::uint64_t tileIndexAt(std::uint64_t x0, std::uint64_t y0, std::uint64_t imageWidth);

// Atomic views of the pool's shared fields.
inline std::atomic_ref<std::uint64_t> counterRef(std::uint64_t& field) {
    return std::atomic_ref<std::uint64_t>(field);
}
inline std::atomic_ref<std::uint64_t> counterRef(const std::uint64_t& field) {
    return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(field));
}
inline std::atomic_ref<bool> flagRef(bool& field) { return std::atomic_ref<bool>(field); }
