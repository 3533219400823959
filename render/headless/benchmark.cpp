// The benchmark: a warm-up, then runs of one thread (the single stream) and
// of every processor (tile streams), alternated so both see the same machine
// state, each image checked against its known answer. A score stands only
// with every image right.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "generated/version.hpp"
#include "render/clock.hpp"
#include "render/headless/cpu_topology.hpp"
#include "render/headless/isolated_run.hpp"
#include "render/headless/known_answers.hpp"
#include "render/headless/run_support.hpp"
#include "render/headless/text_out.hpp"

namespace {

// A soak keeps no more runs than this of each mode.
constexpr std::size_t kMaxRuns = 4096;
// Nanoseconds, so one minute. measure takes the larger of this and the estimate from the preset's
// paths, which keeps a small image from getting a needlessly tight warm-up limit.
constexpr std::int64_t kWarmUpFloor = 60'000'000'000;
constexpr double kWarmUpPathsPerSecond = 50'000;  // far below any kernel's speed
// Limits for the runs after the warm-up, in nanoseconds: ten times what the warm-up took, but at
// least two seconds. A warm-up of 0.5 s gives 5 s; one of 0.05 s would give 0.5 s and is raised to
// 2 s.
constexpr std::int64_t kLimitFloor = 2'000'000'000;
constexpr std::int64_t kLimitFactor = 10;

// The result of one run. For an outcome other than finished, the time, rate and digest keep their
// zeros and valid stays false, so readers must look at the outcome before using the numbers.
struct BenchRun {
    RunOutcome outcome = RunOutcome::running;
    double seconds = 0;
    double pathsPerSecond = 0;
    Sha256Hex digest{};
    bool valid = false;
};

// One way of running the preset, with its results. The runs lie inside the struct, kMaxRuns of
// them, which makes a Mode too large to put on the stack lightly; only the first count entries
// hold results.
struct Mode {
    std::string_view name;      // in the table
    std::string_view jsonName;  // in the record
    StreamChoice streams;
    std::uint64_t threads;
    tracer::Kernel kernel;
    char ranKernel[24] = {};  // as the last finished run reported it
    BenchRun warmUp;
    BenchRun runs[kMaxRuns];
    std::size_t count = 0;
    std::int64_t limit = 0;
    // The warm-up counts as well, though its speed never enters the statistics. With no runs
    // recorded the answer rests on the warm-up alone.
    bool valid() const {
        if (!warmUp.valid) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!runs[i].valid) return false;
        }
        return true;
    }
};

// Rates are in paths per second and are scaled to millions only when printed. All fields stay 0
// when no run finished.
struct Stats {
    double median = 0;
    double min = 0;
    double max = 0;
    double medianSeconds = 0;
};

