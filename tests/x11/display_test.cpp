// DISPLAY values, the choice of transport and the display's socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/window/adapters/protocols/x11/auth.hpp"
#include "src/window/adapters/protocols/x11/display.hpp"
#include "tests/support/named_case.hpp"
#include "tests/x11/fake_x_server.hpp"
#include "tests/x11/scoped_env.hpp"

namespace {

using testsupport::PrintTo;

// Follows a DISPLAY value from its text to an open socket. The text is parsed into display,
// screen, host and protocol, these decide between the local socket and TCP, and the connect is
// then tried against a fake server or a loopback listener. Local connects use a socket directory
// set through the scoped environment, so they stay away from the machine's own display. A server
// must exist before its directory is put in the environment, and the client's stream is closed
// before the server's transcript is taken. A parsed display points into its text, which therefore
// has to outlive it.
struct ParseCase {
    const char* text;
    bool ok;
    int display;
    int screen;
    const char* host;
    const char* protocol;
};

// Quotes make an empty value or a leading space visible in the test's output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseDisplay : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDisplay, YieldsTheSegmentsOrAParseError) {
    const ParseCase& c = GetParam();
    const auto d = x11::parseDisplay(c.text);
    // For a refused text the other fields of the case are not looked at.
    if (!c.ok) {
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), Error::DisplayParseError);
        return;
    }
    ASSERT_TRUE(d) << errorName(d.error());
    EXPECT_EQ(d->display, c.display);
    EXPECT_EQ(d->screen, c.screen);
    // Compared as string views, so a host that ran on into the ':' or the '/' would fail.
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->protocol, c.protocol);
}

// Both numbers go up to 255, so ":255.255" passes while ":256" and ":1.256" fail. Digits alone
// count: a sign, a space or an underscore is refused, and a leading zero is not. A missing screen
// is 0, but a '.' with nothing after it is an error. Brackets are taken off the host, which lets
// an address contain colons. An empty protocol, as in "unix/:0", is accepted.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseDisplay,
    testing::Values(ParseCase{":0", true, 0, 0, "", ""}, ParseCase{":1.0", true, 1, 0, "", ""},
                    ParseCase{":12", true, 12, 0, "", ""},
                    ParseCase{":255.255", true, 255, 255, "", ""},
                    ParseCase{":07", true, 7, 0, "", ""},
                    // Without a colon the last number is the screen; the display stays 0.
                    ParseCase{"0", true, 0, 0, "", ""}, ParseCase{"4", true, 0, 4, "", ""},
                    ParseCase{"3.4", true, 3, 4, "", ""},
                    // A second '.' parses the segment before it into the display again.
                    ParseCase{":1.2.3", true, 2, 3, "", ""},
                    ParseCase{"localhost:0", true, 0, 0, "localhost", ""},
                    ParseCase{"[::1]:0", true, 0, 0, "::1", ""},
                    ParseCase{"[2001:db8::7]:12.3", true, 12, 3, "2001:db8::7", ""},
                    ParseCase{"127.0.0.1:10.0", true, 10, 0, "127.0.0.1", ""},
                    ParseCase{"somehost/unix:0", true, 0, 0, "somehost", "unix"},
                    ParseCase{"unix/:0", true, 0, 0, "unix", ""},
                    ParseCase{"", false, 0, 0, "", ""}, ParseCase{":", false, 0, 0, "", ""},
                    ParseCase{":x", false, 0, 0, "", ""}, ParseCase{":256", false, 0, 0, "", ""},
                    ParseCase{":0.", false, 0, 0, "", ""}, ParseCase{":1.256", false, 0, 0, "", ""},
                    ParseCase{":.0", false, 0, 0, "", ""}, ParseCase{":+1", false, 0, 0, "", ""},
                    ParseCase{":-1", false, 0, 0, "", ""}, ParseCase{":1_0", false, 0, 0, "", ""},
                    ParseCase{": 1", false, 0, 0, "", ""},
                    ParseCase{":99999999999999999999", false, 0, 0, "", ""}));

// Nothing is copied: the host starts where the text does, and the protocol follows the nine
// characters of "somehost/". Neither view ends with a zero byte of its own.
TEST(ParseDisplayStrings, PointIntoTheParsedText) {
    const std::string text = "somehost/unix:3";
    const auto d = x11::parseDisplay(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->host.data(), text.data());
    EXPECT_EQ(d->protocol.data(), text.data() + 9);
}

