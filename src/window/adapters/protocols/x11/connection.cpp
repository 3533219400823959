#include "src/window/adapters/protocols/x11/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/support/diag.hpp"

namespace x11 {
namespace {

// Hands on up to out.size() buffered bytes; returns how many.
std::size_t takeBuffered(InputBuffer& in, std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), in.held());
    std::copy_n(in.bytes.data() + in.begin, n, out.data());
    in.begin += n;
    if (in.begin == in.end) in.begin = in.end = 0;
    return n;
}

// The three lines of a refused setup: the versions and the reason's length,
// the count of reason bytes received, then those bytes as they came.
Result<void> diagnoseRefusal(Connection& conn, const ConnectionSetupReplyStatus& status) {
    diag::writeLine(diag::Line{}
                        .text("major ")
                        .num(status.protocol_major_version_or_unused)
                        .text(" minor ")
                        .num(status.protocol_minor_version_or_unused)
                        .text(" reasonlen ")
                        .num(status.failed_reason_length_or_unused));

    std::uint8_t reason[refusal_reason_capacity];
    const std::size_t want = pad4(status.failed_reason_length_or_unused);
    // The server closes after a refusal: take what the status's receive
    // brought along, then what arrives up to the end of the stream, in as
    // many pieces as it comes. The receive is made here, into the fixed
    // array, rather than through receiveOnce's span, so that the hardened
    // build checks its bounds (_FORTIFY_SOURCE's checked recv).
    std::size_t got = takeBuffered(conn.in, std::span<std::uint8_t>(reason, want));
    while (got < want) {
        const ssize_t n = ::recv(conn.stream, reason + got, want - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errorFromErrno(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    diag::writeLine(diag::Line{}.text("returned bytes ").num(std::uint64_t{got}));
    diag::writeLine(diag::Line{}.text("protocol setup fail: ").bytes(reason, got));
    return {};
}

// Size of the answer after the 32-byte header, refused unless it is at least
// the header itself and fits the buffer.
Result<std::size_t> setupRestLength(const ConnectionSetupReplyStatus& status) {
    const std::size_t units = status.additional_data_length_4bytes;
    // The length counts 4-byte units, header included: 8 units are just the 32 header bytes and
    // leave a rest of 0. Without this check a smaller count would wrap the unsigned subtraction
    // round to a huge size.
    if (units < 8) return std::unexpected(::Error::ConnectionSetupInvalidReply);
    const std::size_t rest = units * 4 - sizeof(SuccessfulConnectionHeaderAdditional);
    if (rest >= setup_rest_capacity) return std::unexpected(::Error::ConnectionSetupInvalidReply);
    return rest;
}

// The root visual of screen, looked up among the visuals of the root depth;
// the screen's depths follow its fixed part at rest[offset]. A depth list
// that runs past what was received is an invalid answer.
Result<VisualType> findRootVisual(const Screen& screen, std::span<const std::uint8_t> rest,
                                  std::size_t offset) {
    VisualType found{};
    for (std::size_t d = 0; d < screen.number_of_allowed_depths; ++d) {
        Depth depth;
        // The counts come from the server, so each size is checked before its bytes are read.
        // memcpy avoids reading a struct through a possibly misaligned pointer.
        if (offset + sizeof depth > rest.size()) {
            return std::unexpected(::Error::ConnectionSetupInvalidReply);
        }
        std::memcpy(&depth, rest.data() + offset, sizeof depth);
        offset += sizeof depth;
        const std::size_t visuals = sizeof(VisualType) * std::size_t{depth.number_of_visuals};
        if (offset + visuals > rest.size()) {
            return std::unexpected(::Error::ConnectionSetupInvalidReply);
        }
        for (std::size_t v = 0; v < depth.number_of_visuals; ++v) {
            VisualType visual;
            std::memcpy(&visual, rest.data() + offset + v * sizeof visual, sizeof visual);
            // The walk goes on after a match so that the later depth lists are checked against the
            // received size too; the zero test keeps the first match. Without a match the zero
            // visual is returned, which is not an error.
            if (depth.depth == screen.root_depth && visual.visual_id == screen.root_visual &&
                found.visual_id == 0) {
                found = visual;
            }
        }
        offset += visuals;
    }
    return found;
}

// Keeps the first screen, its root visual and the id range. The first
// screen follows the padded vendor string and the 8-byte pixmap formats; it
// and its depths must lie wholly inside what was received.
Result<void> acceptSetupAnswer(Connection& conn, const SuccessfulConnectionHeaderAdditional& header,
                               std::span<const std::uint8_t> rest) {
    if (header.number_of_SCREENs_in_roots == 0) {
        return std::unexpected(::Error::ConnectionSetupInvalidReply);
    }
    // A vendor string of 18 bytes takes 20 with its padding; with 7 formats the screen then starts
    // at 20 + 56 = 76 and its depths at 116.
    const std::size_t formats_offset = pad4(header.vendor_length);
    const std::size_t screen_offset =
        formats_offset + 8 * std::size_t{header.number_of_FORMATs_in_pixmap_formats};
    if (screen_offset + sizeof(Screen) > rest.size()) {
        return std::unexpected(::Error::ConnectionSetupInvalidReply);
    }
    std::memcpy(&conn.first_screen, rest.data() + screen_offset, sizeof(Screen));
    const auto visual = findRootVisual(conn.first_screen, rest, screen_offset + sizeof(Screen));
    if (!visual) return std::unexpected(visual.error());
    conn.root_visual_type = *visual;
    conn.first_screen_id = conn.first_screen.root;
    conn.id_generator =
        IdGenerator{.mask = header.resource_id_mask, .base = header.resource_id_base, .id = 0};
    return {};
}

}  // namespace

std::string_view visualClassName(std::uint8_t class_) {
    switch (class_) {
        case visual_class::static_gray: return "StaticGray";
        case visual_class::gray_scale: return "GrayScale";
        case visual_class::static_color: return "StaticColor";
        case visual_class::pseudo_color: return "PseudoColor";
        case visual_class::true_color: return "TrueColor";
        case visual_class::direct_color: return "DirectColor";
        default: return {};
    }
}

Result<Connection> Connection::init(diag::Line* where) {
    diag::Line unused;
    diag::Line& detail = where != nullptr ? *where : unused;
    const auto display = getDisplayServerInfo();
    if (!display) {
        describeDisplayVariable(detail, display.error());
        return std::unexpected(display.error());
    }
    // From here on every failure is this display's.
    const std::size_t start = detail.len;
    nameDisplay(detail);
    const auto stream = createDisplayServerStream(*display);
    if (!stream) {
        describeDisplayStream(detail.text(", "), *display, stream.error());
        return std::unexpected(stream.error());
    }
    Connection conn;
    conn.stream = *stream;
    if (const auto ok = setupConnection(conn, *display, &detail); !ok) {
        // Neither setupConnection nor a destructor closes the stream, so without this a failed
        // handshake would leak the descriptor.
        destroyDisplayServerStream(conn.stream);
        return std::unexpected(ok.error());
    }
    detail.len = start;  // nothing failed: nothing to say
    // The handshake's reads have flushed the request, so the output buffer is empty when the
    // connection is handed over.
    return conn;
}

void Connection::deinit() {
    static_cast<void>(flush(*this));
    destroyDisplayServerStream(stream);
    stream = -1;
}

Result<void> setupConnection(Connection& conn, const Display& display, diag::Line* where) {
    // This normally only fills the output buffer; the first read below sends it.
    if (auto sent = sendConnectionSetupRequest(conn, display, where); !sent) return sent;

    ConnectionSetupReplyStatus status{};
    if (auto got = read(conn, status); !got) return got;
    switch (status.code) {
        case setup_status::success: break;
        case setup_status::failed: {
            if (auto diagnosed = diagnoseRefusal(conn, status); !diagnosed) return diagnosed;
            return std::unexpected(::Error::ConnectionSetupFailed);
        }
        case setup_status::authenticate:
            return std::unexpected(::Error::ConnectionSetupNeedsAuthenticate);
        default: return std::unexpected(::Error::ConnectionSetupUnknownReply);
    }

    SuccessfulConnectionHeaderAdditional header{};
    if (auto got = read(conn, header); !got) return got;
    const auto rest_len = setupRestLength(status);
    if (!rest_len) return std::unexpected(rest_len.error());
    std::uint8_t rest[setup_rest_capacity];
    // Only the received part is passed on, so the bounds checks in acceptSetupAnswer never let the
    // uninitialised end of rest be read.
    const std::span<std::uint8_t> received(rest, *rest_len);
    if (auto got = readBytes(conn, received); !got) return got;
    return acceptSetupAnswer(conn, header, received);
}

Result<void> sendConnectionSetupRequest(Connection& conn, const Display& display,
                                        diag::Line* where) {
    const auto unreadable = [&](::Error e) {
        if (where != nullptr) nameAuthorityFile(where->text(", "));
        return std::unexpected(e);
    };
    const auto path = getXAuthortyPath();
    if (!path) return unreadable(path.error());
    // file, host and address back the views held in target and item, so they must live until
    // writeBytes has copied the credentials into the output buffer.
    std::uint8_t file[xauth_file_capacity];
    const auto len = readXAuthFile(path->path, file);
    if (!len) return unreadable(len.error());
    char host[256];
    std::uint8_t address[16];
    const auto target = authTargetOfPeer(conn.stream, localHostName(host), address);
    if (!target) return std::unexpected(target.error());
    const auto item = findAuthItem(ByteString(file, *len), display.display, *target);
    return item ? writeConnectionSetupRequest(conn, item->name, item->data)
                : writeConnectionSetupRequest(conn, {}, {});
}

Result<void> writeConnectionSetupRequest(Connection& conn, ByteString auth_name,
                                         ByteString auth_data) {
    // The authority file stores both lengths in 16 bits, as the request does.
    const ConnectionSetupRequest request{
        .auth_protocol_name_len = static_cast<std::uint16_t>(auth_name.size()),
        .auth_protocol_data_len = static_cast<std::uint16_t>(auth_data.size()),
    };
    // The request carries the unpadded lengths. An 18-byte name and 16 bytes of data make 12 + 20
    // + 16 = 48 bytes in all; without credentials just the 12 bytes go out.
    if (auto sent = writeStruct(conn, request); !sent) return sent;
    if (auto sent = writeU8andPad(conn, auth_name); !sent) return sent;
    return writeU8andPad(conn, auth_data);
}

Result<void> flush(Connection& conn) {
    const ByteString pending = conn.out.pending();
    std::size_t sent = 0;
    // pending is a view into conn.out, so used is reset only once sending has ended; sent carries
    // the progress across short sends.
    while (sent < pending.size()) {
        const ssize_t n =
            ::send(conn.stream, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
        ++conn.sends;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The stream is broken: what is left can never follow in order.
            conn.out.used = 0;
            return std::unexpected(errorFromErrno(errno));
        }
        if (n == 0) {
            conn.out.used = 0;
            return std::unexpected(::Error::ProtocolWriteError);
        }
        sent += static_cast<std::size_t>(n);
    }
    conn.out.used = 0;
    return {};
}

Result<void> writeBytes(Connection& conn, ByteString bytes) {
    // With 65530 bytes waiting, 10 new ones are split: 6 fill the buffer and cause a flush, 4
    // start it afresh. Because a full buffer is flushed at once, there is room at the start of
    // each round and the loop cannot stall.
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), conn.out.space());
        std::copy_n(bytes.data(), n, conn.out.free().data());
        conn.out.used += n;
        bytes = bytes.subspan(n);
        if (conn.out.space() == 0) {
            if (auto sent = flush(conn); !sent) return sent;
        }
    }
    return {};
}