// Sorts the caller's array in place, so the original order is lost. An even count averages the two
// middle values: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
double medianOf(double* values, std::size_t n) {
    if (n == 0) return 0;
    std::sort(values, values + n);
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Works on static scratch arrays, since two of kMaxRuns doubles are large for a stack; it must
// therefore not run on two threads at once.
Stats statsOf(const Mode& m) {
    static double rates[kMaxRuns];
    static double seconds[kMaxRuns];
    std::size_t n = 0;
    for (std::size_t i = 0; i < m.count; ++i) {
        // Only the outcome decides here: a finished run with a wrong image still enters the
        // figures, and Mode::valid is what marks them as void.
        if (m.runs[i].outcome != RunOutcome::finished) continue;
        rates[n] = m.runs[i].pathsPerSecond;
        seconds[n++] = m.runs[i].seconds;
    }
    Stats s;
    if (n == 0) return s;
    s.min = *std::min_element(rates, rates + n);
    s.max = *std::max_element(rates, rates + n);
    s.median = medianOf(rates, n);
    // Sorted on its own, so with an even count it need not match the median rate. Two runs of 100
    // paths in 1 s and 4 s have rates 100 and 25, median 62.5, while their median time is 2.5 s.
    s.medianSeconds = medianOf(seconds, n);
    return s;
}

std::string_view outcomeName(RunOutcome o) {
    switch (o) {
        case RunOutcome::finished: return "finished";
        case RunOutcome::failed: return "failed";
        case RunOutcome::crashed: return "crashed";
        case RunOutcome::hung: return "hung";
        default: return "running";
    }
}

// The state shared by measuring and reporting. Both modes use the one RunMemory, so a run's image
// and timing must be read before the next run starts.
struct Bench {
    Preset preset{};
    Mode modes[2];
    RunMemory memory;
    std::int64_t start = 0;
    bool soak = false;
    TextOut out;  // the table and the soak's lines
};

// One run of the mode in a child, waited for.
Result<BenchRun> runOnce(Bench& b, Mode& m, std::int64_t limit) {
    RunSpec request;
    request.preset = b.preset;
    request.kernel = m.kernel;
    request.streams = m.streams;
    request.threads = m.threads;
    // Failing to start a child is an error that ends the benchmark, whereas a crash, a hang or a
    // failure of the child is an outcome recorded in the run.
    auto child = startRun(request, b.memory, limit);
    if (!child) return std::unexpected(child.error());
    RunOutcome outcome = RunOutcome::running;
    // The time reported comes from the measurement in the shared memory, not from this loop, so
    // the 1 ms sleep between polls does not blur the score.
    while ((outcome = pollRun(*child, b.memory, monotonicNanos())) == RunOutcome::running) {
        sleepMonotonic(1'000'000);
    }
    BenchRun run;
    run.outcome = outcome;
    // Returns before the shared memory is read, because a run that did not finish may have left an
    // incomplete image or measurement there.
    if (outcome != RunOutcome::finished) return run;
    const RunMeasure& measure = *b.memory.measure;
    run.seconds = static_cast<double>(measure.elapsedNanos) * 1e-9;
    run.pathsPerSecond = run.seconds > 0 ? static_cast<double>(request.paths()) / run.seconds : 0;
    run.digest = pixelDigest(b.memory.image(request.width(), request.height()));
    // The expected digest comes from the request, since the known answer depends on the stream
    // choice as well as the preset.
    run.valid = hexView(run.digest) == request.expectedDigest();
    std::memcpy(m.ranKernel, measure.kernel, sizeof m.ranKernel);
    return run;
}

// Expects the run to be counted already, so the first line says run 1. Each line is flushed at
// once to show progress during a long soak.
void soakLine(Bench& b, const Mode& m, const BenchRun& run) {
    TextOut& out = b.out;
    out.text("  ")
        .fixed(static_cast<double>(monotonicNanos() - b.start) * 1e-9, 1)
        .text(" s  ")
        .text(m.name)
        .text(" run ")
        .num(m.count)
        .text(", ")
        .text(m.ranKernel)
        .text(": ");
    if (run.outcome != RunOutcome::finished) {
        out.text(outcomeName(run.outcome)).text(", INVALID\n");
    } else {
        out.fixed(run.seconds, 3)
            .text(" s, ")
            .fixed(run.pathsPerSecond * 1e-6, 2)
            .text(" M paths/s, ")
            .text(run.valid ? "right" : "WRONG IMAGE, INVALID")
            .text("\n");
    }
    out.flush();
}

// Warms up both modes, then measures them in pairs. Runs that hang, crash or give a wrong image
// are recorded and measuring goes on; only a run that cannot be started stops it.
Result<void> measure(Bench& b, std::uint64_t runs, std::int64_t deadline) {
    for (Mode& m : b.modes) {
        // At 50,000 paths a second an image of 30 million paths is allowed 600 s; below 3 million
        // paths the 60 s floor applies.
        const double estimate = static_cast<double>(b.preset.paths()) / kWarmUpPathsPerSecond;
        const std::int64_t limit =
            std::max(kWarmUpFloor, static_cast<std::int64_t>(estimate * 1e9));
        auto run = runOnce(b, m, limit);
        if (!run) return std::unexpected(run.error());
        m.warmUp = *run;
        const std::int64_t took = static_cast<std::int64_t>(run->seconds * 1e9);
        // A warm-up that did not finish has no time to scale from, so its generous limit is kept
        // for the runs.
        m.limit = run->outcome == RunOutcome::finished ? std::max(kLimitFloor, kLimitFactor * took)
                                                       : limit;
    }
    for (std::uint64_t i = 0;; ++i) {
        // A deadline of 0 means counting runs. With a deadline, the i == 0 case guarantees one
        // pair even if the warm-ups used up the time, and the clock is read only between pairs, so
        // the last pair may end after the deadline.
        const bool more = deadline != 0 ? monotonicNanos() < deadline || i == 0 : i < runs;
        // Each pass adds one run to both modes or returns an error, so the counts are equal here
        // and checking the first protects both arrays.
        if (!more || b.modes[0].count == kMaxRuns) return {};
        for (Mode& m : b.modes) {
            auto run = runOnce(b, m, m.limit);
            if (!run) return std::unexpected(run.error());
            m.runs[m.count++] = *run;
            if (b.soak) soakLine(b, m, *run);
        }
    }
}

void writeTable(Bench& b) {
    TextOut& out = b.out;
    out.text("benchmark ")
        .text(b.preset.name)
        .text(": ")
        .num(b.preset.width)
        .text("x")
        .num(b.preset.height)
        .text(", ")
        .num(b.preset.samples)
        .text(" samples (")
        .num(b.preset.paths())
        .text(" paths an image), ")
        .num(b.modes[0].count)
        .text(" runs of each mode after a warm-up\n");
    // Each cell notes the column it starts at and hands it to padTo with the cell's width, so the
    // padding is measured from the cell and not from the line's start.
    const auto row = [&](std::string_view a, std::string_view t, std::string_view k,
                         std::string_view rate, std::string_view range, std::string_view secs,
                         std::string_view valid) {
        std::size_t c = out.column;
        out.text(a).padTo(c, 13);
        c = out.column;
        out.text(t).padTo(c, 9);
        c = out.column;
        out.text(k).padTo(c, 13);
        c = out.column;
        out.text(rate).padTo(c, 16);
        c = out.column;
        out.text(range).padTo(c, 18);
        c = out.column;
        out.text(secs).padTo(c, 10);
        out.text(valid).text("\n");
    };
    row("mode", "threads", "kernel", "M paths/s", "range", "seconds", "valid");
    for (const Mode& m : b.modes) {
        const Stats s = statsOf(m);
        TextOut cell;
        // Formats into the one scratch buffer from its beginning. The returned view is overwritten
        // by the next call, which is why every result goes through keep.
        const auto text = [&](auto fill) {
            cell.len = 0;
            fill();
            return std::string_view(cell.buf, cell.len);
        };
        char rate[32], range[48], secs[32], threads[24];
        // Copies into an array that lives until the row is written, cutting the text to size - 1
        // characters to leave room for the terminator.
        const auto keep = [](char* to, std::size_t size, std::string_view s2) {
            const std::size_t n = std::min(size - 1, s2.size());
            std::memcpy(to, s2.data(), n);
            to[n] = '\0';
            return std::string_view(to, n);
        };
        const auto r = keep(rate, sizeof rate, text([&] { cell.fixed(s.median * 1e-6, 2); }));
        const auto g =
            keep(range, sizeof range,
                 text([&] { cell.fixed(s.min * 1e-6, 2).text(" - ").fixed(s.max * 1e-6, 2); }));
        const auto sec = keep(secs, sizeof secs, text([&] { cell.fixed(s.medianSeconds, 3); }));
        const auto th = keep(threads, sizeof threads, text([&] { cell.num(m.threads); }));
        row(m.name, th, m.ranKernel[0] != 0 ? std::string_view(m.ranKernel) : "-", r, g, sec,
            m.valid() ? "yes" : "NO: WRONG IMAGE, HUNG OR CRASHED");
    }
    // The speed-up is the ratio of the two median rates: 1.5 M paths/s on one thread and 12 M on
    // all gives 8.00. Without a finished run of one thread it is printed as 0 instead of dividing
    // by zero.
    const Stats one = statsOf(b.modes[0]), all = statsOf(b.modes[1]);
    const bool valid = b.modes[0].valid() && b.modes[1].valid();
    out.text("speed-up of all threads over one: ")
        .fixed(one.median > 0 ? all.median / one.median : 0, 2)
        .text("\n");
    if (valid) {
        out.text("score: ")
            .fixed(all.median * 1e-6, 2)
            .text(" M paths/s with all threads, every image right\n");
    } else {
        out.text(
            "score: INVALID: an image was wrong or a run hung or crashed; this machine "
            "computes wrongly\n");
    }
}

// Writes null for the figures of an unfinished run, so that a reader of the record cannot take the
// zeros in BenchRun for measurements. Returns the output to let the caller chain on.
TextOut& jsonRun(TextOut& j, const BenchRun& r) {
    j.text("{\"outcome\": ").jsonString(outcomeName(r.outcome));
    if (r.outcome == RunOutcome::finished) {
        j.text(", \"seconds\": ")
            .fixed(r.seconds, 6)
            .text(", \"paths_per_second\": ")
            .fixed(r.pathsPerSecond, 1)
            .text(", \"digest\": ")
            .jsonString(hexView(r.digest));
    } else {
        j.text(", \"seconds\": null, \"paths_per_second\": null, \"digest\": null");
    }
    return j.text(", \"valid\": ").text(r.valid ? "true" : "false").text("}");
}

// Builds the JSON by hand: strings that come from variables go through jsonString for quoting,
// while text writes its argument as it is and so must carry its own punctuation.
void writeJson(TextOut& j, const Bench& b, std::uint64_t durationSeconds) {
    const ProcessorInfo p = thisProcessor();
    j.text("{\n  \"program\": \"pathtracer-render\",\n  \"version\": ")
        .jsonString(kProjectVersion)
        .text(",\n  \"processor\": {\"vendor\": ")
        .jsonString(p.vendor)
        .text(", \"model_name\": ")
        .jsonString(p.modelName)
        .text(", \"family\": ")
        .num(p.family)
        .text(", \"model\": ")
        .num(p.model)
        .text(", \"logical_cpus\": ")
        .num(p.logicalCpus)
        .text("},\n  \"preset\": {\"name\": ")
        .jsonString(b.preset.name)
        .text(", \"width\": ")
        .num(b.preset.width)
        .text(", \"height\": ")
        .num(b.preset.height)
        .text(", \"samples\": ")
        .num(b.preset.samples)
        .text(", \"paths\": ")
        .num(b.preset.paths())
        .text("},\n  \"duration_seconds\": ")
        .num(durationSeconds)
        .text(",\n  \"modes\": [");
    for (std::size_t i = 0; i < 2; ++i) {
        const Mode& m = b.modes[i];
        const Stats s = statsOf(m);
        // The comma goes before every element but the first, here and in the runs below, so none
        // trails at the end of an array.
        j.text(i == 0 ? "\n" : ",\n")
            .text("    {\"mode\": ")
            .jsonString(m.jsonName)
            .text(", \"stream_rule\": ")
            .jsonString(m.streams == StreamChoice::single ? "single" : "tiles")
            .text(", \"threads\": ")
            .num(m.threads)
            .text(", \"kernel\": ")
            .jsonString(m.ranKernel)
            .text(",\n     \"expected_digest\": ")
            .jsonString(b.preset.digest(m.streams))
            .text(",\n     \"warm_up\": ");
        jsonRun(j, m.warmUp).text(",\n     \"runs\": [");
        for (std::size_t r = 0; r < m.count; ++r) {
            j.text(r == 0 ? "\n       " : ",\n       ");
            jsonRun(j, m.runs[r]);
        }
        j.text("],\n     \"median_paths_per_second\": ")
            .fixed(s.median, 1)
            .text(", \"min_paths_per_second\": ")
            .fixed(s.min, 1)
            .text(", \"max_paths_per_second\": ")
            .fixed(s.max, 1)
            .text(", \"median_seconds\": ")
            .fixed(s.medianSeconds, 6)
            .text(",\n     \"valid\": ")
            .text(m.valid() ? "true" : "false")
            .text("}");
    }
    const Stats one = statsOf(b.modes[0]), all = statsOf(b.modes[1]);
    const bool valid = b.modes[0].valid() && b.modes[1].valid();
    j.text("\n  ],\n  \"speedup\": ")
        .fixed(one.median > 0 ? all.median / one.median : 0, 3)
        .text(",\n  \"valid\": ")
        .text(valid ? "true" : "false")
        .text("\n}\n");
}

// Opens the record's file before anything is measured, so a name that
// cannot be written costs no benchmark: standard output for "-".
Result<int> openRecord(std::string_view path, int& reason) {
    // Descriptor 1 also tells writeRecord not to close the stream.
    if (path == "-") return 1;
    char name[4096];
    // One byte is needed for the terminator, so 4095 characters is the longest path. This error
    // leaves reason at 0, and recordError then prints no cause.
    if (path.size() >= sizeof name) return std::unexpected(Error::NameTooLong);
    std::memcpy(name, path.data(), path.size());
    name[path.size()] = '\0';
    // An existing record is emptied here, before the first run, so a benchmark that stops early
    // leaves an empty file in its place.
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = errno;
        return std::unexpected(errorFromErrno(errno));
    }
    return fd;
}

