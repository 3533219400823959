/*
 * Saves the finished tiles of a render to a file and takes them up again in a later run of the
 * same render. The file holds a header, one flag byte per job, then the pixels of the flagged
 * tiles in job order, cut to the canvas. initCheckpoint must come first, as it sets the paths and
 * arrays the other calls use; loadCheckpoint then fills the canvas and the done flags before
 * rendering, and saveCheckpoint can run while tiles are still being finished. A save writes a
 * temporary file and renames it over the old one, while a load changes the canvas only after every
 * check has passed.
 */
#include "render/headless/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "checkpoints are little-endian, written as the memory holds them");

namespace {

// mkostemp requires the template to end in six X characters; saveCheckpoint relies on this suffix
// being the last part of tempPath.
constexpr std::string_view tempSuffix = ".XXXXXX";

// Keeps the system's reason in the checkpoint for the caller's message. An err of 0, as after a
// write that made no progress without setting errno, becomes EIO so that a failure never carries
// the reason "success".
Error failed(TileCheckpoint& c, int err) {
    c.reason = err != 0 ? err : EIO;
    return errorFromErrno(c.reason);
}

// The part of a job's tile that lies in the canvas, in canvas coordinates.
struct CanvasRect {
    // Half-open ranges: x1 and y1 lie one past the last pixel.
    std::uint64_t x0, x1, y0, y1;
    std::uint64_t words() const { return (x1 - x0) * (y1 - y0); }
};
// Jobs are in image coordinates and the canvas begins at c.part. With part.x0 = 100 and a canvas
// 50 wide, a job from x 96 to 112 is cut to 100 to 112 and returned as 0 to 12.
CanvasRect inCanvas(const TileCheckpoint& c, const Canvas& canvas, const RenderJob& job) {
    const std::uint64_t x0 = std::max(job.x0, c.part.x0);
    const std::uint64_t y0 = std::max(job.y0, c.part.y0);
    const std::uint64_t x1 = std::min(job.x1, c.part.x0 + canvas.width);
    const std::uint64_t y1 = std::min(job.y1, c.part.y0 + canvas.height);
    // Without overlap the subtractions below could wrap around, as the values are unsigned. The
    // zero rectangle has no words and makes the callers' row loops do nothing.
    if (x0 >= x1 || y0 >= y1) return {0, 0, 0, 0};
    return {x0 - c.part.x0, x1 - c.part.x0, y0 - c.part.y0, y1 - c.part.y0};
}

// The acquire load pairs with a release store by the thread that finished the tile: whoever sees
// the flag set then also sees the tile's pixels.
std::uint8_t flagNow(const TileCheckpoint& c, std::size_t i) {
    return std::atomic_ref<std::uint8_t>(c.done[i]).load(std::memory_order_acquire);
}

// Leaves the checksum at 0, the value it must have while the header is being summed.
CheckpointHeader headerFor(const TileCheckpoint& c, std::uint64_t finished, std::uint64_t payload) {
    CheckpointHeader h{};
    std::memcpy(h.magic, kCheckpointMagic, sizeof h.magic);
    h.version = kCheckpointVersion;
    h.streams = c.key.tileStreams ? 1 : 0;
    h.width = c.key.width;
    h.height = c.key.height;
    h.samples = c.key.samples;
    h.regionX0 = c.key.region.x0;
    h.regionY0 = c.key.region.y0;
    h.regionX1 = c.key.region.x1;
    h.regionY1 = c.key.region.y1;
    // The tile size and job count fix what each flag byte refers to, so loading compares them too.
    h.tileSize = ThreadedRenderer::tileSize;
    h.jobs = c.jobs.size();
    h.finished = finished;
    h.payload = payload;
    return h;
}

std::span<const std::uint8_t> bytesOf(const CheckpointHeader& h) {
    return {reinterpret_cast<const std::uint8_t*>(&h), sizeof h};
}

// The checksum of a header, its own field read as 0, and the payload.
std::uint64_t checksumOf(CheckpointHeader h, std::span<const std::uint8_t> payload) {
    // The header was passed by value, so the caller's copy keeps the stored checksum for the
    // comparison.
    h.checksum = 0;
    return checkpointChecksum(checkpointChecksum(kChecksumStart, bytesOf(h)), payload);
}

// Writes through a buffer, summing what goes out.
struct HashedWriter {
    // A failure is remembered in ok and stops further writes, so callers can put everything and
    // check once after the last flush.
    int fd = -1;
    std::uint64_t hash = kChecksumStart;
    std::uint8_t buf[1 << 16];
    std::size_t used = 0;
    bool ok = true;

