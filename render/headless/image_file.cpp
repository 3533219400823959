#include "render/headless/image_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    const std::string_view tail = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char c = tail[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != suffix[i]) return false;
    }
    return true;
}

// The system's error number of the failure just seen; EIO when it set none.
int lastErrno() { return errno != 0 ? errno : EIO; }

// Keeps the system's reason for the error line and names the error.
Error failed(PendingImage& image, int err) {
    image.reason = err;
    return errorFromErrno(err);
}

// Where the name begins in a path: after its last slash.
std::size_t nameStart(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

constexpr std::string_view tempSuffix = ".XXXXXX";

// "dir/name.png" -> finalPath "dir/name.png", tempPath "dir/.name.png.XXXXXX":
// hidden, in the same directory so that the final rename stays on one file
// system. NameTooLong when either does not fit, also when the hidden name is
// longer than a directory entry may be: an unnamed file would otherwise be
// refused its name only after the whole render.
Result<void> makeTempTemplate(PendingImage& image, std::string_view path) {
    const std::size_t start = nameStart(path);
    const std::size_t hiddenName = 1 + (path.size() - start) + tempSuffix.size();
    if (path.size() + 1 + tempSuffix.size() + 1 > sizeof image.tempPath || hiddenName > NAME_MAX) {
        return std::unexpected(failed(image, ENAMETOOLONG));
    }
    std::memcpy(image.finalPath, path.data(), path.size());
    image.finalPath[path.size()] = '\0';
    char* out = image.tempPath;
    out = std::copy_n(path.data(), start, out);
    *out++ = '.';
    out = std::copy(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), out);
    out = std::copy(tempSuffix.begin(), tempSuffix.end(), out);
    *out = '\0';
    return {};
}

// The name under which the kernel lets a process link an open unnamed file.
struct FdPath {
    char text[32];
};
FdPath procFdPath(int fd) {
    FdPath p{};
    std::snprintf(p.text, sizeof p.text, "/proc/self/fd/%d", fd);
    return p;
}

// An unnamed file in the destination's directory, or -1 when the file
// system (or an old kernel: EISDIR) has none, or /proc, through which it
// would be linked, is not there. The permissions are those of any new file
// under the current umask.
Result<int> openUnnamed(PendingImage& image) {
    char dir[PATH_MAX];
    const std::size_t len = nameStart(image.finalPath);
    if (len == 0) {
        std::strcpy(dir, ".");
    } else {
        std::memcpy(dir, image.finalPath, len);
        dir[len] = '\0';
    }
    const int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
        return std::unexpected(failed(image, errno));
    }
    if (access(procFdPath(fd).text, F_OK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives tempPath's last six letters (the X of the template) new values:
// random ones, or where no randomness can be had, the process id and the
// attempt, which another writer is unlikely to pick at the same moment.
void renameTemp(PendingImage& image, int attempt) {
    constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint64_t>(getpid()) * 1000 + static_cast<std::uint64_t>(attempt);
    }
    char* x = image.tempPath + std::strlen(image.tempPath) - tempSuffix.size() + 1;
    for (std::size_t i = 1; i < tempSuffix.size(); ++i, bits /= letters.size()) {
        *x++ = letters[bits % letters.size()];
    }
}

// Names the complete unnamed file: the destination itself when nothing is
// there (in one step, nothing to clean up), otherwise a fresh hidden name
// that is then renamed over the older image.
Result<void> linkIntoPlace(PendingImage& image, int fd) {
    const FdPath source = procFdPath(fd);
    if (linkat(AT_FDCWD, source.text, AT_FDCWD, image.finalPath, AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != EEXIST) return std::unexpected(failed(image, errno));
    for (int attempt = 0;; ++attempt) {
        renameTemp(image, attempt);
        if (linkat(AT_FDCWD, source.text, AT_FDCWD, image.tempPath, AT_SYMLINK_FOLLOW) == 0) break;
        if (errno != EEXIST || attempt == 100) return std::unexpected(failed(image, errno));
    }
    image.named = 1;
    if (rename(image.tempPath, image.finalPath) != 0) return std::unexpected(failed(image, errno));
    image.named = 0;
    return {};
}

// mkstemp makes the file 0600; an image gets the permissions any new file
// would get under the current umask.
void setDefaultPermissions(int fd) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, static_cast<mode_t>(0666 & ~mask));
}

[[noreturn]] void pngFailed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