Result<void> writeU8andPad(Connection& conn, ByteString bytes) {
    if (bytes.empty()) return {};
    if (auto sent = writeBytes(conn, bytes); !sent) return sent;
    static constexpr std::uint8_t zeros[3] = {};
    return writeBytes(conn, ByteString(zeros, pad4of(bytes.size())));
}

namespace {

// One receive into `into`; the count received, or the error (a closed
// stream is 0).
Result<std::size_t> receiveOnce(Connection& conn, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::recv(conn.stream, into.data(), into.size(), 0);
        ++conn.receives;
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errorFromErrno(errno));
    }
}

}  // namespace

Result<void> readBytes(Connection& conn, std::span<std::uint8_t> out) {
    // The server answers only what it has received.
    if (auto sent = flush(conn); !sent) return sent;
    std::size_t got = takeBuffered(conn.in, out);
    while (got < out.size()) {
        // The buffer is empty here: a large read goes straight to `out`, any
        // other fills the buffer with whatever the socket holds.
        const std::span<std::uint8_t> rest = out.subspan(got);
        const bool direct = rest.size() >= conn.in.bytes.size();
        const auto n = receiveOnce(conn, direct ? rest : std::span<std::uint8_t>(conn.in.bytes));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            return std::unexpected(got == 0 ? ::Error::ProtocolClosed : ::Error::ProtocolReadError);
        }
        if (direct) {
            got += *n;
            continue;
        }
        conn.in.begin = 0;
        conn.in.end = *n;
        got += takeBuffered(conn.in, rest);
    }
    return {};
}

Result<std::uint32_t> generateId(IdGenerator& generator) {
    // generator.id holds the whole last id, and the mask strips the base from it again. With mask
    // 0x1fffff and base 0x400000 the first id is 0x400001, and after 0x5fffff comes 0x400000.
    const std::uint32_t next = ((generator.id + 1) & generator.mask) | generator.base;
    // With a mask of 0 and a base of 0x400000, the first call returns the base, and the next
    // computes the same value and fails here.
    if (next == generator.id) return std::unexpected(::Error::ResourceIdsExhausted);
    generator.id = next;
    diag::writeLine(diag::Line{}.text("generated id ").num(next));
    return next;
}

Result<std::uint32_t> generateResourceId(Connection& conn) { return generateId(conn.id_generator); }

}  // namespace x11
