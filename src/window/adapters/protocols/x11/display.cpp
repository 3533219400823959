#include "src/window/adapters/protocols/x11/display.hpp"
#include "src/window/adapters/protocols/x11/socket_directory_seam.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace x11 {
namespace {

// Where local display sockets are looked for: the default, or a test's
// directory (socket_directory_seam.hpp).
std::string_view socket_directory = default_socket_directory;

// Plain decimal digits that fit in 8 bits; no sign, no separators. The empty
// text is not a number.
Result<std::uint8_t> parseU8(std::string_view text) {
    if (text.empty()) return std::unexpected(::Error::DisplayParseError);
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(::Error::DisplayParseError);
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::unexpected(::Error::DisplayParseError);
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

Result<Display> getDisplayServerInfo() {
    const char* value = std::getenv("DISPLAY");
    if (value == nullptr) return std::unexpected(::Error::DisplayNotFound);
    return parseDisplay(value);
}

namespace {

// The one pass below: for ":display[.screen]" after the host, or for a text
// without a colon.
Result<Display> parseDisplaySegments(std::string_view text);

}  // namespace

Result<Display> parseDisplay(std::string_view text) {
    std::string_view host_part;
    std::string_view rest = text;
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        // "[address]:display[.screen]": the address holds colons of its own.
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1 || text.substr(close + 1, 1) != ":") {
            return std::unexpected(::Error::DisplayParseError);
        }
        host_part = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        bracketed = true;
    } else {
        // Without a colon the whole text is numbers (see the one pass).
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return parseDisplaySegments(text);
        host_part = text.substr(0, colon);
        rest = text.substr(colon);
    }
    auto d = parseDisplaySegments(rest);
    if (!d) return d;
    if (bracketed) {
        d->host = host_part;
        return d;
    }
    // "host/protocol": a name or an IPv4 address, and at most one protocol.
    const std::size_t slash = host_part.find('/');
    d->host = host_part.substr(0, slash);
    d->protocol =
        slash == std::string_view::npos ? std::string_view{} : host_part.substr(slash + 1);
    // An IPv6 address needs its brackets; "host::N" (DECnet) is not spoken.
    if (d->host.find(':') != std::string_view::npos ||
        d->protocol.find_first_of(":/") != std::string_view::npos) {
        return std::unexpected(::Error::DisplayParseError);
    }
    return d;
}

namespace {

// One pass with a cursor at the start of the current segment: '/' ends the
// host, ':' ends the host (or, after a '/', the protocol) and announces the
// display number, '.' ends a display number. Whatever follows the last
// separator is the display number when a ':' came last, the screen otherwise.
Result<Display> parseDisplaySegments(std::string_view text) {
    Display d;
    std::size_t cursor = 0;
    bool expect_display = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view segment = text.substr(cursor, i - cursor);
        switch (text[i]) {
            case '/':
                d.host = segment;
                cursor = i + 1;
                break;
            case ':':
                if (d.host.empty()) {
                    d.host = segment;
                } else {
                    d.protocol = segment;
                }
                cursor = i + 1;
                expect_display = true;
                break;
            case '.': {
                const auto n = parseU8(segment);
                if (!n) return std::unexpected(n.error());
                d.display = *n;
                cursor = i + 1;
                expect_display = false;
                break;
            }
            default: break;
        }
    }
    const auto last = parseU8(text.substr(cursor));
    if (!last) return std::unexpected(last.error());
    if (expect_display) {
        d.display = *last;
    } else {
        d.screen = *last;
    }
    return d;
}

}  // namespace

bool isUnixProtocol(const Display& display) {
    // "unix:N" and "unix/:N" name the local socket as ":N" does.
    return display.host.empty() || streql(display.protocol, "unix") ||
           (streql(display.host, "unix") && display.protocol.empty());
}

bool isTcpProtocol(const Display& display) {
    if (isUnixProtocol(display)) return false;
    const std::string_view p = display.protocol;
    return p.empty() || streql(p, "tcp") || streql(p, "inet") || streql(p, "inet6");
}

bool streql(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

void setDisplaySocketDirectory(const char* directory) {
    socket_directory =
        directory != nullptr ? std::string_view(directory) : default_socket_directory;
}

Result<std::string_view> formatDisplaySocketPath(std::span<char, socket_path_capacity> out,
                                                 std::string_view dir, std::uint8_t display) {
    char number[4];
    const auto conv = std::to_chars(number, number + sizeof number, unsigned{display});
    const std::string_view digits(number, static_cast<std::size_t>(conv.ptr - number));
    // Room for "/X" and the terminating zero besides the directory and digits.
    if (dir.size() + 2 + digits.size() + 1 > out.size()) {
        return std::unexpected(::Error::NameTooLong);
    }
    char* p = out.data();
    p = std::copy(dir.begin(), dir.end(), p);
    *p++ = '/';
    *p++ = 'X';
    p = std::copy(digits.begin(), digits.end(), p);
    *p = '\0';
    return std::string_view(out.data(), static_cast<std::size_t>(p - out.data()));
}

namespace {

Result<int> connectUnixAddress(const sockaddr_un& addr, socklen_t size) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errorFromErrno(errno));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size);
    } while (rc < 0 && errno == EINTR);
    // A connect retried after an interruption may find the first one done.
    if (rc < 0 && errno != EISCONN) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errorFromErrno(err));
    }
    return fd;
}

}  // namespace

