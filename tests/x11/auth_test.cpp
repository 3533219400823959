// The authority file: where it is, how it is read and parsed, and which
// entry is handed to which display.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/auth.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/authority_entry.hpp"
#include "tests/x11/scoped_env.hpp"
#include "tests/x11/temp_dir.hpp"

namespace {

using testsupport::PrintTo;

using Bytes = std::vector<std::uint8_t>;

// Builds the string from a range rather than a C string, so zero bytes in an address or a cookie
// are kept.
std::string text(x11::ByteString s) { return std::string(s.begin(), s.end()); }

using fakex::authorityEntry;

// Entries follow each other in the file with no separator, so joining their bytes is enough to
// build a file of several.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// --- Where the file is --------------------------------------------------------

struct PathCase {
    const char* xauthority;  // nullptr: unset
    const char* home;
    const char* path;
    bool from_env;
};

// Both pointers may be null, and streaming a null char pointer is undefined, hence the word
// printed in its place.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << "XAUTHORITY " << (c.xauthority ? c.xauthority : "unset") << ", HOME "
        << (c.home ? c.home : "unset");
}

class XAuthorityPath : public testing::TestWithParam<PathCase> {};

TEST_P(XAuthorityPath, ComesFromXauthorityElseHome) {
    const PathCase& c = GetParam();
    fakex::ScopedEnv env;
    env.set("XAUTHORITY", c.xauthority).set("HOME", c.home);
    const auto p = x11::getXAuthortyPath();
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->path, c.path);
    EXPECT_EQ(p->isFromEnv, c.from_env);
}

// XAUTHORITY is taken as it stands, even when relative, but an empty value counts as unset and
// HOME is used. With neither variable the result is still a success, with an empty path that
// readXAuthFile later treats as a missing file.
INSTANTIATE_TEST_SUITE_P(Values, XAuthorityPath,
                         testing::Values(PathCase{"/run/user/1000/xauth_AbC", "/home/u",
                                                  "/run/user/1000/xauth_AbC", true},
                                         PathCase{"relative/auth", "/home/u", "relative/auth",
                                                  true},
                                         PathCase{"", "/home/u", "/home/u/.Xauthority", false},
                                         PathCase{nullptr, "/home/u", "/home/u/.Xauthority", false},
                                         PathCase{nullptr, nullptr, "", false}));

TEST(XAuthorityPathLength, RefusesWhatOpenWouldRefuse) {
    fakex::ScopedEnv env;
    // "/.Xauthority" has 12 characters. PATH_MAX - 12 plus 12 fills PATH_MAX exactly, leaving
    // nothing for the terminator; a home one character shorter is the longest that fits.
    const std::string home(PATH_MAX - 12, 'h');  // with "/.Xauthority" no room for the zero
    env.set("XAUTHORITY", nullptr).set("HOME", home.c_str());
    EXPECT_EQ(x11::getXAuthortyPath().error(), Error::NameTooLong);
    const std::string shorter(PATH_MAX - 13, 'h');
    env.set("HOME", shorter.c_str());
    EXPECT_TRUE(x11::getXAuthortyPath());
}

// --- Parsing ----------------------------------------------------------------

TEST(XAuthItemParser, ReadsBigEndianLengthsAndConsumesWhatItReads) {
    const Bytes file = {0x01, 0x02, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x05, 'x'};
    x11::XAuthItemParser p{file};
    EXPECT_EQ(x11::parseU16(p), 0x0102);
    const auto s = x11::parseString(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(text(*s), "abc");
    // Of the 10 bytes, the number took 2 and the string 2 for its length plus 3 for its text. What
    // remains is 00 05 'x'.
    EXPECT_EQ(p.buffer.size(), 3u);
    // A length of 5 with one byte left.
    EXPECT_FALSE(x11::parseString(p));
    // A 16-bit number needs two bytes, so a single one must give no value rather than a partial
    // number.
    x11::XAuthItemParser one{x11::ByteString(file.data(), 1)};
    EXPECT_FALSE(x11::parseU16(one));
}

TEST(XAuthItemParser, WalksEntriesInOrderUntilOneIsIncomplete) {
    // An entry is a family followed by address, number, name and data, each with its own length in
    // front. The last three bytes hold a complete family, 256, but just half of the address
    // length, so the third call must return nothing.
    const Bytes file = concat({authorityEntry(256, "host", "0", "N1", "D1"),
                               authorityEntry(65535, "", "", "N2", "D2"), Bytes{0x01, 0x00, 0x00}});
    x11::XAuthItemParser p{file};
    const auto first = x11::nextItem(p);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->family, 256);
    EXPECT_EQ(text(first->address), "host");
    EXPECT_EQ(text(first->number), "0");
    EXPECT_EQ(text(first->name), "N1");
    EXPECT_EQ(text(first->data), "D1");
    const auto second = x11::nextItem(p);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->family, 65535);
    EXPECT_EQ(text(second->name), "N2");
    EXPECT_FALSE(x11::nextItem(p));
}

