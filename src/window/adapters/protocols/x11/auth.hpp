// Credentials for the handshake: the X authority file and the choice of the
// entry that belongs to the display being connected.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "src/support/diag.hpp"
#include "src/support/error.hpp"

namespace x11 {

// Where the authority file is: XAUTHORITY when set and not empty, otherwise
// $HOME/.Xauthority. The path is empty when neither variable is set, which
// reads as a missing file.
struct XAuthPath {
    char path[PATH_MAX] = {};  // zero-terminated, opened unchanged
    bool isFromEnv = false;
};

// NameTooLong when the path does not fit PATH_MAX (open would refuse it too).
Result<XAuthPath> getXAuthortyPath();

// "authority file PATH (XAUTHORITY)" or "authority file $HOME/.Xauthority"
// with HOME's value, for an error line; the path as the variables give it,
// also one too long to open.
diag::Line& nameAuthorityFile(diag::Line& line);

// Address families of authority entries.
inline constexpr std::uint16_t family_internet = 0;
inline constexpr std::uint16_t family_internet6 = 6;
inline constexpr std::uint16_t family_local = 256;
inline constexpr std::uint16_t family_wild = 65535;

using ByteString = std::span<const std::uint8_t>;

// Whose entries a connection may use: this host's (family_local with the
// host name) for a local socket or a loopback TCP connection, the server's
// address (family_internet or family_internet6) for any other.
struct AuthTarget {
    std::uint16_t family = family_local;
    ByteString address;
};

// The target of a local connection on the host of that name.
AuthTarget localAuthTarget(std::string_view hostname);

// The target for the peer of a connected stream: a Unix socket or a
// loopback address (127.0.0.0/8, ::1, or IPv4 of either kind mapped into
// IPv6) is local; any other address is the peer's own, stored in
// address_buffer. hostname is this host's name.
Result<AuthTarget> authTargetOfPeer(int stream, std::string_view hostname,
                                    std::span<std::uint8_t, 16> address_buffer);

// One entry of the file. The strings point into the parser's buffer.
struct XAuthItem {
    std::uint16_t family = 0;
    ByteString address;
    ByteString number;  // display number as decimal text, empty for any
    ByteString name;    // authorisation protocol name
    ByteString data;    // the cookie
};

// A cursor over the bytes of the file; every successful step drops what it
// consumed from the front of buffer. Lengths in the file are big-endian.
struct XAuthItemParser {
    ByteString buffer;
};

std::optional<std::uint16_t> parseU16(XAuthItemParser& parser);
std::optional<ByteString> parseString(XAuthItemParser& parser);
// Nothing when the remaining bytes do not hold a complete entry.
std::optional<XAuthItem> nextItem(XAuthItemParser& parser);

// The usual rule of X clients: a wildcard entry, or an entry of the
// target's family and (non-empty) address, whose display number is empty or
// the display's number in decimal.
bool authItemMatches(const XAuthItem& item, std::uint8_t display, const AuthTarget& target);

// The first entry of file that matches, or nothing (no authorisation).
// A truncated entry ends the search.
std::optional<XAuthItem> findAuthItem(ByteString file, std::uint8_t display,
                                      const AuthTarget& target);

// Only the first this many bytes of the file are ever read.
inline constexpr std::size_t xauth_file_capacity = 16000;

// Reads the file at path into buffer and returns the count read: 0 for a
// missing file, IsDir or NotRegularFile for anything but a regular file, so a
// FIFO or a device can neither block the client nor be read.
Result<std::size_t> readXAuthFile(const char* path,
                                  std::span<std::uint8_t, xauth_file_capacity> buffer);

// This machine's host name (the address of its local entries) in out, or
// the empty string when it cannot be had.
std::string_view localHostName(std::span<char, 256> out);

}  // namespace x11
