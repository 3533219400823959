// pathtracer-render: renders the scene once through the worker pool and
// writes it to an image file or standard output, for machines without a
// display.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <span>

#include "app/config.hpp"
#include "generated/version.hpp"
#include "render/clock.hpp"
#include "render/headless/checkpoint.hpp"
#include "render/headless/cpu_topology.hpp"
#include "render/headless/image_file.hpp"
#include "render/headless/machine_check.hpp"
#include "render/headless/options.hpp"
#include "render/headless/progress.hpp"
#include "render/threaded_renderer.hpp"
#include "src/support/diag.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/render_pixel.hpp"

namespace {

// Completion is polled often enough that the reported time ends within 10 ms
// of the last tile, which matters for short benchmark renders.
constexpr std::uint64_t pollNanos = 10'000'000;
constexpr std::int64_t progressNanos = 100'000'000;  // about ten updates a second
// A log (standard error no terminal) gets a progress line every 5 s.
constexpr std::int64_t logProgressNanos = 5'000'000'000;
// Checkpoints are written at most every 5 s, and at least 50 times as long
// apart as the last one took to write, so that writing them costs no more
// than 2 % of a render's time even where the image is large.
constexpr std::int64_t checkpointNanos = 5'000'000'000;
constexpr std::int64_t checkpointCostShare = 50;

// The image being written, for the signal handler to remove.
PendingImage* pendingImage = nullptr;
// While a render keeps a checkpoint, a terminating signal is only recorded:
// the waiting loop writes the checkpoint and then ends the program by that
// signal. Signals that follow are the same request (a batch system sends
// one to every process of a job, and its shell passes its own on) and wait
// for the checkpoint too, which takes no longer than one write.
TileCheckpoint* volatile activeCheckpoint = nullptr;
volatile std::sig_atomic_t deferredSignal = 0;

// Ends the program by the signal it was sent (after the checkpoint, when
// one is kept), with the status that signal gives. Async-signal-safe.
[[noreturn]] void endBySignal(int sig) {
    if (pendingImage != nullptr) removePendingFile(*pendingImage);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

extern "C" void onTerminatingSignal(int sig) {
    if (activeCheckpoint != nullptr) {
        if (deferredSignal == 0) deferredSignal = sig;
        return;
    }
    endBySignal(sig);
}

void catchTerminatingSignals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onTerminatingSignal);
}

void removeImageOnSignals(PendingImage& image) {
    pendingImage = &image;
    catchTerminatingSignals();
}

// A progress line that rewrites itself in place on a terminal.
void showProgress(const ThreadedRenderer& pool, std::int64_t elapsed) {
    const std::uint64_t done = counterRef(pool.jobsFinished).load(std::memory_order_relaxed);
    diag::Line line;
    line.text("\r").text(progressLine(done, pool.jobs.size(), elapsed).view()).text("\x1b[K");
    [[maybe_unused]] const auto n = write(STDERR_FILENO, line.buf, line.len);
}

// A progress line for a log: a line of its own each time.
void logProgress(const ThreadedRenderer& pool, std::uint64_t tilesAtStart, double pathsPerTile,
                 std::int64_t elapsed) {
    const std::uint64_t done = counterRef(pool.jobsFinished).load(std::memory_order_relaxed);
    diag::writeLine(
        progressLogLine(done, pool.jobs.size(), tilesAtStart, pathsPerTile, elapsed).view());
}

// What the waiting loop looks after besides the pool: the checkpoint, if
// any, and the progress lines of a log.
struct PoolWatch {
    TileCheckpoint* checkpoint = nullptr;
    const Canvas* canvas = nullptr;
    std::uint64_t tilesAtStart = 0;  // taken up from the checkpoint
    double pathsPerTile = 0;
    std::int64_t lastSaved = 0;
    std::int64_t saveCost = 0;  // how long the last checkpoint took to write
};

// Writes the checkpoint when it is due and holds fewer tiles than are done.
// A checkpoint that cannot be written is said once a time and costs no
// rendered tile: the render goes on.
void saveWhenDue(PoolWatch& watch, const ThreadedRenderer& pool, std::int64_t now) {
    TileCheckpoint& c = *watch.checkpoint;
    if (now - watch.lastSaved < std::max(checkpointNanos, checkpointCostShare * watch.saveCost)) {
        return;
    }
    watch.lastSaved = now;
    if (counterRef(pool.jobsFinished).load(std::memory_order_relaxed) <= c.written) return;
    if (auto saved = saveCheckpoint(c, *watch.canvas); !saved) {
        diag::Line line;
        line.text("pathtracer-render: warning: cannot write checkpoint ").text(c.path);
        diag::writeLine(line.text(": ").text(std::strerror(c.reason)));
    }
    watch.saveCost = monotonicNanos() - now;
}

