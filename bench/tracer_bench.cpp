// Camera paths per second of the pixel integrator on one thread: the plain
// form (the oracle the tests compare against, a lean scalar port of the
// algorithm) and the fast form in every instruction-set build this CPU
// runs, side by side in one run, at a few sample counts. After the table it
// prints, for every form, the median paths/s of repetitions run in random
// order (so that load from elsewhere on the machine hits all forms alike)
// with their spread (lowest and highest repetition), each fast form's
// speed-up over the oracle as the ratio of the medians, and its ratio to the
// 512-bit AVX-512 build (the choice of the kernel rests on that one).
//
// Pixels are taken row by row from a 64 x 48 image, wrapping around, so
// every kind of path (floor, walls, sphere, light through the opening) is in
// the mix. Each benchmark draws from its own generator, started from the
// program's initial state.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tracer/fast_integrator.hpp"
#include "tracer/integrator.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/random.hpp"

namespace {

constexpr std::uint64_t kWidth = 64;
constexpr std::uint64_t kHeight = 48;
const std::int64_t kSampleCounts[] = {1, 16, 256};

template <class RenderFn>
void measurePaths(benchmark::State& state, RenderFn render) {
    const auto samples = static_cast<std::uint64_t>(state.range(0));
    tracer::Xoshiro256pp g = tracer::randInitialState;
    std::uint64_t pixel = 0;
    for (auto _ : state) {
        const auto x = static_cast<std::int32_t>(pixel % kWidth);
        const auto y = static_cast<std::int32_t>(pixel / kWidth % kHeight);
        benchmark::DoNotOptimize(render(g, x, y, samples));
        ++pixel;
    }
    state.counters["paths/s"] =
        benchmark::Counter(static_cast<double>(pixel * samples), benchmark::Counter::kIsRate);
}

void oraclePaths(benchmark::State& state) {
    measurePaths(
        state, [](tracer::Xoshiro256pp& g, std::int32_t x, std::int32_t y, std::uint64_t samples) {
            return tracer::renderPixelReference(g, x, y, kWidth, kHeight, samples);
        });
}

void fastPaths(benchmark::State& state, tracer::FastIsa isa) {
    measurePaths(state, [isa](tracer::Xoshiro256pp& g, std::int32_t x, std::int32_t y,
                              std::uint64_t samples) {
        return tracer::renderPixelFastWith(isa, g, x, y, kWidth, kHeight, samples);
    });
}

std::string fastName(tracer::FastIsa isa) {
    std::string name = "fast_";
    name += tracer::fastIsaName(isa);
    return name;
}

// The name Google Benchmark gives a run: "<form>/<samples>".
std::string runName(const std::string& form, std::int64_t samples) {
    std::string name = form;
    name += '/';
    name += std::to_string(samples);
    return name;
}

// The paths/s of the repetitions of one benchmark.
struct Spread {
    double median = 0, lowest = 0, highest = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// Console output as usual, plus the paths/s of every repetition kept by name
// ("oracle/16", "fast_avx512/16", ...) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> pathsPerSecond;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("paths/s");
            if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
            pathsPerSecond[run.run_name.str()].push_back(it->second);
        }
    }
};

void printSummary(const std::map<std::string, std::vector<double>>& paths) {
    std::printf("\nbuild the rule chooses for this CPU: %s\n",
                std::string(tracer::kernelName(tracer::chooseKernel(tracer::thisCpu()))).c_str());
    std::printf("paths/s: median of the repetitions [lowest, highest]\n");
    std::printf("%-16s %7s %30s %30s %7s %10s\n", "form", "samples", "oracle paths/s", "paths/s",
                "ratio", "vs avx512");
    auto cell = [](const Spread& s) {
        char text[64];
        std::snprintf(text, sizeof text, "%9.0f [%9.0f, %9.0f]", s.median, s.lowest, s.highest);
        return std::string(text);
    };
    for (tracer::FastIsa isa : tracer::kFastIsas) {
        if (!tracer::fastIsaSupported(isa)) continue;
        const std::string name = fastName(isa);
        for (std::int64_t samples : kSampleCounts) {
            const auto oracle = paths.find(runName("oracle", samples));
            const auto fast = paths.find(runName(name, samples));
            if (oracle == paths.end() || fast == paths.end()) continue;
            const Spread o = spreadOf(oracle->second);
            const Spread f = spreadOf(fast->second);
            // Against the 512-bit AVX-512 build, where this CPU runs it.
            const auto zmm = paths.find(runName(fastName(tracer::FastIsa::avx512), samples));
            char versus[16] = "-";
            if (zmm != paths.end()) {
                std::snprintf(versus, sizeof versus, "%.3fx",
                              f.median / spreadOf(zmm->second).median);
            }
            std::printf("%-16s %7lld %30s %30s %6.2fx %10s\n", name.c_str(),
                        static_cast<long long>(samples), cell(o).c_str(), cell(f).c_str(),
                        f.median / o.median, versus);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Repetitions in random order unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char repetitions[] = "--benchmark_repetitions=5";
    char minTime[] = "--benchmark_min_time=0.2";
    args.insert(args.begin() + 1, {interleave, repetitions, minTime});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    for (std::int64_t samples : kSampleCounts) {
        benchmark::RegisterBenchmark("oracle", oraclePaths)->Arg(samples);
        for (tracer::FastIsa isa : tracer::kFastIsas) {
            if (!tracer::fastIsaSupported(isa)) continue;
            benchmark::RegisterBenchmark(fastName(isa).c_str(), fastPaths, isa)->Arg(samples);
        }
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter.pathsPerSecond);
    benchmark::Shutdown();
    return 0;
}
