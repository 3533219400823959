/*
 * Checks this machine by rendering known images on the CPUs that allowedCpus lists and comparing
 * their digests. runVerify plans the kernels and images, maps memory for each CPU and hands over
 * to runAll, which keeps at most one child per CPU and polls them from a single loop. Each ended
 * run goes through recordRun, which files faults by CPU and kernel and keeps the first right image
 * of each kind for all CPUs to compare with. The reports read that shared state after the loop,
 * and releaseCheck then gives the memory back.
 */
#include "render/headless/machine_check.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "render/clock.hpp"
#include "render/headless/cpu_topology.hpp"
#include "render/headless/isolated_run.hpp"
#include "render/headless/known_answers.hpp"
#include "render/headless/run_support.hpp"
#include "render/headless/text_out.hpp"
#include "src/support/allocator.hpp"
#include "src/support/diag.hpp"

namespace {

// The kinds of image a CPU renders, each with its own known answer: the
// preset with each stream rule, and the standard preset's region.
enum class Image : std::uint8_t { single, tiles, region };
constexpr std::size_t kImages = 3;

constexpr std::size_t kMaxCpus = 1024;
constexpr std::size_t kMaxKernels = 8;
// Each kernel plans at most three runs, so 8 x 3 = 24 entries hold the plan and planKernels needs
// no bound check when it fills it.
constexpr std::size_t kMaxPlan = kMaxKernels * kImages;

struct PlannedRun {
    std::size_t kernel;  // index into the check's kernels
    Image image;
};

std::string_view imageName(Image i) {
    switch (i) {
        case Image::single: return "single stream";
        case Image::tiles: return "tile streams";
        case Image::region: return "standard region";
    }
    return "";
}

// The first fault seen of one kernel on one CPU.
struct Fault {
    RunOutcome outcome = RunOutcome::finished;  // finished: no fault
    bool wrong = false;                         // finished with a wrong image
    Image image = Image::single;
    int signal = 0;
    Error error = Error::Unexpected;
    char ranKernel[24] = {};  // a run the pool gave to another kernel
    std::optional<PixelPlace> pixel;
    bool pixelPending = false;  // wrong, with no right image yet to compare
    std::int64_t atNanos = 0;   // since the check began
    std::uint64_t more = 0;     // faulty runs of the kernel after this one
    // A finished outcome alone proves nothing: the image may be wrong or come from another kernel,
    // so all three are asked.
    bool any() const { return wrong || outcome != RunOutcome::finished || ranKernel[0] != 0; }
};

// One CPU's child, mapping, position in the shared plan and sums. The pass fields start again
// after each pass of a soak; busyNanos and the faults last for the whole check.
struct CpuCheck {
    LogicalCpu cpu{};
    RunMemory memory;
    ChildRun child;
    Fault faults[kMaxKernels];
    std::span<Pixel> wrongImage;  // the image of the first pending fault, owned
    // Whose fault wrongImage belongs to; it has a meaning only while wrongImage is not empty.
    std::size_t wrongKernel = 0;
    std::size_t next = 0;  // the plan's next run
    std::uint64_t pass = 0;
    double nanosPerPath = 0;  // measured by the CPU's first finished run
    std::int64_t busyNanos = 0;
    std::uint64_t passPaths = 0;
    std::int64_t passNanos = 0;
    bool busy = false;
    bool passFaulty = false;
};

// The check as a whole.
struct Check {
    Preset preset{};
    std::size_t kernelCount = 0;
    tracer::Kernel kernels[kMaxKernels]{};
    std::size_t planCount = 0;
    PlannedRun plan[kMaxPlan]{};
    std::span<CpuCheck> cpus;
    // The first right image of each kind, owned; empty until one is seen.
    std::span<Pixel> right[kImages];
    std::int64_t start = 0;
    std::int64_t deadline = 0;  // a soak's end; 0: one pass
    std::uint64_t runs = 0;
    std::uint64_t faulty = 0;
    // Summed over finished runs only, since a child writes its measure once its image is complete.
    std::int64_t renderCpuNanos = 0;
    TextOut out;
};

// The first run of a CPU is given two minutes, or 20 microseconds a path
// (about forty times the portable core's time) when that is longer; later
// ones a multiple of what the first took per path, and never less than a
// floor, so a slow machine's scheduling noise is no hang.
constexpr std::int64_t kFirstRunLimit = 120'000'000'000;
constexpr std::int64_t kFirstRunNanosPerPath = 20'000;
constexpr std::int64_t kLimitFloor = 2'000'000'000;
constexpr double kLimitFactor = 20;

// startNext builds the request to start a run and recordRun builds it again to learn the size and
// digest to expect, so both must pass the same plan entry.
RunSpec requestOf(const Check& check, const CpuCheck& c, const PlannedRun& p) {
    RunSpec request;
    request.preset = check.preset;
    request.kernel = check.kernels[p.kernel];
    request.cpu = c.cpu.number;
    request.threads = 1;
    request.streams = p.image == Image::single ? StreamChoice::single : StreamChoice::tiles;
    // The region's digest belongs to the standard preset, which therefore replaces the check's
    // own: even a check of quick renders the region as 160 x 96 pixels with 8 samples.
    if (p.image == Image::region) {
        request.preset = knownPreset(standardRegion().preset);
        request.region = standardRegion();
    }
    return request;
}

// The watchdog's limit for one run. A first run of quick has 192,000 paths, and 20,000 ns for each
// is 3.84 s, so the two minutes win; readme's 240,000,000 paths give 4,800 s. Later, at a measured
// 1,000 ns per path, quick gets 20 x 0.192 s = 3.84 s, and at 500 ns the 2 s floor applies.
std::int64_t limitFor(const CpuCheck& c, const RunSpec& request) {
    if (c.nanosPerPath <= 0) {
        return std::max(kFirstRunLimit,
                        kFirstRunNanosPerPath * static_cast<std::int64_t>(request.paths()));
    }
    const double limit = kLimitFactor * c.nanosPerPath * static_cast<double>(request.paths());
    return std::max(kLimitFloor, static_cast<std::int64_t>(limit));
}

// Fills the kernel list, then the plan. A forced kernel is taken alone and without asking
// kernelRuns; otherwise come the listed kernels this processor runs, then the rule's fast part
// paired with each wide set that runs. Kernels past the eighth are dropped.
void planKernels(Check& check, std::optional<tracer::Kernel> forced) {
    const tracer::CpuIdentity cpu = tracer::thisCpu();
    const auto add = [&](tracer::Kernel k) {
        if (check.kernelCount < kMaxKernels) check.kernels[check.kernelCount++] = k;
    };
    if (forced) {
        add(*forced);
    } else {
        for (tracer::Kernel k : tracer::kKernels) {
            if (tracer::kernelRuns(k, cpu)) add(k);
        }
        const tracer::Kernel rule = tracer::chooseKernel(cpu);
        for (tracer::WideIsa isa : tracer::kWideIsas) {
            const tracer::Kernel k{rule.fast, isa};
            if (tracer::kernelRuns(k, cpu)) add(k);
        }
    }
    for (std::size_t k = 0; k < check.kernelCount; ++k) {
        // A wide kernel gets no single-stream run. Two plain kernels and a wide one plan 3 + 3 + 2
        // = 8 runs for each CPU and pass.
        if (!check.kernels[k].wide) check.plan[check.planCount++] = {k, Image::single};
        check.plan[check.planCount++] = {k, Image::tiles};
        check.plan[check.planCount++] = {k, Image::region};
    }
}

std::int64_t sinceStart(const Check& check) { return monotonicNanos() - check.start; }

TextOut& timeStamp(TextOut& out, std::int64_t nanos) {
    return out.text("  ").fixed(static_cast<double>(nanos) * 1e-9, 1).text(" s  ");
}

TextOut& cpuName(TextOut& out, const LogicalCpu& cpu) {
    out.text("cpu ").num(std::uint64_t{cpu.number}).text(" (core ");
    if (cpu.core == kUnknownTopology) out.text("?");
    else out.num(cpu.core);
    out.text(", package ");
    if (cpu.package == kUnknownTopology) out.text("?");
    else out.num(cpu.package);
    return out.text(")");
}

// "wrong (tile streams: first differing pixel (80,60))" and the like.
TextOut& faultText(TextOut& out, const Fault& f) {
    // Asked first because such a run did finish: its outcome alone would print as ok.
    if (f.ranKernel[0] != 0) {
        return out.text("not run (")
            .text(imageName(f.image))
            .text(": the pool chose ")
            .text(f.ranKernel)
            .text(")");
    }
    if (f.wrong) {
        out.text("wrong (").text(imageName(f.image));
        if (f.pixel) {
            out.text(": first differing pixel (")
                .num(f.pixel->x)
                .text(",")
                .num(f.pixel->y)
                .text(")");
        } else {
            out.text(": no right image to compare with");
        }
        return out.text(")");
    }
    switch (f.outcome) {
        case RunOutcome::hung: return out.text("hung (").text(imageName(f.image)).text(")");
        case RunOutcome::crashed:
            out.text("crashed (").text(imageName(f.image));
            if (f.signal != 0) out.text(": signal ").num(f.signal);
            return out.text(")");
        case RunOutcome::failed:
            return out.text("failed (")
                .text(imageName(f.image))
                .text(": ")
                .text(errorName(f.error))
                .text(")");
        default: return out.text("ok");
    }
}

// Returns an empty span when memory runs out, which callers treat as no image kept: the check goes
// on, and only the place of a differing pixel may be lost.
std::span<Pixel> copyImage(std::span<const Pixel> from) {
    auto to = allocArray<Pixel>(programAllocator(), from.size());
    if (!to) return {};
    std::copy(from.begin(), from.end(), *to);
    return std::span(*to, from.size());
}

// Takes the whole span copyImage returned, as the size goes back to the allocator with the
// pointer.
void freeImage(std::span<Pixel>& image) {
    freeArray(programAllocator(), image.data(), image.size());
    image = {};
}

// Takes the result of the CPU's run that ended.
void recordRun(Check& check, CpuCheck& c, const PlannedRun& p, RunOutcome outcome) {
    const RunSpec request = requestOf(check, c, p);
    const RunMeasure& m = *c.memory.measure;
    // Runs to this moment, not to the child's exit, so it includes the wait until the poll noticed
    // the end.
    const std::int64_t wall = monotonicNanos() - c.child.startedNanos;
    c.busyNanos += wall;
    ++check.runs;
    Fault f;
    f.outcome = outcome;
    f.image = p.image;
    f.signal = c.child.signal;
    f.atNanos = sinceStart(check);
    std::span<const Pixel> image;
    if (outcome == RunOutcome::failed) f.error = m.error;
    if (outcome == RunOutcome::finished) {
        check.renderCpuNanos += m.cpuNanos;
        c.passPaths += request.paths();
        c.passNanos += m.elapsedNanos;
        // Set by the first finished run, even if its image proves wrong. While runs only crash,
        // hang or fail it stays 0, and the next one gets the long first limit again.
        if (c.nanosPerPath <= 0) {
            c.nanosPerPath =
                static_cast<double>(m.elapsedNanos) / static_cast<double>(request.paths());
        }
        const Canvas canvas = c.memory.image(request.width(), request.height());
        image = canvas.pixels;
        const std::string_view ran(m.kernel);
        // The kernel is compared before the digest: a right image from another kernel says nothing
        // about the one asked for.
        if (ran != runKernelName(request)) {
            // Copies 23 characters and leaves the last of the zeroed array as terminator.
            std::copy_n(m.kernel, sizeof f.ranKernel - 1, f.ranKernel);
        } else if (hexView(pixelDigest(canvas)) != request.expectedDigest()) {
            f.wrong = true;
        } else if (check.right[static_cast<std::size_t>(p.image)].empty()) {
            // Only an image whose digest matched gets here. It must be copied, because the CPU's
            // next run renders into the same memory.
            check.right[static_cast<std::size_t>(p.image)] = copyImage(image);
        }
    }
    if (!f.any()) return;
    ++check.faulty;
    c.passFaulty = true;
    if (f.wrong) {
        const std::span<Pixel> right = check.right[static_cast<std::size_t>(p.image)];
        if (!right.empty()) f.pixel = firstDifference(right, image, request.width());
        f.pixelPending = right.empty();
    }
    // The first fault of each kernel on this CPU is kept and later ones are counted: three faulty
    // runs leave the first described and `more` at 2.
    Fault& kept = c.faults[p.kernel];
    if (kept.any()) ++kept.more;
    if (!kept.any()) {
        kept = f;
        // Keeps at most one image per CPU, so that reportCpus can find the pixel if a right image
        // turns up later.
        if (f.pixelPending && c.wrongImage.empty()) {
            c.wrongImage = copyImage(image);
            c.wrongKernel = p.kernel;
        }
    }
    // Only a soak prints faults as they come; a single pass leaves them to reportCpus.
    if (check.deadline != 0) {
        timeStamp(check.out, f.atNanos);
        cpuName(check.out, c.cpu)
            .text(": ")
            .text(tracer::kernelName(check.kernels[p.kernel]))
            .text(" ");
        faultText(check.out, f).text("\n");
        check.out.flush();
    }
}

// A soak's line for a CPU's finished pass: its time and speed.
void reportPass(Check& check, CpuCheck& c) {
    timeStamp(check.out, sinceStart(check));
    cpuName(check.out, c.cpu)
        .text(": pass ")
        .num(c.pass + 1)
        .text(c.passFaulty ? " FAULTY" : " ok")
        .text(", ");
    // For one plain kernel on quick, a pass has 192,000 + 192,000 + 122,880 = 506,880 paths;
    // rendered in 0.5 s, that prints as 1.01 M paths/s. A pass without a finished run has no time
    // to divide by and prints 0.
    const double rate =
        c.passNanos > 0 ? static_cast<double>(c.passPaths) * 1e9 / static_cast<double>(c.passNanos)
                        : 0;
    check.out.fixed(rate * 1e-6, 2).text(" M paths/s\n");
    check.out.flush();
    c.passPaths = 0;
    c.passNanos = 0;
    c.passFaulty = false;
}

// Starts the CPU's next run, if its plan (or the soak's time) has one left.
Result<void> startNext(Check& check, CpuCheck& c) {
    if (c.next == check.planCount) {
        if (check.deadline != 0) reportPass(check, c);
        // The deadline is looked at only between passes, so a pass once begun is completed and a
        // soak may end late. Returning with `busy` still false tells runAll that this CPU is done.
        if (check.deadline == 0 || monotonicNanos() >= check.deadline) return {};
        c.next = 0;
        ++c.pass;
    }
    const RunSpec request = requestOf(check, c, check.plan[c.next]);
    auto child = startRun(request, c.memory, limitFor(c, request));
    if (!child) return std::unexpected(child.error());
    c.child = *child;
    c.busy = true;
    return {};
}

// Starts a child on every CPU before polling any, then lets each CPU advance through its plan
// without waiting for the others. An error returns at once, perhaps with children still running,
// so the caller must call releaseCheck.
Result<void> runAll(Check& check) {
    for (CpuCheck& c : check.cpus) {
        if (auto started = startNext(check, c); !started) return started;
    }
    for (;;) {
        bool anyBusy = false;
        for (CpuCheck& c : check.cpus) {
            if (!c.busy) continue;
            const RunOutcome outcome = pollRun(c.child, c.memory, monotonicNanos());
            if (outcome == RunOutcome::running) {
                anyBusy = true;
                continue;
            }
            c.busy = false;
            // Must come before startNext, whose child overwrites the image and measure read here,
            // and before `next` moves on from the entry that ran.
            recordRun(check, c, check.plan[c.next], outcome);
            ++c.next;
            if (auto started = startNext(check, c); !started) return started;
            // Counts the run startNext may have just started; without this, a round in which all
            // children ended would stop the check early.
            anyBusy = anyBusy || c.busy;
        }
        if (!anyBusy) return {};
        // The pause leaves the processors to the renders, at the cost of noticing an end about a
        // millisecond late.
        sleepMonotonic(1'000'000);
    }
}

// getrusage counts a child only once it has been waited for, so the total is complete only after
// runAll has reaped them all.
std::int64_t childrenAndSelfCpuNanos() {
    std::int64_t total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        for (const timeval& t : {u.ru_utime, u.ru_stime}) {
            total += std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1000;
        }
    }
    return total;
}

