// Finding the X server: the DISPLAY variable and the server's local socket.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/support/error.hpp"

namespace x11 {

// The parsed value of DISPLAY. The strings point into the text that was
// parsed (for getDisplayServerInfo, the environment block).
struct Display {
    std::string_view host;      // empty for a local display
    std::string_view protocol;  // only "unix" is accepted when host is set
    std::uint8_t display = 0;   // selects the socket
    std::uint8_t screen = 0;    // checked but not used
};

// Reads and parses DISPLAY: DisplayNotFound when unset, else as parseDisplay.
Result<Display> getDisplayServerInfo();

// "[host[/protocol]]:display[.screen]", scanned once; see display.cpp.
Result<Display> parseDisplay(std::string_view text);

// A display is reached over the local socket when it names no host, when it
// names the host "unix" with no protocol ("unix:N", "unix/:N"), or when its
// protocol segment is "unix".
bool isUnixProtocol(const Display& display);

// Same length and same bytes.
bool streql(std::string_view a, std::string_view b);

// The directory that holds the servers' sockets, "/tmp/.X11-unix" unless
// changed. Tests point it at the directory of a fake server; the string must
// outlive its use, and nullptr restores the default.
void setDisplaySocketDirectory(const char* directory);
const char* displaySocketDirectory();

// Size of the buffer the socket path is formatted into.
inline constexpr std::size_t socket_path_capacity = 200;

// Formats "<socket directory>/X<display>" (decimal, no leading zeros) with a
// terminating zero into out; NameTooLong when it does not fit.
Result<std::string_view> formatDisplaySocketPath(std::span<char, socket_path_capacity> out,
                                                 std::uint8_t display);

// A close-on-exec Unix stream socket connected to path; the socket is closed
// again when the connect fails.
Result<int> connectUnixStream(const char* path);

// The same for Linux's abstract socket namespace: name without the leading
// zero byte.
Result<int> connectAbstractUnixStream(std::string_view name);

// The connected socket of a local display: its socket file, or when there
// is no such file the abstract socket of the same name (the first error is
// the one returned when both fail). ProtocolNotSupported (and no socket) for
// any other display.
Result<int> createDisplayServerStream(const Display& display);

void destroyDisplayServerStream(int stream);

}  // namespace x11