// Nothing stands for a display that parses but names a protocol with no transport.
enum class Via { UnixSocket, Tcp, Nothing };

struct TransportCase {
    const char* text;
    Via via;
    const char* host = "";  // for TCP: the host that is connected to
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Transport : public testing::TestWithParam<TransportCase> {};

// Parsing must succeed for each case, even for a protocol that cannot be used. The refusal belongs
// to the later step.
TEST_P(Transport, EachDisplayFormHasItsWay) {
    const TransportCase& c = GetParam();
    const auto d = x11::parseDisplay(c.text);
    ASSERT_TRUE(d) << errorName(d.error());
    // Both questions are asked for each case, so a display that counted as local and as TCP at
    // once would fail, and for Nothing both answers must be no.
    EXPECT_EQ(x11::isUnixProtocol(*d), c.via == Via::UnixSocket);
    EXPECT_EQ(x11::isTcpProtocol(*d), c.via == Via::Tcp);
    if (c.via == Via::Tcp) {
        EXPECT_EQ(d->host, c.host);
        return;  // connecting is tested against a listener of the test's own
    }
    // A local display is looked for in the (here empty) socket directory;
    // any other is refused before a socket exists.
    fakex::ScopedEnv env;
    // Set before the connect, because the directory is looked up then. Otherwise ":0" could reach
    // a display that runs on this machine.
    env.socketDirectory("/nonexistent-x11-socket-dir");
    // The two errors tell the steps apart. FileNotFound means that a socket path was tried,
    // ProtocolNotSupported that none was.
    EXPECT_EQ(x11::createDisplayServerStream(*d).error(),
              c.via == Via::UnixSocket ? Error::FileNotFound : Error::ProtocolNotSupported);
}

// The host "unix" without a protocol means the local socket, and so does the protocol "unix" with
// another host. A host without a protocol means TCP. "unixx" and "uni" are one letter too long and
// one too short, so a comparison of prefixes would let one of them through. A zone such as "%lo"
// stays part of the host.
INSTANTIATE_TEST_SUITE_P(Values, Transport,
                         testing::Values(TransportCase{":0", Via::UnixSocket},
                                         TransportCase{"somehost/unix:0", Via::UnixSocket},
                                         TransportCase{"unix:0", Via::UnixSocket},
                                         TransportCase{"unix/:0", Via::UnixSocket},
                                         TransportCase{"unix:3.1", Via::UnixSocket},
                                         TransportCase{"unix/:12", Via::UnixSocket},
                                         TransportCase{"localhost:0", Via::Tcp, "localhost"},
                                         TransportCase{"localhost:10.0", Via::Tcp, "localhost"},
                                         TransportCase{"127.0.0.1:5", Via::Tcp, "127.0.0.1"},
                                         TransportCase{"[::1]:0", Via::Tcp, "::1"},
                                         TransportCase{"[fe80::1%lo]:3.1", Via::Tcp, "fe80::1%lo"},
                                         TransportCase{"example.org:2", Via::Tcp, "example.org"},
                                         TransportCase{"somehost/tcp:0", Via::Tcp, "somehost"},
                                         TransportCase{"somehost/inet6:0", Via::Tcp, "somehost"},
                                         TransportCase{"somehost/unixx:0", Via::Nothing},
                                         TransportCase{"somehost/uni:0", Via::Nothing},
                                         TransportCase{"somehost/decnet:0", Via::Nothing}));

// Bracketed addresses and TCP displays that cannot be parsed.
class BadRemoteDisplay : public testing::TestWithParam<const char*> {};

// These fail while parsing, before a host could be looked up or a socket opened.
TEST_P(BadRemoteDisplay, IsAParseError) {
    EXPECT_EQ(x11::parseDisplay(GetParam()).error(), Error::DisplayParseError);
}

// A closing bracket has to be there, with something before it and a ':' right after it, so
// "[::1]0" and "[::1]/tcp:0" fail. 59536 is the first number whose port would not fit 16 bits, as
// 6000 + 59536 = 65536. The limit of 255 already stops it, just as it stops "localhost:256".
INSTANTIATE_TEST_SUITE_P(Values, BadRemoteDisplay,
                         testing::Values("host:", "host:x", "host:.1", "[::1:0", "[::1]", "[::1]0",
                                         "[]:0", "[::1]/tcp:0",
                                         "host:65536",  // a port past 65535 (and a number past 255)
                                         "host:59536", "localhost:256"));

// --- TCP ---------------------------------------------------------------------------------

// A listener on a loopback address and the given port (0: a free one),
// accepting one client.
class LoopbackListener {
public:
    // A failure is kept in ok() and not reported here, so the caller can skip the test or try
    // another port.
    explicit LoopbackListener(int family, std::uint16_t port = 0) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Large enough and aligned for both address families. The braces zero it, which also
        // clears the IPv6 fields that are not set below.
        sockaddr_storage addr{};
        socklen_t size;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(addr);
            in.sin_family = AF_INET;
            // The loopback address keeps the port out of reach of other machines. Address and port
            // are both stored in network byte order.
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in.sin_port = htons(port);
            size = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = htons(port);
            size = sizeof in6;
        }
        // The calls depend on each other and stop at the first failure. getsockname() comes last
        // because the system picks the port for 0, and it overwrites addr with the real one.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
              ::listen(fd_, 1) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0;
        // Read back from addr in host order. The value is of use when ok() is true.
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
    }
    // Closing ends the listening, after which a connect to the port is refused. One test depends
    // on that.
    ~LoopbackListener() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    // The accepted peer, or -1.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

