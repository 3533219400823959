// Presentation by differences, seen on the wire of a fake X server.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/window/adapters/rx11.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/fake_display.hpp"

namespace {

using testsupport::PrintTo;

// The two ids differ in their low byte, so a request that swapped window and graphics context
// would fail the checks below.
constexpr std::uint32_t kWindow = 0x00400001;
constexpr std::uint32_t kGc = 0x00400002;
constexpr Pixel kBlack = 0xFF000000;
constexpr Pixel kA = 0xFF112233;
constexpr Pixel kB = 0xFF445566;

// One run as the three requests carry it.
struct SentRun {
    Pixel color;
    std::int16_t x;
    std::int16_t y;
    std::uint16_t length;
    friend bool operator==(const SentRun&, const SentRun&) = default;
};

// std::hex stays in force on the stream until std::dec undoes it; without that the coordinates and
// the length would print in hex as well.
void PrintTo(const SentRun& r, std::ostream* os) {
    *os << "{0x" << std::hex << r.color << std::dec << " at " << r.x << "," << r.y << " len "
        << r.length << "}";
}

template <class T>
T at(const fakex::Bytes& b, std::size_t offset) {
    // Copying through memcpy allows an offset that is not aligned for T. The value is read in the
    // host's byte order, and no bound is checked, so the caller must make sure that offset +
    // sizeof(T) lies inside b.
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Splits the client's bytes into CreateGC / PolyFillRectangle / FreeGC
// triples, checking each request's fixed fields on the way.
std::vector<SentRun> decodeRuns(const fakex::Bytes& b) {
    std::vector<SentRun> runs;
    // A run is 20 + 20 + 8 bytes. The length fields checked below count units of 4 bytes, hence 5,
    // 5 and 2.
    EXPECT_EQ(b.size() % 48, 0u) << "a run is 48 bytes on the wire";
    // The size check above does not stop the function, so the loop condition itself keeps at()
    // inside the buffer: a trailing piece shorter than 48 bytes is never read.
    for (std::size_t i = 0; i + 48 <= b.size(); i += 48) {
        EXPECT_EQ(b[i], 55);  // CreateGC
        EXPECT_EQ(at<std::uint16_t>(b, i + 2), 5);
        EXPECT_EQ(at<std::uint32_t>(b, i + 4), kGc);
        EXPECT_EQ(at<std::uint32_t>(b, i + 8), kWindow);
        EXPECT_EQ(at<std::uint32_t>(b, i + 12), 4u);  // foreground only
        EXPECT_EQ(b[i + 20], 70);                     // PolyFillRectangle
        EXPECT_EQ(at<std::uint16_t>(b, i + 22), 5);
        EXPECT_EQ(at<std::uint32_t>(b, i + 24), kWindow);
        EXPECT_EQ(at<std::uint32_t>(b, i + 28), kGc);
        EXPECT_EQ(at<std::uint16_t>(b, i + 38), 1);  // one pixel high
        EXPECT_EQ(b[i + 40], 60);                    // FreeGC
        EXPECT_EQ(at<std::uint16_t>(b, i + 42), 2);
        EXPECT_EQ(at<std::uint32_t>(b, i + 44), kGc);
        // Only the fields that vary from run to run are kept: the colour from CreateGC, then x, y
        // and width from the rectangle. The height was already checked to be 1.
        runs.push_back(SentRun{at<std::uint32_t>(b, i + 16), at<std::int16_t>(b, i + 32),
                               at<std::int16_t>(b, i + 34), at<std::uint16_t>(b, i + 36)});
    }
    return runs;
}

// An rx11 window on a fake server that completes the handshake and then
// records whatever the presentation writes.
class Presentation : public testing::Test {
protected:
    void SetUp() override {
        display_.serve(fakex::handshakeThen({}));
        auto c = rx11::Connection::init();
        ASSERT_TRUE(c) << errorName(c.error());
        // The connection is stored in the member before the window is made, because the window
        // keeps a pointer to it. Pointing at the local c would leave that pointer dangling once
        // SetUp returns.
        conn_ = *c;
        window_ = rx11::Window{&conn_, kWindow, kGc};
    }

    // What the client wrote after the handshake (the setup request is 12
    // bytes without authorisation).
    fakex::Bytes written() {
        // The connection is shut down before the transcript is collected, so a test calls
        // written() once, after its last presentation.
        conn_.deinit();
        fakex::Transcript t = display_.server().finish();
        EXPECT_EQ(t.problem, "");
        return fakex::Bytes(t.client_bytes.begin() + 12, t.client_bytes.end());
    }

    // Presents once and returns what was printed to stderr, which is where the statistics line
    // goes. delta is updated in place. Success is expected here, so tests of refused canvases, or
    // of the returned flag, call the window directly.
    std::string present(std::uint16_t w, std::uint16_t h, const std::vector<Pixel>& pixels,
                        std::vector<Pixel>& delta) {
        testing::internal::CaptureStderr();
        const auto r = window_.presentCanvasWithDeltaU32BGRA(w, h, pixels, delta);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.has_value());
        return err;
    }

    // Members are destroyed in reverse order, so the window goes before the connection it points
    // to, and the fake display goes last.
    fakex::FakeDisplay display_{5};
    rx11::Connection conn_;
    rx11::Window window_;
};

// pixels is the canvas and delta the mirror before the call, both width * height long. In the
// expected line, req counts runs, wr the pixels in them and sk the unchanged pixels, so wr + sk
// equals width * height. The name becomes part of the test's name and must therefore be unique and
// made of letters, digits and underscores.
struct PresentCase {
    const char* name;
    std::uint16_t width, height;
    std::vector<Pixel> pixels;
    std::vector<Pixel> delta;
    std::vector<SentRun> runs;
    const char* line;
};

class PresentationCases : public Presentation, public testing::WithParamInterface<PresentCase> {};

TEST_P(PresentationCases, SendsTheChangedRunsAndMirrorsThem) {
    const PresentCase& t = GetParam();
    // The parameter is const and the call writes to the mirror, so it works on a copy.
    std::vector<Pixel> delta = t.delta;
    EXPECT_EQ(present(t.width, t.height, t.pixels, delta), t.line);
    EXPECT_EQ(delta, t.pixels);
    EXPECT_EQ(decodeRuns(written()), t.runs);
}

// In the first case the mirror is black and the row is A A B B B black: A gives a run at x 0 of
// length 2, B one at x 2 of length 3, and the last pixel is skipped, hence req 2 wr 5 sk 1. In
// run_ends_with_its_row the two A pixels are neighbours in memory, at indices 1 and 2, but lie at
// (1,0) and (0,1), so they must be two runs.
INSTANTIATE_TEST_SUITE_P(
    Canvases, PresentationCases,
    testing::Values(PresentCase{"two_colours_then_an_unchanged_pixel",
                                6,
                                1,
                                {kA, kA, kB, kB, kB, kBlack},
                                std::vector<Pixel>(6, kBlack),
                                {{kA, 0, 0, 2}, {kB, 2, 0, 3}},
                                "req 2 wr 5 sk 1\n"},
                    PresentCase{"identical",
                                3,
                                2,
                                std::vector<Pixel>(6, kA),
                                std::vector<Pixel>(6, kA),
                                {},
                                "req 0 wr 0 sk 6\n"},
                    PresentCase{"uniform_change_one_run_per_row",
                                4,
                                3,
                                std::vector<Pixel>(12, kA),
                                std::vector<Pixel>(12, kBlack),
                                {{kA, 0, 0, 4}, {kA, 0, 1, 4}, {kA, 0, 2, 4}},
                                "req 3 wr 12 sk 0\n"},
                    PresentCase{"alternating_colours",
                                4,
                                1,
                                {kA, kB, kA, kB},
                                std::vector<Pixel>(4, kBlack),
                                {{kA, 0, 0, 1}, {kB, 1, 0, 1}, {kA, 2, 0, 1}, {kB, 3, 0, 1}},
                                "req 4 wr 4 sk 0\n"},
                    PresentCase{"change_after_unchanged_starts_at_its_column",
                                5,
                                1,
                                {kA, kBlack, kA, kA, kBlack},
                                std::vector<Pixel>(5, kBlack),
                                {{kA, 0, 0, 1}, {kA, 2, 0, 2}},
                                "req 2 wr 3 sk 2\n"},
                    PresentCase{"unchanged_pixel_splits_a_colour",
                                3,
                                1,
                                {kA, kA, kA},
                                {kBlack, kA, kBlack},
                                {{kA, 0, 0, 1}, {kA, 2, 0, 1}},
                                "req 2 wr 2 sk 1\n"},
                    PresentCase{"run_ends_with_its_row",
                                2,
                                2,
                                {kBlack, kA, kA, kBlack},
                                std::vector<Pixel>(4, kBlack),
                                {{kA, 1, 0, 1}, {kA, 0, 1, 1}},
                                "req 2 wr 2 sk 2\n"},
                    PresentCase{"alpha_travels_unchanged",
                                1,
                                1,
                                {0x12345678},
                                {0},
                                {{0x12345678, 0, 0, 1}},
                                "req 1 wr 1 sk 0\n"}),
    [](const testing::TestParamInfo<PresentCase>& i) { return i.param.name; });

// decodeRuns does not look at the second byte of each request; comparing the complete byte
// sequence pins those bytes to zero too.
TEST_F(Presentation, OneRunIsSentAsCreateGCPolyFillRectangleFreeGCByteForByte) {
    std::vector<Pixel> delta(2, kBlack);
    present(2, 1, {kA, kA}, delta);
    // Numbers travel low byte first: the context id 0x00400002 becomes 02 00 40 00 and the colour
    // 0xFF112233 becomes 33 22 11 FF. CreateGC names the context before the window,
    // PolyFillRectangle the window before the context.
    const fakex::Bytes want = {55,   0, 5, 0, 0x02, 0, 0x40, 0,    0x01, 0,
                               0x40, 0, 4, 0, 0,    0, 0x33, 0x22, 0x11, 0xFF,  // CreateGC
                               70,   0, 5, 0, 0x01, 0, 0x40, 0,    0x02, 0,
                               0x40, 0, 0, 0, 0,    0, 2,    0,    1,    0,  // PolyFillRectangle
                               60,   0, 2, 0, 0x02, 0, 0x40, 0};             // FreeGC
    EXPECT_EQ(fakex::hex(written()), fakex::hex(want));
}

TEST_F(Presentation, SecondCallWithTheSameCanvasSendsNothing) {
    const std::vector<Pixel> pixels = {kA, kB, kB, kA};
    std::vector<Pixel> delta(4, kBlack);
    // The rows are A B and B A. The two B pixels touch in memory but not within a row, so this
    // call sends four runs.
    present(2, 2, pixels, delta);
    EXPECT_EQ(present(2, 2, pixels, delta), "req 0 wr 0 sk 4\n");
    EXPECT_EQ(decodeRuns(written()).size(), 4u);  // all from the first call
}

// Either dimension being zero counts as success, since present() expects a value, but not even a
// statistics line is printed.
TEST_F(Presentation, ZeroSizedCanvasSendsAndPrintsNothing) {
    std::vector<Pixel> delta;
    EXPECT_EQ(present(0, 5, {}, delta), "");
    EXPECT_EQ(present(5, 0, {}, delta), "");
    EXPECT_TRUE(written().empty());
}

TEST_F(Presentation, RefusesCanvasesItCannotAddressWithoutTouchingThem) {
    // A 4 by 4 canvas needs 16 pixels, and these arrays hold 4.
    std::vector<Pixel> small(4, kA);
    std::vector<Pixel> delta(4, kBlack);
    // Larger than the arrays: nothing may be read or written past them.
    EXPECT_FALSE(window_.presentCanvasWithDeltaU32BGRA(4, 4, small, delta).has_value());
    // Wider than a signed 16-bit coordinate reaches.
    std::vector<Pixel> wide(40000, kA);
    // The array is large enough for the canvas here, so the width alone must cause the refusal:
    // 40000 is above 32767.
    std::vector<Pixel> wideDelta(40000, kBlack);
    EXPECT_FALSE(window_.presentCanvasWithDeltaU32BGRA(40000, 1, wide, wideDelta).has_value());
    EXPECT_EQ(delta, std::vector<Pixel>(4, kBlack));
    EXPECT_EQ(wideDelta, std::vector<Pixel>(40000, kBlack));
    EXPECT_TRUE(written().empty());
}

}  // namespace

