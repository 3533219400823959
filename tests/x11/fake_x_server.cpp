/*
 * Builds the byte records of an X11 server and plays them to one client from a thread. The
 * FakeXServer constructor listens before it starts that thread, so a client may connect as soon as
 * construction returns. serve() accepts one connection and runs each Step through a Session until
 * a step fails, the script hangs up or the steps run out. The thread fills transcript_ without a
 * lock; finish() joins the thread before it copies the transcript. The script helpers nest:
 * windowServerThen puts the atom exchange before its steps and passes them to handshakeThen.
 * windowRequests builds the other direction, the bytes expected from a client.
 */
#include "tests/x11/fake_x_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace fakex {
namespace {

// Bounds every wait of the server thread; only reached when a test is
// already failing.
constexpr int guard_ms = 10000;

// Rounds up to a multiple of 4, the unit of X11 lengths: 13 gives 16, 16 stays 16 and 0 stays 0.
std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// True also when the peer hung up or the socket has an error, since poll reports those unasked;
// the recv that follows tells the cases apart. A signal restarts the wait with the full guard
// time.
bool waitReadable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n;
    do {
        n = ::poll(&p, 1, guard_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Borrows the descriptor and the transcript; serve() owns and closes the descriptor. A method that
// returns false has already put the reason in t.problem.
struct Session {
    int fd;
    Transcript& t;

    // Returns false so that a caller can record the problem and leave in one statement.
    bool fail(std::string what) {
        t.problem = std::move(what);
        return false;
    }

    // Bytes that arrive before a failure stay in the transcript, so a test can still look at a
    // partial request. With n of 0 it succeeds without waiting.
    bool receiveExact(std::size_t n) {
        std::size_t got = 0;
        std::uint8_t buf[4096];
        while (got < n) {
            if (!waitReadable(fd)) return fail("timed out waiting for the client's bytes");
            // Never asks for more than is still missing: bytes beyond n stay in the socket for the
            // next step.
            const std::size_t want = std::min(n - got, sizeof buf);
            const ssize_t r = ::recv(fd, buf, want, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                t.client_closed = true;
                return fail("client closed after " + std::to_string(got) + " of " +
                            std::to_string(n) + " bytes");
            }
            t.client_bytes.insert(t.client_bytes.end(), buf, buf + r);
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // The lengths of the authorization name and data sit at offsets 6 and 8 and are read as
    // little-endian. A name of 18 bytes with 16 bytes of data means 20 + 16 = 36 more bytes; a
    // client without credentials sends none.
    bool receiveSetupRequest() {
        if (!receiveExact(12)) return false;
        // Counted back from the end, because earlier steps may have recorded bytes before these.
        // The pointer is valid only until the next receive, which can reallocate the vector, so
        // both lengths are taken out first.
        const std::uint8_t* h = t.client_bytes.data() + t.client_bytes.size() - 12;
        const std::size_t name_len = h[6] | h[7] << 8;
        const std::size_t data_len = h[8] | h[9] << 8;
        return receiveExact(pad4(name_len) + pad4(data_len));
    }

    bool sendAll(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL makes a write to a closed client return an error; a SIGPIPE would end
            // the whole test process.
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return fail(std::string("send failed: ") + std::strerror(errno));
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // The client has received everything sent so far once the socket's send
    // queue is empty.
    bool waitConsumed() {
        // poll can only report room in the send queue, not that it is empty, so the queue is
        // sampled every 200 microseconds. The steady clock keeps the limit independent of changes
        // to the system time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
        while (std::chrono::steady_clock::now() < until) {
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return fail("SIOCOUTQ failed");
            if (queued == 0) return true;
            ::usleep(200);
        }
        return fail("timed out waiting for the client to take in a piece");
    }

    // A 32-byte record with sizes {1, 7} goes out as 1, 7 and 24 bytes. The last piece is not
    // waited for, as nothing follows it here.
    bool sendInPieces(const Bytes& bytes, const std::vector<std::size_t>& sizes) {
        std::size_t at = 0;
        for (const std::size_t size : sizes) {
            // The clamp keeps `at` within the record, so sizes that add up to too much send empty
            // pieces and the remainder below cannot wrap around.
            const std::size_t n = std::min(size, bytes.size() - at);
            if (!sendAll(bytes.data() + at, n) || !waitConsumed()) return false;
            at += n;
        }
        return sendAll(bytes.data() + at, bytes.size() - at);
    }

    // Here the end of the stream is the expected outcome, so it sets client_closed without a
    // problem; a receive error counts as the end too. The guard time starts anew after each chunk.
    void recordUntilClosed() {
        std::uint8_t buf[4096];
        while (true) {
            if (!waitReadable(fd)) {
                fail("timed out waiting for the client to close");
                return;
            }
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                t.client_closed = true;
                return;
            }
            t.client_bytes.insert(t.client_bytes.end(), buf, buf + r);
        }
    }
};

}  // namespace

void put8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// Low byte first: 0x012D is written as 2D 01. put32 builds on this, low half first.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void putBytes(Bytes& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
// Pads the whole buffer, not the last field, so the field must have started at a multiple of 4.
void padTo4(Bytes& out) { out.resize(pad4(out.size()), 0); }

// The variable part is built first because the length field in the fixed part counts it.
Bytes successAnswer(const Setup& s) {
    Bytes rest;
    putBytes(rest, s.vendor);
    padTo4(rest);
    // The first format has depth 24 and the others take their index as depth: three formats give
    // 24, 1 and 2.
    for (std::uint8_t i = 0; i < s.pixmap_formats; ++i) {
        // depth, bits per pixel, scanline pad, five unused bytes
        const std::uint8_t format[8] = {
            static_cast<std::uint8_t>(i == 0 ? 24 : i), 32, 32, 0, 0, 0, 0, 0};
        rest.insert(rest.end(), format, format + 8);
    }
    for (std::uint8_t i = 0; i < s.screens; ++i) {
        // Screens differ only in their root window: with the default root the second screen's is
        // 0x4A2.
        put32(rest, s.root + i);
        put32(rest, s.default_colormap);
        put32(rest, 0x00FFFFFF);  // white pixel
        put32(rest, 0);           // black pixel
        put32(rest, 0);           // current input masks
        put16(rest, s.width_in_pixels);
        put16(rest, s.height_in_pixels);
        put16(rest, 508);  // millimetres
        put16(rest, 286);
        put16(rest, 1);  // installed maps
        put16(rest, 1);
        put32(rest, 0x21);  // root visual
        put8(rest, 0);      // backing stores
        put8(rest, 0);      // save unders
        put8(rest, s.root_depth);
        put8(rest, s.list_root_visual ? 1 : 0);  // allowed depths
        // The 40 fixed bytes of the screen are complete here. With a depth count of 0 nothing may
        // follow them, so the next screen starts at once.
        if (!s.list_root_visual) continue;
        put8(rest, s.root_depth);
        put8(rest, 0);
        put16(rest, 1);  // visuals
        put32(rest, 0);
        // The same id as the root visual above; a client finds the masks and class of its root
        // visual by matching the two.
        put32(rest, 0x21);
        put8(rest, s.visual_class);
        put8(rest, 8);     // bits per RGB value
        put16(rest, 256);  // colormap entries
        put32(rest, s.red_mask);
        put32(rest, s.green_mask);
        put32(rest, s.blue_mask);
        put32(rest, 0);
    }
    Bytes out;
    put8(out, 1);
    put8(out, 0);
    put16(out, 11);
    put16(out, 0);
    // Counts 4-byte units after the first 8 bytes: 32 more fixed bytes, then the rest. With the
    // default Setup the rest is 16 for the vendor, 8 for the format and 72 for the screen, so (32
    // + 96) / 4 = 32.
    put16(out, static_cast<std::uint16_t>((32 + rest.size()) / 4));
    put32(out, 12101004);  // release
    put32(out, s.resource_id_base);
    put32(out, s.resource_id_mask);
    put32(out, 256);  // motion buffer
    // The length without padding; the client has to round it up itself to find the formats.
    put16(out, static_cast<std::uint16_t>(s.vendor.size()));
    put16(out, 0xFFFF);  // maximum request length
    put8(out, s.screens);
    put8(out, s.pixmap_formats);
    // Image byte order and bitmap bit order (both least significant first), bitmap scanline unit
    // and pad, lowest and highest keycode.
    const std::uint8_t orders[6] = {0, 0, 32, 32, 8, 255};
    out.insert(out.end(), orders, orders + 6);
    put32(out, 0);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The reason's length has a single byte, so a reason may have at most 255 bytes. A reason of 5
// bytes is padded to 8, giving a length field of 2 and 16 bytes in all.
Bytes refusalAnswer(std::string_view reason, std::uint16_t major, std::uint16_t minor) {
    Bytes out;
    put8(out, 0);
    put8(out, static_cast<std::uint8_t>(reason.size()));
    put16(out, major);
    put16(out, minor);
    put16(out, static_cast<std::uint16_t>(pad4(reason.size()) / 4));
    putBytes(out, reason);
    padTo4(out);
    return out;
}

// The length field is among the zeros, so the client is told that no data follows.
Bytes statusOnly(std::uint8_t code) {
    Bytes out(8, 0);
    out[0] = code;
    return out;
}

// Events, errors and replies without extra data are all 32 bytes long. The zeros leave room for
// callers to patch fields in by offset.
Bytes record(std::uint8_t code, std::uint8_t detail, std::uint16_t sequence) {
    Bytes out;
    put8(out, code);
    put8(out, detail);
    put16(out, sequence);
    out.resize(32, 0);
    return out;
}

// Code 0 marks an error. The minor opcode comes before the major one on the wire, at offsets 8 and
// 10, the reverse of the parameters.
Bytes errorRecord(std::uint8_t error_code, std::uint16_t sequence, std::uint32_t bad_value,
                  std::uint8_t major_opcode, std::uint16_t minor_opcode) {
    Bytes out;
    put8(out, 0);
    put8(out, error_code);
    put16(out, sequence);
    put32(out, bad_value);
    put16(out, minor_opcode);
    put8(out, major_opcode);
    out.resize(32, 0);
    return out;
}

Step receiveSetupRequest() { return Step{Step::Kind::ReceiveSetupRequest, 0, {}, {}}; }
Step receive(std::size_t n) { return Step{Step::Kind::Receive, n, {}, {}}; }
Step send(Bytes bytes) { return Step{Step::Kind::Send, 0, std::move(bytes), {}}; }
Step sendInPieces(Bytes bytes, std::vector<std::size_t> sizes) {
    return Step{Step::Kind::SendInPieces, 0, std::move(bytes), std::move(sizes)};
}
Step hangUp() { return Step{Step::Kind::HangUp, 0, {}, {}}; }

// The setup is turned into bytes here, so it need not outlive the call.
std::vector<Step> handshakeThen(std::vector<Step> then, const Setup& setup) {
    std::vector<Step> script{receiveSetupRequest(), send(successAnswer(setup))};
    for (Step& step : then) script.push_back(std::move(step));
    return script;
}

namespace {

// Overwrites bytes in place, low byte first, and never grows the record: at + 2 must not exceed
// its size, so 30 is the last offset in a 32-byte record.
void patch16(Bytes& r, std::size_t at, std::uint16_t v) {
    for (std::size_t b = 0; b < 2; ++b) r[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
}
void patch32(Bytes& r, std::size_t at, std::uint32_t v) {
    for (std::size_t b = 0; b < 4; ++b) r[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
}

}  // namespace

// Code 1 marks a reply. The length at offset 4 stays 0, as the atom at offset 8 fits into the 32
// bytes.
Bytes internAtomReply(std::uint16_t sequence, std::uint32_t atom) {
    Bytes out = record(1, 0, sequence);
    patch32(out, 8, atom);
    return out;
}

Bytes configureNotify(std::uint16_t width, std::uint16_t height, std::uint32_t window,
                      bool synthetic) {
    // The high bit marks an event sent by another client through SendEvent, so the synthetic form
    // has code 150 and not 22. Position, border width and the sibling stay 0.
    Bytes r = record(synthetic ? 0x80 | 22 : 22);
    patch32(r, 4, window);  // event
    patch32(r, 8, window);
    patch16(r, 20, width);
    patch16(r, 22, height);
    return r;
}

Bytes destroyNotify(std::uint32_t window) {
    Bytes r = record(17);
    patch32(r, 4, window);
    patch32(r, 8, window);
    return r;
}

// Code 33 is ClientMessage, with the high bit set because it comes from another client. The
// message type is at offset 8 and the data words start at 12.
Bytes deleteWindowMessage(std::uint32_t window) {
    Bytes r = record(0x80 | 33, 32);  // format 32
    patch32(r, 4, window);
    patch32(r, 8, kWmProtocols);
    patch32(r, 12, kWmDeleteWindow);
    patch32(r, 16, 0x12345);  // time stamp
    return r;
}

Bytes pingMessage(std::uint32_t window, std::uint32_t time) {
    Bytes r = record(0x80 | 33, 32);  // format 32
    patch32(r, 4, window);
    patch32(r, 8, kWmProtocols);
    patch32(r, 12, kNetWmPing);
    patch32(r, 16, time);
    // The window is named again among the data because a client answers a ping by sending it to
    // the root window, which replaces the window at offset 4.
    patch32(r, 20, window);
    return r;
}

std::string hostName() {
    char name[256] = {};
    // One byte less than the buffer, so the name stays terminated even if it is cut off. A failure
    // gives an empty name.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

namespace {

// Expects out to end at a multiple of 4, and format to be 8, 16 or 32. A 10-byte title takes 12
// padded bytes, so the request is (24 + 12) / 4 = 9 units long.
void putProperty(Bytes& out, std::uint32_t window, std::uint32_t property, std::uint32_t type,
                 std::uint8_t format, const Bytes& data) {
    put8(out, 18);  // ChangeProperty
    put8(out, 0);   // Replace
    put16(out, static_cast<std::uint16_t>((24 + pad4(data.size())) / 4));
    put32(out, window);
    put32(out, property);
    put32(out, type);
    put8(out, format);
    out.resize(out.size() + 3, 0);
    // Counts elements, not bytes: two atoms in format 32 are 8 bytes but a length of 2.
    put32(out, static_cast<std::uint32_t>(data.size() / (format / 8)));
    out.insert(out.end(), data.begin(), data.end());
    padTo4(out);
}

// Adds no terminating zero; WM_CLASS, which needs them, appends its own.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const std::uint32_t v : values) put32(out, v);
    return out;
}

}  // namespace

// The order of the requests is part of the result, since a comparison goes byte by byte. Root and
// colormap come from a default Setup, so the bytes fit only a server that announced those
// defaults.
Bytes windowRequests(std::uint32_t id, std::uint16_t width, std::uint16_t height,
                     const WindowDescription& window, std::uint32_t pid,
                     const std::vector<std::uint32_t>& icon) {
    constexpr std::uint32_t kString = 31, kCardinal = 6, kAtom = 4;
    Bytes out;
    // CreateWindow: depth 24, the root as parent, InputOutput, the event mask
    // and the default colormap.
    put8(out, 1);
    put8(out, 24);
    // 32 fixed bytes and two 4-byte values make 40 bytes, or 10 units. Another value in the mask
    // below has to raise this too.
    put16(out, 10);
    put32(out, id);
    put32(out, Setup{}.root);
    put32(out, 0);  // x, y
    put16(out, width);
    put16(out, height);
    put16(out, 0);  // border
    put16(out, 1);  // InputOutput
    put32(out, 0);  // CopyFromParent
    // The mask has bit 0x800 for the event mask and 0x2000 for the colormap. The values must
    // follow in the order of their bits, lowest first.
    put32(out, 0x2800);
    put32(out, 0x2807F);
    put32(out, Setup{}.default_colormap);
    putProperty(out, id, 39, kString, 8, text(window.title));  // WM_NAME
    putProperty(out, id, kWmProtocols, kAtom, 32, words({kWmDeleteWindow, kNetWmPing}));
    // Both names end with a zero, which is how a reader separates them: the default names take 11
    // + 11 = 22 bytes, padded to 24.
    Bytes names = text(window.instance_name);
    names.push_back(0);
    names.insert(names.end(), window.class_name.begin(), window.class_name.end());
    names.push_back(0);
    putProperty(out, id, 67, kString, 8, names);  // WM_CLASS
    putProperty(out, id, kNetWmName, kUtf8String, 8, text(window.title));
    putProperty(out, id, 36, kString, 8, text(hostName()));  // WM_CLIENT_MACHINE
    putProperty(out, id, kNetWmPid, kCardinal, 32, words({pid}));
    // WM_NORMAL_HINTS: PSize and PMinSize; the obsolete position and size
    // fields repeat what the program asked for.
    putProperty(out, id, 40, 41, 32,
                words({0x18, 0, 0, width, height, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // WM_HINTS: InputHint and StateHint, input true, NormalState.
    putProperty(out, id, 35, 35, 32, words({3, 1, 1, 0, 0, 0, 0, 0, 0}));
    // Without an icon the whole request is left out, not sent with empty data.
    if (!icon.empty()) {
        Bytes data;
        for (const std::uint32_t w : icon) put32(data, w);
        putProperty(out, id, kNetWmIcon, kCardinal, 32, data);
    }
    // Mapping comes last, so a window manager finds the properties in place when it is asked to
    // show the window.
    put8(out, 8);  // MapWindow
    put8(out, 0);
    put16(out, 2);
    put32(out, id);
    return out;
}

// The id, size and pid fill fields of fixed width, so any values give the same count. Only the
// strings, this host's name and the number of icon words change it.
std::size_t windowRequestsBytes(const WindowDescription& window) {
    return windowRequests(kFirstWindow, 600, 400, window, 0,
                          std::vector<std::uint32_t>(window.icon_words))
        .size();
}

std::vector<Step> windowServerThen(std::vector<Step> then, const Setup& setup) {
    Bytes replies;
    for (std::size_t i = 0; i < std::size(kAtoms); ++i) {
        // The setup request has no sequence number, so the first InternAtom is request 1 and the
        // reply to kAtoms[0] carries 1.
        const Bytes reply = internAtomReply(static_cast<std::uint16_t>(i + 1), kAtoms[i]);
        replies.insert(replies.end(), reply.begin(), reply.end());
    }
    // All 144 bytes of requests must arrive before the first reply goes out. A client that waits
    // for each reply before its next request runs into the guard time.
    std::vector<Step> script{receive(kInternAtomsBytes), send(replies)};
    for (Step& step : then) script.push_back(std::move(step));
    return handshakeThen(std::move(script), setup);
}

FakeXServer::FakeXServer(std::vector<Step> script, std::uint8_t display, Socket socket) {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/fakex.XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = dir;
    path_ = directory_ + "/X" + std::to_string(display);

    if (socket == Socket::Tcp) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Display 100 listens on port 6100; the highest display, 255, on 6255.
        in.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets a test bind a port again while connections of an earlier server on it are still in
        // TIME_WAIT.
        const int one = 1;
        if (listener_ < 0 ||
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
            ::listen(listener_, 4) != 0) {
            throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
        }
        // There is no socket file in this mode, and an empty path keeps the destructor from
        // unlinking one. The directory exists all the same and is removed there.
        path_.clear();
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // Started last, since the thread reads listener_ and wake_ at once. The lambda is mutable
        // so that it can move the script on.
        thread_ = std::thread([this, s = std::move(script)]() mutable { serve(std::move(s)); });
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t size = sizeof addr;
    if (socket == Socket::Abstract) {
        // An abstract name begins with a zero byte, which the cleared address already holds. Every
        // byte counted in the size belongs to the name, so the size must stop at its end: with
        // trailing zeros it would be a different name.
        std::memcpy(addr.sun_path + 1, path_.data(), path_.size());
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path_.size());
    } else {
        // Copies the terminator as well. The path has at most 22 characters, far fewer than
        // sun_path holds.
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 4) != 0) {
        throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this, s = std::move(script)]() mutable { serve(std::move(s)); });
}

FakeXServer::~FakeXServer() {
    // The thread uses the descriptors closed below, so it must have ended first. If no client ever
    // came, this can take the full guard time unless stopWaitingForClient was called.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    // The directory can only be removed once it is empty, so the socket file goes first. An
    // abstract socket has no file; that unlink fails and is ignored.
    if (!path_.empty()) ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
}

// Binding is the test, from port 6255 down to 6100, with the same address option as the
// constructor so that both judge a port alike. The port is released again at once and not reserved
// for the caller.
int freeTcpDisplay() {
    for (int number = 255; number >= 100; --number) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
        ::close(fd);
        if (free) return number;
    }
    return -1;
}

void FakeXServer::stopWaitingForClient() {
    // One byte makes the pipe readable and ends the poll in serve(). It is never read, and has no
    // effect once a client was accepted.
    const char c = 0;
    (void)!::write(wake_[1], &c, 1);
}

// The thread goes on recording until the client closes, so the client's connection should be
// closed first; otherwise the guard time runs out and is reported as a problem. A further call
// finds nothing to join and returns the same transcript.
Transcript FakeXServer::finish() {
    if (thread_.joinable()) thread_.join();
    return transcript_;
}

void FakeXServer::serve(std::vector<Step> script) {
    // A client already in the backlog wins over a request to stop waiting.
    pollfd waits[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                       {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    int n;
    do {
        n = ::poll(waits, 2, guard_ms);
    } while (n < 0 && errno == EINTR);
    // Covers the guard time running out as well as a stop request without a client; both leave the
    // same problem text.
    if (n <= 0 || (waits[0].revents & POLLIN) == 0) {
        transcript_.problem = "no client connected";
        return;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        transcript_.problem = "accept failed";
        return;
    }
    Session session{fd, transcript_};
    bool open = true;
    bool ok = true;
    for (const Step& step : script) {
        switch (step.kind) {
            case Step::Kind::ReceiveSetupRequest: ok = session.receiveSetupRequest(); break;
            case Step::Kind::Receive: ok = session.receiveExact(step.count); break;
            case Step::Kind::Send:
                ok = session.sendAll(step.bytes.data(), step.bytes.size());
                break;
            case Step::Kind::SendInPieces: ok = session.sendInPieces(step.bytes, step.sizes); break;
            case Step::Kind::HangUp: open = false; break;
        }
        // The breaks above leave only the switch, so the loop is ended here. After a failed step
        // the rest of the script would only overwrite the first problem.
        if (!ok || !open) break;
    }
    // Skipped after a hang-up, so client_closed stays false when the server was the one to end the
    // connection.
    if (ok && open) session.recordUntilClosed();
    ::close(fd);
}

std::string hex(const Bytes& bytes) {
    std::string out;
    // Two digits and the terminator need three bytes.
    char pair[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        if (!out.empty()) out += ' ';
        out += pair;
    }
    return out;
}

}  // namespace fakex
