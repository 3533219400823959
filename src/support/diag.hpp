// Diagnostic lines on standard error.
//
// Every line is assembled in a fixed buffer (no heap: the X11 client uses this
// too) and written with one write under a process-wide lock, so lines from
// different threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace diag {

// A line under construction. Text beyond the buffer is dropped, never overrun.
struct Line {
    static constexpr std::size_t capacity = 1024;
    char buf[capacity];
    std::size_t len = 0;

    Line& text(std::string_view s);
    Line& bytes(const void* data, std::size_t n);  // raw bytes, as they are
    Line& num(std::uint64_t v);
    Line& num(std::int64_t v);
    Line& num(std::uint32_t v) { return num(std::uint64_t{v}); }
    Line& num(std::uint16_t v) { return num(std::uint64_t{v}); }
    Line& num(std::uint8_t v) { return num(std::uint64_t{v}); }
    Line& num(int v) { return num(std::int64_t{v}); }
    std::string_view view() const { return {buf, len}; }
};

// Writes the line plus '\n' to standard error, whole. Write failures are ignored.
void writeLine(const Line& line);
void writeLine(std::string_view text);

}  // namespace diag
