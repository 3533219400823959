// The client allocates nothing: a whole session (handshake with credentials,
// ids, requests, an error record, a refused reply) runs with every operator
// new of this thread counted. The fake server's thread allocates freely.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/x11.hpp"
#include "tests/x11/fake_display.hpp"
#include "tests/x11/temp_dir.hpp"

namespace {

// Being thread_local, the switch and the counter leave out what the fake server's thread
// allocates, and they need no lock.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

// malloc(0) may return null, but operator new must return a usable pointer even for size 0, so one
// byte is requested then.
void* allocate(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Replacements for the global operators must stand outside any namespace, which is why the unnamed
// one is closed above. They apply to the whole program, so every form of delete below has to use
// free() to match malloc().
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(NoHeap, AWholeSessionAllocatesNothing) {
    const fakex::TempDir dir("x11-noheap");
    // A wildcard entry: name "MIT-MAGIC-COOKIE-1", four bytes of data.
    const char entry[] =
        "\xff\xff\x00\x00\x00\x00\x00\x12MIT-MAGIC-COOKIE-1\x00\x04\x01\x02\x03\x04";
    // sizeof is needed because the entry contains zero bytes that would stop a string function,
    // and the 1 taken off is the literal's own closing NUL. That leaves 8 + 18 + 2 + 4 = 32 bytes.
    const std::string xauthority =
        dir.write("Xauthority", fakex::Bytes(entry, entry + sizeof entry - 1));

    // The error record and the reply travel in one send and are taken by the two readInput() calls
    // near the end of the session, in this order.
    fakex::Bytes replies = fakex::errorRecord(8, 3, 0x00400001, 1);
    const fakex::Bytes reply = fakex::record(1);
    replies.insert(replies.end(), reply.begin(), reply.end());
    fakex::FakeDisplay display(4);
    display.serve(fakex::windowServerThen({fakex::send(replies)}), xauthority);

    counting = true;
    auto conn = x11::Connection::init();
    // Results are gathered in a bool while counting is on, because a test assertion could itself
    // allocate.
    bool ok = conn.has_value();
    if (ok) {
        for (const char* name : fakex::kAtomNames) ok = ok && x11::internAtom(*conn, name);
        // The atom requests are the first on this connection, so they carry the numbers 1, 2 and
        // so on. All are issued before the first reply is awaited, and the replies are then read
        // in that same order.
        for (std::uint16_t i = 1; i <= std::size(fakex::kAtomNames); ++i) {
            ok = ok && x11::readReply(*conn, i);
        }
        const auto window = x11::generateResourceId(*conn);
        const auto gc = x11::generateResourceId(*conn);
        const std::uint32_t pixel[] = {0xFF808080};
        const std::uint32_t protocols[] = {fakex::kWmDeleteWindow, fakex::kNetWmPing};
        const std::uint32_t icon[] = {1, 1, 0xFF808080};
        // The first byte is the event code 33, ClientMessage, and the second is its format of 32
        // bits. The remaining 30 bytes are zero.
        const std::uint8_t ping[x11::event_size] = {33, 32};
        // The order of this chain matters: window and gc are tested before they are dereferenced,
        // and the first failure skips everything after it.
        ok = ok && window && gc && x11::createWindowWithSize(*conn, *window, 0, 0, 600, 400) &&
             x11::setName(*conn, *window, "Pathtracer") &&
             x11::setProtocols(*conn, *window, fakex::kWmProtocols, protocols) &&
             x11::setClass(*conn, *window, "pathtracer", "Pathtracer") &&
             x11::setText(*conn, *window, fakex::kNetWmName, fakex::kUtf8String, "Pathtracer") &&
             x11::setCardinals(*conn, *window, fakex::kNetWmIcon, icon) &&
             x11::setNormalHints(*conn, *window, x11::programSizeHints(0, 0, 600, 400)) &&
             x11::setHints(*conn, *window, x11::normalInputHints()) &&
             x11::mapWindow(*conn, *window) && x11::createGC(*conn, *gc, *window, 0x4, pixel) &&
             x11::polyFillRectangle(*conn, *window, *gc, 0, 0, 600, 1) && x11::freeGC(*conn, *gc) &&
             x11::sendEvent(*conn, conn->first_screen_id, x11::event_mask::substructure_notify,
                            ping);
        x11::Response r{};
        // The first record must be returned as a non-event. The second is a reply nobody asked
        // for, so here a failing read is the expected result.
        ok = ok && x11::hasInput(*conn).has_value() && x11::readInput(*conn, r).has_value() &&
             !x11::isEvent(r) && !x11::readInput(*conn, r).has_value();
        ok = ok && x11::destroyWindow(*conn, *window);
        // Closing is still counted, so it may not allocate either.
        conn->deinit();
    }
    counting = false;

    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0u);
    const fakex::Transcript t = display.server().finish();
    EXPECT_EQ(t.problem, "");
    // The credentials went out: 12 + 20 + 4 bytes before the requests.
    ASSERT_GT(t.client_bytes.size(), 36u);
    // Byte 6 of the setup request is the low byte of the name's length: 18 letters, padded to 20
    // on the wire.
    EXPECT_EQ(t.client_bytes[6], 18);
}

// A failed connection says what and where in the caller's line, still
// without an allocation: no server on the display, an authority file that
// is a directory, a host that is refused without a resolver.
TEST(NoHeap, AFailedConnectionDescribesItselfWithoutAllocating) {
    fakex::FakeDisplay display(4);
    display.serve({});
    const std::string dir = display.server().socketDirectory();
    // With 300 letters the host is too long for the internal buffer of a std::string, so copying
    // it into one would show up in the count.
    const std::string host(300, 'h');
    const std::string far = host + ":0";
    struct Case {
        const char* display;
        const char* xauthority;
        std::string detail;
    };
    const Case cases[] = {
        {":5", fakex::kNoAuthority,
         "display :5, socket " + dir + "/X5 or abstract socket @" + dir + "/X5"},
        {":4", "/", "display :4, authority file / (XAUTHORITY)"},
        {far.c_str(), fakex::kNoAuthority, "display " + far + ", host " + host},
    };
    for (const Case& c : cases) {
        display.env().set("DISPLAY", c.display).set("XAUTHORITY", c.xauthority);
        diag::Line where;
        counting = true;
        const auto conn = x11::Connection::init(&where);
        counting = false;
        EXPECT_FALSE(conn.has_value());
        // The counter is not set back between cases, so an allocation in an earlier case fails the
        // later ones too.
        EXPECT_EQ(allocations, 0u) << c.display;
        EXPECT_EQ(std::string(where.view()), c.detail);
    }
    display.server().stopWaitingForClient();
}

}  // namespace
