/*
 * Finds the credential a client presents to an X server. The path comes from the environment, a
 * bounded part of that file lands in the caller's buffer, and findAuthItem walks it entry by entry
 * until one fits both the peer's address and the display number. Entries and targets are views,
 * not copies, so the file, host name and address buffers must outlive them. Missing variables, a
 * missing file or no matching entry count as no authorisation, not as errors.
 */
#include "src/window/adapters/protocols/x11/auth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace x11 {
namespace {

bool equalBytes(ByteString a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Appends text at out[len...]; false when it (and the terminating zero) would
// not fit.
bool append(XAuthPath& out, std::size_t& len, std::string_view text) {
    // Counting the terminating zero, the longest path is PATH_MAX - 1 bytes; a refused text leaves
    // out and len unchanged.
    if (len + text.size() + 1 > sizeof out.path) return false;
    std::memcpy(out.path + len, text.data(), text.size());
    len += text.size();
    out.path[len] = '\0';
    return true;
}

}  // namespace

Result<XAuthPath> getXAuthortyPath() {
    XAuthPath out;
    std::size_t len = 0;
    const char* env = std::getenv("XAUTHORITY");
    if (env != nullptr && *env != '\0') {
        out.isFromEnv = true;
        if (!append(out, len, env)) return std::unexpected(::Error::NameTooLong);
        return out;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr) return out;  // nowhere to look: no authorisation
    if (!append(out, len, home) || !append(out, len, "/.Xauthority")) {
        return std::unexpected(::Error::NameTooLong);
    }
    return out;
}

diag::Line& nameAuthorityFile(diag::Line& line) {
    const char* env = std::getenv("XAUTHORITY");
    // The same test as in getXAuthortyPath, so that the line names the file really tried; change
    // the two together.
    const bool fromEnv = env != nullptr && *env != '\0';
    const char* home = std::getenv("HOME");
    const std::string_view base = fromEnv ? env : (home != nullptr ? home : "");
    const std::string_view tail = fromEnv ? "" : "/.Xauthority";
    line.text("authority file ");
    // A path no file can have would fill the line with nothing useful.
    if (base.size() + tail.size() >= PATH_MAX) {
        line.text("of ").num(std::uint64_t{base.size() + tail.size()}).text(" bytes");
    } else {
        line.text(base).text(tail);
    }
    return fromEnv ? line.text(" (XAUTHORITY)") : line;
}

std::optional<std::uint16_t> parseU16(XAuthItemParser& parser) {
    if (parser.buffer.size() < 2) return std::nullopt;
    // High byte first: the bytes 01 00 give 256, the value of family_local.
    const auto value = static_cast<std::uint16_t>(parser.buffer[0] << 8 | parser.buffer[1]);
    parser.buffer = parser.buffer.subspan(2);
    return value;
}

std::optional<ByteString> parseString(XAuthItemParser& parser) {
    const auto len = parseU16(parser);
    // The length is already consumed here, so after a short string the cursor stands inside an
    // entry and parsing cannot resume.
    if (!len || parser.buffer.size() < *len) return std::nullopt;
    const ByteString s = parser.buffer.first(*len);
    parser.buffer = parser.buffer.subspan(*len);
    return s;
}

std::optional<XAuthItem> nextItem(XAuthItemParser& parser) {
    XAuthItem item;
    const auto family = parseU16(parser);
    if (!family) return std::nullopt;
    item.family = *family;
    // The order of this list is the order of the strings in the file; another order would fill the
    // wrong fields.
    for (ByteString* field : {&item.address, &item.number, &item.name, &item.data}) {
        const auto s = parseString(parser);
        if (!s) return std::nullopt;
        *field = *s;
    }
    return item;
}

AuthTarget localAuthTarget(std::string_view hostname) {
    return AuthTarget{.family = family_local,
                      .address = ByteString(reinterpret_cast<const std::uint8_t*>(hostname.data()),
                                            hostname.size())};
}

Result<AuthTarget> authTargetOfPeer(int stream, std::string_view hostname,
                                    std::span<std::uint8_t, 16> address_buffer) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(stream, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return std::unexpected(errorFromErrno(errno));
    }
    std::uint16_t family = family_internet;
    std::span<const std::uint8_t> address;
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        address = std::span(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4);
    } else if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        address = std::span(in6.sin6_addr.s6_addr, 16);
        // An IPv4 peer of an IPv6 socket appears as ::ffff:a.b.c.d. Its last 4 bytes are kept and
        // the family stays family_internet, so the entry for the plain IPv4 address matches.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            address = address.subspan(12);  // the IPv4 address inside
        } else {
            family = family_internet6;
        }
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return localAuthTarget(hostname);
    } else {
        return localAuthTarget(hostname);  // a Unix socket
    }
    if (address.size() == 4 && address[0] == 127) return localAuthTarget(hostname);
    // peer is local to this function, so the address moves to the caller's buffer before a view of
    // it is returned.
    std::copy(address.begin(), address.end(), address_buffer.begin());
    return AuthTarget{.family = family, .address = address_buffer.first(address.size())};
}

bool authItemMatches(const XAuthItem& item, std::uint8_t display, const AuthTarget& target) {
    // A wildcard family skips only the address test; the display number below must still fit. An
    // empty target address, as when the host name could not be had, leaves only wildcard entries
    // able to match.
    const bool address_ok =
        item.family == family_wild ||
        (item.family == target.family && !target.address.empty() &&
         item.address.size() == target.address.size() &&
         std::equal(item.address.begin(), item.address.end(), target.address.begin()));
    if (!address_ok) return false;
    // Three digits hold the largest display, 255, so to_chars cannot run out of room. It writes no
    // leading zeros: an entry numbered 00 does not match display 0.
    char digits[4];
    const auto conv = std::to_chars(digits, digits + sizeof digits, unsigned{display});
    const std::string_view number(digits, static_cast<std::size_t>(conv.ptr - digits));
    return item.number.empty() || equalBytes(item.number, number);
}

std::optional<XAuthItem> findAuthItem(ByteString file, std::uint8_t display,
                                      const AuthTarget& target) {
    XAuthItemParser parser{file};
    while (const auto item = nextItem(parser)) {
        if (authItemMatches(*item, display, target)) return item;
    }
    return std::nullopt;
}

Result<std::size_t> readXAuthFile(const char* path,
                                  std::span<std::uint8_t, xauth_file_capacity> buffer) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. Whatever is not a
    // regular file is refused before the first read.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The empty path that getXAuthortyPath gives when neither variable is set ends here too,
        // since open reports ENOENT for it.
        if (errno == ENOENT) return 0;
        return std::unexpected(errorFromErrno(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        return std::unexpected(errorFromErrno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? ::Error::IsDir : ::Error::NotRegularFile);
    }
    std::size_t got = 0;
    // read may return less than asked, so this goes on to the end of the file or a full buffer. A
    // longer file is cut without an error, and an entry cut in two ends the search in nextItem.
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(errorFromErrno(err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

std::string_view localHostName(std::span<char, 256> out) {
    if (::gethostname(out.data(), out.size()) != 0) return {};
    out[out.size() - 1] = '\0';  // a truncated name may lack its terminator
    return std::string_view(out.data());
}

}  // namespace x11
