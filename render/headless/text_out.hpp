// Text for standard output or a file, buffered and written whole: the
// machine check's lines, the benchmark's table and its JSON record. Unlike
// diag::Line it has no length limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct TextOut {
    int fd = 1;
    char buf[8192];
    std::size_t len = 0;
    bool failed = false;     // a write failed; the rest is dropped
    int reason = 0;          // its errno
    std::size_t column = 0;  // bytes since the last newline

    TextOut& text(std::string_view s);
    TextOut& num(std::uint64_t v);
    TextOut& num(std::int64_t v);
    TextOut& num(unsigned v) { return num(std::uint64_t{v}); }
    TextOut& num(int v) { return num(std::int64_t{v}); }
    // `v` with `decimals` digits after the point ("12.345").
    TextOut& fixed(double v, int decimals);
    // `s` as a JSON string, quotes included.
    TextOut& jsonString(std::string_view s);
    // Spaces up to `width` columns after column `start` (taken before the field).
    TextOut& padTo(std::size_t start, std::size_t width);
    // Writes out what is buffered; true when nothing failed.
    bool flush();
};