namespace {

// A clock that moves one nanosecond each time it is read: with a budget of
// N nanoseconds a presentation stops after N rows.
std::uint64_t ticks = 0;
std::uint64_t tickingClock() { return ticks++; }

// Pixels that differ from their neighbours: every pixel is its own run.
std::vector<Pixel> noise(std::size_t count, std::uint32_t seed) {
    std::vector<Pixel> pixels(count);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < count; ++i) {
        s = s * 1664525u + 1013904223u;
        pixels[i] = 0xFF000000u | (s >> 8) | static_cast<std::uint32_t>(i & 1);
    }
    return pixels;
}

TEST_F(Presentation, AFullNoisyFrameTakesFewSends) {
    constexpr std::uint16_t w = 256, h = 200;
    // The largest 64-bit value is a budget that no elapsed time exceeds, so the presentation is
    // not cut short.
    window_.budget_nanos = ~std::uint64_t{0};
    const std::vector<Pixel> pixels = noise(std::size_t{w} * h, 7);
    // The mirror starts with alpha 0 while noise() sets alpha to 0xFF, so each pixel is certain to
    // count as changed.
    std::vector<Pixel> delta(pixels.size(), 0);
    // The handshake may already have used the counter, so only the difference is judged.
    const std::uint64_t before = conn_.conn.sends;
    testing::internal::CaptureStderr();
    const auto whole = window_.presentCanvasWithDeltaU32BGRA(w, h, pixels, delta);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(whole);
    // The outer result says whether the call succeeded, the inner flag whether it got through the
    // whole canvas.
    EXPECT_TRUE(*whole);
    const double sends = static_cast<double>(conn_.conn.sends - before);
    // The canvas has 51200 pixels, so the limit is 2560 sends for 51200 runs of 48 bytes. That is
    // at least 20 runs per send on average, which requires requests to be gathered in a buffer.
    EXPECT_LE(sends / (w * h), 0.05);
    EXPECT_GE(sends, 1.0);
    EXPECT_EQ(conn_.conn.out.used, 0u) << "everything is sent when the presentation returns";
    EXPECT_EQ(decodeRuns(written()).size(), std::size_t{w} * h);
}

