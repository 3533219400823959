#include "render/headless/image_file.hpp"

#include <fcntl.h>
#include <png.h>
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

// "dir/name.png" -> "dir/.name.png.XXXXXX": hidden, in the same directory so
// that the final rename stays on one file system.
Result<void> makeTempTemplate(PendingImage& image, std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view suffix = ".XXXXXX";
    if (path.size() + 1 + suffix.size() + 1 > sizeof image.tempPath) {
        return std::unexpected(failed(image, ENAMETOOLONG));
    }
    std::memcpy(image.finalPath, path.data(), path.size());
    image.finalPath[path.size()] = '\0';
    char* out = image.tempPath;
    out = std::copy_n(path.data(), nameStart, out);
    *out++ = '.';
    out = std::copy(path.begin() + static_cast<std::ptrdiff_t>(nameStart), path.end(), out);
    out = std::copy(suffix.begin(), suffix.end(), out);
    *out = '\0';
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

// Writes the image through stdio and makes it durable; closes the file in
// every case.
Result<void> writeAndClose(PendingImage& image, const Canvas& canvas) {
    FILE* file = fdopen(image.fd, "wb");
    if (file == nullptr) return std::unexpected(failed(image, lastErrno()));
    image.fd = -1;  // the stream owns it now
    errno = 0;
    bool ok = image.format == ImageFormat::png
                  ? writePngPixels(file, canvas.pixels, canvas.width, canvas.height)
                  : writePpm(file, canvas);
    ok = ok && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const int failure = lastErrno();
    const bool closed = std::fclose(file) == 0;
    if (!ok) return std::unexpected(failed(image, failure));
    if (!closed) return std::unexpected(failed(image, lastErrno()));
    return {};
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

Result<void> openPendingImage(PendingImage& image, std::string_view path) {
    const auto format = imageFormatFor(path);
    if (!format) return std::unexpected(format.error());
    image.format = *format;
    if (auto ok = makeTempTemplate(image, path); !ok) return ok;

    // rename() would refuse a directory only after the whole render.
    struct stat st {};
    if (stat(image.finalPath, &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::unexpected(failed(image, EISDIR));
    }
    image.fd = mkostemp(image.tempPath, O_CLOEXEC);
    if (image.fd < 0) {
        image.tempPath[0] = '\0';
        return std::unexpected(failed(image, errno));
    }
    setDefaultPermissions(image.fd);
    return {};
}

Result<void> commitPendingImage(PendingImage& image, const Canvas& canvas) {
    auto written = writeAndClose(image, canvas);
    if (written && rename(image.tempPath, image.finalPath) != 0) {
        written = std::unexpected(failed(image, errno));
    }
    if (!written) {
        abandonPendingImage(image);
        return written;
    }
    image.tempPath[0] = '\0';
    return {};
}

void abandonPendingImage(PendingImage& image) {
    if (image.fd >= 0) close(image.fd);
    image.fd = -1;
    removePendingFile(image);
    image.tempPath[0] = '\0';
}

void removePendingFile(const PendingImage& image) {
    if (image.tempPath[0] != '\0') unlink(image.tempPath);
}
