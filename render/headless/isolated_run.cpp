/*
 * Runs one render in a forked child, so that a crash or a hang there reaches the parent as an
 * outcome instead of ending it. Parent and child share a RunMemory mapping, made before the fork:
 * the child renders into its pixels, fills in the measure and sets `complete` last. The parent
 * calls startRun, then pollRun until it returns something other than running, or abandonRun to
 * give up. Whichever of these ends the run sets pid to -1.
 */
#include "render/headless/isolated_run.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>

#include "app/config.hpp"
#include "render/clock.hpp"
#include "render/threaded_renderer.hpp"
#include "src/support/allocator.hpp"
#include "tracer/render_pixel.hpp"

namespace {

// The child polls its pool this often: short against the quick preset's
// tenth of a second, and next to nothing in processor time.
constexpr std::uint64_t childPollNanos = 250'000;

// Processor time of all the process's threads together, so it can exceed the elapsed time: four
// workers busy for one second give about four seconds.
std::int64_t processCpuNanos() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

Result<void> pinTo(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        return std::unexpected(errorFromErrno(errno));
    }
    return {};
}

// The child's whole work; returns its exit status.
int renderInChild(const RunSpec& request, const RunMemory& memory) {
    RunMeasure& measure = *memory.measure;
    if (request.cpu) {
        if (auto pinned = pinTo(*request.cpu); !pinned) {
            measure.error = pinned.error();
            return 1;
        }
    }
    // These settings are process-wide, but the child has its own copy of them after the fork; the
    // parent's stay as they were.
    tracer::useKernel(request.kernel);
    cfg.samples = request.preset.samples;
    cfg.threads = request.threads;
    Canvas image = memory.image(request.width(), request.height());
    const ImagePart part{.imageWidth = request.preset.width,
                         .imageHeight = request.preset.height,
                         .x0 = request.region ? request.region->x0 : 0,
                         .y0 = request.region ? request.region->y0 : 0};
    const StreamRule rule =
        request.streams == StreamChoice::single ? StreamRule::perWorker : StreamRule::perTile;
    Allocator& allocator = programAllocator();
    auto pool = ThreadedRenderer::init(allocator, image, renderPixel, rule, part);
    if (!pool) {
        measure.error = pool.error();
        return 1;
    }
    // Both clocks start after the pool is built and before its threads are, so starting the
    // workers is measured and init is not.
    const std::int64_t cpuStart = processCpuNanos();
    const std::int64_t start = monotonicNanos();
    if (auto spawned = pool->spawnThreads(); !spawned) {
        pool->stopRenderingAndDeinit(allocator);
        measure.error = spawned.error();
        return 1;
    }
    while (!pool->isFinishedRendering()) sleepMonotonic(childPollNanos);
    measure.elapsedNanos = monotonicNanos() - start;
    measure.cpuNanos = processCpuNanos() - cpuStart;
    measure.workers = pool->threadsSpawned;
    const std::string_view kernel = tileKernelName(*pool);
    std::copy_n(kernel.data(), std::min(kernel.size(), sizeof measure.kernel - 1), measure.kernel);
    pool->stopRenderingAndDeinit(allocator);
    afterRenderInChild(request, image);
    // Stored last, with release ordering: a parent that loads 1 with acquire also sees the pixels
    // and measurements written before it.
    std::atomic_ref<std::uint32_t>(measure.complete).store(1, std::memory_order_release);
    return 0;
}

}  // namespace

Result<RunMemory> RunMemory::map(std::size_t capacity) {
    // The measure first, then the pixels on their own page.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the pixels up to whole pages. With 4096-byte pages and 4-byte pixels, a capacity of
    // 1025 needs 4100 bytes, so 8192, and 12288 with the measure's page.
    const std::size_t bytes = page + (capacity * sizeof(Pixel) + page - 1) / page * page;
    // MAP_SHARED lets the child's writes reach the parent; in a private mapping they would stay in
    // the child.
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return std::unexpected(Error::OutOfMemory);
    RunMemory m;
    m.bytes = bytes;
    m.measure = new (at) RunMeasure{};
    m.pixels = std::span(reinterpret_cast<Pixel*>(static_cast<char*>(at) + page), capacity);
    return m;
}

void RunMemory::unmap() {
    if (measure != nullptr) munmap(measure, bytes);
    measure = nullptr;
    pixels = {};
}

Canvas RunMemory::image(std::uint64_t width, std::uint64_t height) const {
    Canvas c;
    // Needs width * height to be at most the capacity given to map; the canvas is a view that is
    // valid until unmap.
    c.pixels = pixels.first(width * height);
    c.width = width;
    c.height = height;
    return c;
}

Result<ChildRun> startRun(const RunSpec& request, const RunMemory& memory,
                          std::int64_t limitNanos) {
    *memory.measure = RunMeasure{};
    const pid_t pid = fork();
    if (pid < 0) return std::unexpected(errorFromThreadErrno(errno));
    // _exit skips the exit handlers and stdio buffers inherited from the parent, whose pending
    // output could otherwise appear twice.
    if (pid == 0) _exit(renderInChild(request, memory));
    return ChildRun{.pid = pid, .startedNanos = monotonicNanos(), .limitNanos = limitNanos};
}

RunOutcome pollRun(ChildRun& run, const RunMemory& memory, std::int64_t nowNanos) {
    int status = 0;
    pid_t ended = waitpid(run.pid, &status, WNOHANG);
    if (ended == 0) {
        // The limit is looked at only while the child still runs: one that ended late, but before
        // this poll, is judged by its exit status.
        if (nowNanos - run.startedNanos <= run.limitNanos) return RunOutcome::running;
        kill(run.pid, SIGKILL);
        // Waits for the killed child to be reaped, so that no zombie is left; a signal arriving
        // meanwhile only restarts the wait.
        while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.pid = -1;
        return RunOutcome::hung;
    }
    run.pid = -1;
    if (ended < 0) return RunOutcome::failed;
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
        return RunOutcome::crashed;
    }
    const bool complete =
        std::atomic_ref<std::uint32_t>(memory.measure->complete).load(std::memory_order_acquire);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && complete) return RunOutcome::finished;
    // A child that ended without its image, but not for a reason of its own
    // (exit status 1 with an error), died some other way.
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? RunOutcome::failed : RunOutcome::crashed;
}

void abandonRun(ChildRun& run) {
    // The guard matters: kill with pid -1 would signal every process this one may signal, and with
    // 0 its whole process group.
    if (run.pid <= 0) return;
    kill(run.pid, SIGKILL);
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.pid = -1;
}

std::string_view runKernelName(const RunSpec& request) {
    return tracer::kernelName(request.streams == StreamChoice::single
                                  ? tracer::oneRayOnly(request.kernel)
                                  : request.kernel);
}
