/*
 * Checks how a finished canvas reaches the disk as PNG or PPM through a pending image that is
 * first opened, then either committed or abandoned. The fixture gives each test its own directory
 * and a patterned canvas, and files are read back by separate decoders, libpng for PNG and a small
 * parser for PPM. Most checks also list the directory, because a temporary file left behind is as
 * much a failure as wrong pixels. The failure tests call the open and commit steps themselves to
 * look at the error and the system's error number in between.
 */
#include "render/headless/image_file.hpp"

#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/named_case.hpp"
#include "tests/support/test_allocators.hpp"

namespace {

using testsupport::PrintTo;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A fresh directory per test, removed with everything in it.
class ImageFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a
        // writable string of its own.
        std::string templ = testing::TempDir() + "imagefile.XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override {
        // Runs for tests that never made a canvas too, so deinit is also called on a default
        // canvas. The pixels go back while the resource they came from is still alive.
        canvas.deinit();
        fs::remove_all(dir);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        // A directory is iterated in no particular order, so the names are sorted before they are
        // compared with a fixed list. Hidden names are listed as well, which is how a leftover
        // temporary file is noticed.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A canvas whose red, green and blue bytes all differ, so that a swapped
    // channel or a shifted row shows.
    void makeCanvas(std::uint64_t width, std::uint64_t height) {
        auto c = Canvas::initAlloc(res, width, height);
        ASSERT_TRUE(c.has_value());
        canvas = *c;
        for (std::uint64_t i = 0; i < canvas.pixels.size(); ++i) {
            // Pixel 0 gets red 0, green 85 and blue 170, pixel 1 gets 7, 92 and 191. Each byte is
            // masked, so the growing value wraps at 256 and does not reach the next channel.
            const auto v = static_cast<std::uint32_t>(i * 7);
            canvas.pixels[i] = 0xFF000000u | ((v & 0xFF) << 16) | (((v + 85) & 0xFF) << 8) |
                               ((v * 3 + 170) & 0xFF);
        }
    }
    // The bytes both formats must decode to: red, green, blue for each pixel in canvas order, with
    // the alpha byte left out. The casts keep the low eight bits of the shifted word.
    Bytes expectedRgb() const {
        Bytes rgb;
        for (const Pixel p : canvas.pixels) {
            rgb.push_back(static_cast<unsigned char>(p >> 16));
            rgb.push_back(static_cast<unsigned char>(p >> 8));
            rgb.push_back(static_cast<unsigned char>(p));
        }
        return rgb;
    }
    // Opens and commits in one go for tests that need no look in between. An error from opening is
    // returned as it is and nothing is committed.
    Result<void> write(const std::string& name) {
        PendingImage image;
        if (auto opened = openPendingImage(image, (dir / name).string()); !opened) return opened;
        return commitPendingImage(image, canvas);
    }

    fs::path dir;
    // Declared before the canvas, so it is destroyed after it.
    CountingResource res;
    Canvas canvas;
};

// A file that cannot be opened gives an empty list rather than a failure of its own, so callers
// compare with content that is not empty.
Bytes fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Width, height and RGB bytes of a P6 file with maxval 255.
struct Decoded {
    // The zeros stay when a file cannot be decoded and match none of the sizes tested.
    std::uint64_t width = 0, height = 0;
    Bytes rgb;
};

Decoded readPpm(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Decoded d;
    in >> magic >> d.width >> d.height >> maxval;
    in.get();  // the single whitespace before the samples
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(maxval, 255);
    // Takes every remaining byte unformatted, so samples that happen to equal a space or a newline
    // are kept, and missing or surplus bytes at the end show up in the comparison.
    d.rgb.assign(std::istreambuf_iterator<char>(in), {});
    return d;
}

Decoded readPng(const fs::path& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Decoded d;
    if (!png_image_begin_read_from_file(&image, p.c_str())) {
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // here and the empty result returned.
        ADD_FAILURE() << "not a PNG: " << image.message;
        return d;
    }
    EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u) << "the alpha byte is dropped";
    // Set only after the file's own format was checked above, and before the size is computed,
    // because PNG_IMAGE_SIZE depends on it: three bytes per pixel here.
    image.format = PNG_FORMAT_RGB;
    d.width = image.width;
    d.height = image.height;
    d.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr));
    return d;
}

struct RoundTrip {
    const char* name;
    std::uint64_t width, height;
};
// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class ImageRoundTrip : public ImageFileTest, public testing::WithParamInterface<RoundTrip> {};

TEST_P(ImageRoundTrip, PngAndPpmHoldTheCanvasAndNothingElseIsLeft) {
    const RoundTrip& t = GetParam();
    makeCanvas(t.width, t.height);
    ASSERT_TRUE(write("out.png").has_value());
    ASSERT_TRUE(write("out.ppm").has_value());
    EXPECT_EQ(entries(), (std::vector<std::string>{"out.png", "out.ppm"}));

    for (const Decoded& d : {readPng(dir / "out.png"), readPpm(dir / "out.ppm")}) {
        EXPECT_EQ(d.width, t.width);
        EXPECT_EQ(d.height, t.height);
        EXPECT_EQ(d.rgb, expectedRgb());
    }
}

