// renderPixel: the one entry into the tracing core, and the choice of the
// generator state each thread draws from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracer/random.hpp"

// The packed pixel 0xFFrrggbb (grey) of column ix, row iy of a width x height
// image, averaged over cfg.samples camera paths (read at every call). Draws
// from the calling thread's random stream, whose state is held in locals for
// the whole pixel and stored back once. With 0 samples the pixel is
// 0xFF000000 and the stream does not move. A zero width or height is allowed
// (the result is then meaningless but the call completes).
std::uint32_t renderPixel(std::int32_t ix, std::int32_t iy, std::uint64_t width,
                          std::uint64_t height);

// Binds the calling thread to random stream `index` for its later renderPixel
// calls; every thread starts bound to stream 0, the program's generator
// `rand`. Worker i of a pool calls useRandomStream(i) when it starts.
//
// Indexes below tracer::randomStreamTableSize name persistent states: a new
// worker with the same index continues where the last one stopped. Two
// threads that render at the same time must use different indexes, and the
// main thread (stream 0 by default) must not render while worker 0 runs.
// A larger index gets a state of the calling thread's own, computed afresh
// here as the initial state jumped `index` times and not kept after the
// thread ends or rebinds; it never shares a state with another thread.
void useRandomStream(std::size_t index);

// Binds the calling thread to a state of its own, set to the start of the
// stream of tile `tile` (tracer::tileStreamInitialState), for its later
// renderPixel calls until it binds again. A pool's worker calls it before
// each tile when the pool draws from tile streams. Costs four SplitMix64
// steps; no other thread's state is touched.
void useTileStream(std::uint64_t tile);

// Binds the calling thread to a state of its own, set to `state`: a tile
// stream part-way through its tile, where a lane of the wide kernel left it
// (tracer/wide_paths.hpp). Its later renderPixel calls go on from there.
void continueTileStream(const tracer::Xoshiro256pp& state);

// renderPixel's pixel taken up part-way: `done` of its cfg.samples paths
// are traced already, their light adding up to `sum`, and the thread's
// stream stands after their draws (finishPixelReference).
std::uint32_t finishPixel(std::int32_t ix, std::int32_t iy, std::uint64_t width,
                          std::uint64_t height, std::uint64_t done, float sum);

namespace tracer {
using ::continueTileStream;
using ::finishPixel;
using ::renderPixel;
using ::useRandomStream;
using ::useTileStream;
}  // namespace tracer