struct TcpCase {
    const char* host;
    // The family the listener uses. The client is given the host alone and has to find the family
    // itself.
    int family;
};

void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.host; }

class TcpStream : public testing::TestWithParam<TcpCase> {};

TEST_P(TcpStream, ConnectsWithoutDelayAndCountsAsThisHostForCredentials) {
    LoopbackListener listener(GetParam().family);
    // A machine may have no IPv6 loopback address. That says nothing about the client, so the case
    // is skipped.
    if (!listener.ok()) GTEST_SKIP() << "no loopback address of this family";
    // The connect can finish before accept() is called, because the system completes it in the
    // listener's queue. This is why one thread is enough for both ends.
    const auto stream = x11::connectTcpStream(GetParam().host, listener.port());
    ASSERT_TRUE(stream) << errorName(stream.error());
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(*stream, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    // The option is off on a new socket, so a nonzero value shows that the client set it. Small
    // requests then go out without waiting for earlier data to be acknowledged.
    EXPECT_NE(nodelay, 0);
    // Without this flag the connection would stay open in programs the process starts.
    EXPECT_NE(::fcntl(*stream, F_GETFD) & FD_CLOEXEC, 0);
    // A loopback peer is this host: its local entries are the ones to use.
    std::uint8_t buffer[16];
    // The buffer has 16 bytes, the size of an IPv6 address. For a loopback peer the result is the
    // host name passed in, not the address of the socket.
    const auto target = x11::authTargetOfPeer(*stream, "pt-host", buffer);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->family, x11::family_local);
    EXPECT_EQ(std::string(target->address.begin(), target->address.end()), "pt-host");
    ::close(peer);
    x11::destroyDisplayServerStream(*stream);
}

// "localhost" may resolve to ::1 as well, while this listener has just the IPv4 address. The
// client then has to go on to the next address after a refusal.
INSTANTIATE_TEST_SUITE_P(Loopback, TcpStream,
                         testing::Values(TcpCase{"127.0.0.1", AF_INET},
                                         TcpCase{"localhost", AF_INET}, TcpCase{"::1", AF_INET6}));

TEST(TcpStream, APortWithoutAServerIsRefused) {
    // A port just listened on and closed again has no server.
    std::uint16_t port;
    {
        // The inner block ends the listener's life before the connect, and the port number is all
        // that is left of it.
        LoopbackListener listener(AF_INET);
        ASSERT_TRUE(listener.ok());
        port = listener.port();
    }
    EXPECT_EQ(x11::connectTcpStream("127.0.0.1", port).error(), Error::ConnectionRefused);
}

TEST(TcpStream, NoHostIsNoName) {
    // (A name that does not resolve is not tried here: asking the resolver
    // would send a query off this machine.)
    EXPECT_EQ(x11::connectTcpStream("", 6000).error(), Error::UnknownHostName);
    // 300 characters are more than a host name may have, so no lookup can succeed.
    EXPECT_EQ(x11::connectTcpStream(std::string(300, 'h'), 6000).error(), Error::UnknownHostName);
}

TEST(TcpStream, AUnixSocketPeerIsThisHost) {
    int pair[2];
    // A socket pair has no address or path to look at, so the socket's family has to be enough to
    // count the peer as this host.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::uint8_t buffer[16];
    const auto target = x11::authTargetOfPeer(pair[0], "pt-host", buffer);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->family, x11::family_local);
    ::close(pair[0]);
    ::close(pair[1]);
}

