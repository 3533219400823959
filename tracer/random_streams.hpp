// The generator states of the rendering threads.
//
// Entry 0 of the table is `rand`, the program's generator: it starts from the
// fixed initial state and is never reset, so a run in which one thread
// renders continues one sequence from start to end. Entry i starts from that
// state jumped i times, a sequence that does not overlap the others. Each
// entry is advanced only by the thread bound to its index (see
// useRandomStream in tracer/render_pixel.hpp), one pixel at a time.
#pragma once

#include <array>
#include <cstddef>

#include "tracer/random.hpp"

namespace tracer {

inline constexpr std::size_t randomStreamTableSize = 64;

// The initial state of stream `index`: randInitialState jumped `index` times.
constexpr Xoshiro256pp randomStreamInitialState(std::size_t index) {
    Xoshiro256pp g = randInitialState;
    for (std::size_t i = 0; i < index; ++i) jump(g);
    return g;
}

// One state per cache line, so threads that store their states back after
// every pixel do not contend for a line.
struct alignas(64) RandomStream {
    Xoshiro256pp state;
};

extern std::array<RandomStream, randomStreamTableSize> randomStreamTable;

// The program's generator.
inline Xoshiro256pp& rand = randomStreamTable[0].state;

}  // namespace tracer
