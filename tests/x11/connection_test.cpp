// The handshake against a fake server, and the transport primitives.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/connection.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/authority_entry.hpp"
#include "tests/x11/fake_display.hpp"
#include "tests/x11/temp_dir.hpp"
#include "tests/x11/wire_pair.hpp"

namespace {

using testsupport::PrintTo;

using fakex::Bytes;
using fakex::hex;

// Runs the client's connection setup against a scripted server and compares the bytes sent, the
// fields kept or the error returned. A test may write an authority file, then passes connect() a
// script. That starts the server, runs init() and leaves the result in the fixture. Answers are
// built whole, then cut, split or patched at fixed offsets before they are sent. Tests that need
// the transcript end the connection first, through finish() or because init() has failed. The
// transport tests at the end use a connected pair of sockets instead of a server.
constexpr std::uint8_t display_number = 5;

// Stores the low byte first. The tests' client announces little-endian order, so the server's
// 16-bit fields must be in that order too. The caller keeps at + 1 inside the answer.
void patch16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Offsets in a setup answer.
constexpr std::size_t status_length_at = 6;
// The 8 is the status record that comes before the header, and the second number is the offset
// within the 32-byte header.
constexpr std::size_t vendor_length_at = 8 + 16;
constexpr std::size_t screens_at = 8 + 20;
constexpr std::size_t formats_at = 8 + 21;

// Connection::init against a fake server on display 5, with XAUTHORITY in a
// directory of the test's own (no file there unless the test writes one).
class Handshake : public testing::Test {
protected:
    // Closes a connection that a test left open, before the members are destroyed.
    void TearDown() override { closeClient(); }

    // The server has to be serving before init() runs, since init() connects at once. The returned
    // reference is to conn_, so it lives as long as the fixture and changes with a second call.
    Result<x11::Connection>& connect(std::vector<fakex::Step> script) {
        display_.serve(std::move(script), xauthority_);
        conn_ = x11::Connection::init();
        return *conn_;
    }

    // Closes the client (if it connected) and returns what the server saw.
    fakex::Transcript finish() {
        // The close comes before the transcript is taken, so that the end of the client's stream
        // can be part of it.
        closeClient();
        return display_.server().finish();
    }

    void closeClient() {
        // Covers three states: connect() never called, a failed handshake, and a connection whose
        // stream is open. After finish() this runs a second time from TearDown(), which is why the
        // descriptor is checked as well.
        if (conn_ && *conn_ && (*conn_)->stream >= 0) (*conn_)->deinit();
    }

    // Must come before connect(), because the file is looked up during the handshake. The name has
    // to match the end of xauthority_.
    void writeAuthority(const Bytes& file) { dir_.write("Xauthority", file); }

