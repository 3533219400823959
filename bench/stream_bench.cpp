// The worker pool with a random stream per tile against a stream per worker:
// whole renders of the pool (two workers, 320 x 240) at 1 and 16 samples.
// The benchmarks show each rule's paths per second. The summary then times
// single renders in alternated pairs (tile streams first in odd pairs, worker
// streams first in even ones) and prints the median ratio of the two times
// in a pair (the worker streams' time over the tile streams', so below 1
// means the tile streams are slower) with its quartiles and range, by
// wall-clock time and by the process's CPU time (steadier on a shared
// machine); and the cost of setting a tile's stream against a tile's work at
// one sample per pixel.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/config.hpp"
#include "render/threaded_renderer.hpp"
#include "src/support/allocator.hpp"
#include "tracer/random.hpp"
#include "tracer/render_pixel.hpp"

namespace {

constexpr std::uint64_t kWidth = 320;
constexpr std::uint64_t kHeight = 240;
constexpr std::uint64_t kWorkers = 2;

// One whole render of the canvas by a pool of kWorkers; the workers have
// ended before the stop, so it never waits for them. False when the pool
// could not be made.
bool renderOnce(Canvas& canvas, StreamRule rule) {
    Allocator& allocator = programAllocator();
    auto pool = ThreadedRenderer::init(allocator, canvas, renderPixel, rule, wholeCanvas(canvas));
    if (!pool) return false;
    if (!pool->spawnThreads()) {
        pool->stopRenderingAndDeinit(allocator);
        return false;
    }
    while (counterRef(pool->threadFinished).load(std::memory_order_acquire) < kWorkers) {
        std::this_thread::yield();
    }
    pool->stopRenderingAndDeinit(allocator);
    return true;
}

void poolRender(benchmark::State& state) {
    const auto rule = static_cast<StreamRule>(state.range(0));
    cfg.samples = static_cast<std::uint64_t>(state.range(1));
    cfg.threads = kWorkers;
    auto canvas = Canvas::initAlloc(programAllocator(), kWidth, kHeight);
    if (!canvas) {
        state.SkipWithError("no canvas");
        return;
    }
    for (auto _ : state) {
        if (!renderOnce(*canvas, rule)) {
            state.SkipWithError("no pool");
            break;
        }
    }
    canvas->deinit();
    const double paths = static_cast<double>(state.iterations() * kWidth * kHeight * cfg.samples);
    state.counters["paths/s"] = benchmark::Counter(paths, benchmark::Counter::kIsRate);
}

BENCHMARK(poolRender)
    ->ArgNames({"tile_streams", "samples"})
    ->Args({static_cast<int>(StreamRule::perWorker), 1})
    ->Args({static_cast<int>(StreamRule::perTile), 1})
    ->Args({static_cast<int>(StreamRule::perWorker), 16})
    ->Args({static_cast<int>(StreamRule::perTile), 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Setting a tile's stream, as a worker does before each tile.
void tileStreamSeed(benchmark::State& state) {
    std::uint64_t tile = 0;
    for (auto _ : state) useTileStream(tile++);
    useRandomStream(0);
}
BENCHMARK(tileStreamSeed);

// One jump of 2^128 steps: what each binary digit of a tile index would cost
// if tile streams were set by jump polynomials instead.
void jumpPolynomial(benchmark::State& state) {
    tracer::Xoshiro256pp g = tracer::randInitialState;
    for (auto _ : state) {
        tracer::jump(g);
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(jumpPolynomial);

// One 32 x 32 tile at one sample per pixel on the calling thread.
void tileAtOneSample(benchmark::State& state) {
    cfg.samples = 1;
    std::uint64_t tile = 0;
    for (auto _ : state) {
        useTileStream(tile++);
        for (std::int32_t y = 0; y < 32; ++y) {
            for (std::int32_t x = 0; x < 32; ++x) {
                benchmark::DoNotOptimize(renderPixel(x + 96, y + 96, kWidth, kHeight));
            }
        }
    }
    useRandomStream(0);
}
BENCHMARK(tileAtOneSample)->Unit(benchmark::kMicrosecond);

// Console output as usual; keeps every repetition's time by benchmark name.
class PairReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> times;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            times[run.run_name.function_name + "/" + run.run_name.args].push_back(
                run.GetAdjustedRealTime());
        }
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Times {
    double wall;
    double cpu;
};

Times now() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const auto wall = std::chrono::steady_clock::now().time_since_epoch();
    return Times{std::chrono::duration<double>(wall).count(),
                 static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9};
}

Times timedRender(Canvas& canvas, StreamRule rule) {
    const Times start = now();
    if (!renderOnce(canvas, rule)) return Times{0, 0};
    const Times end = now();
    return Times{end.wall - start.wall, end.cpu - start.cpu};
}

void printSpread(int samples, const char* clock, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    std::printf(
        "%2d samples, %-4s: worker streams' time / tile streams' time, median %.3f "
        "(quartiles %.3f to %.3f, range %.3f to %.3f, %zu pairs)\n",
        samples, clock, median(ratios), ratios[n / 4], ratios[(3 * n) / 4], ratios.front(),
        ratios.back(), n);
}

// Single renders of the two rules in alternated pairs, after two unpaired
// renders of each.
void printAlternatedPairs(int samples, int pairs) {
    cfg.samples = static_cast<std::uint64_t>(samples);
    cfg.threads = kWorkers;
    auto canvas = Canvas::initAlloc(programAllocator(), kWidth, kHeight);
    if (!canvas) return;
    for (int i = 0; i < 2; ++i) {
        timedRender(*canvas, StreamRule::perTile);
        timedRender(*canvas, StreamRule::perWorker);
    }
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < pairs; ++i) {
        Times tile{};
        Times worker{};
        if (i % 2 == 0) {
            tile = timedRender(*canvas, StreamRule::perTile);
            worker = timedRender(*canvas, StreamRule::perWorker);
        } else {
            worker = timedRender(*canvas, StreamRule::perWorker);
            tile = timedRender(*canvas, StreamRule::perTile);
        }
        if (tile.wall <= 0 || tile.cpu <= 0) continue;
        wall.push_back(worker.wall / tile.wall);
        cpu.push_back(worker.cpu / tile.cpu);
    }
    canvas->deinit();
    if (wall.empty()) return;
    printSpread(samples, "wall", wall);
    printSpread(samples, "cpu", cpu);
}

void printSeedCost(const PairReporter& reporter) {
    const auto seed = reporter.times.find("tileStreamSeed/");
    const auto tile = reporter.times.find("tileAtOneSample/");
    if (seed == reporter.times.end() || tile == reporter.times.end()) return;
    // Nanoseconds and microseconds, the units of the two benchmarks.
    const double seedNanos = median(seed->second);
    const double tileNanos = median(tile->second) * 1000.0;
    std::printf("setting a tile's stream: %.1f ns, %.5f %% of a tile at 1 sample (%.0f us)\n",
                seedNanos, 100.0 * seedNanos / tileNanos, tileNanos / 1000.0);
    const auto jump = reporter.times.find("jumpPolynomial/");
    if (jump == reporter.times.end()) return;
    const double jumpNanos = median(jump->second);
    std::printf("one jump (a binary digit of the index): %.0f ns, %.3f %% of that tile\n",
                jumpNanos, 100.0 * jumpNanos / tileNanos);
}

}  // namespace

int main(int argc, char** argv) {
    // Repetitions in random order unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char repetitions[] = "--benchmark_repetitions=11";
    args.insert(args.begin() + 1, {interleave, repetitions});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    printAlternatedPairs(1, 201);
    printAlternatedPairs(16, 51);
    printSeedCost(reporter);
    benchmark::Shutdown();
    return 0;
}