// --- Which entry a display gets ---------------------------------------------------

constexpr const char* host = "pt-host";
constexpr std::uint16_t internet = 0;

// Server addresses of TCP connections to another host.
const std::uint8_t remote4[4] = {10, 0, 0, 5};
const std::uint8_t remote6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
const std::string remote4_text(reinterpret_cast<const char*>(remote4), 4);
// The explicit length matters: the address contains zero bytes, and without the count the string
// would end after its first byte.
const std::string other4_text("\x0a\x00\x00\x06", 4);
const std::string remote6_text(reinterpret_cast<const char*>(remote6), 16);
const x11::AuthTarget to_remote4{.family = x11::family_internet, .address = remote4};
const x11::AuthTarget to_remote6{.family = x11::family_internet6, .address = remote6};

// The names contain spaces, which test names may not, and the suite is instantiated without a name
// generator. The display is an int here and narrowed to 8 bits at the call, so it must stay within
// 0 to 255.
struct ChoiceCase {
    const char* name;
    Bytes file;
    int display;
    std::optional<std::string> auth_name;  // nothing: connect without authorisation
    std::string data;
    // Whose entries: this host's (a local socket or loopback TCP) unless set.
    x11::AuthTarget target = x11::localAuthTarget(host);
};

class AuthEntryChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(AuthEntryChoice, IsTheFirstEntryForThisDisplay) {
    const ChoiceCase& c = GetParam();
    const auto item = x11::findAuthItem(c.file, static_cast<std::uint8_t>(c.display), c.target);
    // This stops the test on a mismatch, so past the next line both the item and auth_name are
    // known to hold a value.
    ASSERT_EQ(item.has_value(), c.auth_name.has_value());
    if (!item) return;
    EXPECT_EQ(text(item->name), *c.auth_name);
    EXPECT_EQ(text(item->data), c.data);
}

// Serves as a match, as a truncated file when its last byte is dropped, and as an entry to be
// passed over.
const Bytes cookie_entry = authorityEntry(256, host, "0", "MIT-MAGIC-COOKIE-1", "0123456789abcdef");