    // Declared before xauthority_, whose initializer asks it for the path. Members are destroyed
    // in reverse order, so the directory also outlasts the display and the connection.
    fakex::TempDir dir_{"x11-handshake"};
    const std::string xauthority_ = dir_.path() + "/Xauthority";
    fakex::FakeDisplay display_{display_number};
    // Empty until connect() is called, which tells "not tried" from "failed".
    std::optional<Result<x11::Connection>> conn_;
};

// --- The request ----------------------------------------------------------------

TEST_F(Handshake, WithoutAnAuthorityFileSendsTheBareRequestOnly) {
    // The request is 12 bytes: 6C is 'l' for little-endian, then a pad byte, major 11, minor 0,
    // two zero lengths for name and data, and two pad bytes.
    ASSERT_TRUE(connect(fakex::handshakeThen({})));
    const fakex::Transcript t = finish();
    EXPECT_EQ(t.problem, "");
    EXPECT_EQ(hex(t.client_bytes), "6C 00 0B 00 00 00 00 00 00 00 00 00");
}

using fakex::authorityEntry;

// Sixteen distinct bytes, so a shifted, swapped or shortened copy would show in the hex
// comparison.
const Bytes cookie = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                      0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

TEST_F(Handshake, SendsTheEntryForItsDisplayWithNameAndDataPadded) {
    // The entry for display 4 stands first in the file, so a client that took the first entry
    // without comparing numbers would send OTHER-DISPLAY.
    Bytes file = authorityEntry(x11::family_wild, "", "4", "OTHER-DISPLAY", {1, 2, 3});
    const Bytes ours = authorityEntry(x11::family_wild, "", "5", "MIT-MAGIC-COOKIE-1", cookie);
    file.insert(file.end(), ours.begin(), ours.end());
    writeAuthority(file);
    ASSERT_TRUE(connect(fakex::handshakeThen({})));
    const fakex::Transcript t = finish();
    // The lengths in the request are the unpadded ones, 12 00 for 18 and 10 00 for 16.
    EXPECT_EQ(t.problem, "");
    // 18-byte name, two zero bytes; 16-byte data, no padding.
    EXPECT_EQ(hex(t.client_bytes),
              "6C 00 0B 00 00 00 12 00 10 00 00 00 "
              "4D 49 54 2D 4D 41 47 49 43 2D 43 4F 4F 4B 49 45 2D 31 00 00 "
              "C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF");
}

TEST_F(Handshake, KeepsAnotherDisplaysCredentialsToItself) {
    // The name and data would be usable and just the number differs, 4 against 5. The request must
    // therefore be the same 12 bytes as without a file.
    writeAuthority(authorityEntry(x11::family_wild, "", "4", "MIT-MAGIC-COOKIE-1", cookie));
    ASSERT_TRUE(connect(fakex::handshakeThen({})));
    EXPECT_EQ(hex(finish().client_bytes), "6C 00 0B 00 00 00 00 00 00 00 00 00");
}

TEST_F(Handshake, UsesTheLocalEntryOfThisHost) {
    char name[256];
    // The name is copied into a string of its own. It has to be what the client itself finds for
    // this host, because a local entry is matched by its address.
    const std::string me(x11::localHostName(name));
    ASSERT_FALSE(me.empty());
    writeAuthority(authorityEntry(x11::family_local, me, "5", "AB", {9}));
    ASSERT_TRUE(connect(fakex::handshakeThen({})));
    // Both fields need padding here: "AB" gets two zero bytes and the single data byte 09 gets
    // three.
    EXPECT_EQ(hex(finish().client_bytes),
              "6C 00 0B 00 00 00 02 00 01 00 00 00 41 42 00 00 09 00 00 00");
}

TEST_F(Handshake, AnAuthorityPathThatIsAFifoFailsWithoutBlocking) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A client
    // that opened the path in the plain way would hang the test.
    ASSERT_EQ(::mkfifo(xauthority_.c_str(), 0600), 0);
    const auto& c = connect({fakex::receiveSetupRequest()});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), Error::NotRegularFile);
    // The server is asked directly, without closeClient(), so a close in the transcript is the
    // work of init() itself. No bytes may arrive before it: the request is not sent once the
    // authority file has failed.
    const fakex::Transcript t = display_.server().finish();
    EXPECT_TRUE(t.client_closed);
    EXPECT_TRUE(t.client_bytes.empty());
}

// --- A successful answer ------------------------------------------------------

struct LayoutCase {
    // The vendor string, padded to four bytes, and the formats of 8 bytes each come before the
    // first screen, so these two values decide where it starts.
    const char* vendor;
    std::uint8_t formats;
    std::uint8_t screens;
};

// int{} makes the counts print as numbers. A std::uint8_t would go to the stream as a character.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << "vendor \"" << c.vendor << "\", " << int{c.formats} << " formats, " << int{c.screens}
        << " screens";
}

class SetupAnswer : public Handshake, public testing::WithParamInterface<LayoutCase> {};

