// Every request byte for byte, and the resource ids they name.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/properties.hpp"
#include "src/window/adapters/protocols/x11/requests.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/wire_pair.hpp"

namespace {

using testsupport::PrintTo;

using fakex::hex;

// Both ids can be found in the CreateWindow bytes below, lowest byte first: the root as A1 04 00
// 00 and the colormap as 20 00 00 00.
constexpr std::uint32_t root = 0x000004A1;
constexpr std::uint32_t colormap = 0x00000020;

// A connection as the handshake leaves it, writing into a socket pair.
class Requests : public testing::Test {
protected:
    // No handshake runs here, so the screen values that requests take from the connection are
    // filled in by hand.
    Requests() {
        wire.conn.first_screen_id = root;
        wire.conn.first_screen.root = root;
        wire.conn.first_screen.default_colormap = colormap;
    }
    fakex::WirePair wire;
};

struct RequestCase {
    const char* name;
    // Returns the request's own result, so a refused request fails with its error name before any
    // bytes are compared.
    std::function<Result<void>(x11::Connection&)> send;
    std::string bytes;
};

class RequestBytes : public Requests, public testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytes, AreWrittenExactly) {
    const auto sent = GetParam().send(wire.conn);
    ASSERT_TRUE(sent) << errorName(sent.error());
    // A request that returns has only been placed in the output buffer. written() also brings out
    // what is still buffered, so no flush is needed before it.
    EXPECT_EQ(hex(wire.written()), GetParam().bytes);
}

const std::uint32_t one_value[] = {0xFF112233};
const std::uint32_t two_values[] = {0x00FF0000, 0x0000FF00};

// In these strings byte 0 is the opcode and bytes 2 and 3 hold the whole length in units of four
// bytes, lowest byte first. CreateWindow has 0A 00, which is 10 units or 40 bytes, the number of
// bytes listed.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBytes,
    testing::Values(
        RequestCase{
            "CreateWindow 600x400 at the origin",
            [](x11::Connection& c) { return x11::createWindowWithSize(c, 0x201, 0, 0, 600, 400); },
            "01 18 0A 00 01 02 00 00 A1 04 00 00 "
            "00 00 00 00 58 02 90 01 00 00 01 00 00 00 00 00 00 28 00 00 "
            "7F 80 02 00 20 00 00 00"},
        RequestCase{"CreateWindow at a negative position",
                    [](x11::Connection& c) {
                        // Signed positions go out as 16-bit two's complement: -3 is FD FF and 700
                        // is BC 02. The height of 65535 is the largest its field can hold.
                        return x11::createWindowWithSize(c, 0x00400001, -3, 700, 1, 65535);
                    },
                    "01 18 0A 00 01 00 40 00 A1 04 00 00 "
                    "FD FF BC 02 01 00 FF FF 00 00 01 00 00 00 00 00 00 28 00 00 "
                    "7F 80 02 00 20 00 00 00"},
        RequestCase{"ChangeProperty of a 10-byte title",
                    [](x11::Connection& c) { return x11::setName(c, 0x201, "Pathtracer"); },
                    "12 00 09 00 01 02 00 00 27 00 00 00 1F 00 00 00 08 00 00 00 0A 00 00 00 "
                    "50 61 74 68 74 72 61 63 65 72 00 00"},
        RequestCase{"ChangeProperty of a 12-byte title",
                    [](x11::Connection& c) { return x11::setName(c, 0x201, "Twelve bytes"); },
                    "12 00 09 00 01 02 00 00 27 00 00 00 1F 00 00 00 08 00 00 00 0C 00 00 00 "
                    "54 77 65 6C 76 65 20 62 79 74 65 73"},
        RequestCase{"ChangeProperty of an empty title",
                    [](x11::Connection& c) { return x11::setName(c, 0x201, ""); },
                    "12 00 06 00 01 02 00 00 27 00 00 00 1F 00 00 00 08 00 00 00 00 00 00 00"},
        RequestCase{"ChangeProperty keeps bytes as they are",
                    [](x11::Connection& c) {
                        // The length is given explicitly because a string_view made from the bare
                        // literal would end before the NUL. The data length is therefore 3, and
                        // the fourth zero byte is padding that this length does not count.
                        return x11::setName(c, 0x201, std::string_view("\xC3\xA9\0", 3));
                    },
                    "12 00 07 00 01 02 00 00 27 00 00 00 1F 00 00 00 08 00 00 00 03 00 00 00 "
                    "C3 A9 00 00"},
        RequestCase{"MapWindow", [](x11::Connection& c) { return x11::mapWindow(c, 0x201); },
                    "08 00 02 00 01 02 00 00"},
        RequestCase{"DestroyWindow",
                    [](x11::Connection& c) { return x11::destroyWindow(c, 0x201); },
                    "04 00 02 00 01 02 00 00"},
        RequestCase{
            "CreateGC with the foreground",
            [](x11::Connection& c) { return x11::createGC(c, 0x202, 0x201, 0x4, one_value); },
            "37 00 05 00 02 02 00 00 01 02 00 00 04 00 00 00 33 22 11 FF"},
        RequestCase{
            "CreateGC with two values",
            [](x11::Connection& c) { return x11::createGC(c, 0x202, 0x201, 0xC, two_values); },
            "37 00 06 00 02 02 00 00 01 02 00 00 0C 00 00 00 00 00 FF 00 00 FF 00 00"},
        RequestCase{"PolyFillRectangle",
                    [](x11::Connection& c) {
                        return x11::polyFillRectangle(c, 0x201, 0x202, 5, 7, 600, 1);
                    },
                    "46 00 05 00 01 02 00 00 02 02 00 00 05 00 07 00 58 02 01 00"},
        RequestCase{"PolyFillRectangle at negative coordinates",
                    [](x11::Connection& c) {
                        // -32768 is the smallest 16-bit coordinate and goes out as 00 80.
                        return x11::polyFillRectangle(c, 0x201, 0x202, -1, -32768, 2, 3);
                    },
                    "46 00 05 00 01 02 00 00 02 02 00 00 FF FF 00 80 02 00 03 00"},
        RequestCase{"FreeGC", [](x11::Connection& c) { return x11::freeGC(c, 0x202); },
                    "3C 00 02 00 02 02 00 00"},
        RequestCase{"SendEvent to the window manager",
                    [](x11::Connection& c) {
                        std::array<std::uint8_t, x11::event_size> event{};
                        for (std::size_t i = 0; i < event.size(); ++i) {
                            // The bytes run from 1 to 32, so an event that is shifted, cut or
                            // reordered on its way into the request is noticed. With 12 bytes in
                            // front of it the request has 44 bytes, or 0B units.
                            event[i] = static_cast<std::uint8_t>(i + 1);
                        }
                        // The mask joins bit 19, SubstructureNotify, and bit 20,
                        // SubstructureRedirect, the pair that window manager messages to the root
                        // window are sent with.
                        return x11::sendEvent(c, root, 0x00180000, event);
                    },
                    "19 00 0B 00 A1 04 00 00 00 00 18 00 "
                    "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "
                    "11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20"}));

