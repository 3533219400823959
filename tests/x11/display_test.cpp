// DISPLAY values, the choice of transport and the display's socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/display.hpp"
#include "tests/x11/fake_x_server.hpp"
#include "tests/x11/scoped_env.hpp"

namespace {

struct ParseCase {
    const char* text;
    bool ok;
    int display;
    int screen;
    const char* host;
    const char* protocol;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseDisplay : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDisplay, YieldsTheSegmentsOrAParseError) {
    const ParseCase& c = GetParam();
    const auto d = x11::parseDisplay(c.text);
    if (!c.ok) {
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), Error::DisplayParseError);
        return;
    }
    ASSERT_TRUE(d) << errorName(d.error());
    EXPECT_EQ(d->display, c.display);
    EXPECT_EQ(d->screen, c.screen);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->protocol, c.protocol);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseDisplay,
    testing::Values(
        ParseCase{":0", true, 0, 0, "", ""},
        ParseCase{":1.0", true, 1, 0, "", ""},
        ParseCase{":12", true, 12, 0, "", ""},
        ParseCase{":255.255", true, 255, 255, "", ""},
        ParseCase{":07", true, 7, 0, "", ""},
        // Without a colon the last number is the screen; the display stays 0.
        ParseCase{"0", true, 0, 0, "", ""},
        ParseCase{"4", true, 0, 4, "", ""},
        ParseCase{"3.4", true, 3, 4, "", ""},
        // A second '.' parses the segment before it into the display again.
        ParseCase{":1.2.3", true, 2, 3, "", ""},
        ParseCase{"localhost:0", true, 0, 0, "localhost", ""},
        ParseCase{"somehost/unix:0", true, 0, 0, "somehost", "unix"},
        ParseCase{"unix/:0", true, 0, 0, "unix", ""},
        ParseCase{"", false, 0, 0, "", ""},
        ParseCase{":", false, 0, 0, "", ""},
        ParseCase{":x", false, 0, 0, "", ""},
        ParseCase{":256", false, 0, 0, "", ""},
        ParseCase{":0.", false, 0, 0, "", ""},
        ParseCase{":1.256", false, 0, 0, "", ""},
        ParseCase{":.0", false, 0, 0, "", ""},
        ParseCase{":+1", false, 0, 0, "", ""},
        ParseCase{":-1", false, 0, 0, "", ""},
        ParseCase{":1_0", false, 0, 0, "", ""},
        ParseCase{": 1", false, 0, 0, "", ""},
        ParseCase{":99999999999999999999", false, 0, 0, "", ""}));

TEST(ParseDisplayStrings, PointIntoTheParsedText) {
    const std::string text = "somehost/unix:3";
    const auto d = x11::parseDisplay(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->host.data(), text.data());
    EXPECT_EQ(d->protocol.data(), text.data() + 9);
}

struct TransportCase {
    const char* text;
    bool unix_socket;
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Transport : public testing::TestWithParam<TransportCase> {};

TEST_P(Transport, OnlyLocalDisplaysUseTheUnixSocket) {
    const auto d = x11::parseDisplay(GetParam().text);
    ASSERT_TRUE(d);
    EXPECT_EQ(x11::isUnixProtocol(*d), GetParam().unix_socket);
    // A local display is looked for in the (here empty) socket directory;
    // any other is refused before a socket exists.
    fakex::ScopedEnv env;
    env.socketDirectory("/nonexistent-x11-socket-dir");
    EXPECT_EQ(x11::createDisplayServerStream(*d).error(),
              GetParam().unix_socket ? Error::FileNotFound : Error::ProtocolNotSupported);
}

INSTANTIATE_TEST_SUITE_P(Values, Transport,
                         testing::Values(TransportCase{":0", true},
                                         TransportCase{"somehost/unix:0", true},
                                         TransportCase{"localhost:0", false},
                                         TransportCase{"unix:0", true},
                                         TransportCase{"unix/:0", true},
                                         TransportCase{"unix:3.1", true},
                                         TransportCase{"unix/:12", true},
                                         TransportCase{"somehost/tcp:0", false},
                                         TransportCase{"somehost/unixx:0", false},
                                         TransportCase{"somehost/uni:0", false}));

// --- The abstract socket ----------------------------------------------------------------

struct AbstractCase {
    const char* name;
    fakex::FakeXServer::Socket socket;
    const char* display;
};

void PrintTo(const AbstractCase& c, std::ostream* os) { *os << c.name; }

class SocketKind : public testing::TestWithParam<AbstractCase> {};

// A server that offers only the abstract socket of the display's name is
// reached when the socket file is missing.
TEST_P(SocketKind, LocalDisplaysReachTheServer) {
    fakex::FakeXServer server({fakex::receive(4)}, 7, GetParam().socket);
    fakex::ScopedEnv env;
    env.socketDirectory(server.socketDirectory());
    const auto d = x11::parseDisplay(GetParam().display);
    ASSERT_TRUE(d);
    const auto stream = x11::createDisplayServerStream(*d);
    ASSERT_TRUE(stream) << errorName(stream.error());
    ASSERT_EQ(::send(*stream, "abcd", 4, MSG_NOSIGNAL), 4);
    x11::destroyDisplayServerStream(*stream);
    const fakex::Transcript t = server.finish();
    EXPECT_EQ(t.problem, "");
    EXPECT_EQ(std::string(t.client_bytes.begin(), t.client_bytes.end()), "abcd");
}

using Kind = fakex::FakeXServer::Socket;
INSTANTIATE_TEST_SUITE_P(Kinds, SocketKind,
                         testing::Values(AbstractCase{"socket_file", Kind::File, ":7"},
                                         AbstractCase{"socket_file_unix", Kind::File, "unix:7"},
                                         AbstractCase{"abstract_only", Kind::Abstract, ":7"},
                                         AbstractCase{"abstract_only_unix_screen", Kind::Abstract, "unix:7.0"},
                                         AbstractCase{"abstract_only_unix_slash", Kind::Abstract, "unix/:7"}),
                         [](const testing::TestParamInfo<AbstractCase>& i) { return i.param.name; });

TEST(SocketKind, NeitherFileNorAbstractSocketIsTheFilesError) {
    fakex::ScopedEnv env;
    env.socketDirectory("/nonexistent-x11-socket-dir");
    const auto d = x11::parseDisplay("unix:7");
    ASSERT_TRUE(d);
    EXPECT_EQ(x11::createDisplayServerStream(*d).error(), Error::FileNotFound);
}

TEST(Streql, NeedsTheSameLengthAndBytes) {
    EXPECT_TRUE(x11::streql("unix", "unix"));
    EXPECT_TRUE(x11::streql("", ""));
    EXPECT_FALSE(x11::streql("unix", "uni"));
    EXPECT_FALSE(x11::streql("unix", "unit"));
    EXPECT_FALSE(x11::streql(std::string_view("unix\0", 5), "unix"));
}

TEST(GetDisplayServerInfo, ReadsDisplayFromTheEnvironment) {
    fakex::ScopedEnv env;
    env.set("DISPLAY", nullptr);
    EXPECT_EQ(x11::getDisplayServerInfo().error(), Error::DisplayNotFound);
    env.set("DISPLAY", "");
    EXPECT_EQ(x11::getDisplayServerInfo().error(), Error::DisplayParseError);
    env.set("DISPLAY", ":3.1");
    const auto d = x11::getDisplayServerInfo();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->display, 3);
    EXPECT_EQ(d->screen, 1);
}

