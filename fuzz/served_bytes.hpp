// A connection whose server side has already said everything it will: the
// fuzz input sits in the socket, followed by end of stream, so the client
// reads it exactly as it would from a server and never waits.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "src/window/adapters/protocols/x11/connection.hpp"

struct ServedBytes {
    x11::Connection conn;
    int server = -1;

    ServedBytes(const std::uint8_t* data, std::size_t size) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
        conn.stream = fds[0];
        server = fds[1];
        // Whatever does not fit the socket buffer is cut off, as a server
        // that hung up in the middle would.
        while (size > 0) {
            const ssize_t n = ::send(server, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        ::shutdown(server, SHUT_WR);
    }
    ~ServedBytes() {
        ::close(server);
        if (conn.stream >= 0) conn.deinit();
    }
    ServedBytes(const ServedBytes&) = delete;
    ServedBytes& operator=(const ServedBytes&) = delete;
};