bool writePpm(FILE* file, const Canvas& canvas) {
    if (std::fprintf(file, "P6\n%llu %llu\n255\n", static_cast<unsigned long long>(canvas.width),
                     static_cast<unsigned long long>(canvas.height)) < 0) {
        return false;
    }
    unsigned char rgb[3 * 1024];
    std::size_t used = 0;
    for (const Pixel p : canvas.pixels) {
        rgb[used++] = static_cast<unsigned char>(p >> 16);
        rgb[used++] = static_cast<unsigned char>(p >> 8);
        rgb[used++] = static_cast<unsigned char>(p);
        if (used == sizeof rgb) {
            if (std::fwrite(rgb, 1, used, file) != used) return false;
            used = 0;
        }
    }
    return std::fwrite(rgb, 1, used, file) == used;
}

bool writeImage(FILE* file, ImageFormat format, const Canvas& canvas) {
    return format == ImageFormat::png
               ? writePngPixels(file, canvas.pixels, canvas.width, canvas.height)
               : writePpm(file, canvas);
}

// Writes the image through stdio, makes it durable and, for an unnamed
// file, names it; closes the file in every case.
Result<void> writeAndClose(PendingImage& image, const Canvas& canvas) {
    FILE* file = fdopen(image.fd, "wb");
    if (file == nullptr) return std::unexpected(failed(image, lastErrno()));
    image.fd = -1;  // the stream owns it now
    errno = 0;
    const bool ok = writeImage(file, image.format, canvas) && std::fflush(file) == 0 &&
                    fsync(fileno(file)) == 0;
    Result<void> placed{};
    if (!ok) {
        placed = std::unexpected(failed(image, lastErrno()));
    } else if (image.unnamed) {
        placed = linkIntoPlace(image, fileno(file));
    }
    const bool closed = std::fclose(file) == 0;
    if (placed && !closed) return std::unexpected(failed(image, lastErrno()));
    return placed;
}

}  // namespace

// libpng reports failures by longjmp to here; nothing in this frame has a
// destructor, and nothing set after setjmp is read after the jump.
bool writePngPixels(FILE* file, std::span<const std::uint32_t> pixels, std::uint64_t width,
                    std::uint64_t height) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The words are B, G, R, A bytes in memory: libpng swaps to RGB and
    // drops the fourth byte itself, so rows go out without a copy.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (std::uint64_t y = 0; y < height; ++y) {
        png_write_row(png, reinterpret_cast<png_const_bytep>(pixels.data() + y * width));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

Result<ImageFormat> imageFormatFor(std::string_view path) {
    if (endsWithNoCase(path, ".png")) return ImageFormat::png;
    if (endsWithNoCase(path, ".ppm")) return ImageFormat::ppm;
    return std::unexpected(Error::UnknownImageFormat);
}

Result<ImageFormat> imageFormatNamed(std::string_view name) {
    if (name == "png") return ImageFormat::png;
    if (name == "ppm") return ImageFormat::ppm;
    return std::unexpected(Error::UnknownImageFormat);
}

Result<void> openPendingImage(PendingImage& image, std::string_view path,
                              std::optional<ImageFormat> format) {
    if (!format) {
        const auto byName = imageFormatFor(path);
        if (!byName) return std::unexpected(byName.error());
        format = *byName;
    }
    image.format = *format;
    if (auto ok = makeTempTemplate(image, path); !ok) return ok;

    // Linking or renaming would refuse a directory only after the whole render.
    struct stat st {};
    if (stat(image.finalPath, &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::unexpected(failed(image, EISDIR));
    }
    const auto unnamed = openUnnamed(image);
    if (!unnamed) return std::unexpected(unnamed.error());
    if (*unnamed >= 0) {
        image.fd = *unnamed;
        image.unnamed = true;
        return {};
    }
    image.fd = mkostemp(image.tempPath, O_CLOEXEC);
    if (image.fd < 0) return std::unexpected(failed(image, errno));
    image.named = 1;
    setDefaultPermissions(image.fd);
    return {};
}

Result<void> commitPendingImage(PendingImage& image, const Canvas& canvas) {
    auto written = writeAndClose(image, canvas);
    if (written && !image.unnamed && rename(image.tempPath, image.finalPath) != 0) {
        written = std::unexpected(failed(image, errno));
    }
    if (!written) {
        abandonPendingImage(image);
        return written;
    }
    image.named = 0;
    return {};
}

void abandonPendingImage(PendingImage& image) {
    if (image.fd >= 0) close(image.fd);
    image.fd = -1;
    removePendingFile(image);
    image.named = 0;
}

void removePendingFile(const PendingImage& image) {
    if (image.named != 0) unlink(image.tempPath);
}

Result<void> writeImageToStandardOutput(const Canvas& canvas, ImageFormat format, int& reason) {
    errno = 0;
    if (writeImage(stdout, format, canvas) && std::fflush(stdout) == 0) return {};
    reason = lastErrno();
    return std::unexpected(errorFromErrno(reason));
}
