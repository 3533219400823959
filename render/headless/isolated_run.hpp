// One render of a preset in a child process of its own: the machine check
// and the benchmark run every render this way. A fresh process starts the
// single stream from its first state, may run another kernel than its
// siblings (the kernel in use is the process's), can be pinned to one
// logical CPU without touching the others, and can loop or crash without
// taking the harness with it: the parent sees a crash as the child's signal
// and a hang as a child still running past its time limit, which it kills.
//
// The child renders straight into memory shared with the parent, and writes
// what it measured into the same mapping.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "render/headless/known_answers.hpp"
#include "src/canvas/canvas.hpp"
#include "src/support/error.hpp"
#include "tracer/kernel_choice.hpp"

// What to render, and where.
struct RunSpec {
    Preset preset;
    tracer::Kernel kernel;
    StreamChoice streams = StreamChoice::tiles;
    std::uint64_t threads = 1;           // workers of the pool
    std::optional<unsigned> cpu;         // the logical CPU to pin the child to
    std::optional<PresetRegion> region;  // only this part (tile streams)
    std::uint64_t width() const { return region ? region->x1 - region->x0 : preset.width; }
    std::uint64_t height() const { return region ? region->y1 - region->y0 : preset.height; }
    std::uint64_t paths() const { return width() * height() * preset.samples; }
    std::string_view expectedDigest() const {
        return region ? region->digest : preset.digest(streams);
    }
};

// What the child measured, written once its image is complete.
struct RunMeasure {
    std::uint32_t complete = 0;       // 1: the image and the fields below are written
    Error error = Error::Unexpected;  // when the child exits with status 1
    std::int64_t elapsedNanos = 0;    // from the first worker's start to the last tile
    std::int64_t cpuNanos = 0;        // the child's processor time over the same span
    std::uint64_t workers = 0;
    char kernel[24] = {};  // the kernel that rendered the tiles, as PATHTRACER_KERNEL names it
};

// A mapping shared with the children: the measure and room for `capacity`
// pixels. One run uses it at a time.
struct RunMemory {
    RunMeasure* measure = nullptr;
    std::span<Pixel> pixels;
    std::size_t bytes = 0;

    static Result<RunMemory> map(std::size_t capacity);
    void unmap();
    // The run's image, `width` x `height` pixels at the start of `pixels`.
    Canvas image(std::uint64_t width, std::uint64_t height) const;
};

enum class RunOutcome : std::uint8_t {
    running,
    finished,  // the image is complete (and may still be wrong)
    failed,    // the child could not render (its error in the measure)
    crashed,   // the child died of a signal
    hung,      // the child ran past its limit and was killed
};

struct ChildRun {
    pid_t pid = -1;
    std::int64_t startedNanos = 0;
    std::int64_t limitNanos = 0;  // the watchdog's limit from the start
    int signal = 0;               // for a crash: the signal
};

// Forks the child, which renders `request` into `memory` and exits. Errors
// from fork (ThreadQuotaExceeded, SystemResources, ...).
Result<ChildRun> startRun(const RunSpec& request, const RunMemory& memory, std::int64_t limitNanos);

// Looks at the child without waiting: running while it runs within its
// limit; otherwise the outcome, the child reaped (a hung child killed
// first).
RunOutcome pollRun(ChildRun& run, const RunMemory& memory, std::int64_t nowNanos);

// Kills and reaps a child still running (on the harness's own error).
void abandonRun(ChildRun& run);

// The child's own part, after the render and before it reports: nothing in
// the program; the fault-injection build of the tests changes the image,
// loops or crashes here for the run its environment names.
void afterRenderInChild(const RunSpec& request, Canvas& image);

// The name of the run's kernel as PATHTRACER_KERNEL takes it.
std::string_view runKernelName(const RunSpec& request);
