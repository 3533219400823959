#include "tracer/render_pixel.hpp"

#include "app/config.hpp"
#include "src/canvas/color32bgra.hpp"
#include "tracer/kernel_choice.hpp"
#include "tracer/random_streams.hpp"
#include "tracer/random_streams_seam.hpp"

namespace tracer {
namespace {

constexpr std::array<RandomStream, randomStreamTableSize> initialStreamTable() {
    std::array<RandomStream, randomStreamTableSize> table{};
    Xoshiro256pp g = randInitialState;
    for (RandomStream& entry : table) {
        entry.state = g;
        jump(g);
    }
    return table;
}

constexpr std::array<RandomStream, randomStreamTableSize> streamTableAtStart = initialStreamTable();

// The state the calling thread draws from, and the state of its own it uses
// when bound to an index beyond the table or to a tile stream.
thread_local Xoshiro256pp* boundStream = &randomStreamTable[0].state;
thread_local Xoshiro256pp ownStream{};

}  // namespace

// Constant-initialised, so it is ready before any code runs.
constinit std::array<RandomStream, randomStreamTableSize> randomStreamTable = streamTableAtStart;

}  // namespace tracer

std::uint32_t renderPixel(std::int32_t ix, std::int32_t iy, std::uint64_t width,
                          std::uint64_t height) {
    using namespace tracer;
    const std::uint64_t samples = cfg.samples;
    // No samples, no draws: the stream is neither read nor written.
    if (samples == 0) return makeColor32bgra(0, 0, 0, 255);
    Xoshiro256pp* stream = boundStream;
    Xoshiro256pp g = *stream;
    const std::uint32_t pixel = renderPixelWithKernelInUse(g, ix, iy, width, height, samples);
    *stream = g;
    return pixel;
}

std::uint32_t finishPixel(std::int32_t ix, std::int32_t iy, std::uint64_t width,
                          std::uint64_t height, std::uint64_t done, float sum) {
    using namespace tracer;
    const std::uint64_t samples = cfg.samples;
    if (samples == 0) return makeColor32bgra(0, 0, 0, 255);
    Xoshiro256pp* stream = boundStream;
    Xoshiro256pp g = *stream;
    const std::uint32_t pixel =
        finishPixelWithKernelInUse(g, ix, iy, width, height, samples, done, sum);
    *stream = g;
    return pixel;
}

void useRandomStream(std::size_t index) {
    using namespace tracer;
    if (index < randomStreamTableSize) {
        boundStream = &randomStreamTable[index].state;
        return;
    }
    // Continue jumping from the last table entry's start: the same state as
    // jumping `index` times from the initial state.
    Xoshiro256pp g = streamTableAtStart.back().state;
    for (std::size_t i = randomStreamTableSize - 1; i < index; ++i) jump(g);
    ownStream = g;
    boundStream = &ownStream;
}

void useTileStream(std::uint64_t tile) {
    using namespace tracer;
    ownStream = tileStreamInitialState(tile);
    boundStream = &ownStream;
}

void continueTileStream(const tracer::Xoshiro256pp& state) {
    using namespace tracer;
    ownStream = state;
    boundStream = &ownStream;
}

namespace tracer {
void resetRandomStreamsForTesting() { randomStreamTable = streamTableAtStart; }
}  // namespace tracer