// Waits for the pool, showing progress on a terminal as a line that
// rewrites itself and in a log as a line every few seconds, and keeping the
// checkpoint. Returns the time from `start` to completion, or to a
// terminating signal recorded meanwhile (deferredSignal).
std::int64_t waitForPool(const ThreadedRenderer& pool, std::int64_t start, PoolWatch& watch) {
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const std::int64_t every = terminal ? progressNanos : logProgressNanos;
    std::int64_t lastShown = start;
    watch.lastSaved = start;
    while (!pool.isFinishedRendering() && deferredSignal == 0) {
        sleepMonotonic(pollNanos);
        const std::int64_t now = monotonicNanos();
        if (now - lastShown >= every) {
            if (terminal) showProgress(pool, now - start);
            else logProgress(pool, watch.tilesAtStart, watch.pathsPerTile, now - start);
            lastShown = now;
        }
        if (watch.checkpoint != nullptr) saveWhenDue(watch, pool, now);
    }
    const std::int64_t elapsed = monotonicNanos() - start;
    // A log gets no line at the end: the summary follows at once.
    if (terminal) {
        showProgress(pool, elapsed);
        [[maybe_unused]] const auto n = write(STDERR_FILENO, "\n", 1);
    }
    return elapsed;
}

// "no memory for a WxH image": the detail of an allocation failure.
diag::Line& noMemoryFor(diag::Line& detail, std::uint64_t width, std::uint64_t height) {
    return detail.text("no memory for a ").num(width).text("x").num(height).text(" image");
}

// "cannot create FILE: reason", "cannot write FILE: reason": the detail of
// a file error, with the system's reason when it gave one.
diag::Line& fileFailure(diag::Line& detail, std::string_view what, std::string_view path,
                        const PendingImage& image) {
    detail.text(what).text(" ").text(path);
    if (image.reason != 0) detail.text(": ").text(std::strerror(image.reason));
    return detail;
}

// What a finished render reports: its time, the workers that ran (no
// more than there are tiles, whatever was asked) and the kernel that traced
// the tiles.
struct RenderRun {
    std::int64_t elapsed = 0;
    std::uint64_t workers = 0;
    std::string_view kernel;  // the kernel that rendered the tiles
    double ownShare = 1.0;    // the tiles this run rendered, of all: less after a resume
};

// Takes up the tiles of the checkpoint, if there is one, and tells the pool
// to skip them; from here on a terminating signal is deferred until the
// checkpoint is written.
Result<void> resumeFromCheckpoint(Allocator& allocator, ThreadedRenderer& pool, TileCheckpoint& c,
                                  const HeadlessOptions& options, const ImagePart& part,
                                  diag::Line& detail) {
    if (auto made = initCheckpoint(c, allocator, options.checkpoint, checkpointKeyOf(options), part,
                                   pool.jobs);
        !made) {
        if (made.error() == Error::NameTooLong) {
            detail.text("cannot create checkpoint ").text(options.checkpoint).text(": ");
            detail.text(std::strerror(ENAMETOOLONG));
        } else {
            detail.text("no memory for the checkpoint's tiles");
        }
        return made;
    }
    if (auto loaded = loadCheckpoint(c, allocator, *pool.canvas, detail); !loaded) return loaded;
    skipFinishedJobs(pool, c.done);
    if (c.resumed > 0) {
        diag::Line line;
        line.text("pathtracer-render: resuming from ").text(c.path).text(": ").num(c.resumed);
        diag::writeLine(line.text(" of ").num(pool.jobs.size()).text(" tiles already rendered"));
    }
    activeCheckpoint = &c;
    catchTerminatingSignals();
    return {};
}

// The tiles this run began and has not finished: jobs are claimed in
// order, so every tile begun lies below the claims made, `taken`; the tiles
// done there are those taken up and those this run finished.
std::uint64_t tilesInFlight(const TileCheckpoint& c, std::uint64_t taken, std::uint64_t done) {
    const std::uint64_t claimed = std::min<std::uint64_t>(taken, c.done.size());
    for (std::uint64_t i = claimed; i < c.done.size(); ++i) done -= c.snapshot[i];
    return claimed - done;
}