// --- The abstract socket ----------------------------------------------------------------

struct AbstractCase {
    // Becomes part of the test's name, where letters, digits and underscores are allowed, hence no
    // spaces as in other cases.
    const char* name;
    fakex::FakeXServer::Socket socket;
    const char* display;
};

class SocketKind : public testing::TestWithParam<AbstractCase> {};

// A server that offers only the abstract socket of the display's name is
// reached when the socket file is missing.
TEST_P(SocketKind, LocalDisplaysReachTheServer) {
    // The script takes the four bytes sent below. The 7 has to match the number in each display
    // text of the cases.
    fakex::FakeXServer server({fakex::receive(4)}, 7, GetParam().socket);
    fakex::ScopedEnv env;
    // The abstract name is built from the same directory, so this setting leads to either kind of
    // socket.
    env.socketDirectory(server.socketDirectory());
    const auto d = x11::parseDisplay(GetParam().display);
    ASSERT_TRUE(d);
    const auto stream = x11::createDisplayServerStream(*d);
    ASSERT_TRUE(stream) << errorName(stream.error());
    // The bytes prove that the stream leads to this server. MSG_NOSIGNAL turns a lost peer into a
    // failed assertion in place of a signal that ends the program.
    ASSERT_EQ(::send(*stream, "abcd", 4, MSG_NOSIGNAL), 4);
    // Closed before finish(), so the server can see the end of the stream.
    x11::destroyDisplayServerStream(*stream);
    const fakex::Transcript t = server.finish();
    EXPECT_EQ(t.problem, "");
    EXPECT_EQ(std::string(t.client_bytes.begin(), t.client_bytes.end()), "abcd");
}

using Kind = fakex::FakeXServer::Socket;
// Each kind is tried with and without "unix" in the text, since all these forms have to end at the
// same socket. A screen number does not change the way.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SocketKind,
    testing::Values(AbstractCase{"socket_file", Kind::File, ":7"},
                    AbstractCase{"socket_file_unix", Kind::File, "unix:7"},
                    AbstractCase{"abstract_only", Kind::Abstract, ":7"},
                    AbstractCase{"abstract_only_unix_screen", Kind::Abstract, "unix:7.0"},
                    AbstractCase{"abstract_only_unix_slash", Kind::Abstract, "unix/:7"}),
    [](const testing::TestParamInfo<AbstractCase>& i) { return i.param.name; });

// Two attempts fail here, and the first one's error is reported. On Linux an abstract name without
// a listener gives a refused connection, so passing on the last error would return
// ConnectionRefused.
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
    // The five bytes include a zero at the end. A comparison that stopped at the zero, as strcmp
    // does, would call the two equal.
    EXPECT_FALSE(x11::streql(std::string_view("unix\0", 5), "unix"));
}

TEST(GetDisplayServerInfo, ReadsDisplayFromTheEnvironment) {
    fakex::ScopedEnv env;
    // A null value removes the variable, while the empty string below leaves it set. The two give
    // different errors: not found for the first, a parse error for the second.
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
    // An int so that it prints as a number. It is converted to the 8-bit type where it is used,
    // and the cases stay within 0 to 255.
    int display;
    const char* path;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << "display " << c.display; }

class SocketPath : public testing::TestWithParam<PathCase> {};

TEST_P(SocketPath, IsTheDisplayNumberInDecimalWithoutLeadingZeros) {
    char buf[x11::socket_path_capacity];
    const auto path = x11::formatDisplaySocketPath(buf, x11::default_socket_directory,
                                                   static_cast<std::uint8_t>(GetParam().display));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, GetParam().path);
    // The size leaves out the ending zero, which must still be in the buffer because the socket
    // calls read the path as a C string.
    EXPECT_EQ(buf[path->size()], '\0');
}

// One, two and three digits, with 0 and 255 as the ends of the range.
INSTANTIATE_TEST_SUITE_P(Values, SocketPath,
                         testing::Values(PathCase{0, "/tmp/.X11-unix/X0"},
                                         PathCase{12, "/tmp/.X11-unix/X12"},
                                         PathCase{255, "/tmp/.X11-unix/X255"}));

