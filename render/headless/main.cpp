// pathtracer-render: renders the scene once through the worker pool and
// writes it to an image file, for machines without a display.
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <span>
#include <thread>

#include "app/config.hpp"
#include "generated/version.hpp"
#include "render/clock.hpp"
#include "render/headless/image_file.hpp"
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

// Renders the canvas, the output region of the image, with a pool of
// cfg.threads workers; the pool lives in this frame, at one address, until
// it is stopped.
Result<std::int64_t> renderWithPool(Allocator& allocator, Canvas& canvas,
                                    const HeadlessOptions& options) {
    const PixelRegion region = outputRegion(options);
    const ImagePart part{.imageWidth = options.width,
                         .imageHeight = options.height,
                         .x0 = region.x0,
                         .y0 = region.y0};
    const StreamRule streams =
        usesTileStreams(options) ? StreamRule::perTile : StreamRule::perWorker;
    auto pool = ThreadedRenderer::init(allocator, canvas, renderPixel, streams, part);
    if (!pool) return std::unexpected(pool.error());
    const std::int64_t start = monotonicNanos();
    if (auto spawned = pool->spawnThreads(); !spawned) {
        pool->stopRenderingAndDeinit(allocator);
        return std::unexpected(spawned.error());
    }
    const std::int64_t elapsed = waitForPool(*pool, start);
    pool->stopRenderingAndDeinit(allocator);
    return elapsed;
}

// Renders into a fresh canvas and hands it to the pending image; returns the
// rendering time.
Result<std::int64_t> renderAndWrite(Allocator& allocator, const HeadlessOptions& options,
                                    PendingImage& image) {
    const PixelRegion region = outputRegion(options);
    auto canvas = Canvas::initAlloc(allocator, region.x1 - region.x0, region.y1 - region.y0);
    if (!canvas) return std::unexpected(canvas.error());
    canvas->clear(0);
    auto elapsed = renderWithPool(allocator, *canvas, options);
    if (elapsed) {
        if (auto written = commitPendingImage(image, *canvas); !written) {
            elapsed = std::unexpected(written.error());
        }
    }
    canvas->deinit();
    return elapsed;
}

Result<void> run(Allocator& allocator, const HeadlessOptions& options) {
    static PendingImage image;
    if (auto opened = openPendingImage(image, options.output); !opened) return opened;
    removeImageOnSignals(image);
    const auto elapsed = renderAndWrite(allocator, options, image);
    if (!elapsed) {
        abandonPendingImage(image);
        return std::unexpected(elapsed.error());
    }
    const PixelRegion region = outputRegion(options);
    diag::writeLine(summaryLine(region.x1 - region.x0, region.y1 - region.y0, cfg.samples,
                                cfg.threads, tracer::kernelName(tracer::kernelInUse()),
                                *elapsed));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    const auto options = parseHeadlessArguments(args.subspan(args.empty() ? 0 : 1));
    Result<void> result = options ? Result<void>{} : std::unexpected(options.error());
    if (result && options->help) {
        result = writeStandardOutput({headlessUsage()});
    } else if (result && options->version) {
        result = writeStandardOutput({"pathtracer-render ", kProjectVersion, "\n"});
    } else if (result) {
        // The kernel is settled before anything is opened or rendered.
        const tracer::CpuIdentity cpu = tracer::thisCpu();
        const char* forced = std::getenv(tracer::kKernelVariable);
        const auto kernel = tracer::kernelForRun(forced, cpu);
        if (!kernel) {
            diag::writeLine(tracer::kernelErrorLine("pathtracer-render: error: ", kernel.error(),
                                                    forced != nullptr ? forced : "", cpu));
            return EXIT_FAILURE;
        }
        tracer::useKernel(*kernel);
        cfg.samples = options->samples;
        cfg.threads = options->threads != 0 ? options->threads : processorCount();
        result = run(programAllocator(), *options);
    }
    if (!result) {
        diag::writeLine(diag::Line{}.text("error: ").text(errorName(result.error())));
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
