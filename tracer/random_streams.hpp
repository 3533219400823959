// The generator states of the rendering threads.
//
// Entry 0 of the table is `rand`, the program's generator: it starts from the
// fixed initial state and is never reset, so a run in which one thread
// renders continues one sequence from start to end. Entry i starts from that
// state jumped i times, a sequence that does not overlap the others. Each
// entry is advanced only by the thread bound to its index (see
// useRandomStream in tracer/render_pixel.hpp), one pixel at a time.
//
// Tile streams: a pool of several workers gives every tile a stream of its
// own instead (useTileStream), whose start depends on the tile's index alone,
// so the image is the same whichever worker renders which tile, and when.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tracer/random.hpp"

namespace tracer {

inline constexpr std::size_t randomStreamTableSize = 64;

// The initial state of stream `index`: randInitialState jumped `index` times.
constexpr Xoshiro256pp randomStreamInitialState(std::size_t index) {
    Xoshiro256pp g = randInitialState;
    for (std::size_t i = 0; i < index; ++i) jump(g);
    return g;
}

// One step of SplitMix64 (Steele, Lea and Flood; the seeding generator
// recommended by xoshiro's authors): the output for counter value `x`.
// `randInitialState` is its outputs for x = 1 to 4 times the increment.
inline constexpr std::uint64_t splitMix64Increment = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t splitMix64Output(std::uint64_t x) {
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The initial state of the tile stream of tile `tile` (its index in the
// row-major tile order of the image): the next four outputs, numbers
// 4 * (tile + 1) to 4 * (tile + 1) + 3 counted from 0, of the SplitMix64
// sequence seeded with 0 whose outputs 0 to 3 are `randInitialState`. Every
// tile thus has four words no other tile and not `rand` has (the output
// function is a bijection of a counter that does not repeat before 2^64
// steps), which is how xoshiro's authors recommend seeding many generators;
// and it costs four mixes, nothing next to a tile's pixels.
constexpr Xoshiro256pp tileStreamInitialState(std::uint64_t tile) {
    const std::uint64_t first = 4 * (tile + 1);
    return Xoshiro256pp{splitMix64Output((first + 1) * splitMix64Increment),
                        splitMix64Output((first + 2) * splitMix64Increment),
                        splitMix64Output((first + 3) * splitMix64Increment),
                        splitMix64Output((first + 4) * splitMix64Increment)};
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