void reportCpus(Check& check) {
    for (CpuCheck& c : check.cpus) {
        if (!c.wrongImage.empty()) {
            Fault& f = c.faults[c.wrongKernel];
            const std::span<Pixel> right = check.right[static_cast<std::size_t>(f.image)];
            // An index becomes a place only with the width the image was rendered at: 160 for the
            // region, whatever the preset.
            const std::uint64_t width = f.image == Image::region
                                            ? standardRegion().x1 - standardRegion().x0
                                            : check.preset.width;
            // A right image may have come from another CPU or a later run since the fault was
            // filed. If none did, `pixel` stays empty and faultText says so.
            if (!right.empty()) f.pixel = firstDifference(right, c.wrongImage, width);
        }
        cpuName(check.out, c.cpu).text(":");
        for (std::size_t k = 0; k < check.kernelCount; ++k) {
            check.out.text(k == 0 ? " " : ", ")
                .text(tracer::kernelName(check.kernels[k]))
                .text(" ");
            faultText(check.out, c.faults[k]);
            if (c.faults[k].more > 0) {
                check.out.text(" and ")
                    .num(c.faults[k].more)
                    .text(" more faulty run")
                    .text(c.faults[k].more == 1 ? "" : "s");
            }
        }
        check.out.text("\n");
    }
}