Result<int> connectUnixStream(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return std::unexpected(::Error::NameTooLong);
    std::memcpy(addr.sun_path, path, len + 1);
    return connectUnixAddress(addr, sizeof addr);
}

Result<int> connectAbstractUnixStream(std::string_view name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A leading zero byte, then the name, its length given by the address
    // size: no terminating zero, as the servers bind it.
    if (1 + name.size() > sizeof addr.sun_path) return std::unexpected(::Error::NameTooLong);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return connectUnixAddress(addr, size);
}

namespace {

Error errorFromResolver(int code) {
    switch (code) {
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_AGAIN:
        case EAI_FAIL: return ::Error::UnknownHostName;
        case EAI_MEMORY: return ::Error::SystemResources;
        case EAI_SYSTEM: return errorFromErrno(errno);
        default: return ::Error::Unexpected;
    }
}

// Connects a new socket to one resolved address.
Result<int> connectTcpAddress(const addrinfo& address) {
    const int fd = ::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(errorFromErrno(errno));
    int rc;
    do {
        rc = ::connect(fd, address.ai_addr, address.ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    const int one = 1;
    if ((rc < 0 && errno != EISCONN) ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errorFromErrno(err));
    }
    return fd;
}

}  // namespace

Result<int> connectTcpStream(std::string_view host, std::uint16_t port) {
    // getaddrinfo wants zero-terminated strings; a host name has at most 253
    // characters, an IPv6 address with a zone a few more.
    char name[256];
    if (host.empty() || host.size() >= sizeof name)
        return std::unexpected(::Error::UnknownHostName);
    std::memcpy(name, host.data(), host.size());
    name[host.size()] = '\0';
    char service[8];
    const auto conv = std::to_chars(service, service + sizeof service - 1, unsigned{port});
    *conv.ptr = '\0';

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(name, service, &hints, &found); rc != 0) {
        return std::unexpected(errorFromResolver(rc));
    }
    Result<int> stream = std::unexpected(::Error::UnknownHostName);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        stream = connectTcpAddress(*a);
        if (stream) break;
    }
    ::freeaddrinfo(found);
    return stream;
}

Result<int> createDisplayServerStream(const Display& display) {
    if (isTcpProtocol(display)) return connectTcpStream(display.host, tcpPortOf(display.display));
    if (!isUnixProtocol(display)) return std::unexpected(::Error::ProtocolNotSupported);
    char buf[socket_path_capacity];
    const auto path = formatDisplaySocketPath(buf, socket_directory, display.display);
    if (!path) return std::unexpected(path.error());
    auto stream = connectUnixStream(buf);
    // Servers in containers often offer only the abstract socket of the
    // same name.
    if (!stream && stream.error() == ::Error::FileNotFound) {
        if (auto abstract = connectAbstractUnixStream(*path)) return abstract;
    }
    return stream;
}

void destroyDisplayServerStream(int stream) { ::close(stream); }

diag::Line& describeDisplayVariable(diag::Line& line, ::Error error) {
    const char* value = std::getenv("DISPLAY");
    if (error == ::Error::DisplayNotFound || value == nullptr) {
        return line.text("DISPLAY is not set");
    }
    return line.text("DISPLAY '").text(value).text("' is not [HOST]:NUMBER[.SCREEN]");
}

diag::Line& nameDisplay(diag::Line& line) {
    const char* value = std::getenv("DISPLAY");
    return line.text("display ").text(value != nullptr ? value : "");
}

diag::Line& describeDisplayStream(diag::Line& line, const Display& display, ::Error error) {
    if (isTcpProtocol(display)) {
        line.text("host ").text(display.host);
        if (error == ::Error::UnknownHostName) return line;
        return line.text(" port ").num(tcpPortOf(display.display));
    }
    if (!isUnixProtocol(display)) return line.text("protocol ").text(display.protocol);
    char buf[socket_path_capacity];
    const auto path = formatDisplaySocketPath(buf, socket_directory, display.display);
    if (!path) return line.text("socket directory ").text(socket_directory);
    line.text("socket ").text(*path);
    if (error == ::Error::FileNotFound) line.text(" or abstract socket @").text(*path);
    return line;
}

}  // namespace x11