// A canvas presented in pieces of `rows` rows, the canvas changing between
// pieces as the renderers change it, or not at all.
struct ResumeCase {
    const char* name;
    std::uint16_t width, height;
    std::uint16_t rows;  // per presentation
    bool changing;       // a new frame before every presentation
};
class ResumedPresentation : public Presentation, public testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumedPresentation, LeavesTheServersPictureEqualToTheCanvas) {
    const ResumeCase& t = GetParam();
    const std::size_t count = std::size_t{t.width} * t.height;
    window_.clock = tickingClock;
    window_.budget_nanos = t.rows;
    std::vector<Pixel> pixels = noise(count, 1);
    std::vector<Pixel> delta(count, kBlack);
    // This starts out equal to the mirror, since a pixel that matches the mirror is never sent and
    // would otherwise stay wrong here.
    std::vector<Pixel> picture(count, kBlack);  // what the server was shown
    std::vector<std::string> lines;
    // Returns whether the presentation covered the whole canvas and keeps its statistics line for
    // the sum at the end. An error is reported by the expectation and then counts as incomplete.
    auto presentOnce = [&] {
        testing::internal::CaptureStderr();
        const auto whole = window_.presentCanvasWithDeltaU32BGRA(t.width, t.height, pixels, delta);
        lines.push_back(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(whole);
        return whole.value_or(false);
    };
    // Enough pieces to go round the rows once and wrap into a second round.
    const int pieces = (t.height + t.rows - 1) / t.rows + 1;
    int cut = 0;
    for (int piece = 0; piece < pieces; ++piece) {
        if (t.changing) {
            // Some pixels change, others keep their value.
            const std::vector<Pixel> next = noise(count, static_cast<std::uint32_t>(piece + 2));
            // Each piece changes another third of the pixels: indices 0, 3, 6 and on for the
            // first, 1, 4, 7 and on for the second. Rows already presented thus become stale
            // again.
            for (std::size_t i = static_cast<std::size_t>(piece) % 3; i < count; i += 3) {
                pixels[i] = next[i];
            }
        }
        // Read before the call, which moves resume_row forward.
        const std::uint16_t startRow = window_.resume_row;
        if (!presentOnce()) ++cut;
        EXPECT_EQ(window_.resume_row, (startRow + t.rows) % t.height);
    }
    // Rows that were skipped over cost no time in practice: without the
    // cut, the next presentation goes round whole.
    window_.budget_nanos = ~std::uint64_t{0};
    EXPECT_TRUE(presentOnce());
    EXPECT_EQ(cut, pieces);
    EXPECT_EQ(delta, pixels) << "a whole presentation leaves the mirror equal to the canvas";
    // Runs are replayed in the order they were sent, so a later one overwrites an earlier one as
    // on a real server. In a canvas 9 wide, a run at x 2, y 3 starts at index 3 * 9 + 2 = 29. This
    // check does not rely on the mirror.
    for (const SentRun& r : decodeRuns(written())) {
        for (std::uint16_t i = 0; i < r.length; ++i) {
            picture[std::size_t(r.y) * t.width + std::size_t(r.x) + i] = r.color;
        }
    }
    EXPECT_EQ(picture, pixels);
    if (!t.changing) {
        // Nothing sent twice: the statistics of all pieces add up to one frame.
        std::uint64_t written = 0;
        for (const std::string& l : lines) {
            unsigned long long req, wr, sk;
            ASSERT_EQ(std::sscanf(l.c_str(), "req %llu wr %llu sk %llu", &req, &wr, &sk), 3) << l;
            written += wr;
        }
        // This also needs noise with seed 1 to contain no pixel equal to kBlack, as such a pixel
        // would match the initial mirror and be skipped.
        EXPECT_EQ(written, count);
        EXPECT_EQ(lines.back(), "req 0 wr 0 sk " + std::to_string(count) + "\n");
    }
}

// rows stays below height in each case, because the test expects every timed piece to be cut
// short.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ResumedPresentation,
    testing::Values(ResumeCase{"still_canvas_three_rows_at_a_time", 17, 10, 3, false},
                    ResumeCase{"still_canvas_one_row_at_a_time", 5, 4, 1, false},
                    ResumeCase{"changing_canvas_wraps_round", 9, 7, 4, true},
                    ResumeCase{"changing_canvas_one_row_at_a_time", 4, 5, 1, true}),
    [](const testing::TestParamInfo<ResumeCase>& i) { return i.param.name; });

TEST_F(Presentation, ARowLeftFromALargerCanvasStartsAtTheTop) {
    window_.resume_row = 9;
    std::vector<Pixel> delta(4, kBlack);
    // The order of the runs shows where the presentation began. Had row 9 been reduced modulo the
    // height of 2, it would have begun at row 1 and sent the B run first.
    EXPECT_EQ(present(2, 2, {kA, kA, kB, kB}, delta), "req 2 wr 4 sk 0\n");
    EXPECT_EQ(decodeRuns(written()), (std::vector<SentRun>{{kA, 0, 0, 2}, {kB, 0, 1, 2}}));
    EXPECT_EQ(window_.resume_row, 0);
}

}  // namespace