void reportSummary(Check& check, std::int64_t elapsed) {
    std::int64_t busiest = 0;
    // The CPUs work side by side, so the largest sum, not the total, is the one to set beside the
    // elapsed time.
    for (const CpuCheck& c : check.cpus) busiest = std::max(busiest, c.busyNanos);
    TextOut& out = check.out;
    out.text("verify ")
        .text(check.preset.name)
        .text(": ")
        .num(check.cpus.size())
        .text(check.cpus.size() == 1 ? " CPU, " : " CPUs, ")
        .num(check.kernelCount)
        .text(check.kernelCount == 1 ? " kernel, " : " kernels, ")
        .num(check.runs)
        .text(" runs: ");
    if (check.faulty == 0) out.text("every image right");
    else
        out.num(check.faulty)
            .text(" wrong, hung, crashed or failed: THIS MACHINE COMPUTES WRONGLY");
    const double seconds = 1e-9;
    out.text("\n  ")
        .fixed(static_cast<double>(elapsed) * seconds, 2)
        .text(" s; the busiest CPU ")
        .fixed(static_cast<double>(busiest) * seconds, 2)
        .text(" s; processor time: renders ")
        .fixed(static_cast<double>(check.renderCpuNanos) * seconds, 2)
        .text(" s, the whole check ")
        .fixed(static_cast<double>(childrenAndSelfCpuNanos()) * seconds, 2)
        .text(" s\n");
}

