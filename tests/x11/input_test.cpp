// Reading input records after the handshake: readiness, errors, replies,
// events, and records that arrive in pieces.
#include <poll.h>

#include <bit>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/input.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/fake_display.hpp"

namespace {

using testsupport::PrintTo;

using fakex::Bytes;

// A client connected to a fake server that completes the handshake and then
// plays the test's steps.
class Input : public testing::Test {
protected:
    // The server must be serving before init() runs, because serve() is what sets DISPLAY and
    // XAUTHORITY for the client to read. An ASSERT in this helper leaves only the helper, so after
    // a failed connection the test body still runs on.
    void connect(std::vector<fakex::Step> after_handshake) {
        display_.serve(fakex::handshakeThen(std::move(after_handshake)));
        auto c = x11::Connection::init();
        ASSERT_TRUE(c) << errorName(c.error());
        conn_ = *c;
    }
    void TearDown() override {
        // A negative stream means there is no connection to close. Closing here, before the
        // fixture's members are destroyed, also ends the recording that the server goes on with
        // after a script without a hang-up.
        if (conn_.stream >= 0) conn_.deinit();
    }

    // Blocks until the server has sent something or hung up. The
    // handshake's receive may have taken it along already.
    void waitForServer() {
        // Polling for bytes that already sit in the input buffer could block for good, since the
        // socket itself may have nothing more to report.
        if (conn_.in.held() > 0) return;
        pollfd p{.fd = conn_.stream, .events = POLLIN, .revents = 0};
        // The timeout of -1 waits without a limit, and 1 is the number of ready descriptors. A
        // hang-up wakes the poll as well as data does.
        ASSERT_EQ(::poll(&p, 1, -1), 1);
    }