TEST(SocketPathBuffer, RefusesAPathThatDoesNotFit) {
    // 200 bytes hold a 194-byte directory, "/X", three digits and the zero.
    const std::string fits(194, 'd');
    char buf[x11::socket_path_capacity];
    EXPECT_TRUE(x11::formatDisplaySocketPath(buf, fits, 255));
    const std::string too_long(195, 'd');
    // The directory is one byte longer, but 25 has one digit less than 255: 195 + 2 + 2 + 1 = 200
    // fits again. With 255 the sum is 201 and the path is refused, not cut. The limit is on the
    // whole path and not on the directory.
    EXPECT_TRUE(x11::formatDisplaySocketPath(buf, too_long, 25));
    EXPECT_EQ(x11::formatDisplaySocketPath(buf, too_long, 255).error(), Error::NameTooLong);
}

TEST(DisplayServerStream, ConnectsToTheSocketOfTheDisplayNumber) {
    // The script is empty, so the server expects a connection and no data.
    fakex::FakeXServer server({}, 12);
    fakex::ScopedEnv env;
    env.socketDirectory(server.socketDirectory());
    const auto d = x11::parseDisplay(":12");
    ASSERT_TRUE(d);
    const auto stream = x11::createDisplayServerStream(*d);
    ASSERT_TRUE(stream) << errorName(stream.error());
    // The flag has to be set on local sockets as well as on TCP ones.
    EXPECT_EQ(::fcntl(*stream, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    x11::destroyDisplayServerStream(*stream);
    const fakex::Transcript t = server.finish();
    EXPECT_EQ(t.problem, "");
    EXPECT_TRUE(t.client_closed);
    // Opening the stream sends nothing. The setup request is left to the caller.
    EXPECT_TRUE(t.client_bytes.empty());
}

// A TCP display N is the server at port 6000 + N, never the local socket.
TEST(DisplayServerStream, TcpDisplaysConnectToPort6000PlusTheirNumber) {
    // An optional, because each attempt needs a new listener. emplace() destroys the previous one
    // and closes its socket first.
    std::optional<LoopbackListener> listener;
    int number = 255;
    // Goes down from port 6255 to 6100 until one is free. The low numbers, where a running X
    // server would listen, are left out.
    for (; number >= 100; --number) {
        listener.emplace(AF_INET, x11::tcpPortOf(static_cast<std::uint8_t>(number)));
        if (listener->ok()) break;
    }
    ASSERT_TRUE(listener->ok()) << "no free port among 6100 to 6255";
    // Has the same display number as the TCP listener. A client that took the local socket by
    // mistake would connect here and be noticed at the end.
    fakex::FakeXServer server({}, static_cast<std::uint8_t>(number));
    fakex::ScopedEnv env;
    env.socketDirectory(server.socketDirectory());
    // The parsed display points into the text: the text outlives it.
    const std::string text = "127.0.0.1:" + std::to_string(number) + ".0";
    const auto d = x11::parseDisplay(text);
    ASSERT_TRUE(d);
    const auto stream = x11::createDisplayServerStream(*d);
    ASSERT_TRUE(stream) << errorName(stream.error());
    // accept() would wait if no client had come, so it is called after the stream is known to be
    // connected.
    const int peer = listener->accept();
    EXPECT_GE(peer, 0);
    ::close(peer);
    x11::destroyDisplayServerStream(*stream);
    // No client will come to the local server, so its waiting has to be ended before finish(). The
    // reported problem is the expected result and proves that the local socket was not used.
    server.stopWaitingForClient();
    EXPECT_EQ(server.finish().problem, "no client connected");
}

TEST(DisplayServerStream, ReportsWhyTheConnectFailed) {
    fakex::FakeXServer server({}, 1);
    fakex::ScopedEnv env;
    env.socketDirectory(server.socketDirectory());
    // Built by hand without a host or protocol, which makes it a local display.
    x11::Display d;
    d.display = 2;  // nothing there
    EXPECT_EQ(x11::createDisplayServerStream(d).error(), Error::FileNotFound);

    // A socket file that nobody listens on.
    const std::string stale = server.socketDirectory() + "/X3";
    // bind() alone creates the socket file. Without listen() a connect finds the file and is
    // refused, as with the file a crashed server leaves behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size + 1 copies the ending zero too. The path must fit sun_path, which holds as long as
    // the server's directory is short.
    std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    d.display = 3;
    EXPECT_EQ(x11::createDisplayServerStream(d).error(), Error::ConnectionRefused);
    ::close(fd);
    ::unlink(stale.c_str());
    // Neither connect reached the server on display 1, so it is told to stop waiting before it is
    // destroyed.
    server.stopWaitingForClient();
}

}  // namespace