// The root, colormap, size and depth are values set for this test, so a read at a wrong offset is
// unlikely to give them by chance. In the layouts with two or three screens the first one must be
// kept.
TEST_P(SetupAnswer, KeepsTheFirstScreenAndTheIdRange) {
    fakex::Setup s;
    s.vendor = GetParam().vendor;
    s.pixmap_formats = GetParam().formats;
    s.screens = GetParam().screens;
    s.resource_id_base = 0x05200000;
    s.resource_id_mask = 0x000FFFFF;
    s.root = 0x000007E1;
    s.default_colormap = 0x00000041;
    s.width_in_pixels = 2560;
    s.height_in_pixels = 1440;
    s.root_depth = 30;
    const auto& c = connect(fakex::handshakeThen({}, s));
    ASSERT_TRUE(c) << errorName(c.error());
    EXPECT_EQ(c->first_screen_id, 0x7E1u);
    EXPECT_EQ(c->first_screen.root, 0x7E1u);
    EXPECT_EQ(c->first_screen.default_colormap, 0x41u);
    EXPECT_EQ(c->first_screen.white_pixel, 0x00FFFFFFu);
    EXPECT_EQ(c->first_screen.width_in_pixels, 2560);
    EXPECT_EQ(c->first_screen.height_in_pixels, 1440);
    // The root visual and the white pixel are not set above and come from the defaults of the fake
    // setup.
    EXPECT_EQ(c->first_screen.root_visual, 0x21u);
    EXPECT_EQ(c->first_screen.root_depth, 30);
    EXPECT_EQ(c->id_generator.base, 0x05200000u);
    EXPECT_EQ(c->id_generator.mask, 0x000FFFFFu);
    // The counter starts at zero. Base and mask are kept as sent, and no id has been handed out
    // yet.
    EXPECT_EQ(c->id_generator.id, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SetupAnswer,
                         testing::Values(LayoutCase{"", 0, 1},
                                         // The first screen at 12 + 16 = 28.
                                         LayoutCase{"FakeVendor", 2, 1}, LayoutCase{"abc", 1, 1},
                                         LayoutCase{"abcd", 0, 2},
                                         LayoutCase{"The X.Org Foundation", 7, 3}));

// --- Refusals -------------------------------------------------------------------

struct RefusalCase {
    // Names the case.
    const char* name;
    std::string reason;
    std::size_t sent;  // bytes of the padded reason the server sends before it hangs up
    // The whole expected stderr text, including the zero bytes of the padding.
    std::string lines;
};

class Refusal : public Handshake, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, PrintsThreeLinesAndFails) {
    const RefusalCase& c = GetParam();
    // The answer is the 8-byte status followed by the padded reason, so the cut below is at 8 +
    // sent. The value of sent must not exceed the padded length.
    const Bytes answer = fakex::refusalAnswer(c.reason);
    testing::internal::CaptureStderr();
    const auto& conn =
        connect({fakex::receiveSetupRequest(),
                 fakex::send(Bytes(answer.begin(), answer.begin() + 8 + c.sent)), fakex::hangUp()});
    // The capture ends before the first assertion. ASSERT_FALSE returns from the test when it
    // fails, and stderr would then stay captured.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), Error::ConnectionSetupFailed);
    EXPECT_EQ(err, c.lines);
}

using namespace std::string_literals;

// "reasonlen" is the length stated in the status, while "returned bytes" is what arrived with
// padding: 5 and 8 for "Nope!", 22 and 6 for the reason that is cut short. The padding is printed
// too, so expectations with \0 need the s suffix, as a plain literal would end at the first zero.
// 255 is the largest length that the one-byte field can state.
INSTANTIATE_TEST_SUITE_P(
    Reasons, Refusal,
    testing::Values(
        RefusalCase{
            "five bytes and padding", "Nope!", 8,
            "major 11 minor 0 reasonlen 5\nreturned bytes 8\nprotocol setup fail: Nope!\0\0\0\n"s},
        RefusalCase{"no reason", "", 0,
                    "major 11 minor 0 reasonlen 0\nreturned bytes 0\nprotocol setup fail: \n"},
        RefusalCase{
            "reason cut short by the server", "Authorization required", 6,
            "major 11 minor 0 reasonlen 22\nreturned bytes 6\nprotocol setup fail: Author\n"},
        RefusalCase{"longest reason", std::string(255, 'r'), 256,
                    "major 11 minor 0 reasonlen 255\nreturned bytes 256\nprotocol setup fail: " +
                        std::string(255, 'r') + "\0\n"s}));

