// Camera paths per second of renderPixel on one thread, at a few sample
// counts. Pixels are taken row by row from a 64 x 48 image, wrapping around,
// so every kind of path (floor, walls, sphere, light through the opening)
// is in the mix.
#include <cstdint>

#include <benchmark/benchmark.h>

#include "app/config.hpp"
#include "tracer/render_pixel.hpp"

namespace {

constexpr std::uint64_t kWidth = 64;
constexpr std::uint64_t kHeight = 48;

void renderPixelPaths(benchmark::State& state) {
    const auto samples = static_cast<std::uint64_t>(state.range(0));
    cfg.samples = samples;
    std::uint64_t pixel = 0;
    std::uint64_t paths = 0;
    for (auto _ : state) {
        const auto x = static_cast<std::int32_t>(pixel % kWidth);
        const auto y = static_cast<std::int32_t>(pixel / kWidth % kHeight);
        benchmark::DoNotOptimize(renderPixel(x, y, kWidth, kHeight));
        ++pixel;
        paths += samples;
    }
    state.counters["paths/s"] =
        benchmark::Counter(static_cast<double>(paths), benchmark::Counter::kIsRate);
}

BENCHMARK(renderPixelPaths)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
