/*
 * Acts as a second X client that pings a window and checks the answers. connect opens the
 * connection under a given environment, obtains the two atoms and selects events on the root
 * window, where answers to pings arrive; only then can messages be sent and answers awaited.
 * ClientMessage is the readable form of a message, and encode and decode translate it to and from
 * the generic event record. expectPingAnswers ties these together, sending one possibly spoiled
 * ping and one good one and checking what comes back.
 */
#include "tests/e2e/ping_client.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {
namespace {

// ChangeWindowAttributes with one value: the event mask.
struct SelectInputRequest {
    std::uint8_t opcode;
    std::uint8_t unused;
    // Built as 0 and handed to sendRequest as a member pointer. The X protocol counts it in
    // four-byte words, so it is 4 for this request.
    std::uint16_t request_length;
    std::uint32_t window;
    std::uint32_t value_mask;
    std::uint32_t event_mask;
};
// The bytes go to the server as they lie in memory, so padding would shift the fields after it.
static_assert(sizeof(SelectInputRequest) == 16);

constexpr std::uint8_t kChangeWindowAttributes = 2;
constexpr std::uint32_t kStructureNotify = 0x00020000;
// Each bit set in value_mask announces one value after the fixed part; this single bit goes with
// the single event_mask field.
constexpr std::uint32_t kEventMaskAttribute = 0x00000800;

// Sets the variables for the length of a scope, then puts them back.
class ScopedEnv {
public:
    // Changes the environment of the whole process, so other threads should not read it during the
    // scope. A name without a value is removed.
    explicit ScopedEnv(const Env& env) {
        for (const auto& [name, value] : env) {
            const char* old = std::getenv(name.c_str());
            // The old text is copied because a later setenv may invalidate the pointer from
            // getenv. An empty optional records that the variable was unset, which differs from
            // set to an empty string.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives nothing when no reply could be read for that request, so the caller has one case to test
// for both a refusal and a broken connection.
std::optional<std::uint32_t> atomOfReply(x11::Connection& conn, std::uint16_t sequence) {
    const auto reply = x11::readReply(conn, sequence);
    if (!reply) return std::nullopt;
    x11::InternAtomReply atom{};
    std::memcpy(&atom, &*reply, sizeof atom);
    return atom.atom;
}

x11::Event encode(const ClientMessage& m) {
    x11::Event e{};
    e.code = x11::EventCode::ClientMessage;
    e.unknown_1 = m.format;
    e.unknown_2 = m.window;
    e.unknown_3[0] = m.type;
    // Word 0 of unknown_3 holds the message type, so the data words start at 1; decode uses the
    // same offset.
    for (std::size_t i = 0; i < m.data.size(); ++i) e.unknown_3[i + 1] = m.data[i];
    return e;
}

ClientMessage decode(const x11::Event& e) {
    ClientMessage m;
    m.synthetic = x11::isSynthetic(e);
    m.format = e.unknown_1;
    m.window = e.unknown_2;
    m.type = e.unknown_3[0];
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = e.unknown_3[i + 1];
    return m;
}

// Timestamps no server clock reaches in a test's life, so that pings a
// window manager sends itself are told apart.
constexpr std::uint32_t kFirstStamp = 0xF0000001;
constexpr std::uint32_t kSecondStamp = 0xF0000002;

}  // namespace

std::unique_ptr<PingClient> PingClient::connect(const Env& env) {
    std::unique_ptr<PingClient> client(new PingClient());
    {
        // The environment matters only while the connection is set up, and the end of this block
        // restores it on success and on failure.
        const ScopedEnv scoped(env);
        auto conn = x11::Connection::init();
        if (!conn) {
            ADD_FAILURE() << "the ping client could not connect";
            return nullptr;
        }
        // From here the client owns the connection, so the early returns below close it through
        // the destructor.
        client->conn_ = *conn;
    }
    x11::Connection& conn = client->conn_;
    // Both atoms asked for at once, then both replies read.
    if (!x11::internAtom(conn, "WM_PROTOCOLS")) return nullptr;
    // Has to be read before the next request is sent, since the number moves on with each request
    // and is what matches a reply to its question.
    const std::uint16_t protocols = conn.sequence_number;
    if (!x11::internAtom(conn, "_NET_WM_PING")) return nullptr;
    const std::uint16_t ping = conn.sequence_number;
    // Requests still waiting in the buffer would never be answered, and the reads below would wait
    // for them.
    if (!x11::flush(conn)) return nullptr;
    const auto a = atomOfReply(conn, protocols);
    const auto b = atomOfReply(conn, ping);
    if (!a || !b) {
        ADD_FAILURE() << "the ping client's atoms were refused";
        return nullptr;
    }
    client->wmProtocols_ = *a;
    client->netWmPing_ = *b;
    // An answer to a ping is sent to the root window and delivered to clients that selected
    // substructure events there. Without this selection nextOnRoot would see none.
    const SelectInputRequest select{kChangeWindowAttributes,
                                    0,
                                    0,
                                    conn.first_screen_id,
                                    kEventMaskAttribute,
                                    x11::event_mask::substructure_notify};
    if (!x11::sendRequest(conn, select, &SelectInputRequest::request_length) || !x11::flush(conn)) {
        ADD_FAILURE() << "the ping client could not select the root window's events";
        return nullptr;
    }
    return client;
}

PingClient::~PingClient() {
    if (conn_.stream >= 0) conn_.deinit();
}

ClientMessage PingClient::ping(std::uint32_t window, std::uint32_t timestamp) const {
    ClientMessage m;
    m.format = 32;
    m.window = window;
    m.type = wmProtocols_;
    // The word order of the ping protocol: the protocol atom, the timestamp, then the pinged
    // window. The window answers by sending the same words to the root.
    m.data = {netWmPing_, timestamp, window, 0, 0};
    return m;
}

// With an event mask of 0 the server delivers the event to the client that created the window,
// whatever events that client selected.
bool PingClient::send(std::uint32_t window, const ClientMessage& message) {
    const x11::Event event = encode(message);
    return x11::sendEvent(conn_, window, 0, x11::bytesOf(event)) && x11::flush(conn_);
}

// Tells the window's client of a size without resizing the window, so a test can report any size,
// including one that no real configuration would produce.
bool PingClient::sendConfigureNotify(std::uint32_t window, std::uint16_t width,
                                     std::uint16_t height) {
    x11::Event event{};
    event.code = x11::EventCode::ConfigureNotify;
    event.unknown_2 = window;  // the event window
    event.unknown_3[0] = window;
    event.unknown_3[1] = 0;  // above-sibling: none
    // x and y 0, then the width and the height; border width 0.
    event.unknown_3[3] = std::uint32_t{width} | std::uint32_t{height} << 16;
    return x11::sendEvent(conn_, window, kStructureNotify, x11::bytesOf(event)) &&
           x11::flush(conn_);
}

// Reads and drops records until a client message for the root window turns up. An empty result
// means either that the time ran out or that the connection failed.
std::optional<ClientMessage> PingClient::nextOnRoot(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto waiting = x11::hasInput(conn_);
        if (!waiting) return std::nullopt;
        if (!*waiting) {
            // Polls in short sleeps instead of blocking in a read, so the deadline is noticed even
            // when nothing arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        x11::Response record{};
        if (!x11::readInput(conn_, record)) return std::nullopt;
        const auto event = x11::isEvent(record);
        if (event && x11::eventKind(*event) == x11::EventCode::ClientMessage &&
            event->unknown_2 == root()) {
            return decode(*event);
        }
    }
    return std::nullopt;
}

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

const std::vector<PingCase>& pingCases() {
    // Each bad case alters a single property of a good ping, so a wrong answer points at the one
    // check that was missed.
    static const std::vector<PingCase> cases{
        {"well_formed", true, nullptr},
        {"names_another_window", false,
         [](ClientMessage& m, const PingClient& c) { m.window = c.root(); }},
        {"bytes_not_words", false, [](ClientMessage& m, const PingClient&) { m.format = 8; }},
        {"another_message_type", false,
         [](ClientMessage& m, const PingClient& c) { m.type = c.netWmPing(); }},
        {"another_protocol", false,
         [](ClientMessage& m, const PingClient& c) { m.data[0] = c.wmProtocols(); }},
    };
    return cases;
}

// The second ping is always good and marks the end of the wait: if its answer is the first to
// arrive, the spoiled ping went unanswered, and no timeout is needed to prove that. It also shows
// that the window still answers after a bad message.
void expectPingAnswers(PingClient& client, std::uint32_t window, const PingCase& c) {
    ClientMessage first = client.ping(window, kFirstStamp);
    if (c.spoil != nullptr) c.spoil(first, client);
    ASSERT_TRUE(client.send(window, first));
    ASSERT_TRUE(client.send(window, client.ping(window, kSecondStamp)));

    std::vector<std::uint32_t> want;
    if (c.answered) want.push_back(kFirstStamp);
    want.push_back(kSecondStamp);
    for (const std::uint32_t stamp : want) {
        // Answers to pings of a window manager's own are passed over.
        std::optional<ClientMessage> answer;
        // Ends on one of the two timestamps, or on an empty answer once a call to nextOnRoot gives
        // up. The 60 seconds apply to each call and not to the loop as a whole.
        do {
            answer = client.nextOnRoot(std::chrono::seconds(60));
        } while (answer && answer->data[1] != kFirstStamp && answer->data[1] != kSecondStamp);
        ASSERT_TRUE(answer) << "no answer to the ping with timestamp " << std::hex << stamp;
        EXPECT_TRUE(answer->synthetic);
        EXPECT_EQ(answer->format, 32);
        EXPECT_EQ(answer->window, client.root()) << "the answer names the root window";
        EXPECT_EQ(answer->type, client.wmProtocols());
        EXPECT_EQ(answer->data[0], client.netWmPing());
        // For a spoiled case only the second timestamp is wanted, so an answer to the first ping
        // fails here.
        EXPECT_EQ(answer->data[1], stamp) << std::hex << "an answer out of order or unasked";
        EXPECT_EQ(answer->data[2], window);
    }
}

}  // namespace e2e