    void flush() {
        std::size_t off = 0;
        while (ok && off < used) {
            const ssize_t n = write(fd, buf + off, used - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else off += static_cast<std::size_t>(n);
        }
        // Emptied even after a failure. Otherwise put would find no room in a full buffer and loop
        // forever.
        used = 0;
    }
    void put(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        // Summed before buffering, so the hash does not depend on where the buffer happens to be
        // flushed.
        hash = checkpointChecksum(hash, {p, n});
        while (n > 0) {
            // Room is never 0, because a full buffer is flushed at once. From an empty buffer,
            // 70,000 bytes go as 65,536, a flush, and 4,464 that stay behind.
            const std::size_t room = std::min(n, sizeof buf - used);
            std::memcpy(buf + used, p, room);
            used += room;
            p += room;
            n -= room;
            if (used == sizeof buf) flush();
        }
    }
};

// Writes at a given offset without moving the file position, continuing after short writes and
// interrupted calls.
bool writeAll(int fd, const void* data, std::size_t n, off_t at) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

// Reaching the end of the file before n bytes counts as a failure, so true means the whole buffer
// was filled.
bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The header, flags and pixels of the tiles flagged in c.snapshot.
bool writeContents(TileCheckpoint& c, const Canvas& canvas, int fd, std::uint64_t finished,
                   std::uint64_t payload) {
    CheckpointHeader h = headerFor(c, finished, payload);
    // On the heap because of its 64 KiB buffer.
    auto* w = new (std::nothrow) HashedWriter;
    if (w == nullptr) return false;
    w->fd = fd;
    w->put(&h, sizeof h);
    w->put(c.snapshot.data(), c.snapshot.size());
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
        // Uses the snapshot and not the live flags: a tile finished during the write would
        // otherwise add pixels that the flags and header already written do not announce.
        if (c.snapshot[i] == 0) continue;
        const CanvasRect r = inCanvas(c, canvas, c.jobs[i]);
        for (std::uint64_t y = r.y0; y < r.y1; ++y) {
            // Holds one row of a tile, so no job may be wider than tileSize.
            Pixel row[ThreadedRenderer::tileSize];
            for (std::uint64_t x = r.x0; x < r.x1; ++x) {
                row[x - r.x0] = loadPixel(canvas.pixels[y * canvas.width + x]);
            }
            w->put(row, (r.x1 - r.x0) * sizeof(Pixel));
        }
    }
    w->flush();
    // The checksum counts the header with its own field 0, as it was put.
    h.checksum = w->hash;
    // The header went out first with checksum 0, since the sum is known only at the end; now just
    // that field is overwritten in place.
    const bool ok =
        w->ok && writeAll(fd, &h.checksum, sizeof h.checksum, offsetof(CheckpointHeader, checksum));
    delete w;
    return ok;
}

// "its width is 300, this render's 600": the first field in which a
// checkpoint's render differs from this one, or false when none does.
bool describeMismatch(diag::Line& d, const CheckpointHeader& h, const TileCheckpoint& c) {
    // Returns true in every case, so that a comparison can describe the difference and report it
    // in one statement.
    const auto differs = [&](std::string_view what, std::uint64_t there, std::uint64_t here) {
        d.text("its ").text(what).text(" is ").num(there).text(", this render's ").num(here);
        return true;
    };
    if (h.width != c.key.width) return differs("width", h.width, c.key.width);
    if (h.height != c.key.height) return differs("height", h.height, c.key.height);
    if (h.samples != c.key.samples) return differs("sample count", h.samples, c.key.samples);
    const PixelRegion& r = c.key.region;
    if (h.regionX0 != r.x0 || h.regionY0 != r.y0 || h.regionX1 != r.x1 || h.regionY1 != r.y1) {
        d.text("its region is ").num(h.regionX0).text(",").num(h.regionY0).text(",");
        d.num(h.regionX1).text(",").num(h.regionY1).text(", this render's ").num(r.x0).text(",");
        d.num(r.y0).text(",").num(r.x1).text(",").num(r.y1);
        return true;
    }
    if (h.streams != (c.key.tileStreams ? 1u : 0u)) {
        d.text("its random streams are not tile streams");
        return true;
    }
    if (h.tileSize != ThreadedRenderer::tileSize) {
        return differs("tile size", h.tileSize, ThreadedRenderer::tileSize);
    }
    return false;
}

// The flag bytes must be 0 or 1, as many set as the header says, and the
// pixels of exactly those tiles must follow them.
bool payloadFits(const TileCheckpoint& c, const Canvas& canvas, const CheckpointHeader& h,
                 std::span<const std::uint8_t> flags) {
    // The flags are one byte per job, so a different job count would shift the start of the
    // pixels.
    if (h.jobs != c.jobs.size() || h.payload < h.jobs) return false;
    std::uint64_t set = 0, words = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] > 1) return false;
        if (flags[i] == 0) continue;
        ++set;
        words += inCanvas(c, canvas, c.jobs[i]).words();
    }
    // With 4 jobs and two flagged tiles of 16 by 16 pixels, the payload must be 4 + 512 *
    // sizeof(Pixel) bytes. The sizes come from inCanvas, the same cut that saving applies.
    return set == h.finished && h.payload == h.jobs + words * sizeof(Pixel);
}

