// A client of the test's own that plays a window manager's part of the ping
// protocol of the desktop conventions (_NET_WM_PING): it sends pings to a
// window and reads the answers its client sends back to the root window. It
// can also send a window the size report a window manager sends after moving
// it, with any size. Built on the program's own X11 client library.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "src/window/adapters/protocols/x11/x11.hpp"
#include "tests/e2e/xvfb.hpp"

namespace e2e {

// A ClientMessage as the protocol lays it out.
struct ClientMessage {
    bool synthetic = false;  // delivered by SendEvent
    std::uint8_t format = 32;
    std::uint32_t window = 0;
    std::uint32_t type = 0;
    std::array<std::uint32_t, 5> data{};
};

class PingClient {
public:
    // Connects to the display `env` names (DISPLAY and XAUTHORITY), interns
    // WM_PROTOCOLS and _NET_WM_PING, and selects SubstructureNotify on the
    // root window, where the answers go; nullptr, after ADD_FAILURE, when it
    // cannot.
    static std::unique_ptr<PingClient> connect(const Env& env);
    ~PingClient();
    PingClient(const PingClient&) = delete;
    PingClient& operator=(const PingClient&) = delete;

    std::uint32_t root() const { return conn_.first_screen_id; }
    std::uint32_t wmProtocols() const { return wmProtocols_; }
    std::uint32_t netWmPing() const { return netWmPing_; }

    // A well-formed ping of `window` carrying `timestamp`.
    ClientMessage ping(std::uint32_t window, std::uint32_t timestamp) const;
    // Sends `message` to `window` as a window manager does: SendEvent with
    // no event mask, so it goes to the client that created the window.
    bool send(std::uint32_t window, const ClientMessage& message);
    // Sends `window` a ConfigureNotify that reports it at (0, 0) with the
    // given inner size, as a window manager reports a window it moved
    // (ICCCM 4.1.5): SendEvent with StructureNotify.
    bool sendConfigureNotify(std::uint32_t window, std::uint16_t width, std::uint16_t height);
    // The next ClientMessage seen on the root window, waiting up to `bound`;
    // nullopt when none came.
    std::optional<ClientMessage> nextOnRoot(std::chrono::milliseconds bound);

private:
    PingClient() = default;
    x11::Connection conn_;
    std::uint32_t wmProtocols_ = 0;
    std::uint32_t netWmPing_ = 0;
};

// A message sent before a well-formed ping: a ping itself, or one spoilt so
// that the window's client must not answer it.
struct PingCase {
    const char* name;
    bool answered;
    void (*spoil)(ClientMessage& message, const PingClient& client);
};

// Prints a case as its name in GoogleTest's output.
void PrintTo(const PingCase& c, std::ostream* os);

const std::vector<PingCase>& pingCases();

// Sends the case's message, then a well-formed ping, to `window`, and
// expects the answers on the root window: the first message's when it is a
// ping, then the second's, each the same message with the root window as
// its window, as the desktop conventions ask.
void expectPingAnswers(PingClient& client, std::uint32_t window, const PingCase& c);

}  // namespace e2e
