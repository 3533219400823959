// An x11::Connection over one end of a socket pair, the test holding the
// other: what the client writes can be taken back byte for byte, without a
// server thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "src/window/adapters/protocols/x11/connection.hpp"
#include "tests/x11/fake_x_server.hpp"

namespace fakex {

struct WirePair {
    x11::Connection conn;
    int peer = -1;

    WirePair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        conn.stream = fds[0];
        peer = fds[1];
    }
    ~WirePair() {
        if (peer >= 0) ::close(peer);
        if (conn.stream >= 0) conn.deinit();
    }
    WirePair(const WirePair&) = delete;
    WirePair& operator=(const WirePair&) = delete;

    // Everything the client has written and the test not yet taken; what the
    // connection still buffers is sent first.
    Bytes written() {
        static_cast<void>(x11::flush(conn));
        Bytes out;
        std::uint8_t buf[4096];
        while (true) {
            const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return out;
            out.insert(out.end(), buf, buf + n);
        }
    }

    // The test's end goes away: further writes of the client fail.
    void closePeer() {
        ::close(peer);
        peer = -1;
    }
};

}  // namespace fakex