// Walks the pixels in the order writeContents put them, with nothing in the file to mark where a
// tile begins, so both loops must change together. The stores are plain ones, so this has to
// happen before render threads use the canvas or the flags.
void takeUp(TileCheckpoint& c, Canvas& canvas, std::span<const std::uint8_t> flags,
            const std::uint8_t* pixels) {
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
        if (flags[i] == 0) continue;
        c.done[i] = 1;
        ++c.resumed;
        const CanvasRect r = inCanvas(c, canvas, c.jobs[i]);
        for (std::uint64_t y = r.y0; y < r.y1; ++y) {
            const std::size_t bytes = (r.x1 - r.x0) * sizeof(Pixel);
            std::memcpy(&canvas.pixels[y * canvas.width + r.x0], pixels, bytes);
            pixels += bytes;
        }
    }
}

// Reads and checks an open checkpoint of `size` bytes.
Result<void> loadFrom(TileCheckpoint& c, Allocator& allocator, Canvas& canvas, int fd,
                      std::uint64_t size, diag::Line& detail) {
    const auto refuse = [](Error e) { return std::unexpected(e); };
    CheckpointHeader h{};
    // The magic is read first, as far as the file reaches, so a short file of another kind is
    // called no checkpoint, while one that breaks off inside the header is called truncated.
    const std::uint64_t magicBytes = std::min<std::uint64_t>(size, sizeof h.magic);
    if (!readAll(fd, reinterpret_cast<std::uint8_t*>(&h), magicBytes)) {
        detail.text("cannot read checkpoint ").text(c.path).text(": ").text(std::strerror(EIO));
        return refuse(Error::InputOutput);
    }
    // Comparing zero bytes finds no difference, so an empty file needs its own test.
    if (std::memcmp(h.magic, kCheckpointMagic, magicBytes) != 0 || size == 0) {
        detail.text(c.path).text(" is not a checkpoint of pathtracer-render");
        return refuse(Error::CheckpointCorrupt);
    }
    if (size < sizeof h ||
        !readAll(fd, reinterpret_cast<std::uint8_t*>(&h) + magicBytes, sizeof h - magicBytes)) {
        detail.text(c.path).text(" is truncated: ").num(size).text(" bytes, less than its header");
        return refuse(Error::CheckpointCorrupt);
    }
    // Tested before the sizes and the checksum, as a newer format may lay those out differently
    // and would wrongly be called damaged.
    if (h.version > kCheckpointVersion) {
        detail.text(c.path).text(" has format version ").num(h.version);
        detail.text(", newer than version ").num(kCheckpointVersion).text(", which this ");
        detail.text("pathtracer-render reads");
        return refuse(Error::CheckpointTooNew);
    }
    if (h.version == 0) {
        detail.text(c.path).text(" is damaged: it has format version 0");
        return refuse(Error::CheckpointCorrupt);
    }
    // The size is at least a header's by now, so the subtraction cannot wrap. The test also ties
    // the announced payload to the real file size before that much memory is allocated.
    if (size - sizeof h != h.payload) {
        detail.text(c.path);
        if (size - sizeof h < h.payload) detail.text(" is truncated: ");
        else detail.text(" is damaged: ");
        detail.num(size).text(" bytes where its header announces ").num(sizeof h + h.payload);
        return refuse(Error::CheckpointCorrupt);
    }
    auto buffer = allocArray<std::uint8_t>(allocator, h.payload);
    if (!buffer) {
        detail.text("no memory to read checkpoint ").text(c.path);
        return refuse(buffer.error());
    }
    const std::span<std::uint8_t> payload(*buffer, h.payload);
    Result<void> result{};
    diag::Line difference;
    // The order decides the message: the checksum comes before the comparison with this render, so
    // a damaged width is reported as damage and not as another render's. Nothing is taken up until
    // all tests pass.
    if (!readAll(fd, payload.data(), payload.size())) {
        detail.text("cannot read checkpoint ").text(c.path).text(": ").text(std::strerror(EIO));
        result = refuse(Error::InputOutput);
    } else if (checksumOf(h, payload) != h.checksum) {
        detail.text(c.path).text(" is damaged: its checksum does not match its contents");
        result = refuse(Error::CheckpointCorrupt);
    } else if (describeMismatch(difference, h, c)) {
        detail.text(c.path).text(" belongs to another render: ").text(difference.view());
        result = refuse(Error::CheckpointMismatch);
    } else if (!payloadFits(c, canvas, h, payload.first(c.jobs.size()))) {
        detail.text(c.path).text(" is damaged: its tiles do not fit its image");
        result = refuse(Error::CheckpointCorrupt);
    } else {
        takeUp(c, canvas, payload.first(c.jobs.size()), payload.data() + c.jobs.size());
        // The file on disk already holds exactly these tiles.
        c.written = c.resumed;
    }
    freeArray(allocator, payload.data(), payload.size());
    return result;
}

}  // namespace