    fakex::FakeDisplay display_{9};
    x11::Connection conn_;
};

// A record whose bytes after the code all differ: byte 1 is 0x41 and byte 31 is 0x5F. A lost,
// repeated or shifted byte therefore shows up in a comparison.
Bytes numbered(std::uint8_t code) {
    Bytes r = fakex::record(code);
    for (std::size_t i = 1; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(0x40 + i);
    return r;
}

// With no steps after the handshake the server stays connected and silent, which is not the same
// as hanging up. Comparing with false, instead of negating the result, makes an error from either
// call fail the test too.
TEST_F(Input, NothingPendingIsNoInput) {
    connect({});
    EXPECT_EQ(x11::hasInput(conn_), false);
    EXPECT_EQ(x11::poll(conn_), false);
}

TEST_F(Input, RecordsAreReadOneAtATime) {
    Bytes three = fakex::record(12, 0, 1);
    for (const std::uint8_t code : {std::uint8_t{22}, std::uint8_t{2}}) {
        const Bytes r = fakex::record(code, 9, code);
        three.insert(three.end(), r.begin(), r.end());
    }
    connect({fakex::send(three)});
    // hasInput() reports the state at this moment and does not wait, so without this the first
    // check below could run before the records arrive.
    waitForServer();
    for (const std::uint8_t code : {std::uint8_t{12}, std::uint8_t{22}, std::uint8_t{2}}) {
        EXPECT_EQ(x11::hasInput(conn_), true);
        x11::Response r{};
        ASSERT_TRUE(x11::readInput(conn_, r));
        EXPECT_EQ(r.code, code);
    }
    // Three records were sent and three read, so neither the input buffer nor the socket may still
    // claim to hold one.
    EXPECT_EQ(x11::hasInput(conn_), false);
}

// What the server sends in one go is received in a few large pieces, not
// one receive per record, and handed on one record at a time, byte for byte
// and in order, a record that straddles two receives included. 1000 records
// are about two input buffers; a piece of 20001 bytes cuts a record.
TEST_F(Input, AFloodIsReceivedInBufferSizedPiecesAndHandedOnRecordByRecord) {
    constexpr std::size_t kRecords = 1000;
    Bytes flood;
    for (std::size_t i = 0; i < kRecords; ++i) {
        // The codes run from 2 to 34, all core events, so that readInput() neither prints a record
        // as an error (0) nor refuses it as a reply (1).
        Bytes r = numbered(static_cast<std::uint8_t>(2 + i % 33));
        // The codes repeat every 33 records, so the index goes in as well, low byte first, to tell
        // records 0 and 33 apart. Index 999 is stored as E7 03.
        r[4] = static_cast<std::uint8_t>(i);
        r[5] = static_cast<std::uint8_t>(i >> 8);
        flood.insert(flood.end(), r.begin(), r.end());
    }
    // 20001 is 625 * 32 + 1, so the first piece ends one byte into record 625. The other 11999
    // bytes are sent once the client has taken in that piece.
    connect({fakex::sendInPieces(flood, {20001})});
    // The counter already includes the handshake's receives, so only the difference from here on
    // is judged.
    const std::uint64_t before = conn_.receives;
    // (Whether the rest has arrived while a record is read depends on the
    // server's timing; each read waits for its record.)
    for (std::size_t i = 0; i < kRecords; ++i) {
        x11::Response r{};
        ASSERT_TRUE(x11::readInput(conn_, r)) << i;
        // bit_cast compiles only if Response is exactly 32 bytes and trivially copyable, so this
        // also pins the record's layout size.
        const auto bytes = std::bit_cast<std::array<std::uint8_t, 32>>(r);
        ASSERT_EQ(Bytes(bytes.begin(), bytes.end()),
                  Bytes(flood.begin() + std::ptrdiff_t(32 * i),
                        flood.begin() + std::ptrdiff_t(32 * (i + 1))))
            << "record " << i;
    }
    EXPECT_EQ(x11::hasInput(conn_), false);
    // More than one receive (the piece ends inside a record, and a buffer
    // holds about half the flood), and nowhere near one a record.
    const std::uint64_t receives = conn_.receives - before;
    EXPECT_GE(receives, 2u);
    // Sixteen receives for 32000 bytes would still average 2000 bytes, or about 62 records, each.
    // One receive per record would make 1000.
    EXPECT_LE(receives, 16u) << "records were received one by one";
}

// The end of the stream has to count as input, or a caller that reads only when hasInput() says so
// would not learn of it. With no byte of a record received, the error is ProtocolClosed.
TEST_F(Input, AHangUpIsInputAndTheReadFails) {
    connect({fakex::hangUp()});
    waitForServer();
    EXPECT_EQ(x11::hasInput(conn_), true);
    x11::Response r{};
    EXPECT_EQ(x11::readInput(conn_, r).error(), Error::ProtocolClosed);
}

// Here 20 of the 32 bytes arrive before the end of the stream. A record cut short gives
// ProtocolReadError, which keeps it distinct from a close between records.
TEST_F(Input, ARecordCutByAHangUpFails) {
    const Bytes r = numbered(12);
    connect({fakex::send(Bytes(r.begin(), r.begin() + 20)), fakex::hangUp()});
    x11::Response got{};
    EXPECT_EQ(x11::readInput(conn_, got).error(), Error::ProtocolReadError);
}

TEST_F(Input, ARecordInPiecesIsCompleted) {
    const Bytes r = numbered(12);
    // The sizes leave a remainder of 8, so the record arrives as 1, 15, 8 and 8 bytes. Each piece
    // waits until the one before is taken in, which forces readInput() to receive repeatedly.
    connect({fakex::sendInPieces(r, {1, 15, 8})});
    x11::Response got{};
    ASSERT_TRUE(x11::readInput(conn_, got));
    const auto bytes = std::bit_cast<std::array<std::uint8_t, 32>>(got);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), r);
}

TEST_F(Input, AnErrorRecordIsPrintedAndReturned) {
    // Error code 3 is printed as .Window, and the bad value 0x201 appears in decimal as .unknown =
    // 513.
    connect({fakex::send(fakex::errorRecord(3, 7, 0x201, 8))});
    x11::Response r{};
    testing::internal::CaptureStderr();
    // The read itself succeeds: an error record is reported on stderr and handed back, and
    // isEvent() is what keeps it from being handled as an event.
    ASSERT_TRUE(x11::readInput(conn_, r));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "error .{ .code = 0, .error_code = .Window, .sequence_number = 7, .unknown = 513, "
        ".minor_opcode = 0, .major_opcode = 8, .unused_1 = 0, .unused_2 = { 0, 0, 0, 0, 0 } }\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(x11::isEvent(r));
    // The client carries on with the next record.
}