// The odd size has rows of 37 * 3 = 111 bytes, which is no multiple of 2 or 4, so padding at a
// row's end would shift everything after it. The wide one has 1500 * 2 * 3 = 9000 sample bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageRoundTrip,
                         testing::Values(RoundTrip{"one_pixel", 1, 1},
                                         RoundTrip{"wide", 1500, 2},  // more than one PPM chunk
                                         RoundTrip{"odd", 37, 5}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ImageFileTest, ExtensionIsMatchedInAnyCaseAndFilesGetUmaskPermissions) {
    makeCanvas(2, 2);
    // New files ask for 0666, and 0666 without the bits of 027 is 0640. A file that kept the 0600
    // usual for temporary files would fail the check below. The mask belongs to the whole process,
    // so the old one is put back after the write.
    const mode_t old = umask(027);
    ASSERT_TRUE(write("UPPER.PNG").has_value());
    umask(old);
    EXPECT_EQ(readPng(dir / "UPPER.PNG").rgb, expectedRgb());
    struct stat st {};
    ASSERT_EQ(stat((dir / "UPPER.PNG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ImageFileTest, ExistingImageIsReplacedWhole) {
    makeCanvas(4, 3);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // image is written. It has 49 bytes, while a 4x3 PPM with the shortest header needs 11 + 36 =
    // 47, so writing over it in place could leave a tail.
    std::ofstream(dir / "out.ppm") << "an older, longer file that must not shine through";
    ASSERT_TRUE(write("out.ppm").has_value());
    EXPECT_EQ(readPpm(dir / "out.ppm").rgb, expectedRgb());
    EXPECT_EQ(entries(), (std::vector<std::string>{"out.ppm"}));  // no hidden name left
}

struct OpenFailure {
    const char* name;
    std::string path;  // relative to the test directory
    Error expected;
    int reason;  // the system's error number kept for the error line; 0: none
};
class ImageOpenFailure : public ImageFileTest, public testing::WithParamInterface<OpenFailure> {};

TEST_P(ImageOpenFailure, IsReportedBeforeAnyWriteAndLeavesNoFile) {
    const OpenFailure& t = GetParam();
    // The directory and the plain file are what two of the cases run into. They are made for every
    // case, so the listing at the end is the same for all.
    fs::create_directory(dir / "sub.png");
    std::ofstream(dir / "plain") << "x";
    PendingImage image;
    const auto opened = openPendingImage(image, (dir / t.path).string());
    ASSERT_FALSE(opened.has_value());
    // Names are compared instead of enum values so that a failure prints readable text.
    EXPECT_EQ(errorName(opened.error()), errorName(t.expected));
    EXPECT_EQ(image.reason, t.reason);
    EXPECT_EQ(entries(), (std::vector<std::string>{"plain", "sub.png"}));
}

// Only the unknown extension has reason 0, as it is refused by name and not by a system call. The
// other cases must keep the errno of the call that failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageOpenFailure,
    testing::Values(OpenFailure{"missing_directory", "nowhere/out.png", Error::FileNotFound,
                                ENOENT},
                    OpenFailure{"is_a_directory", "sub.png", Error::IsDir, EISDIR},
                    OpenFailure{"under_a_file", "plain/out.ppm", Error::NotDir, ENOTDIR},
                    OpenFailure{"unknown_format", "out.bmp", Error::UnknownImageFormat, 0},
                    OpenFailure{"name_too_long", std::string(PATH_MAX, 'a') + ".png",
                                Error::NameTooLong, ENAMETOOLONG}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ImageFileTest, FailedWriteKeepsTheOldImageAndRemovesTheTemporaryFile) {
    makeCanvas(64, 64);
    std::ofstream(dir / "out.ppm") << "old";
    PendingImage image;
    // Opened before the limit is set, so that the failure can only come from the commit.
    ASSERT_TRUE(openPendingImage(image, (dir / "out.ppm").string()).has_value());

    // Files may not grow past 100 bytes while the image is written.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
    // limit fails with EFBIG instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
    // limit again. The canvas has 64 * 64 * 3 = 12288 sample bytes, far more than 100.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto committed = commitPendingImage(image, canvas);
    // The limit holds for every file the process writes, test reports included, so it is lifted
    // before any expectation can print.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), Error::Unexpected);  // EFBIG has no name of its own
    EXPECT_EQ(image.reason, EFBIG);                   // "File too large" on the error line
    EXPECT_EQ(entries(), (std::vector<std::string>{"out.ppm"}));
    EXPECT_EQ(fileBytes(dir / "out.ppm"), (Bytes{'o', 'l', 'd'}));
}

TEST_F(ImageFileTest, AbandonedImageLeavesNothingBehind) {
    PendingImage image;
    ASSERT_TRUE(openPendingImage(image, (dir / "out.png").string()).has_value());
    // While rendering, an unnamed file shows nowhere; the named temporary
    // file of a file system without unnamed files is the one entry.
    EXPECT_EQ(entries().size(), image.unnamed ? 0u : 1u);
    abandonPendingImage(image);
    EXPECT_TRUE(entries().empty());
}

}  // namespace
