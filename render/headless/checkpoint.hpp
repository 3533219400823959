// A checkpoint of a tile-stream render: the tiles finished so far, kept in a
// file so that a render stopped part-way (a signal, a machine that went down)
// can be started again and render only the tiles that are missing. Every
// tile of a tile-stream render is an exact computation of its own, so the
// resumed image has the bytes of the uninterrupted one.
//
// The file (all numbers little-endian): a CheckpointHeader, then one byte per
// job of the pool (1: finished, 0: not), then for each finished job in job
// order the pixels of its tile that lie in the output rectangle, row by row,
// one 32-bit word each. The header says what render the tiles belong to and
// holds a checksum of everything, so that a checkpoint of another render, a
// truncated or damaged file, or one of a newer format is refused with words
// that name the difference, never taken up as tiles.
//
// A checkpoint is always written whole: into a hidden temporary file beside
// FILE, synced, then renamed over it. A reader sees the previous checkpoint
// or the new one.
#pragma once

#include <climits>
#include <cstdint>
#include <span>
#include <string_view>

#include "render/headless/options.hpp"
#include "render/threaded_renderer.hpp"
#include "src/canvas/canvas.hpp"
#include "src/support/allocator.hpp"
#include "src/support/diag.hpp"
#include "src/support/error.hpp"

// The format this program writes; it reads this one and refuses newer ones.
inline constexpr std::uint32_t kCheckpointVersion = 1;

struct CheckpointHeader {
    char magic[8];          // kCheckpointMagic
    std::uint32_t version;  // kCheckpointVersion of the writer
    std::uint32_t streams;  // 1: tile streams (the only rule a checkpoint is for)
    std::uint64_t width;    // the whole image
    std::uint64_t height;
    std::uint64_t samples;   // camera paths per pixel
    std::uint64_t regionX0;  // the output rectangle, half-open
    std::uint64_t regionY0;
    std::uint64_t regionX1;
    std::uint64_t regionY1;
    std::uint64_t tileSize;  // ThreadedRenderer::tileSize
    std::uint64_t jobs;      // tiles of the pool: the flag bytes that follow
    std::uint64_t finished;  // flags set
    std::uint64_t payload;   // bytes after the header
    std::uint64_t checksum;  // checkpointChecksum of the header (this field 0) and the payload
};
static_assert(sizeof(CheckpointHeader) == 112);
static_assert(offsetof(CheckpointHeader, version) == 8);
static_assert(offsetof(CheckpointHeader, width) == 16);
static_assert(offsetof(CheckpointHeader, regionX0) == 40);
static_assert(offsetof(CheckpointHeader, tileSize) == 72);
static_assert(offsetof(CheckpointHeader, checksum) == 104);

inline constexpr char kCheckpointMagic[8] = {'P', 'T', 'T', 'I', 'L', 'E', 'S', '\n'};

// 64-bit FNV-1a over `bytes`, continued from `hash` (kChecksumStart to begin).
inline constexpr std::uint64_t kChecksumStart = 0xcbf29ce484222325u;
std::uint64_t checkpointChecksum(std::uint64_t hash, std::span<const std::uint8_t> bytes);

// What a checkpoint must match to be taken up.
struct CheckpointKey {
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t samples;
    PixelRegion region;
    bool tileStreams;
};
CheckpointKey checkpointKeyOf(const HeadlessOptions& options);

// The finished tiles of one render and where they are kept. A checkpoint
// is written only by the thread that waits for the pool, with terminating
// signals deferred meanwhile; only SIGKILL or a crash can leave a temporary
// file behind (a hidden ".FILE.XXXXXX" beside FILE).
struct TileCheckpoint {
    char path[PATH_MAX] = {};
    char tempPath[PATH_MAX] = {};
    CheckpointKey key{};
    ImagePart part{};
    std::span<RenderJob> jobs;         // a copy of the pool's jobs; owned
    std::span<std::uint8_t> done;      // the pool's flags (skipFinishedJobs); owned
    std::span<std::uint8_t> snapshot;  // the flags as one write saw them; owned
    std::uint64_t resumed = 0;         // tiles taken up from the file
    std::uint64_t written = 0;         // tiles in the last file written
    int reason = 0;                    // the system's error number of the last failure
};

// Takes the path and a copy of the pool's jobs (in the image's coordinates,
// as init built them) for a render of `key` whose canvas is at `part`.
// NameTooLong when FILE or its hidden temporary name does not fit,
// OutOfMemory.
Result<void> initCheckpoint(TileCheckpoint& c, Allocator& allocator, std::string_view path,
                            const CheckpointKey& key, const ImagePart& part,
                            std::span<const RenderJob> jobs);
void freeCheckpoint(TileCheckpoint& c, Allocator& allocator);

// Reads FILE when it exists and takes up its tiles: their pixels into the
// canvas, their flags set in c.done. No file: nothing taken up. Errors, with
// `detail` naming FILE and the difference: CheckpointCorrupt (not a
// checkpoint, truncated, damaged), CheckpointTooNew, CheckpointMismatch (of
// another render), OutOfMemory and the system's errors reading it.
Result<void> loadCheckpoint(TileCheckpoint& c, Allocator& allocator, Canvas& canvas,
                            diag::Line& detail);

// The tiles flagged in c.done now.
std::uint64_t finishedTiles(const TileCheckpoint& c);

// Writes the tiles flagged now (reading each flag with acquire ordering, so
// that the tile's pixels are complete) to FILE, all or nothing. Errors: the
// system's, with c.reason set.
Result<void> saveCheckpoint(TileCheckpoint& c, const Canvas& canvas);

// Removes FILE, once the output it was kept for is in place.
void removeCheckpoint(TileCheckpoint& c);