TEST_F(Input, AReplyIsRefusedEvenWhenNothingFollows) {
    // The server sends the first 32 bytes of a longer reply and waits.
    Bytes reply = fakex::record(1, 0, 4);
    // This is the low byte of the length field, counted in units of 4 bytes, so 12 more bytes are
    // announced but not sent. The refusal has to come from the first 32 bytes alone, as waiting
    // for the rest would stall.
    reply[4] = 3;  // three more units announced
    connect({fakex::send(reply)});
    x11::Response r{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(x11::readInput(conn_, r));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unhandled reply\n");
}

// Input is already a testing::Test, so the parameter comes from WithParamInterface; TestWithParam
// would add a second Test base.
class NonEventRecord : public Input, public testing::WithParamInterface<std::uint8_t> {};

// Reading and classifying are separate: readInput() hands these codes back without an error, and
// isEvent() turns them down. Code 129 is a reply's code 1 with the top bit set, yet it is not
// refused as a reply.
TEST_P(NonEventRecord, IsReturnedButIsNoEvent) {
    connect({fakex::send(fakex::record(GetParam(), 9))});
    x11::Response r{};
    ASSERT_TRUE(x11::readInput(conn_, r));
    EXPECT_EQ(r.code, GetParam());
    EXPECT_FALSE(x11::isEvent(r));
}

// 35 and up: extension events, also when another client sent them (top bit).
INSTANTIATE_TEST_SUITE_P(Codes, NonEventRecord, testing::Values(35, 64, 0x80 | 35, 0x80 | 1, 255));

// --- Classification and the error line -------------------------------------------------

struct EventCase {
    std::uint8_t code;
    bool event;
};

// The int conversion matters, as a std::uint8_t written to a stream comes out as a character.
void PrintTo(const EventCase& c, std::ostream* os) { *os << "code " << int{c.code}; }

class IsEvent : public testing::TestWithParam<EventCase> {};

TEST_P(IsEvent, OnlyCoreEventCodes) {
    x11::Response r{};
    r.code = GetParam().code;
    // Distinct values in the other fields let the checks below show that isEvent() carries the
    // whole record over and not just its code.
    r.unknown_1 = 111;
    r.sequence_number = 0x1234;
    r.unknown_3[3] = 0x01900258;
    const auto e = x11::isEvent(r);
    ASSERT_EQ(e.has_value(), GetParam().event);
    if (!e) return;
    // The code is kept as received, top bit included: 150 stays 150 and is not reduced to 22.
    EXPECT_EQ(static_cast<std::uint8_t>(e->code), GetParam().code);
    EXPECT_EQ(e->unknown_1, 111);
    EXPECT_EQ(e->sequence_number, 0x1234);
    EXPECT_EQ(e->unknown_3[3], 0x01900258u);
}

// The cases sit on both sides of each limit: 2 and 34 are accepted but 1 and 35 are not, and with
// the top bit set 130 and 162 are accepted but 129 and 163 are not.
INSTANTIATE_TEST_SUITE_P(Codes, IsEvent,
                         testing::Values(EventCase{0, false}, EventCase{1, false},
                                         EventCase{2, true}, EventCase{12, true},
                                         EventCase{22, true}, EventCase{34, true},
                                         EventCase{35, false}, EventCase{128, false},
                                         EventCase{129, false}, EventCase{130, true},
                                         EventCase{150, true}, EventCase{162, true},
                                         EventCase{163, false}, EventCase{255, false}));

// 0x80 | 22 is 150. eventKind() must ignore the top bit and give the same kind as for plain 22,
// while isSynthetic() depends on that bit.
TEST(IsEvent, TellsTheKindAndWhetherAnotherClientSentIt) {
    x11::Response r{};
    r.code = 0x80 | 22;
    const auto sent = x11::isEvent(r);
    ASSERT_TRUE(sent);
    EXPECT_EQ(x11::eventKind(*sent), x11::EventCode::ConfigureNotify);
    EXPECT_TRUE(x11::isSynthetic(*sent));
    r.code = 22;
    const auto real = x11::isEvent(r);
    ASSERT_TRUE(real);
    EXPECT_EQ(x11::eventKind(*real), x11::EventCode::ConfigureNotify);
    EXPECT_FALSE(x11::isSynthetic(*real));
}

struct ErrorLineCase {
    std::uint8_t error_code;
    std::uint8_t major_opcode;
    // Without a newline, unlike the text captured from stderr when readInput() prints such a
    // record.
    const char* line;
};

void PrintTo(const ErrorLineCase& c, std::ostream* os) {
    *os << "error code " << int{c.error_code};
}

class ErrorLine : public testing::TestWithParam<ErrorLineCase> {};

TEST_P(ErrorLine, NamesTheCodeOrGivesItsNumber) {
    x11::Error e{};
    e.error_code = static_cast<x11::ErrorCode>(GetParam().error_code);
    // The largest values of both fields show that they are printed as unsigned numbers, 65535 and
    // 4294967295.
    e.sequence_number = 65535;
    e.unknown = 0xFFFFFFFF;
    e.minor_opcode = 3;
    e.major_opcode = GetParam().major_opcode;
    e.unused_1 = 1;
    // Only the two ends of the array are set, so the expected { 10, 0, 0, 0, 14 } checks its order
    // and its length.
    e.unused_2[0] = 10;
    e.unused_2[4] = 14;
    diag::Line line;
    x11::formatErrorLine(line, e);
    EXPECT_EQ(line.view(), GetParam().line);
}

// Codes 1 and 17 are the ends of the named range; 0 and 18 just outside it, and 255, are printed
// as bare numbers.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorLine,
    testing::Values(
        ErrorLineCase{8, 1,
                      "error .{ .code = 0, .error_code = .Match, .sequence_number = 65535, "
                      ".unknown = 4294967295, .minor_opcode = 3, .major_opcode = 1, .unused_1 = 1, "
                      ".unused_2 = { 10, 0, 0, 0, 14 } }"},
        ErrorLineCase{
            1, 70,
            "error .{ .code = 0, .error_code = .Request, .sequence_number = 65535, "
            ".unknown = 4294967295, .minor_opcode = 3, .major_opcode = 70, .unused_1 = 1, "
            ".unused_2 = { 10, 0, 0, 0, 14 } }"},
        ErrorLineCase{
            14, 55,
            "error .{ .code = 0, .error_code = .IDChoice, .sequence_number = 65535, "
            ".unknown = 4294967295, .minor_opcode = 3, .major_opcode = 55, .unused_1 = 1, "
            ".unused_2 = { 10, 0, 0, 0, 14 } }"},
        ErrorLineCase{
            17, 18,
            "error .{ .code = 0, .error_code = .Implementation, .sequence_number = 65535, "
            ".unknown = 4294967295, .minor_opcode = 3, .major_opcode = 18, .unused_1 = 1, "
            ".unused_2 = { 10, 0, 0, 0, 14 } }"},
        ErrorLineCase{0, 4,
                      "error .{ .code = 0, .error_code = 0, .sequence_number = 65535, "
                      ".unknown = 4294967295, .minor_opcode = 3, .major_opcode = 4, .unused_1 = 1, "
                      ".unused_2 = { 10, 0, 0, 0, 14 } }"},
        ErrorLineCase{
            18, 129,
            "error .{ .code = 0, .error_code = 18, .sequence_number = 65535, "
            ".unknown = 4294967295, .minor_opcode = 3, .major_opcode = 129, .unused_1 = 1, "
            ".unused_2 = { 10, 0, 0, 0, 14 } }"},
        ErrorLineCase{
            255, 255,
            "error .{ .code = 0, .error_code = 255, .sequence_number = 65535, "
            ".unknown = 4294967295, .minor_opcode = 3, .major_opcode = 255, .unused_1 = 1, "
            ".unused_2 = { 10, 0, 0, 0, 14 } }"}));

