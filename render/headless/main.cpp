// pathtracer-render: renders the scene once through the worker pool and
// writes it to an image file or standard output, for machines without a
// display.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include "app/config.hpp"
#include "generated/version.hpp"
#include "render/clock.hpp"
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

// The image being written, for the signal handler to remove.
PendingImage* pendingImage = nullptr;

extern "C" void onTerminatingSignal(int sig) {
    if (pendingImage != nullptr) removePendingFile(*pendingImage);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void removeImageOnSignals(PendingImage& image) {
    pendingImage = &image;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onTerminatingSignal);
}

std::uint64_t processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::uint64_t>(CPU_COUNT(&set));
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// A progress line that rewrites itself in place on a terminal.
void showProgress(const ThreadedRenderer& pool, std::int64_t elapsed) {
    const std::uint64_t done = counterRef(pool.jobsFinished).load(std::memory_order_relaxed);
    diag::Line line;
    line.text("\r").text(progressLine(done, pool.jobs.size(), elapsed).view()).text("\x1b[K");
    [[maybe_unused]] const auto n = write(STDERR_FILENO, line.buf, line.len);
}

// Waits for the pool, showing progress when standard error is a terminal.
// Returns the time from `start` to completion.
std::int64_t waitForPool(const ThreadedRenderer& pool, std::int64_t start) {
    const bool terminal = isatty(STDERR_FILENO) == 1;
    std::int64_t lastShown = start;
    while (!pool.isFinishedRendering()) {
        sleepMonotonic(pollNanos);
        const std::int64_t now = monotonicNanos();
        if (terminal && now - lastShown >= progressNanos) {
            showProgress(pool, now - start);
            lastShown = now;
        }
    }
    const std::int64_t elapsed = monotonicNanos() - start;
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
};

// Renders the canvas, the output region of the image, with a pool of
// cfg.threads workers; the pool lives in this frame, at one address, until
// it is stopped.
Result<RenderRun> renderWithPool(Allocator& allocator, Canvas& canvas,
                                 const HeadlessOptions& options, diag::Line& detail) {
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
    const std::int64_t start = monotonicNanos();
    if (auto spawned = pool->spawnThreads(); !spawned) {
        detail.text("cannot start worker thread ").num(pool->threadsSpawned + 1);
        pool->stopRenderingAndDeinit(allocator);
        return std::unexpected(spawned.error());
    }
    const RenderRun run{.elapsed = waitForPool(*pool, start),
                        .workers = pool->threadsSpawned,
                        .kernel = tileKernelName(*pool)};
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
    auto run = renderWithPool(allocator, *canvas, options, detail);
    if (run) {
        if (auto written = writeImage(sink, *canvas, options, detail); !written) {
            run = std::unexpected(written.error());
        }
    }
    canvas->deinit();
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
                                rendered->workers, cfg.threads, rendered->kernel,
                                rendered->elapsed));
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
