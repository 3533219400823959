/*
 * Prepares the lane record and loads work into it one lane at a time. wideLanesFor comes first,
 * because pixel setup reads the image size from the record. Starting a tile seeds the generator;
 * starting a pixel leaves it running on.
 */
#include "tracer/wide_paths.hpp"

#include "tracer/integrator.hpp"
#include "tracer/random_streams.hpp"

namespace tracer {

void wideLanesFor(WideLanes& lanes, std::uint64_t width, std::uint64_t height,
                  std::uint32_t samples) {
    // Clears the use counts too, and drops any tile still in a lane.
    lanes = WideLanes{};
    lanes.width = width;
    lanes.height = height;
    lanes.samples = samples;
}

void wideStartTile(WideLanes& lanes, unsigned lane, const WideTile& tile) {
    const Xoshiro256pp g = tileStreamInitialState(tile.stream);
    lanes.generator[0][lane] = g.s0;
    lanes.generator[1][lane] = g.s1;
    lanes.generator[2][lane] = g.s2;
    lanes.generator[3][lane] = g.s3;
    lanes.tile[lane] = tile;
    lanes.x[lane] = tile.x0;
    lanes.y[lane] = tile.y0;
    // Reads x and y, so both are set above.
    wideStartPixel(lanes, lane);
    const std::uint32_t bit = 1u << lane;
    lanes.busy |= bit;
    lanes.newPath |= bit;
    // A request left set would stop the new tile after its first path.
    lanes.handOver &= ~bit;
}

void wideStartPixel(WideLanes& lanes, unsigned lane) {
    const PixelFrame f =
        pixelFrame(static_cast<std::int32_t>(lanes.x[lane]),
                   static_cast<std::int32_t>(lanes.y[lane]), lanes.width, lanes.height);
    lanes.planeX[lane] = f.planeX;
    lanes.planeY[lane] = f.planeY;
    lanes.jitter[lane] = f.jitter;
    lanes.color[lane] = 0.0f;
    lanes.finished[lane] = 0;
}

Xoshiro256pp wideLaneGenerator(const WideLanes& lanes, unsigned lane) {
    return {lanes.generator[0][lane], lanes.generator[1][lane], lanes.generator[2][lane],
            lanes.generator[3][lane]};
}

}  // namespace tracer