TEST_F(Handshake, ARefusalThatArrivesInPiecesIsPrintedWhole) {
    testing::internal::CaptureStderr();
    // The answer has 28 bytes, 8 of status and 20 of padded reason. The pieces end at 5, 11 and
    // 18, so the first cut is inside the status and the others inside the reason. The version 3.1
    // shows that the printed numbers are the server's, not the client's 11.0.
    const auto& conn =
        connect({fakex::receiveSetupRequest(),
                 fakex::sendInPieces(fakex::refusalAnswer("No protocol given", 3, 1), {5, 6, 7})});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), Error::ConnectionSetupFailed);
    EXPECT_EQ(err,
              "major 3 minor 1 reasonlen 17\nreturned bytes 20\n"
              "protocol setup fail: No protocol given\0\0\0\n"s);
}

// --- Other status codes -------------------------------------------------------------

struct StatusCase {
    // The first byte of the answer. 0 is a refusal and 1 a success, so the cases use other values.
    std::uint8_t code;
    Error error;
};

// Converted to int so that the code prints as a number and not as a raw character.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << "code " << int{c.code}; }

class OtherStatus : public Handshake, public testing::WithParamInterface<StatusCase> {};

// The server keeps the connection open and sends nothing more: a client that
// read on would wait for the server's guard to hang up and fail differently.
TEST_P(OtherStatus, EndsTheHandshakeSilentlyWithoutReadingOn) {
    testing::internal::CaptureStderr();
    const auto& conn =
        connect({fakex::receiveSetupRequest(), fakex::send(fakex::statusOnly(GetParam().code))});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), GetParam().error);
    // Unlike a refusal, these codes print nothing.
    EXPECT_EQ(err, "");
    // The test closes nothing before this call, so the close the server saw came from init().
    const fakex::Transcript t = display_.server().finish();
    EXPECT_EQ(t.problem, "");
    EXPECT_TRUE(t.client_closed);
}

// 2 has an error of its own. 3 is the first value without a meaning in the protocol and 255 the
// last that fits the byte.
INSTANTIATE_TEST_SUITE_P(Codes, OtherStatus,
                         testing::Values(StatusCase{2, Error::ConnectionSetupNeedsAuthenticate},
                                         StatusCase{3, Error::ConnectionSetupUnknownReply},
                                         StatusCase{255, Error::ConnectionSetupUnknownReply}));

// --- Answers cut off, split, or inconsistent -------------------------------------------

struct CutCase {
    const char* name;
    // Counted from the start of the answer: the status ends at 8 and the header at 8 + 32 = 40.
    std::size_t sent;  // bytes of the success answer before the server hangs up
    Error error;
};

class CutAnswer : public Handshake, public testing::WithParamInterface<CutCase> {};

// The error tells where the stream ended. At a boundary between records nothing of the next one
// has come, which is ProtocolClosed. Inside a record, as at 3 or 28 bytes, it is
// ProtocolReadError.
TEST_P(CutAnswer, FailsAndClosesTheSocket) {
    const Bytes answer = fakex::successAnswer();
    const auto& conn = connect(
        {fakex::receiveSetupRequest(),
         fakex::send(Bytes(answer.begin(), answer.begin() + GetParam().sent)), fakex::hangUp()});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Points, CutAnswer,
    testing::Values(CutCase{"before the status", 0, Error::ProtocolClosed},
                    CutCase{"inside the status", 3, Error::ProtocolReadError},
                    CutCase{"after the status", 8, Error::ProtocolClosed},
                    CutCase{"inside the header", 8 + 20, Error::ProtocolReadError},
                    CutCase{"before the rest", 8 + 32, Error::ProtocolClosed},
                    CutCase{"inside the rest", 8 + 32 + 30, Error::ProtocolReadError}));

struct SplitCase {
    const char* name;
    // Sizes of the pieces from the start of the answer. What they leave over is sent after them.
    std::vector<std::size_t> pieces;
};

class SplitAnswer : public Handshake, public testing::WithParamInterface<SplitCase> {};

// A stream socket may deliver any part of a record, so one receive is not enough. The root and the
// id base come from different parts of the answer and show that each was put together in order.
TEST_P(SplitAnswer, IsGatheredByFurtherReceives) {
    fakex::Setup s;
    s.root = 0x00ABCDEF;
    const Bytes answer = fakex::successAnswer(s);
    const auto& conn =
        connect({fakex::receiveSetupRequest(), fakex::sendInPieces(answer, GetParam().pieces)});
    ASSERT_TRUE(conn) << errorName(conn.error());
    EXPECT_EQ(conn->first_screen_id, 0x00ABCDEFu);
    EXPECT_EQ(conn->id_generator.base, s.resource_id_base);
}