// --- Waiting for a reply ---------------------------------------------------------------

struct ReplyCase {
    // Used as the test's name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<Bytes> records;  // what the server sends before hanging up
    std::optional<Error> want;   // none: the reply with atom 0x155 is returned
    // The complete expected output; an empty text means that nothing may be printed.
    const char* stderr_text;
};

class ReadReply : public Input, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReadReply, WaitsForTheReplyOfItsRequest) {
    std::vector<fakex::Step> steps;
    for (const Bytes& r : GetParam().records) steps.push_back(fakex::send(r));
    // The hang-up bounds the wait: a readReply() that passes over every record ends with an error
    // instead of blocking.
    steps.push_back(fakex::hangUp());
    connect(std::move(steps));
    testing::internal::CaptureStderr();
    // No request is sent here; 2 is simply the sequence number that the prepared records match or
    // miss.
    const auto got = x11::readReply(conn_, 2);
    // Checked before the outcomes part, so it covers failures and successes alike, and it ends the
    // capture.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().stderr_text);
    if (GetParam().want) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), *GetParam().want);
        return;
    }
    ASSERT_TRUE(got) << errorName(got.error());
    EXPECT_EQ(std::bit_cast<x11::InternAtomReply>(*got).atom, 0x155u);
}

// The caller must keep n within b.size(), as the range is not checked.
Bytes firstBytes(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes longReply(std::uint16_t sequence) {
    Bytes r = fakex::internAtomReply(sequence, 0x155);
    // One unit is 4 bytes, which are announced but not sent. The sequence number and atom are
    // otherwise those of a good reply, so the length alone causes the refusal.
    r[4] = 1;  // one more unit announced
    return r;
}

const char* const kAllocLine =
    "error .{ .code = 0, .error_code = .Alloc, .sequence_number = 2, .unknown = 0, "
    ".minor_opcode = 0, .major_opcode = 16, .unused_1 = 0, .unused_2 = { 0, 0, 0, 0, 0 } }\n";
const char* const kOtherErrorLine =
    "error .{ .code = 0, .error_code = .Window, .sequence_number = 1, .unknown = 7, "
    ".minor_opcode = 0, .major_opcode = 8, .unused_1 = 0, .unused_2 = { 0, 0, 0, 0, 0 } }\n";

// An error record ends the wait only if it carries the awaited sequence number: the one for
// request 1 is printed and passed over, the one for request 2 gives RequestRefused. A reply with
// another number is not skipped but fails the read. The last two cases differ in where the stream
// ends: between records, or 9 bytes into one.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadReply,
    testing::Values(
        ReplyCase{"the_reply", {fakex::internAtomReply(2, 0x155)}, std::nullopt, ""},
        ReplyCase{"after_events_and_another_requests_error",
                  {fakex::record(12), fakex::record(0x80 | 22), fakex::errorRecord(3, 1, 7, 8),
                   fakex::internAtomReply(2, 0x155)},
                  std::nullopt,
                  kOtherErrorLine},
        ReplyCase{"after_a_mapping_notify",
                  {fakex::record(34), fakex::internAtomReply(2, 0x155)},
                  std::nullopt,
                  ""},
        ReplyCase{"an_error_instead",
                  {fakex::errorRecord(11, 2, 0, 16)},
                  Error::RequestRefused,
                  kAllocLine},
        ReplyCase{"another_sequence_number",
                  {fakex::internAtomReply(3, 0x155)},
                  Error::ProtocolReadError,
                  "unhandled reply\n"},
        ReplyCase{"a_longer_reply", {longReply(2)}, Error::ProtocolReadError, "unhandled reply\n"},
        ReplyCase{"a_hang_up_while_waiting", {fakex::record(12)}, Error::ProtocolClosed, ""},
        ReplyCase{"a_hang_up_inside_the_reply",
                  {firstBytes(fakex::internAtomReply(2, 0x155), 9)},
                  Error::ProtocolReadError,
                  ""}),
    [](const testing::TestParamInfo<ReplyCase>& i) { return i.param.name; });

}  // namespace
