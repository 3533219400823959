// The server's answer to the setup request, from the status to the first
// screen: the client must never read outside what it received, and a
// handshake that succeeds must have kept the screen it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/served_bytes.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No authority file: the request is always the bare 12 bytes.
    ::setenv("XAUTHORITY", "/nonexistent/.Xauthority", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServedBytes served(data, size);
    const auto ok = x11::setupConnection(served.conn, x11::Display{});
    if (!ok) return 0;
    const x11::Connection& c = served.conn;
    // Success needs a status, a header and at least a screen.
    if (size < 8 + 32 + sizeof(x11::Screen) || data[0] != 1) __builtin_trap();
    if (c.first_screen_id != c.first_screen.root || c.id_generator.id != 0) __builtin_trap();
    return 0;
}
