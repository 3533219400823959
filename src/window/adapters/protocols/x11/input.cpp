#include "src/window/adapters/protocols/x11/input.hpp"

#include <poll.h>

#include <bit>
#include <cerrno>

namespace x11 {

Result<bool> poll(Connection& conn) { return waitForInput(conn, 0); }

Result<bool> waitForInput(Connection& conn, int timeoutMillis) {
    // An answer can only come to what the server has received.
    if (auto sent = flush(conn); !sent) return std::unexpected(sent.error());
    // What an earlier receive took along is read without the socket.
    if (conn.in.held() > 0) return true;
    pollfd fd{.fd = conn.stream, .events = POLLIN, .revents = 0};
    int n;
    do {
        n = ::poll(&fd, 1, timeoutMillis);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errorFromErrno(errno));
    return n > 0;
}

Result<bool> hasInput(Connection& conn) { return poll(conn); }

namespace {

void printErrorRecord(const Response& record) {
    diag::Line line;
    formatErrorLine(line, std::bit_cast<Error>(record));
    diag::writeLine(line);
}

}  // namespace

Result<void> readInput(Connection& conn, Response& out) {
    if (auto got = read(conn, out); !got) return got;
    switch (out.code) {
        // This counts as success, with the record left in out; its code 0 makes isEvent return
        // nullopt.
        case response_code::error: printErrorRecord(out); return {};
        case response_code::reply:
            // The rest of a long reply stays unread: the connection is given up.
            diag::writeLine("unhandled reply");
            return std::unexpected(::Error::ProtocolReadError);
        default: return {};
    }
}

Result<Response> readReply(Connection& conn, std::uint16_t sequence) {
    for (;;) {
        Response record{};
        if (auto got = read(conn, record); !got) return std::unexpected(got.error());
        switch (record.code) {
            case response_code::error:
                printErrorRecord(record);
                if (record.sequence_number == sequence) {
                    return std::unexpected(::Error::RequestRefused);
                }
                continue;
            case response_code::reply: {
                const auto reply = std::bit_cast<InternAtomReply>(record);
                // A nonzero length means more bytes follow these 32, and the next read would take
                // them for a new record.
                if (reply.sequence_number != sequence || reply.reply_length != 0) {
                    diag::writeLine("unhandled reply");
                    return std::unexpected(::Error::ProtocolReadError);
                }
                return record;
            }
            default: continue;
        }
    }
}

std::optional<Event> isEvent(const Response& response) {
    // The complement is computed as int, so the cast brings it back to 0x7f. Code 0xa1 becomes 33,
    // a ClientMessage, and passes; 0x80 becomes 0 and is rejected.
    const std::uint8_t code = response.code & static_cast<std::uint8_t>(~synthetic_bit);
    if (code < 2 || code > 34) return std::nullopt;
    return std::bit_cast<Event>(response);
}

std::string_view errorCodeName(ErrorCode code) {
    switch (code) {
        case ErrorCode::Request: return "Request";
        case ErrorCode::Value: return "Value";
        case ErrorCode::Window: return "Window";
        case ErrorCode::Pixmap: return "Pixmap";
        case ErrorCode::Atom: return "Atom";
        case ErrorCode::Cursor: return "Cursor";
        case ErrorCode::Font: return "Font";
        case ErrorCode::Match: return "Match";
        case ErrorCode::Drawable: return "Drawable";
        case ErrorCode::Access: return "Access";
        case ErrorCode::Alloc: return "Alloc";
        case ErrorCode::Colormap: return "Colormap";
        case ErrorCode::GContext: return "GContext";
        case ErrorCode::IDChoice: return "IDChoice";
        case ErrorCode::Name: return "Name";
        case ErrorCode::Length: return "Length";
        case ErrorCode::Implementation: return "Implementation";
    }
    // Reached for values that match no enumerator, which an ErrorCode taken from raw bytes can
    // hold.
    return {};
}

void formatErrorLine(diag::Line& line, const Error& error) {
    line.text("error .{ .code = ").num(error.code).text(", .error_code = ");
    // A code outside the core set (a newer server, an extension) shows as
    // its number.
    if (const std::string_view name = errorCodeName(error.error_code); !name.empty()) {
        line.text(".").text(name);
    } else {
        line.num(static_cast<std::uint8_t>(error.error_code));
    }
    line.text(", .sequence_number = ").num(error.sequence_number);
    line.text(", .unknown = ").num(error.unknown);
    line.text(", .minor_opcode = ").num(error.minor_opcode);
    line.text(", .major_opcode = ").num(error.major_opcode);
    line.text(", .unused_1 = ").num(error.unused_1);
    line.text(", .unused_2 = { ");
    // The bound must equal the length of unused_2.
    for (std::size_t i = 0; i < 5; ++i) {
        if (i > 0) line.text(", ");
        line.num(error.unused_2[i]);
    }
    line.text(" } }");
}

}  // namespace x11
