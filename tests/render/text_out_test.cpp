// The machine check's text: JSON strings from what /proc/cpuinfo says, the
// table's columns, output longer than the buffer.
#include "render/headless/text_out.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace {

// What `fill` writes through a pipe.
template <class Fill>
std::string written(Fill fill) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    static TextOut out;
    // The object is static and outlives each call, so it is reset here to keep the column or a
    // failure reason of an earlier call out of this one.
    out = TextOut{};
    out.fd = fds[1];
    fill(out);
    // Nothing reads until everything is written, so the whole text has to fit in the pipe's own
    // buffer, or the write would block forever.
    EXPECT_TRUE(out.flush());
    // The read loop ends only at end of file, which comes once the write end is closed.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    return text;
}

TEST(TextOut, JsonStringsEscapeQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(written([](TextOut& o) { o.jsonString("AMD \"EPYC\" a\\b\t\x01"); }),
              "\"AMD \\\"EPYC\\\" a\\\\b\\u0009\\u0001\"");
    EXPECT_EQ(written([](TextOut& o) { o.jsonString(""); }), "\"\"");
    // Bytes of UTF-8 pass as they are.
    EXPECT_EQ(written([](TextOut& o) { o.jsonString("x\xc2\xb5y"); }), "\"x\xc2\xb5y\"");
}

TEST(TextOut, NumbersAndFixedPoint) {
    EXPECT_EQ(written([](TextOut& o) {
                  o.num(std::uint64_t{18446744073709551615u}).text(" ").num(-5).text(" ");
                  o.fixed(2.0 / 3, 3).text(" ").fixed(1e6, 1);
              }),
              "18446744073709551615 -5 0.667 1000000.0");
}

TEST(TextOut, PadsAFieldToItsColumnAndNeverCutsIt) {
    EXPECT_EQ(written([](TextOut& o) {
                  // The column is taken before the field: "ab" padded to 5 gains three spaces,
                  // while "toolong", already 7 wide, gains none for 3.
                  std::size_t c = o.column;
                  o.text("ab").padTo(c, 5);
                  c = o.column;
                  o.text("toolong").padTo(c, 3).text("|\n");
                  c = o.column;
                  o.text("x").padTo(c, 2).text("|");
              }),
              "ab   toolong|\nx |");
}

TEST(TextOut, WritesMoreThanItsBufferWhole) {
    const std::string line(3000, 'z');
    const std::string text = written([&](TextOut& o) {
        for (int i = 0; i < 5; ++i) o.text(line).text("\n");
    });
    EXPECT_EQ(text.size(), 5 * 3001u);
    // Each line takes 3001 bytes with its newline, so the fifth starts at 12004.
    EXPECT_EQ(text.substr(3001 * 4, 3000), line);
}

TEST(TextOut, AFailedWriteIsReported) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    static TextOut out;
    out = TextOut{};
    out.fd = fds[1];
    // By default SIGPIPE would kill the test process; ignored, it lets the write fail with EPIPE
    // instead.
    signal(SIGPIPE, SIG_IGN);
    out.text("lost");
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.reason, EPIPE);
    close(fds[1]);
}

}  // namespace