struct PathCase {
    int display;
    const char* path;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << "display " << c.display; }

class SocketPath : public testing::TestWithParam<PathCase> {};

TEST_P(SocketPath, IsTheDisplayNumberInDecimalWithoutLeadingZeros) {
    char buf[x11::socket_path_capacity];
    const auto path = x11::formatDisplaySocketPath(buf, static_cast<std::uint8_t>(GetParam().display));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, GetParam().path);
    EXPECT_EQ(buf[path->size()], '\0');
}

INSTANTIATE_TEST_SUITE_P(Values, SocketPath,
                         testing::Values(PathCase{0, "/tmp/.X11-unix/X0"},
                                         PathCase{12, "/tmp/.X11-unix/X12"},
                                         PathCase{255, "/tmp/.X11-unix/X255"}));

TEST(SocketPathBuffer, RefusesAPathThatDoesNotFit) {
    fakex::ScopedEnv env;
    // 200 bytes hold a 194-byte directory, "/X", three digits and the zero.
    const std::string fits(194, 'd');
    env.socketDirectory(fits);
    char buf[x11::socket_path_capacity];
    EXPECT_TRUE(x11::formatDisplaySocketPath(buf, 255));
    const std::string too_long(195, 'd');
    env.socketDirectory(too_long);
    EXPECT_TRUE(x11::formatDisplaySocketPath(buf, 25));
    EXPECT_EQ(x11::formatDisplaySocketPath(buf, 255).error(), Error::NameTooLong);
}

TEST(DisplayServerStream, ConnectsToTheSocketOfTheDisplayNumber) {
    fakex::FakeXServer server({}, 12);
    fakex::ScopedEnv env;
    env.socketDirectory(server.socketDirectory());
    const auto d = x11::parseDisplay(":12");
    ASSERT_TRUE(d);
    const auto stream = x11::createDisplayServerStream(*d);
    ASSERT_TRUE(stream) << errorName(stream.error());
    EXPECT_EQ(::fcntl(*stream, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    x11::destroyDisplayServerStream(*stream);
    const fakex::Transcript t = server.finish();
    EXPECT_EQ(t.problem, "");
    EXPECT_TRUE(t.client_closed);
    EXPECT_TRUE(t.client_bytes.empty());
}

TEST(DisplayServerStream, RemoteDisplaysCreateNoSocket) {
    fakex::FakeXServer server({}, 0);
    fakex::ScopedEnv env;
    env.socketDirectory(server.socketDirectory());
    const auto d = x11::parseDisplay("localhost:0");
    ASSERT_TRUE(d);
    EXPECT_EQ(x11::createDisplayServerStream(*d).error(), Error::ProtocolNotSupported);
    server.stopWaitingForClient();
    EXPECT_EQ(server.finish().problem, "no client connected");
}

TEST(DisplayServerStream, ReportsWhyTheConnectFailed) {
    fakex::FakeXServer server({}, 1);
    fakex::ScopedEnv env;
    env.socketDirectory(server.socketDirectory());
    x11::Display d;
    d.display = 2;  // nothing there
    EXPECT_EQ(x11::createDisplayServerStream(d).error(), Error::FileNotFound);

    // A socket file that nobody listens on.
    const std::string stale = server.socketDirectory() + "/X3";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    d.display = 3;
    EXPECT_EQ(x11::createDisplayServerStream(d).error(), Error::ConnectionRefused);
    ::close(fd);
    ::unlink(stale.c_str());
    server.stopWaitingForClient();
}

}  // namespace
