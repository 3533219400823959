/*
 * Collects text in a fixed buffer and writes it to a file descriptor whenever the buffer is full.
 * The formatting calls all go through text, which alone fills the buffer and tracks the column; a
 * caller must end with flush, or the last bytes stay in the buffer.
 */
#include "render/headless/text_out.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

TextOut& TextOut::text(std::string_view s) {
    for (char c : s) {
        if (len == sizeof buf) flush();
        buf[len++] = c;
        column = c == '\n' ? 0 : column + 1;
    }
    return *this;
}

TextOut& TextOut::num(std::uint64_t v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

TextOut& TextOut::num(std::int64_t v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

TextOut& TextOut::fixed(double v, int decimals) {
    char digits[64];
    const int n = std::snprintf(digits, sizeof digits, "%.*f", decimals, v);
    return text(std::string_view(digits, n > 0 ? static_cast<std::size_t>(n) : 0));
}

TextOut& TextOut::jsonString(std::string_view s) {
    text("\"");
    for (char c : s) {
        // Unsigned, since where char is signed a byte of 0x80 or more would compare below 0x20 and
        // be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', c};
            text(std::string_view(escaped, 2));
        } else if (byte < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            text(code);
        } else {
            text(std::string_view(&c, 1));
        }
    }
    return text("\"");
}

TextOut& TextOut::padTo(std::size_t start, std::size_t width) {
    // Columns are counted in bytes: the table's fields are ASCII.
    std::size_t written = column >= start ? column - start : 0;
    while (written++ < width) text(" ");
    return *this;
}

bool TextOut::flush() {
    std::size_t done = 0;
    while (!failed && done < len) {
        const ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            // A write that returns 0 sets no errno, so EIO is recorded instead.
            reason = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Emptied even after a failure, so that text can go on without running past buf.
    len = 0;
    return !failed;
}
