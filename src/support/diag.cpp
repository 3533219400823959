#include "src/support/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace diag {
namespace {

std::mutex& stderrLock() {
    static std::mutex m;
    return m;
}

// One write call for the whole line, repeated only to finish a partial write.
void writeAll(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

Line& Line::text(std::string_view s) { return bytes(s.data(), s.size()); }

Line& Line::bytes(const void* data, std::size_t n) {
    const std::size_t room = capacity - len;
    const std::size_t take = n < room ? n : room;
    std::memcpy(buf + len, data, take);
    len += take;
    return *this;
}

Line& Line::num(std::uint64_t v) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    return bytes(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

Line& Line::num(std::int64_t v) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    return bytes(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

void writeLine(const Line& line) { writeLine(line.view()); }

void writeLine(std::string_view text) {
    char buf[Line::capacity + 1];
    const std::size_t n = text.size() < Line::capacity ? text.size() : Line::capacity;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\n';
    const std::lock_guard<std::mutex> guard(stderrLock());
    writeAll(buf, n + 1);
}

}  // namespace diag