// Display numbers are compared as decimal text, so "01" is not display 1, while an empty number
// fits any display. A wildcard entry ignores the address but still respects its number. File order
// decides: a wildcard standing before an exact entry wins. An incomplete entry ends the search,
// though a match found before it still counts. For a remote target this host's own entries are
// passed over, and an entry must agree in both family and address.
INSTANTIATE_TEST_SUITE_P(
    Files, AuthEntryChoice,
    testing::Values(
        ChoiceCase{"empty file", {}, 0, std::nullopt, ""},
        ChoiceCase{"three bytes", {0x01, 0x00, 0x00}, 0, std::nullopt, ""},
        ChoiceCase{"data longer than the file", Bytes(cookie_entry.begin(), cookie_entry.end() - 1),
                   0, std::nullopt, ""},
        ChoiceCase{"local entry for this host and display", cookie_entry, 0, "MIT-MAGIC-COOKIE-1",
                   "0123456789abcdef"},
        ChoiceCase{"entry for another display", cookie_entry, 1, std::nullopt, ""},
        ChoiceCase{"number with a leading zero", authorityEntry(256, host, "01", "N", "D"), 1,
                   std::nullopt, ""},
        ChoiceCase{"number in decimal", authorityEntry(256, host, "12", "N", "D"), 12, "N", "D"},
        ChoiceCase{"local entry of another host", authorityEntry(256, "other-host", "0", "N", "D"),
                   0, std::nullopt, ""},
        ChoiceCase{"host name prefix only", authorityEntry(256, "pt-hos", "0", "N", "D"), 0,
                   std::nullopt, ""},
        ChoiceCase{"internet family", authorityEntry(internet, "\x7f\x00\x00\x01", "0", "N", "D"),
                   0, std::nullopt, ""},
        ChoiceCase{"wildcard for any display", authorityEntry(65535, "", "", "W", "any"), 7, "W",
                   "any"},
        ChoiceCase{"wildcard for its display", authorityEntry(65535, "x", "7", "W", "seven"), 7,
                   "W", "seven"},
        ChoiceCase{"wildcard for another display", authorityEntry(65535, "", "3", "W", "three"), 7,
                   std::nullopt, ""},
        ChoiceCase{"local entry with no display number", authorityEntry(256, host, "", "N", "D"), 9,
                   "N", "D"},
        ChoiceCase{"several entries, the matching one third",
                   concat({authorityEntry(256, host, "1", "A", "a"),
                           authorityEntry(internet, "abcd", "0", "B", "b"),
                           authorityEntry(256, host, "0", "C", "c"),
                           authorityEntry(65535, "", "", "D", "d")}),
                   0, "C", "c"},
        ChoiceCase{"several matching entries",
                   concat({authorityEntry(65535, "", "", "A", "a"), cookie_entry}), 0, "A", "a"},
        ChoiceCase{
            "truncated entry before a match",
            concat({authorityEntry(256, host, "1", "A", "a"), Bytes{0x01, 0x00, 0x00, 0x09}}), 1,
            "A", "a"},
        // TCP to another host: only its address's entries, and wildcards.
        ChoiceCase{"internet entry of the server's address",
                   authorityEntry(internet, remote4_text, "3", "N", "D"), 3, "N", "D", to_remote4},
        ChoiceCase{"internet entry of another address",
                   authorityEntry(internet, other4_text, "3", "N", "D"), 3, std::nullopt, "",
                   to_remote4},
        ChoiceCase{"internet entry of another display",
                   authorityEntry(internet, remote4_text, "4", "N", "D"), 3, std::nullopt, "",
                   to_remote4},
        ChoiceCase{"this host's entry on a remote connection", cookie_entry, 0, std::nullopt, "",
                   to_remote4},
        ChoiceCase{"internet6 entry of the server's address",
                   concat({authorityEntry(internet, remote4_text, "0", "A", "a"),
                           authorityEntry(6, remote6_text, "0", "B", "b")}),
                   0, "B", "b", to_remote6},
        ChoiceCase{"internet entry on an IPv6 connection",
                   authorityEntry(internet, remote6_text.substr(0, 4), "0", "N", "D"), 0,
                   std::nullopt, "", to_remote6},
        ChoiceCase{"wildcard on a remote connection",
                   concat({cookie_entry, authorityEntry(65535, "", "", "W", "w")}), 0, "W", "w",
                   to_remote4}));

// The entry's address is empty as well, so a plain comparison would find the two equal. An empty
// host name has to be refused explicitly, or a failed lookup of the name would pick up such an
// entry.
TEST(AuthEntryChoiceHost, AnUnknownHostNameMatchesNoLocalEntry) {
    EXPECT_FALSE(
        x11::findAuthItem(authorityEntry(256, "", "0", "N", "D"), 0, x11::localAuthTarget("")));
}

// --- Reading the file ---------------------------------------------------------

// Files in a directory of the test's own.
class ReadXAuthFile : public testing::Test {
protected:
    // Returns the path of the new file. Callers use c_str() on the returned temporary within the
    // same call, which keeps the string alive long enough.
    std::string write(const std::string& name, const Bytes& bytes) {
        return files.write(name, bytes);
    }

    const fakex::TempDir files{"xauth-test"};
    // Initialised from files, so it must be declared after it.
    const std::string dir = files.path();
};