Result<void> writeRecord(int fd, const Bench& b, std::uint64_t durationSeconds, int& reason) {
    static TextOut j;
    j.fd = fd;
    writeJson(j, b, durationSeconds);
    const bool ok = j.flush();
    // The file is closed even when the flush failed, but a close error is reported only after a
    // good flush; otherwise the flush's own reason, the earlier one, is given.
    if (fd != 1 && close(fd) != 0 && ok) {
        reason = errno;
        return std::unexpected(errorFromErrno(errno));
    }
    if (!ok) {
        reason = j.reason;
        return std::unexpected(errorFromErrno(j.reason));
    }
    return {};
}

// "cannot write FILE: reason".
int recordError(Error error, std::string_view path, int reason) {
    diag::Line what;
    what.text("cannot write ").text(path);
    if (reason != 0) what.text(": ").text(std::strerror(reason));
    return reportHarnessError(error, what.view());
}

}  // namespace

int runBenchmark(const MachineOptions& options, tracer::Kernel kernel) {
    // Static because the two modes hold thousands of runs inline. The fields are filled in place,
    // so the function is meant to be called once per process.
    static Bench b;
    b.preset = knownPreset(options.preset.empty() ? "standard" : options.preset);
    const std::uint64_t cpus = processorCount();
    b.modes[0].name = "one thread";
    b.modes[0].jsonName = "one_thread";
    b.modes[0].streams = StreamChoice::single;
    b.modes[0].threads = 1;
    b.modes[0].kernel = tracer::oneRayOnly(kernel);
    b.modes[1].name = "all threads";
    b.modes[1].jsonName = "all_threads";
    b.modes[1].streams = StreamChoice::tiles;
    // Tile streams need two workers or more to be the rule of an
    // unforced run; on one processor the pool runs them with one.
    b.modes[1].threads = cpus;
    b.modes[1].kernel = kernel;
    for (Mode& m : b.modes) {
        // The kernel asked for, until a finished run names the one the pool chose.
        RunSpec request;
        request.kernel = m.kernel;
        request.streams = m.streams;
        const std::string_view name = runKernelName(request);
        // Copies at most 23 characters; the array starts zeroed, so its last byte remains the
        // terminator.
        std::memcpy(m.ranKernel, name.data(), std::min(name.size(), sizeof m.ranKernel - 1));
    }
    // A duration above 0 selects the soak, and options.runs then has no effect.
    b.soak = options.durationSeconds > 0;
    // With the record on standard output the table goes to standard error.
    b.out.fd = options.json == "-" ? 2 : 1;
    int record = -1;
    if (!options.json.empty()) {
        int reason = 0;
        auto opened = openRecord(options.json, reason);
        if (!opened) return recordError(opened.error(), options.json, reason);
        record = *opened;
    }
    auto memory = RunMemory::map(b.preset.width * b.preset.height);
    if (!memory) return reportHarnessError(memory.error(), "cannot map the image's memory");
    b.memory = *memory;
    b.start = monotonicNanos();
    const std::int64_t deadline =
        b.soak ? b.start + static_cast<std::int64_t>(options.durationSeconds) * 1'000'000'000 : 0;
    const auto measured = measure(b, options.runs, deadline);
    // Unmapped before the result is checked, so both outcomes release it. The reports need only
    // the copies kept in the modes.
    b.memory.unmap();
    if (!measured) return reportHarnessError(measured.error(), "cannot start a run");
    writeTable(b);
    if (!b.out.flush()) {
        return reportHarnessError(errorFromErrno(b.out.reason), "cannot write the table");
    }
    if (record >= 0) {
        int reason = 0;
        if (auto written = writeRecord(record, b, options.durationSeconds, reason); !written) {
            return recordError(written.error(), options.json, reason);
        }
    }
    // Wrong, hung or crashed runs do not suppress the table or the record; they show in the exit
    // status.
    return b.modes[0].valid() && b.modes[1].valid() ? 0 : kWrongImageStatus;
}
