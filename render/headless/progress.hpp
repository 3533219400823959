// The headless renderer's lines on standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include "render/headless/options.hpp"
#include "src/support/diag.hpp"

// "tiles 123/247  49.8%  elapsed 3.2 s  left 3.3 s". The time left is the
// elapsed time scaled by the tiles still to do; it reads "left ?" until a
// tile is done.
diag::Line progressLine(std::uint64_t tilesDone, std::uint64_t tilesTotal,
                        std::int64_t elapsedNanos);

// The line a log gets instead where standard error is no terminal:
// "pathtracer-render: progress 49.8% tiles 123/247 paths/s 19442149 left 3.3 s".
// The tiles count those taken up from a checkpoint (tilesAtStart of them);
// the camera paths per second and the time left are those of this run: the
// tiles it finished in `elapsedNanos`, each counted as pathsPerTile paths.
// Without a tile of its own yet it reads "paths/s ? left ?".
diag::Line progressLogLine(std::uint64_t tilesDone, std::uint64_t tilesTotal,
                           std::uint64_t tilesAtStart, double pathsPerTile,
                           std::int64_t elapsedNanos);

// "600x400, 1000 samples, 2 threads, kernel avx512: 12.345 s, 19442149
// camera paths/s", with the threads that ran and the name of the kernel
// that rendered. Where fewer threads ran than were asked for (a pool has no
// more workers than tiles) it says so: "2 threads (64 asked)". A part of
// the image says which: "rows 100 to 199 of 600x400, ..." for a band of
// whole rows, "columns 10 to 19, rows 100 to 199 of 600x400, ..." for any
// other rectangle; the camera paths are those of the part.
diag::Line summaryLine(const PixelRegion& part, std::uint64_t imageWidth, std::uint64_t imageHeight,
                       std::uint64_t samples, std::uint64_t threads, std::uint64_t threadsAsked,
                       std::string_view kernel, std::int64_t elapsedNanos, double ownShare = 1.0);
