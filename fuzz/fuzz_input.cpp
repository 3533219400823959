// Input records after the handshake: the client reads whole 32-byte records
// until the stream fails, prints errors, refuses replies and classifies
// events, without reading past what arrived; and it waits for a reply
// through whatever comes first.
#include <cstddef>
#include <cstdint>

#include "fuzz/served_bytes.hpp"
#include "src/window/adapters/protocols/x11/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServedBytes served(data, size);
    std::size_t records = 0;
    while (true) {
        const auto ready = x11::hasInput(served.conn);
        // Data or end of stream is always waiting here.
        if (!ready || !*ready) __builtin_trap();
        x11::Response r{};
        if (!x11::readInput(served.conn, r)) break;
        ++records;
        if (records * sizeof r > size) __builtin_trap();
        const auto event = x11::isEvent(r);
        const int kind = r.code & 0x7F;  // less the sent-by-another-client bit
        if (event.has_value() != (kind >= 2 && kind <= 34)) __builtin_trap();
        if (r.code == 1) __builtin_trap();  // replies never come back as records
    }

    // The same bytes while waiting for the reply to request 1: whatever the
    // server sends, the wait ends with the reply or an error.
    ServedBytes again(data, size);
    if (const auto reply = x11::readReply(again.conn, 1)) {
        if (reply->code != 1 || reply->sequence_number != 1) __builtin_trap();
    }
    return 0;
}