// Reaches only the CPUs in check.cpus, so that span must cover each one whose memory is mapped.
// Children are stopped before their memory is unmapped.
void releaseCheck(Check& check) {
    for (CpuCheck& c : check.cpus) {
        abandonRun(c.child);
        c.memory.unmap();
        freeImage(c.wrongImage);
    }
    for (std::span<Pixel>& image : check.right) freeImage(image);
}

}  // namespace

std::optional<PixelPlace> firstDifference(std::span<const Pixel> a, std::span<const Pixel> b,
                                          std::uint64_t width) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // With a width of 160, index 9,680 is x = 80, y = 60.
        if (a[i] != b[i]) return PixelPlace{.x = i % width, .y = i / width};
    }
    return std::nullopt;
}

int runVerify(const MachineOptions& options, std::optional<tracer::Kernel> forced);

// Without `forced` the check gets no kernel and plans its own set. Any mode but benchmark, none
// included, runs the check.
int runMachineMode(const MachineOptions& options, tracer::Kernel kernel, bool forced) {
    if (options.mode == MachineMode::benchmark) return runBenchmark(options, kernel);
    return runVerify(options, forced ? std::optional(kernel) : std::nullopt);
}

int runVerify(const MachineOptions& options, std::optional<tracer::Kernel> forced) {
    // Static, as the arrays for 1,024 CPUs are large for a stack. The counts start from zero only
    // once, so this function may run once per process.
    static Check check;
    check.preset = knownPreset(options.preset.empty() ? "quick" : options.preset);
    planKernels(check, forced);
    static LogicalCpu list[kMaxCpus];
    static CpuCheck cpus[kMaxCpus];
    const auto count = allowedCpus(list);
    if (!count) return reportHarnessError(count.error(), "cannot read the process's CPUs");
    const PresetRegion& region = standardRegion();
    // Each mapping serves both kinds of size: quick needs 19,200 pixels and the region 15,360, so
    // 19,200 are mapped.
    const std::size_t capacity =
        std::max<std::size_t>(check.preset.width * check.preset.height,
                              (region.x1 - region.x0) * (region.y1 - region.y0));
    for (std::size_t i = 0; i < *count; ++i) {
        auto memory = RunMemory::map(capacity);
        if (!memory) {
            // Only the CPUs before this one have memory: if the third mapping fails, i is 2 and
            // the first two are released.
            check.cpus = std::span(cpus, i);
            releaseCheck(check);
            return reportHarnessError(memory.error(), "cannot map the images' memory");
        }
        cpus[i].cpu = list[i];
        cpus[i].memory = *memory;
    }
    check.cpus = std::span(cpus, *count);
    check.start = monotonicNanos();
    // Zero seconds leave the deadline at 0, which means a single pass.
    if (options.durationSeconds > 0) {
        check.deadline =
            check.start + static_cast<std::int64_t>(options.durationSeconds) * 1'000'000'000;
    }
    const auto ran = runAll(check);
    // Taken before the reports, so printing them does not count.
    const std::int64_t elapsed = sinceStart(check);
    if (!ran) {
        releaseCheck(check);
        return reportHarnessError(ran.error(), "cannot start a run");
    }
    reportCpus(check);
    reportSummary(check, elapsed);
    const bool written = check.out.flush();
    releaseCheck(check);
    // Comes before the verdict: a report that could not be written is a harness error, even when
    // images were wrong.
    if (!written)
        return reportHarnessError(errorFromErrno(check.out.reason),
                                  "cannot write to standard output");
    return check.faulty == 0 ? 0 : kWrongImageStatus;
}