// The properties a window describes itself with: names, text, numbers and
// the two hint records, each one ChangeProperty in replace mode.
INSTANTIATE_TEST_SUITE_P(
    Properties, RequestBytes,
    testing::Values(
        RequestCase{
            "WM_CLASS, each name ended by a NUL",
            [](x11::Connection& c) { return x11::setClass(c, 0x201, "pathtracer", "Pathtracer"); },
            "12 00 0C 00 01 02 00 00 43 00 00 00 1F 00 00 00 08 00 00 00 16 00 00 00 "
            "70 61 74 68 74 72 61 63 65 72 00 50 61 74 68 74 72 61 63 65 72 00 00 00"},
        RequestCase{"WM_CLASS with empty names",
                    [](x11::Connection& c) { return x11::setClass(c, 0x201, "", ""); },
                    "12 00 07 00 01 02 00 00 43 00 00 00 1F 00 00 00 08 00 00 00 02 00 00 00 "
                    "00 00 00 00"},
        RequestCase{"_NET_WM_NAME in UTF-8",
                    [](x11::Connection& c) {
                        // The title has three characters but five bytes, and the length field
                        // counts bytes. With three bytes of padding the request is 24 + 5 + 3 = 32
                        // bytes, or 8 units.
                        return x11::setText(c, 0x201, 0x130, 0x131, "\xC3\xA9t\xC3\xA9");
                    },
                    "12 00 08 00 01 02 00 00 30 01 00 00 31 01 00 00 08 00 00 00 05 00 00 00 "
                    "C3 A9 74 C3 A9 00 00 00"},
        RequestCase{"WM_CLIENT_MACHINE",
                    [](x11::Connection& c) {
                        return x11::setText(c, 0x201, x11::atom::wm_client_machine,
                                            x11::atom::string, "host");
                    },
                    "12 00 07 00 01 02 00 00 24 00 00 00 1F 00 00 00 08 00 00 00 04 00 00 00 "
                    "68 6F 73 74"},
        RequestCase{"_NET_WM_PID",
                    [](x11::Connection& c) {
                        const std::uint32_t pid[] = {0x00012345};
                        // For 32-bit data the property's length field counts values and not bytes,
                        // so one pid gives 01 beside the format 20.
                        return x11::setCardinals(c, 0x201, 0x132, pid);
                    },
                    "12 00 07 00 01 02 00 00 32 01 00 00 06 00 00 00 20 00 00 00 01 00 00 00 "
                    "45 23 01 00"},
        RequestCase{"_NET_WM_ICON of one 2x1 picture",
                    [](x11::Connection& c) {
                        // Width and height come first and the pixels follow, so a 2x1 picture
                        // takes four values. They add 16 bytes to the 24 in front, which makes 40
                        // bytes or 0A units.
                        const std::uint32_t icon[] = {2, 1, 0xFF112233, 0xFFAABBCC};
                        return x11::setCardinals(c, 0x201, 0x133, icon);
                    },
                    "12 00 0A 00 01 02 00 00 33 01 00 00 06 00 00 00 20 00 00 00 04 00 00 00 "
                    "02 00 00 00 01 00 00 00 33 22 11 FF CC BB AA FF"},
        RequestCase{"WM_NORMAL_HINTS: program size 600x400, minimum 1x1",
                    [](x11::Connection& c) {
                        // The record is 18 values (0x12), so the request has 24 + 72 = 96 bytes,
                        // or 0x18 units. Its first value, the flags, is also 0x18: 8 for the
                        // program's size plus 16 for the minimum size.
                        return x11::setNormalHints(c, 0x201, x11::programSizeHints(0, 0, 600, 400));
                    },
                    "12 00 18 00 01 02 00 00 28 00 00 00 29 00 00 00 20 00 00 00 12 00 00 00 "
                    "18 00 00 00 00 00 00 00 00 00 00 00 58 02 00 00 90 01 00 00 "
                    "01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                    "00 00 00 00"},
        RequestCase{"WM_NORMAL_HINTS keep a negative position in the obsolete fields",
                    [](x11::Connection& c) {
                        // The position is written as FE FF FF FF and 03 00 00 00, but the flags
                        // stay at 0x18, so no position is announced as valid.
                        return x11::setNormalHints(c, 0x201, x11::programSizeHints(-2, 3, 1, 1));
                    },
                    "12 00 18 00 01 02 00 00 28 00 00 00 29 00 00 00 20 00 00 00 12 00 00 00 "
                    "18 00 00 00 FE FF FF FF 03 00 00 00 01 00 00 00 01 00 00 00 "
                    "01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                    "00 00 00 00"},
        RequestCase{
            "WM_HINTS: input, normal state",
            [](x11::Connection& c) { return x11::setHints(c, 0x201, x11::normalInputHints()); },
            "12 00 0F 00 01 02 00 00 23 00 00 00 23 00 00 00 20 00 00 00 09 00 00 00 "
            "03 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}));

TEST(RequestLength, CountsFourByteUnitsUpToSixteenBits) {
    EXPECT_EQ(x11::requestLength(24), 6);
    // 0xFFFF units, or 262140 bytes, is the longest request the 16-bit length field can describe.
    // One unit more must be an error, because a cast would wrap it to 0.
    EXPECT_EQ(x11::requestLength(0xFFFF * 4), 0xFFFF);
    EXPECT_EQ(x11::requestLength(0x10000 * 4).error(), Error::Overflow);
}

TEST_F(Requests, ATitleTooLongForTheLengthFieldSendsNothing) {
    // 24 + 262117 + 3 bytes are 65536 units.
    const std::string title(262117, 't');
    // The padding decides here: 24 + 262117 is 262141 bytes, which rounds up to 262144. A title
    // one byte shorter would end at exactly 262140 and fit.
    EXPECT_EQ(x11::setName(wire.conn, 0x201, title).error(), Error::Overflow);
    // Because written() includes buffered bytes, an empty result also shows that no half-built
    // request was left behind for a later flush.
    EXPECT_TRUE(wire.written().empty());
}

TEST_F(Requests, AFailedSendIsReportedByTheFlushAndDropsWhatWasBuffered) {
    wire.closePeer();
    // This succeeds although the peer is gone, because the request fits the buffer and nothing is
    // sent yet. The error can first appear at the flush.
    ASSERT_TRUE(x11::createWindowWithSize(wire.conn, 0x201, 0, 0, 600, 400));
    // The failed send has to come back as an error value. A SIGPIPE with its default action would
    // end the test process.
    EXPECT_EQ(x11::flush(wire.conn).error(), Error::BrokenPipe);
    EXPECT_EQ(wire.conn.out.used, 0u);
    // A new request is needed to see the error again, since a flush with an empty buffer makes no
    // system call and succeeds. It also shows that the buffer still accepts requests after a
    // failure.
    ASSERT_TRUE(x11::freeGC(wire.conn, 0x202));
    EXPECT_EQ(x11::flush(wire.conn).error(), Error::BrokenPipe);
}

// --- Resource ids ----------------------------------------------------------------

struct IdCase {
    std::uint32_t base;
    std::uint32_t mask;
    std::vector<std::uint32_t> ids;
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << std::hex << "base 0x" << c.base << " mask 0x" << c.mask;
}

class IdSequence : public testing::TestWithParam<IdCase> {};

// With base 0x100 and mask 0x3 the ids run 0x101, 0x102, 0x103, then 0x100 and 0x101 again. The
// base itself is thus handed out only after the wrap.
TEST_P(IdSequence, CountsThroughTheMaskAndWrapsToBase) {
    // An id of 0 is the state before anything was handed out. Counting then starts at base + 1
    // when the mask has room.
    x11::IdGenerator g{.mask = GetParam().mask, .base = GetParam().base, .id = 0};
    std::string lines;
    testing::internal::CaptureStderr();
    for (const std::uint32_t expected : GetParam().ids) {
        const auto id = x11::generateId(g);
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, expected);
        // The printed number is decimal, so 0x201 appears as 513.
        lines += "generated id " + std::to_string(expected) + "\n";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), lines);
}

INSTANTIATE_TEST_SUITE_P(Ranges, IdSequence,
                         testing::Values(IdCase{0x200, 0xFF, {0x201, 0x202}},
                                         IdCase{0x100, 0x3, {0x101, 0x102, 0x103, 0x100, 0x101}},
                                         IdCase{0x05200000, 0x000FFFFF, {0x05200001, 0x05200002}}));

struct ExhaustedCase {
    std::uint32_t base;
    std::uint32_t mask;
    // Empty when the very first call must already fail, as with base 0 and mask 0, where the only
    // candidate equals the starting id of 0.
    std::vector<std::uint32_t> before;  // ids handed out before there is no room
};

void PrintTo(const ExhaustedCase& c, std::ostream* os) {
    *os << std::hex << "base 0x" << c.base << " mask 0x" << c.mask;
}

class IdsExhausted : public testing::TestWithParam<ExhaustedCase> {};

// With mask 0 the base 0x100 is the only id there is. It is handed out once, and the next call
// must fail because it could only give 0x100 again, which would name two resources alike.
TEST_P(IdsExhausted, FailsInsteadOfRepeatingTheLastId) {
    x11::IdGenerator g{.mask = GetParam().mask, .base = GetParam().base, .id = 0};
    testing::internal::CaptureStderr();
    for (const std::uint32_t expected : GetParam().before) EXPECT_EQ(x11::generateId(g), expected);
    (void)testing::internal::GetCapturedStderr();
    // A fresh capture leaves out the lines printed for the ids that were handed out, so the check
    // below covers the failing calls alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(x11::generateId(g).error(), Error::ResourceIdsExhausted);
    // The second call shows that the failure lasts: the first one must not move the generator on
    // to some other id.
    EXPECT_EQ(x11::generateId(g).error(), Error::ResourceIdsExhausted);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Masks, IdsExhausted,
                         testing::Values(ExhaustedCase{0x100, 0, {0x100}}, ExhaustedCase{0, 0, {}},
                                         // Counting needs bit 0 of the mask.
                                         ExhaustedCase{0x100, 0x6, {0x100}}));

TEST_F(Requests, ResourceIdsComeFromTheConnectionsGenerator) {
    wire.conn.id_generator = x11::IdGenerator{.mask = 0xFF, .base = 0x200, .id = 0};
    testing::internal::CaptureStderr();
    const auto window = x11::generateResourceId(wire.conn);
    const auto gc = x11::generateResourceId(wire.conn);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "generated id 513\ngenerated id 514\n");
    EXPECT_EQ(window, 0x201u);
    EXPECT_EQ(gc, 0x202u);
    // The generator inside the connection remembers the last id handed out. Working on a copy of
    // it would give 0x201 twice.
    EXPECT_EQ(wire.conn.id_generator.id, 0x202u);
    // Ids are made by the client from the range it was given, so asking for one puts no request on
    // the wire.
    EXPECT_TRUE(wire.written().empty());
}

}  // namespace