// {3} cuts the 8-byte status, {8, 13} cuts the header after 13 of its 32 bytes, and {40, 7, 30}
// reaches the end of the header before it cuts the rest. The 120 single bytes cover the status and
// the header completely.
INSTANTIATE_TEST_SUITE_P(
    Pieces, SplitAnswer,
    testing::Values(SplitCase{"status in two", {3}}, SplitCase{"header in two", {8, 13}},
                    SplitCase{"rest in three", {40, 7, 30}},
                    SplitCase{"byte by byte", std::vector<std::size_t>(120, 1)}));

struct InvalidCase {
    const char* name;
    // Changes a valid answer in place. The lambdas capture nothing, so they convert to this plain
    // function pointer.
    void (*spoil)(Bytes&);
};

class InvalidAnswer : public Handshake, public testing::WithParamInterface<InvalidCase> {};

// The server sends the spoiled answer and does not hang up, so the failure has to come from
// checking the contents and not from the end of the stream.
TEST_P(InvalidAnswer, FailsTheHandshakeAndClosesTheSocket) {
    Bytes answer = fakex::successAnswer();
    GetParam().spoil(answer);
    const auto& conn = connect({fakex::receiveSetupRequest(), fakex::send(answer)});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), Error::ConnectionSetupInvalidReply);
    const fakex::Transcript t = display_.server().finish();
    EXPECT_EQ(t.problem, "");
    EXPECT_TRUE(t.client_closed);
}

// Lengths count units of four bytes and include the 32-byte header. 16392 units are 65568 bytes,
// which leaves 65536 for the rest, one more than allowed. 200 formats take 1600 bytes and a vendor
// length of 0xFFFF takes 65536 with padding, so both move the screen beyond the data. In the depth
// and visual cases 32 + 8 is status and header, and 16 + 8 the vendor string and formats before
// the screen. The screen's depth count is at its offset 39, and the first depth's visual count at
// 40 + 2.
INSTANTIATE_TEST_SUITE_P(
    Answers, InvalidAnswer,
    testing::Values(
        InvalidCase{"no screen", [](Bytes& b) { b[screens_at] = 0; }},
        InvalidCase{"length below the header",
                    [](Bytes& b) {
                        // 7 units are 28 bytes, fewer than the 32 of the header, so subtracting
                        // the header would go below zero. The answer is cut to 40 bytes to leave
                        // the header whole.
                        patch16(b, status_length_at, 7);
                        b.resize(8 + 32);
                    }},
        InvalidCase{"rest over 65535 bytes", [](Bytes& b) { patch16(b, status_length_at, 16392); }},
        InvalidCase{"screen past the end (formats)", [](Bytes& b) { b[formats_at] = 200; }},
        InvalidCase{"screen past the end (vendor)",
                    [](Bytes& b) { patch16(b, vendor_length_at, 0xFFFF); }},
        InvalidCase{"depths past the end", [](Bytes& b) { b[32 + 8 + 16 + 8 + 39] = 3; }},
        InvalidCase{"visuals past the end",
                    [](Bytes& b) { patch16(b, 32 + 8 + 16 + 8 + 40 + 2, 2); }},
        InvalidCase{"screen cut by the length", [](Bytes& b) {
                        const auto units = static_cast<std::uint16_t>(b[6] | b[7] << 8);
                        // The stated length and the bytes sent both shrink by four, so they still
                        // agree. The missing piece is the end of the last visual, which just the
                        // bounds check can notice.
                        patch16(b, status_length_at, static_cast<std::uint16_t>(units - 1));
                        b.erase(b.end() - 4, b.end());
                    }}));

TEST_F(Handshake, TheLargestRestThatFitsIsAccepted) {
    // Pad the vendor string so that the rest is exactly 65532 bytes.
    fakex::Setup s;
    // This gives 65452 bytes, a multiple of four, so the vendor string gets no padding. The stated
    // length becomes (65532 + 32) / 4 = 16391 units, one below the refused case.
    s.vendor.assign(65532 - 8 - 40 - (8 + 24), 'v');  // formats, screen, root depth and visual
    const auto& conn = connect(fakex::handshakeThen({}, s));
    ASSERT_TRUE(conn) << errorName(conn.error());
    EXPECT_EQ(conn->first_screen_id, s.root);
}

