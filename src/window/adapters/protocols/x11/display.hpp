// Finding the X server: the DISPLAY variable and the server's socket, local
// or TCP.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/support/diag.hpp"
#include "src/support/error.hpp"

namespace x11 {

// The parsed value of DISPLAY. The strings point into the text that was
// parsed (for getDisplayServerInfo, the environment block).
struct Display {
    std::string_view host;      // empty for a local display; without the
                                // brackets of an IPv6 address
    std::string_view protocol;  // "unix", or for TCP empty, "tcp", "inet" or "inet6"
    std::uint8_t display = 0;   // selects the socket
    std::uint8_t screen = 0;    // checked but not used
};

// Reads and parses DISPLAY: DisplayNotFound when unset, else as parseDisplay.
Result<Display> getDisplayServerInfo();

// "[host[/protocol]]:display[.screen]": the host and protocol end at the last
// colon, the numbers after it are scanned once (see display.cpp). The host
// may be a name, an IPv4 address or an IPv6 address in brackets: "[::1]:0".
Result<Display> parseDisplay(std::string_view text);

// A display is reached over the local socket when it names no host, when it
// names the host "unix" with no protocol ("unix:N", "unix/:N"), or when its
// protocol segment is "unix".
bool isUnixProtocol(const Display& display);

// A display reached over TCP: a host with no protocol, or "tcp", "inet" or
// "inet6"; not a local one.
bool isTcpProtocol(const Display& display);

// The TCP port of display number n.
inline constexpr std::uint16_t tcpPortOf(std::uint8_t display) {
    return static_cast<std::uint16_t>(6000 + display);
}

// Same length and same bytes.
bool streql(std::string_view a, std::string_view b);

// The directory that holds the local servers' sockets.
inline constexpr std::string_view default_socket_directory = "/tmp/.X11-unix";

// Size of the buffer the socket path is formatted into.
inline constexpr std::size_t socket_path_capacity = 200;

// Formats "<directory>/X<display>" (decimal, no leading zeros) with a
// terminating zero into out; NameTooLong when it does not fit.
Result<std::string_view> formatDisplaySocketPath(std::span<char, socket_path_capacity> out,
                                                 std::string_view directory, std::uint8_t display);

// A close-on-exec Unix stream socket connected to path; the socket is closed
// again when the connect fails.
Result<int> connectUnixStream(const char* path);

// The same for Linux's abstract socket namespace: name without the leading
// zero byte.
Result<int> connectAbstractUnixStream(std::string_view name);

// A close-on-exec TCP socket with TCP_NODELAY (requests leave in whole
// buffers) connected to host (a name or a numeric IPv4 or IPv6 address) at
// port: each address the name resolves to is tried in turn, and the last
// failure is returned. UnknownHostName when the name does not resolve.
Result<int> connectTcpStream(std::string_view host, std::uint16_t port);

// The connected socket of a display: a local one's socket file, or when
// there is no such file the abstract socket of the same name (the first error
// is the one returned when both fail); a TCP display's host at port
// 6000 + display. ProtocolNotSupported (and no socket) for any other.
Result<int> createDisplayServerStream(const Display& display);

void destroyDisplayServerStream(int stream);

// The detail of an error line, in the caller's fixed buffer (nothing is
// allocated). describeDisplayVariable: what is wrong with DISPLAY, for
// DisplayNotFound and DisplayParseError ("DISPLAY is not set"). nameDisplay:
// "display " and DISPLAY as it is set. describeDisplayStream: where
// createDisplayServerStream tried to connect for display, given its error:
// "socket /tmp/.X11-unix/X5", with " or abstract socket @..." when the
// file was missing and the abstract socket was tried too, "host H port P"
// for TCP, "host H" for UnknownHostName, "protocol P" for
// ProtocolNotSupported.
diag::Line& describeDisplayVariable(diag::Line& line, ::Error error);
diag::Line& nameDisplay(diag::Line& line);
diag::Line& describeDisplayStream(diag::Line& line, const Display& display, ::Error error);

}  // namespace x11
