// Two workers against one: camera paths per second of renderPixel when one
// thread renders an image, and when two std::threads render it together,
// each bound to a random stream of its own (as the pool's workers are) and
// taking alternate rows. Both runs trace the same number of paths; the
// summary prints the ratio of the best of several repetitions of each, run
// in random order. Wall-clock time, since the point is how much sooner the
// image is done; so the figure means something only on an otherwise idle
// machine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/config.hpp"
#include "tracer/render_pixel.hpp"

namespace {

constexpr std::uint64_t kWidth = 64;
constexpr std::uint64_t kHeight = 48;
constexpr std::uint64_t kSamples = 16;

// Rows first, first + step, ... of the image, on the calling thread's stream.
void renderRows(std::uint64_t first, std::uint64_t step) {
    for (std::uint64_t y = first; y < kHeight; y += step) {
        for (std::uint64_t x = 0; x < kWidth; ++x) {
            benchmark::DoNotOptimize(renderPixel(static_cast<std::int32_t>(x),
                                                 static_cast<std::int32_t>(y), kWidth, kHeight));
        }
    }
}

void imageOnWorkers(benchmark::State& state) {
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    cfg.samples = kSamples;
    for (auto _ : state) {
        std::thread threads[2];
        for (std::uint64_t i = 0; i < workers; ++i) {
            threads[i] = std::thread([i, workers] {
                useRandomStream(i + 1);
                renderRows(i, workers);
            });
        }
        for (std::uint64_t i = 0; i < workers; ++i) threads[i].join();
    }
    const double paths = static_cast<double>(state.iterations() * kWidth * kHeight * kSamples);
    state.counters["paths/s"] = benchmark::Counter(paths, benchmark::Counter::kIsRate);
}

BENCHMARK(imageOnWorkers)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Console output as usual, plus the paths/s of the one- and two-worker runs.
class ScalingReporter : public benchmark::ConsoleReporter {
public:
    double pathsPerSecond[3] = {0, 0, 0};

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("paths/s");
            if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
            for (int workers : {1, 2}) {
                if (run.run_name.args == std::to_string(workers)) {
                    pathsPerSecond[workers] = std::max(pathsPerSecond[workers], it->second.value);
                }
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions in random order unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char repetitions[] = "--benchmark_repetitions=5";
    args.insert(args.begin() + 1, {interleave, repetitions});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    ScalingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.pathsPerSecond[1] > 0 && reporter.pathsPerSecond[2] > 0) {
        std::printf("\ntwo workers / one worker: %.2fx (%u hardware threads)\n",
                    reporter.pathsPerSecond[2] / reporter.pathsPerSecond[1],
                    std::thread::hardware_concurrency());
    }
    benchmark::Shutdown();
    return 0;
}