// No server is started here. init() is called directly, conn_ stays empty and TearDown() has
// nothing to close.
TEST_F(Handshake, FailsBeforeConnectingWithoutADisplay) {
    // A null value takes the variable out of the environment.
    display_.env().set("DISPLAY", nullptr);
    EXPECT_EQ(x11::Connection::init().error(), Error::DisplayNotFound);
    display_.env().set("DISPLAY", "otherhost/decnet:5");
    EXPECT_EQ(x11::Connection::init().error(), Error::ProtocolNotSupported);
}

// --- Transport primitives ---------------------------------------------------------

struct PadCase {
    std::size_t size;
    int pad;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << "size " << c.size; }

class Pad4 : public testing::TestWithParam<PadCase> {};

// pad4of() gives the bytes to add and pad4() the padded size, so 18 gives 2 and 20. A multiple of
// four gets 0, not 4.
TEST_P(Pad4, BringsSizesToAMultipleOfFour) {
    EXPECT_EQ(x11::pad4of(GetParam().size), GetParam().pad);
    EXPECT_EQ(x11::pad4(GetParam().size),
              GetParam().size + static_cast<std::size_t>(GetParam().pad));
}

// 65535 becomes 65536, which no longer fits 16 bits, so the padded size needs a wider type.
INSTANTIATE_TEST_SUITE_P(Sizes, Pad4,
                         testing::Values(PadCase{0, 0}, PadCase{1, 3}, PadCase{2, 2}, PadCase{3, 1},
                                         PadCase{4, 0}, PadCase{18, 2}, PadCase{65535, 1}));

TEST(Transport, PadsStringsButNotEmptyOnes) {
    // Each comparison below expects the bytes of the latest write alone, so written() has to be
    // called after each one.
    fakex::WirePair w;
    const std::uint8_t abc[] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_TRUE(x11::writeU8andPad(w.conn, x11::ByteString(abc, 0)));
    EXPECT_EQ(hex(w.written()), "");
    ASSERT_TRUE(x11::writeU8andPad(w.conn, x11::ByteString(abc, 3)));
    EXPECT_EQ(hex(w.written()), "61 62 63 00");
    ASSERT_TRUE(x11::writeU8andPad(w.conn, x11::ByteString(abc, 4)));
    EXPECT_EQ(hex(w.written()), "61 62 63 64");
    ASSERT_TRUE(x11::writeU8andPad(w.conn, x11::ByteString(abc, 5)));
    EXPECT_EQ(hex(w.written()), "61 62 63 64 65 00 00 00");
}

TEST(Transport, AWriteToAClosedPeerFailsWithoutASignal) {
    fakex::WirePair w;
    w.closePeer();
    const std::uint8_t byte[] = {1};
    // This write succeeds although the peer is gone, because the byte goes to the connection's
    // buffer. The socket is first touched by flush().
    ASSERT_TRUE(x11::writeBytes(w.conn, byte));
    // SIGPIPE would end the test binary here.
    EXPECT_EQ(x11::flush(w.conn).error(), Error::BrokenPipe);
}

TEST(Transport, ReadsRecordsAndTellsEndOfStreamFromACutRecord) {
    fakex::WirePair w;
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(::send(w.peer, bytes, sizeof bytes, 0), 10);
    // Bytes sent before the close stay readable, so the end of the stream comes after all ten.
    w.closePeer();
    x11::ConnectionSetupReplyStatus status{};
    ASSERT_TRUE(x11::read(w.conn, status));
    EXPECT_EQ(status.code, 1);
    // The length is at offset 6, so it is made of the bytes 7 and 8 with the low one first.
    EXPECT_EQ(status.additional_data_length_4bytes, 0x0807);
    // Two of the ten bytes are left for an 8-byte record, so this read is cut short. It uses them
    // up, and the next read finds the plain end of the stream.
    EXPECT_EQ(x11::read(w.conn, status).error(), Error::ProtocolReadError);
    EXPECT_EQ(x11::read(w.conn, status).error(), Error::ProtocolClosed);
}

}  // namespace
