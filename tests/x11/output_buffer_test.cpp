// The output buffer: requests encoded without a socket, a request that does
// not fit the space left, a buffer sent exactly full, and the flush that
// comes before every read and readiness test.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/input.hpp"
#include "src/window/adapters/protocols/x11/requests.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/wire_pair.hpp"

namespace {

using testsupport::PrintTo;

using fakex::Bytes;
using fakex::hex;

constexpr std::size_t kCapacity = x11::output_buffer_capacity;
constexpr std::uint8_t kMapWindow[] = {8, 0, 2, 0, 0x01, 0x02, 0, 0};  // MapWindow 0x201

TEST(RequestEncoding, IsAFunctionOfTheFieldsAlone) {
    const x11::InternAtomRequest request{.opcode = x11::opcode::intern_atom,
                                         .only_if_exists = 0,
                                         .request_length = 0x7777,  // replaced
                                         .name_length = 5,
                                         .unused = 0};
    const std::uint8_t name[] = {'A', 'B', 'C', 'D', 'E'};
    const x11::ByteString parts[] = {name};
    const auto size = x11::requestSize<x11::InternAtomRequest>(parts);
    ASSERT_TRUE(size);
    ASSERT_EQ(*size, 16u);
    Bytes out(*size, 0xEE);  // the padding must be written, not left
    x11::encodeRequest(out, request, &x11::InternAtomRequest::request_length, parts);
    EXPECT_EQ(hex(out), "10 00 04 00 05 00 00 00 41 42 43 44 45 00 00 00");
}

TEST(RequestEncoding, SizeRefusesWhatTheLengthFieldCannotHold) {
    const Bytes big(262117, 't');  // with the 24-byte record: 65536 units
    const x11::ByteString parts[] = {big};
    EXPECT_EQ(x11::requestSize<x11::ChangePropertyRequest>(parts).error(), Error::Overflow);
    const x11::ByteString fits[] = {x11::ByteString(big).first(262116)};
    EXPECT_EQ(x11::requestSize<x11::ChangePropertyRequest>(fits).value(), 262140u);
}

TEST(OutputBuffer, RequestsWaitInTheBufferUntilAFlush) {
    fakex::WirePair wire;
    ASSERT_TRUE(x11::mapWindow(wire.conn, 0x201));
    ASSERT_TRUE(x11::freeGC(wire.conn, 0x202));
    EXPECT_EQ(wire.conn.sends, 0u);
    EXPECT_EQ(wire.conn.out.used, 16u);
    ASSERT_TRUE(x11::flush(wire.conn));
    EXPECT_EQ(wire.conn.sends, 1u);
    EXPECT_EQ(wire.conn.out.used, 0u);
    EXPECT_EQ(hex(wire.written()), "08 00 02 00 01 02 00 00 3C 00 02 00 02 02 00 00");
    ASSERT_TRUE(x11::flush(wire.conn));  // nothing to send: no system call
    EXPECT_EQ(wire.conn.sends, 1u);
}

// Fills the buffer with `before` bytes of filler, then writes one MapWindow.
struct FitCase {
    const char* name;
    std::size_t before;
    std::size_t sends;         // send calls made by the request
    std::size_t firstSend;     // bytes the peer then holds
    std::size_t leftBuffered;  // bytes still in the buffer afterwards
};
class RequestFit : public testing::TestWithParam<FitCase> {};

TEST_P(RequestFit, IsNeverSplitAcrossSends) {
    const FitCase& t = GetParam();
    fakex::WirePair wire;
    const Bytes filler(t.before, 0xAB);
    ASSERT_TRUE(x11::writeBytes(wire.conn, filler));
    ASSERT_EQ(wire.conn.sends, 0u);
    ASSERT_TRUE(x11::mapWindow(wire.conn, 0x201));
    EXPECT_EQ(wire.conn.sends, t.sends);
    EXPECT_EQ(wire.conn.out.used, t.leftBuffered);
    EXPECT_EQ(wire.conn.sequence_number, 1);
    // What reached the peer so far, without flushing.
    Bytes got(kCapacity + 16);
    const ssize_t n = ::recv(wire.peer, got.data(), got.size(), MSG_DONTWAIT);
    EXPECT_EQ(n < 0 ? 0u : static_cast<std::size_t>(n), t.firstSend);
    // Every byte arrives once, in order.
    got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    const Bytes rest = wire.written();
    got.insert(got.end(), rest.begin(), rest.end());
    Bytes want = filler;
    want.insert(want.end(), std::begin(kMapWindow), std::end(kMapWindow));
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Space, RequestFit,
    testing::Values(FitCase{"fits_with_room_to_spare", 100, 0, 0, 108},
                    FitCase{"fills_the_buffer_exactly", kCapacity - 8, 1, kCapacity, 0},
                    FitCase{"does_not_fit_the_space_left", kCapacity - 4, 1, kCapacity - 4, 8}),
    [](const testing::TestParamInfo<FitCase>& i) { return i.param.name; });

TEST(OutputBuffer, ARequestLongerThanTheBufferGoesOutWholeInPieces) {
    fakex::WirePair wire;
    const std::string title(100000, 'x');
    // The peer's socket buffer cannot hold it all: a thread drains it.
    Bytes got;
    std::thread reader([&] {
        std::uint8_t buf[65536];
        for (;;) {
            const ssize_t n = ::recv(wire.peer, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.insert(got.end(), buf, buf + n);
            if (got.size() >= 24 + 100000) return;
        }
    });
    ASSERT_TRUE(x11::setName(wire.conn, 0x201, title));
    ASSERT_TRUE(x11::flush(wire.conn));
    reader.join();
    ASSERT_EQ(got.size(), 24u + 100000u);
    EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 4)), "12 00 AE 61");  // 25006 units
    EXPECT_EQ(Bytes(got.begin() + 24, got.end()), Bytes(title.begin(), title.end()));
    EXPECT_EQ(wire.conn.sequence_number, 1);
}