// After a terminating signal: the tiles finished by now are written and the
// program ends by that signal at once. The workers are not waited for: the
// tiles they are in the middle of are lost either way, and a tile of many
// samples could take minutes to finish.
[[noreturn]] void stopForSignal(const ThreadedRenderer& pool, TileCheckpoint& c,
                                const Canvas& canvas) {
    const int sig = deferredSignal;
    const std::uint64_t taken = counterRef(pool.jobsTaken).load(std::memory_order_relaxed);
    diag::Line line;
    line.text("pathtracer-render: stopped by SIG").text(sigabbrev_np(sig)).text(": ");
    if (auto saved = saveCheckpoint(c, canvas); saved) {
        line.num(c.written).text(" of ").num(pool.jobs.size()).text(" tiles kept in ").text(c.path);
    } else {
        line.text("cannot write checkpoint ").text(c.path).text(": ").text(std::strerror(c.reason));
    }
    // The flags the checkpoint was written from (c.snapshot) are the count.
    std::uint64_t done = 0;
    for (const std::uint8_t flag : c.snapshot) done += flag;
    line.text(" (").num(done - c.resumed).text(" rendered by this run, ");
    line.num(tilesInFlight(c, taken, done)).text(" begun and left unfinished)");
    diag::writeLine(line.view());
    endBySignal(sig);
}

// Renders the canvas, the output region of the image, with a pool of
// cfg.threads workers; the pool lives in this frame, at one address, until
// it is stopped.
Result<RenderRun> renderWithPool(Allocator& allocator, Canvas& canvas,
                                 const HeadlessOptions& options, TileCheckpoint& checkpoint,
                                 diag::Line& detail) {
    const PixelRegion region = outputRegion(options);
    const ImagePart part{.imageWidth = options.width,
                         .imageHeight = options.height,
                         .x0 = region.x0,
                         .y0 = region.y0};
    const StreamRule streams =
        usesTileStreams(options) ? StreamRule::perTile : StreamRule::perWorker;
    auto pool = ThreadedRenderer::init(allocator, canvas, renderPixel, streams, part);
    if (!pool) {
        noMemoryFor(detail, canvas.width, canvas.height);
        return std::unexpected(pool.error());
    }
    PoolWatch watch{
        .checkpoint = nullptr,
        .canvas = &canvas,
        .pathsPerTile = static_cast<double>(canvas.width * canvas.height) *
                        static_cast<double>(options.samples) /
                        static_cast<double>(std::max<std::size_t>(pool->jobs.size(), 1))};
    if (!options.checkpoint.empty()) {
        if (auto resumed =
                resumeFromCheckpoint(allocator, *pool, checkpoint, options, part, detail);
            !resumed) {
            pool->stopRenderingAndDeinit(allocator);
            return std::unexpected(resumed.error());
        }
        watch.checkpoint = &checkpoint;
        watch.tilesAtStart = checkpoint.resumed;
    }
    const std::int64_t start = monotonicNanos();
    if (auto spawned = pool->spawnThreads(); !spawned) {
        detail.text("cannot start worker thread ").num(pool->threadsSpawned + 1);
        pool->stopRenderingAndDeinit(allocator);
        return std::unexpected(spawned.error());
    }
    RenderRun run{.elapsed = waitForPool(*pool, start, watch),
                  .workers = pool->threadsSpawned,
                  .kernel = tileKernelName(*pool)};
    if (deferredSignal != 0) stopForSignal(*pool, checkpoint, canvas);
    if (watch.tilesAtStart > 0) {
        run.ownShare = static_cast<double>(pool->jobs.size() - watch.tilesAtStart) /
                       static_cast<double>(pool->jobs.size());
    }
    pool->stopRenderingAndDeinit(allocator);
    return run;
}

// Where the image goes: the pending image file, or standard output.
struct ImageSink {
    PendingImage* file = nullptr;  // nullptr: standard output
    ImageFormat format = ImageFormat::ppm;
};

Result<void> writeImage(const ImageSink& sink, const Canvas& canvas, const HeadlessOptions& options,
                        diag::Line& detail) {
    if (sink.file != nullptr) {
        auto written = commitPendingImage(*sink.file, canvas);
        if (!written) fileFailure(detail, "cannot write", options.output, *sink.file);
        return written;
    }
    int reason = 0;
    auto written = writeImageToStandardOutput(canvas, sink.format, reason);
    if (!written) {
        detail.text("cannot write to standard output");
        if (reason == EPIPE) detail.text(": the reader has gone");
        else detail.text(": ").text(std::strerror(reason));
    }
    return written;
}

