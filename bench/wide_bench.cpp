// The wide kernel in the pool against the one-ray kernels: whole renders on
// tile streams at 320 x 240, 24 samples and 600 x 400, 8 samples, by one
// worker (process CPU time) with the portable core, the rule's one-ray
// kernel, avx2 and every wide kernel this processor runs, and by two workers
// with each wide kernel (real time: two workers against one). Every render's
// image is compared with the portable core's, byte for byte; a different one
// fails the benchmark. The counters give camera paths per second and, for a
// wide kernel, the lane use: the average share of the lanes busy in the
// nearest-hit query, needing the shadow query, and drawing in randSphere's
// rejection loop.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// for medians that load from elsewhere hits alike; pin it (taskset -c 0)
// for one worker's figures.
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/config.hpp"
#include "render/threaded_renderer.hpp"
#include "src/support/allocator.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/render_pixel.hpp"

namespace {

struct Size {
    std::uint64_t width, height, samples;
};
constexpr Size kSizes[] = {{320, 240, 24}, {600, 400, 8}};

// One whole render on tile streams by `workers`; the lanes' use is added to
// `use`. False when the pool could not be made.
bool renderOnce(Canvas& canvas, std::uint64_t workers, tracer::WideLaneUse& use) {
    Allocator& allocator = programAllocator();
    cfg.threads = workers;
    auto pool = ThreadedRenderer::init(allocator, canvas, renderPixel, StreamRule::perTile,
                                       wholeCanvas(canvas));
    if (!pool) return false;
    if (!pool->spawnThreads()) {
        pool->stopRenderingAndDeinit(allocator);
        return false;
    }
    while (counterRef(pool->threadFinished).load(std::memory_order_acquire) <
           pool->threads.size()) {
        std::this_thread::yield();
    }
    use.rounds += pool->laneUse.rounds;
    use.queryLanes += pool->laneUse.queryLanes;
    use.shadowRounds += pool->laneUse.shadowRounds;
    use.shadowLanes += pool->laneUse.shadowLanes;
    use.sphereRounds += pool->laneUse.sphereRounds;
    use.sphereLanes += pool->laneUse.sphereLanes;
    pool->stopRenderingAndDeinit(allocator);
    return true;
}

// The portable core's image of each size, rendered once.
const std::vector<Pixel>& portableImage(const Size& size) {
    static std::map<std::uint64_t, std::vector<Pixel>> images;
    auto& image = images[size.width * 100000 + size.height];
    if (image.empty()) {
        const tracer::Kernel saved = tracer::kernelInUse();
        tracer::useKernel(tracer::kPortableKernel);
        cfg.samples = size.samples;
        auto canvas = Canvas::initAlloc(programAllocator(), size.width, size.height);
        tracer::WideLaneUse use;
        if (canvas && renderOnce(*canvas, 2, use))
            image.assign(canvas->pixels.begin(), canvas->pixels.end());
        if (canvas) canvas->deinit();
        tracer::useKernel(saved);
    }
    return image;
}

double share(std::uint64_t lanes, std::uint64_t rounds, unsigned width) {
    return rounds == 0 ? 0.0 : static_cast<double>(lanes) / static_cast<double>(rounds * width);
}

void render(benchmark::State& state, Size size, tracer::Kernel kernel, std::uint64_t workers) {
    const std::vector<Pixel>& expected = portableImage(size);
    tracer::useKernel(kernel);
    cfg.samples = size.samples;
    auto canvas = Canvas::initAlloc(programAllocator(), size.width, size.height);
    if (!canvas || expected.empty()) {
        state.SkipWithError("no canvas");
        return;
    }
    tracer::WideLaneUse use;
    for (auto _ : state) {
        if (!renderOnce(*canvas, workers, use)) {
            state.SkipWithError("no pool");
            break;
        }
    }
    if (std::vector<Pixel>(canvas->pixels.begin(), canvas->pixels.end()) != expected) {
        state.SkipWithError("the image differs from the portable core's");
    }
    canvas->deinit();
    const double paths =
        static_cast<double>(state.iterations() * size.width * size.height * size.samples);
    state.counters["paths/s"] = benchmark::Counter(paths, benchmark::Counter::kIsRate);
    if (const tracer::wide::Build* wide = tracer::wideKernelInUse(); wide != nullptr) {
        state.counters["query_lanes"] = share(use.queryLanes, use.rounds, wide->lanes);
        state.counters["shadow_lanes"] = share(use.shadowLanes, use.shadowRounds, wide->lanes);
        state.counters["sphere_lanes"] = share(use.sphereLanes, use.sphereRounds, wide->lanes);
    }
}

// The kernels to measure: the portable core, the rule's one-ray kernel,
// avx2, and every wide kernel this processor runs (with the rule's one-ray
// kernel for the tail).
std::vector<tracer::Kernel> kernels() {
    const tracer::CpuIdentity cpu = tracer::thisCpu();
    const tracer::Kernel rule = tracer::chooseKernel(cpu);
    std::vector<tracer::Kernel> out = {tracer::kPortableKernel, tracer::oneRayOnly(rule)};
#if defined(__x86_64__)
    const tracer::Kernel avx2{tracer::FastIsa::avx2, std::nullopt};
    if (tracer::kernelRuns(avx2, cpu) && avx2 != out.back()) out.push_back(avx2);
    for (tracer::WideIsa isa : tracer::kWideIsas) {
        const tracer::Kernel wide{rule.fast, isa};
        if (tracer::kernelRuns(wide, cpu)) out.push_back(wide);
    }
#endif
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const Size& size : kSizes) {
        const std::string image = std::to_string(size.width) + "x" + std::to_string(size.height) +
                                  "x" + std::to_string(size.samples);
        for (const tracer::Kernel k : kernels()) {
            const std::string name(tracer::kernelName(k));
            benchmark::RegisterBenchmark(("one_worker/" + image + "/" + name).c_str(), render, size,
                                         k, std::uint64_t{1})
                ->MeasureProcessCPUTime()
                ->Unit(benchmark::kMillisecond);
            if (!k.wide) continue;
            benchmark::RegisterBenchmark(("two_workers/" + image + "/" + name).c_str(), render,
                                         size, k, std::uint64_t{2})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
