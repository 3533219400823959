// Writing a canvas to an image file, all or nothing.
//
// The pixels go to an unnamed file (O_TMPFILE) in the destination's
// directory, which is synced and only then given a name: linked to the
// destination, or when an older image is there, linked to a hidden name
// beside it and renamed over it. A run that ends in any way before that,
// even by SIGKILL, leaves nothing behind. Where the file system has no
// unnamed files, a hidden temporary file beside the destination takes their
// place and is renamed over it; a run that fails or is interrupted by a
// catchable signal removes it. Either way the destination is the complete
// new image or whatever it was before.
#pragma once

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "src/canvas/canvas.hpp"
#include "src/support/error.hpp"

// PNG (8-bit RGB) or binary PPM (P6), told by the name's extension, in any
// letter case. UnknownImageFormat for any other name.
enum class ImageFormat { png, ppm };
Result<ImageFormat> imageFormatFor(std::string_view path);

// "png" or "ppm", exactly. UnknownImageFormat for anything else.
Result<ImageFormat> imageFormatNamed(std::string_view name);

// An image being written. Paths live in fixed buffers so that a signal
// handler may read tempPath (see removePendingFile).
struct PendingImage {
    ImageFormat format = ImageFormat::png;
    int fd = -1;           // the open temporary file, or -1
    bool unnamed = false;  // fd has no name yet (O_TMPFILE)
    char finalPath[PATH_MAX] = {};
    char tempPath[PATH_MAX] = {};
    // Set while tempPath names a file of this run, the one thing an
    // interrupted run has to remove.
    volatile std::sig_atomic_t named = 0;
    // The system's error number behind the last failure, for its reason
    // (strerror); 0 when none was the system's.
    int reason = 0;
};

// Creates the temporary file for `path` up front, so that an output that
// cannot be written is reported before any rendering. The format is
// `format` when given, else the one the extension names. Errors: the
// format's, NameTooLong, IsDir when `path` is a directory, and the operating
// system's (FileNotFound, NotDir, AccessDenied, ...). `image` is filled in
// place; it must stay where it is while a signal handler may look at it.
Result<void> openPendingImage(PendingImage& image, std::string_view path,
                              std::optional<ImageFormat> format = std::nullopt);

// Writes every pixel (alpha dropped), syncs, closes and renames the file into
// place. On failure the temporary file is removed and the destination is
// left untouched.
Result<void> commitPendingImage(PendingImage& image, const Canvas& canvas);

// Closes and removes the temporary file; the destination is not touched.
void abandonPendingImage(PendingImage& image);

// Only removes the temporary file: async-signal-safe, for an interrupted run.
void removePendingFile(const PendingImage& image);

// Writes the image to standard output and flushes it. On failure `reason`
// is the system's error number (EPIPE when the reader has gone: the caller
// ignores SIGPIPE so that it gets the error, not the signal).
Result<void> writeImageToStandardOutput(const Canvas& canvas, ImageFormat format, int& reason);

// Writes width x height pixels, row by row, as an 8-bit RGB PNG to `file`:
// each word is 0xAARRGGBB (the canvas's packing) and its alpha is dropped.
// Nothing in the file depends on the time or the machine. False when libpng
// fails; `file` stays open either way.
bool writePngPixels(FILE* file, std::span<const std::uint32_t> pixels, std::uint64_t width,
                    std::uint64_t height);