// Each byte is mixed in by an xor and a multiplication modulo 2^64, so order matters. Passing an
// earlier result as hash continues the sum, and pieces give the same value as the whole.
std::uint64_t checkpointChecksum(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3u;
    return hash;
}

// Gathers the options that loading compares with the file's header; a difference in any option
// outside the key goes unnoticed there.
CheckpointKey checkpointKeyOf(const HeadlessOptions& options) {
    return CheckpointKey{.width = options.width,
                         .height = options.height,
                         .samples = options.samples,
                         .region = outputRegion(options),
                         .tileStreams = usesTileStreams(options)};
}

Result<void> initCheckpoint(TileCheckpoint& c, Allocator& allocator, std::string_view path,
                            const CheckpointKey& key, const ImagePart& part,
                            std::span<const RenderJob> jobs) {
    // "dir/name" -> tempPath "dir/.name.XXXXXX", in the same directory so that
    // the rename stays on one file system.
    const std::size_t slash = path.rfind('/');
    // For "out/a.ckpt" start is 4 and the temporary name is "out/.a.ckpt.XXXXXX". That takes 10 +
    // 2 + 7 = 19 bytes, the 2 being the dot and the terminator, and its last component has 1 + 6 +
    // 7 = 14 characters to hold against NAME_MAX.
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (path.size() + 2 + tempSuffix.size() > sizeof c.tempPath ||
        1 + (path.size() - start) + tempSuffix.size() > NAME_MAX) {
        c.reason = ENAMETOOLONG;
        return std::unexpected(Error::NameTooLong);
    }
    std::memcpy(c.path, path.data(), path.size());
    c.path[path.size()] = '\0';
    char* out = std::copy_n(path.data(), start, c.tempPath);
    *out++ = '.';
    out = std::copy(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), out);
    out = std::copy(tempSuffix.begin(), tempSuffix.end(), out);
    *out = '\0';
    c.key = key;
    c.part = part;
    auto copy = allocArray<RenderJob>(allocator, jobs.size());
    auto done = allocArray<std::uint8_t>(allocator, jobs.size());
    auto snapshot = allocArray<std::uint8_t>(allocator, jobs.size());
    // Each array that was obtained is recorded before the failure test, so freeCheckpoint can
    // release those when another is missing.
    if (copy) c.jobs = {*copy, jobs.size()};
    if (done) c.done = {*done, jobs.size()};
    if (snapshot) c.snapshot = {*snapshot, jobs.size()};
    if (!copy || !done || !snapshot) {
        freeCheckpoint(c, allocator);
        return std::unexpected(Error::OutOfMemory);
    }
    std::copy(jobs.begin(), jobs.end(), c.jobs.begin());
    // No tile is done at the start. The snapshot needs no such fill, because each save sets all of
    // its entries before reading them.
    std::fill(c.done.begin(), c.done.end(), std::uint8_t{0});
    return {};
}