// Each way of waiting for or testing for input, with a record already there.
struct ReadCase {
    const char* name;
    std::function<bool(x11::Connection&)> read;
};
class FlushBeforeInput : public testing::TestWithParam<ReadCase> {};

TEST_P(FlushBeforeInput, SendsWhatIsBuffered) {
    fakex::WirePair wire;
    ASSERT_TRUE(x11::internAtom(wire.conn, "AB"));
    const Bytes reply = fakex::internAtomReply(1, 0x155);
    ASSERT_EQ(::send(wire.peer, reply.data(), reply.size(), 0), 32);
    ASSERT_EQ(wire.conn.sends, 0u);
    EXPECT_TRUE(GetParam().read(wire.conn));
    EXPECT_EQ(wire.conn.sends, 1u);
    EXPECT_EQ(wire.conn.out.used, 0u);
    std::uint8_t got[16];
    EXPECT_EQ(::recv(wire.peer, got, sizeof got, MSG_DONTWAIT), 12);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FlushBeforeInput,
    testing::Values(
        ReadCase{"poll", [](x11::Connection& c) { return x11::poll(c).value_or(false); }},
        ReadCase{"hasInput", [](x11::Connection& c) { return x11::hasInput(c).value_or(false); }},
        ReadCase{"readBytes",
                 [](x11::Connection& c) {
                     std::array<std::uint8_t, 32> r{};
                     return x11::readBytes(c, r).has_value();
                 }},
        ReadCase{"readReply", [](x11::Connection& c) { return x11::readReply(c, 1).has_value(); }},
        ReadCase{"readInput",
                 [](x11::Connection& c) {
                     x11::Response r{};
                     // A reply in the event stream is refused, after the read.
                     return x11::readInput(c, r).error() == Error::ProtocolReadError;
                 }}),
    [](const testing::TestParamInfo<ReadCase>& i) { return i.param.name; });

TEST(OutputBuffer, ClosingSendsWhatIsBuffered) {
    fakex::WirePair wire;
    ASSERT_TRUE(x11::mapWindow(wire.conn, 0x201));
    wire.conn.deinit();
    std::uint8_t got[16];
    EXPECT_EQ(::recv(wire.peer, got, sizeof got, MSG_DONTWAIT), 8);
}

}  // namespace