// Renders into a fresh canvas and writes it; on failure `detail` says what
// failed.
Result<RenderRun> renderAndWrite(Allocator& allocator, const HeadlessOptions& options,
                                 const ImageSink& sink, diag::Line& detail) {
    const PixelRegion region = outputRegion(options);
    const std::uint64_t width = region.x1 - region.x0, height = region.y1 - region.y0;
    auto canvas = Canvas::initAlloc(allocator, width, height);
    if (!canvas) {
        noMemoryFor(detail, width, height);
        return std::unexpected(canvas.error());
    }
    canvas->clear(0);
    // Lives here, with the canvas whose tiles it keeps, for the signal handler.
    static TileCheckpoint checkpoint;
    auto run = renderWithPool(allocator, *canvas, options, checkpoint, detail);
    if (run) {
        if (auto written = writeImage(sink, *canvas, options, detail); !written) {
            run = std::unexpected(written.error());
            // Every tile is done: keep them all for the next run.
            if (!options.checkpoint.empty()) (void)saveCheckpoint(checkpoint, *canvas);
        } else if (!options.checkpoint.empty()) {
            removeCheckpoint(checkpoint);
        }
    }
    activeCheckpoint = nullptr;
    freeCheckpoint(checkpoint, allocator);
    canvas->deinit();
    if (deferredSignal != 0) endBySignal(deferredSignal);
    return run;
}

// Opens the destination before anything is rendered: the file, or standard
// output, which a binary image must not flood when it is a terminal.
Result<ImageSink> openSink(const HeadlessOptions& options, diag::Line& detail) {
    static PendingImage image;
    const auto format = outputFormat(options);
    if (!format) return std::unexpected(format.error());
    if (writesStandardOutput(options)) {
        if (isatty(STDOUT_FILENO) == 1) {
            detail.text("--output - would write a binary image to the terminal; redirect it");
            return std::unexpected(Error::OutputIsTerminal);
        }
        // A reader that goes away is an error to report, not a signal to die of.
        std::signal(SIGPIPE, SIG_IGN);
        return ImageSink{.file = nullptr, .format = *format};
    }
    if (auto opened = openPendingImage(image, options.output, *format); !opened) {
        fileFailure(detail, "cannot create", options.output, image);
        return std::unexpected(opened.error());
    }
    removeImageOnSignals(image);
    return ImageSink{.file = &image, .format = *format};
}

Result<void> run(Allocator& allocator, const HeadlessOptions& options, diag::Line& detail) {
    const auto sink = openSink(options, detail);
    if (!sink) return std::unexpected(sink.error());
    const auto rendered = renderAndWrite(allocator, options, *sink, detail);
    if (!rendered) {
        if (sink->file != nullptr) abandonPendingImage(*sink->file);
        return std::unexpected(rendered.error());
    }
    const PixelRegion region = outputRegion(options);
    diag::writeLine(summaryLine(region, options.width, options.height, cfg.samples,
                                rendered->workers, cfg.threads, rendered->kernel, rendered->elapsed,
                                rendered->ownShare));
    return {};
}

// Every error line: "pathtracer-render: error: Name: what and where". An
// argument error is followed by a pointer to the usage.
void writeErrorLines(Error error, const diag::Line& detail, bool argumentError) {
    diag::Line line;
    line.text("pathtracer-render: error: ").text(errorName(error));
    if (detail.len > 0) line.text(": ").text(detail.view());
    diag::writeLine(line);
    if (argumentError) diag::writeLine("Try 'pathtracer-render --help'");
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    ArgumentFault fault;
    const auto options = parseHeadlessArguments(args.subspan(args.empty() ? 0 : 1), &fault);
    diag::Line detail;
    if (!options) {
        writeErrorLines(options.error(), describeArgumentFault(detail, options.error(), fault),
                        true);
        return EXIT_FAILURE;
    }
    Result<void> result{};
    if (options->help || options->version) {
        result = options->help ? writeStandardOutput({headlessUsage()})
                               : writeStandardOutput({"pathtracer-render ", kProjectVersion, "\n"});
        if (!result) detail.text("cannot write to standard output");
    } else {
        // The kernel is settled before anything is opened or rendered.
        const tracer::CpuIdentity cpu = tracer::thisCpu();
        const char* forced = std::getenv(tracer::kKernelVariable);
        const auto kernel = tracer::kernelForRun(forced, cpu);
        if (!kernel) {
            diag::writeLine(tracer::kernelErrorLine("pathtracer-render: error: ", kernel.error(),
                                                    forced != nullptr ? forced : "", cpu));
            return EXIT_FAILURE;
        }
        if (options->machine.mode != MachineMode::none) {
            return runMachineMode(options->machine, *kernel, forced != nullptr);
        }
        tracer::useKernel(*kernel);
        cfg.samples = options->samples;
        cfg.threads = options->threads != 0 ? options->threads : processorCount();
        result = run(programAllocator(), *options, detail);
    }
    if (!result) {
        writeErrorLines(result.error(), detail, false);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