// Must get the allocator that initCheckpoint used. The spans are cleared so that no pointer to
// freed memory remains.
void freeCheckpoint(TileCheckpoint& c, Allocator& allocator) {
    freeArray(allocator, c.jobs.data(), c.jobs.size());
    freeArray(allocator, c.done.data(), c.done.size());
    freeArray(allocator, c.snapshot.data(), c.snapshot.size());
    c.jobs = {};
    c.done = {};
    c.snapshot = {};
}

Result<void> loadCheckpoint(TileCheckpoint& c, Allocator& allocator, Canvas& canvas,
                            diag::Line& detail) {
    const int fd = open(c.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file is the normal case of a first run: success, with nothing resumed and detail left
        // empty.
        if (errno == ENOENT) return {};
        const Error e = failed(c, errno);
        detail.text("cannot read checkpoint ")
            .text(c.path)
            .text(": ")
            .text(std::strerror(c.reason));
        return std::unexpected(e);
    }
    struct stat st {};
    Result<void> result{};
    if (fstat(fd, &st) != 0) {
        result = std::unexpected(failed(c, errno));
        detail.text("cannot read checkpoint ")
            .text(c.path)
            .text(": ")
            .text(std::strerror(c.reason));
    } else if (!S_ISREG(st.st_mode)) {
        // The checks in loadFrom rest on st_size, which gives the length of the contents only for
        // a regular file.
        detail.text("checkpoint ").text(c.path).text(" is not a regular file");
        result = std::unexpected(Error::NotRegularFile);
    } else {
        result = loadFrom(c, allocator, canvas, fd, static_cast<std::uint64_t>(st.st_size), detail);
    }
    close(fd);
    return result;
}

// Adds up the flags, relying on their being 0 or 1. While tiles are still being rendered the
// result may be out of date as soon as it is returned.
std::uint64_t finishedTiles(const TileCheckpoint& c) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < c.done.size(); ++i) n += flagNow(c, i);
    return n;
}

// Fixes the set of tiles first; those finished later wait for the next save. The snapshot and
// tempPath are shared by all saves, so two must not run at once.
Result<void> saveCheckpoint(TileCheckpoint& c, const Canvas& canvas) {
    std::uint64_t finished = 0, words = 0;
    for (std::size_t i = 0; i < c.done.size(); ++i) {
        c.snapshot[i] = flagNow(c, i);
        if (c.snapshot[i] == 0) continue;
        ++finished;
        words += inCanvas(c, canvas, c.jobs[i]).words();
    }
    // mkstemp fills in the X; each write takes a fresh name.
    std::memcpy(c.tempPath + std::strlen(c.tempPath) - tempSuffix.size() + 1, "XXXXXX", 6);
    const int fd = mkostemp(c.tempPath, O_CLOEXEC);
    if (fd < 0) return std::unexpected(failed(c, errno));
    // The payload is one flag byte per job plus the flagged pixels, the same sum that payloadFits
    // demands on loading.
    bool ok = writeContents(c, canvas, fd, finished, c.jobs.size() + words * sizeof(Pixel));
    int err = ok ? 0 : errno;
    // The data must reach the disk before the rename; otherwise a power loss could leave the final
    // name on a file with missing contents.
    if (ok && fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    // Closes in every case, but keeps the error of an earlier step if there was one.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The rename replaces the old checkpoint in one step, so a reader finds either the old file or
    // the complete new one.
    if (ok && rename(c.tempPath, c.path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // Only the temporary file is removed; the previous checkpoint stays, and so does
        // c.written.
        unlink(c.tempPath);
        return std::unexpected(failed(c, err));
    }
    c.written = finished;
    return {};
}

void removeCheckpoint(TileCheckpoint& c) {
    // An empty path means no checkpoint was set up. The result of unlink is ignored, so a file
    // that was never written is no error.
    if (c.path[0] != '\0') unlink(c.path);
}