// Having no authority file is an ordinary situation, so it is reported as zero bytes read and not
// as an error.
TEST_F(ReadXAuthFile, AMissingFileReadsAsNoBytes) {
    std::uint8_t buf[x11::xauth_file_capacity];
    const auto n = x11::readXAuthFile((dir + "/absent").c_str(), buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // Neither XAUTHORITY nor HOME: the empty path.
    const auto none = x11::readXAuthFile("", buf);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

TEST_F(ReadXAuthFile, ReadsAtMostItsBufferOfAFile) {
    Bytes big(x11::xauth_file_capacity + 500);
    // The byte pattern repeats every 256 positions and has no equal neighbours, so data read from
    // a slightly wrong offset would not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t buf[x11::xauth_file_capacity];
    const auto n = x11::readXAuthFile(write("big", big).c_str(), buf);
    ASSERT_TRUE(n);
    // An assertion rather than an expectation, because the comparison after it runs over *n bytes
    // of the buffer.
    ASSERT_EQ(*n, x11::xauth_file_capacity);
    EXPECT_TRUE(std::equal(buf, buf + *n, big.begin()));
}

TEST_F(ReadXAuthFile, AnEntryCutByTheReadLimitIsNotUsed) {
    // A wildcard entry whose data ends just past the bytes that are read.
    const std::string padding(x11::xauth_file_capacity + 2 - 11 - 4, 'p');
    const Bytes file = authorityEntry(65535, "", "", "N", padding + "tail");
    ASSERT_EQ(file.size(), x11::xauth_file_capacity + 2);
    std::uint8_t buf[x11::xauth_file_capacity];
    const auto n = x11::readXAuthFile(write("cut", file).c_str(), buf);
    ASSERT_TRUE(n);
    // The stored data length now reaches two bytes past what was read. The entry must be dropped,
    // as a shortened cookie would be of no use to the server.
    EXPECT_FALSE(x11::findAuthItem(x11::ByteString(buf, *n), 0, x11::localAuthTarget(host)));
}

TEST_F(ReadXAuthFile, RefusesWhatIsNotARegularFile) {
    std::uint8_t buf[x11::xauth_file_capacity];
    // A directory has an error of its own; the FIFO and the device below share the general one.
    EXPECT_EQ(x11::readXAuthFile(dir.c_str(), buf).error(), Error::IsDir);
    // A FIFO with no writer would block a plain open.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(x11::readXAuthFile(fifo.c_str(), buf).error(), Error::NotRegularFile);
    // This device never ends, so without the check on the file type the read would simply fill the
    // buffer with zeros.
    EXPECT_EQ(x11::readXAuthFile("/dev/zero", buf).error(), Error::NotRegularFile);
}

// Checks the parser against a file made by the real xauth tool instead of by authorityEntry, so it
// needs xauth on the PATH. The -f option keeps the user's own authority file out of it.
TEST_F(ReadXAuthFile, FindsTheEntryThatXauthWritesForThisHost) {
    const std::string path = dir + "/xauth-made";
    const std::string cmd =
        "xauth -q -f " + path + " add :7 MIT-MAGIC-COOKIE-1 00112233445566778899aabbccddeeff";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::uint8_t buf[x11::xauth_file_capacity];
    const auto n = x11::readXAuthFile(path.c_str(), buf);
    ASSERT_TRUE(n);
    char name[256];
    const std::string_view me = x11::localHostName(name);
    // An empty name matches no local entry, so without this stop the lookup below would fail for a
    // less obvious reason.
    ASSERT_FALSE(me.empty());
    const auto item = x11::findAuthItem(x11::ByteString(buf, *n), 7, x11::localAuthTarget(me));
    ASSERT_TRUE(item);
    EXPECT_EQ(text(item->name), "MIT-MAGIC-COOKIE-1");
    // The tool takes the cookie as 32 hex digits but stores it as 16 raw bytes.
    const Bytes expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(Bytes(item->data.begin(), item->data.end()), expected);
    // The same file holds nothing for display 8, which shows that the number written by the tool
    // is really compared.
    EXPECT_FALSE(x11::findAuthItem(x11::ByteString(buf, *n), 8, x11::localAuthTarget(me)));
}

}  // namespace
