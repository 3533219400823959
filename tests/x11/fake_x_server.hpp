// A fake X server for tests: a Unix socket named like a display's socket,
// served by a thread that plays a script of answers and records every byte
// the client writes.
//
//   fakex::FakeXServer server({fakex::receiveSetupRequest(),
//                              fakex::send(fakex::successAnswer())}, 3);
//   ... point the client at server.socketDirectory(), DISPLAY=":3" ...
//   const fakex::Transcript t = server.finish();
//
// Every wait of the server is bounded, so a client that stalls makes the test
// fail with a problem in the transcript instead of hanging it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakex {

using Bytes = std::vector<std::uint8_t>;

// Little-endian pieces for building records.
void put8(Bytes& out, std::uint8_t v);
void put16(Bytes& out, std::uint16_t v);
void put32(Bytes& out, std::uint32_t v);
void putBytes(Bytes& out, std::string_view bytes);
void padTo4(Bytes& out);

// What a successful setup answer announces.
struct Setup {
    std::uint32_t resource_id_base = 0x00400000;
    std::uint32_t resource_id_mask = 0x001FFFFF;
    std::uint32_t root = 0x000004A1;
    std::uint32_t default_colormap = 0x00000020;
    std::uint16_t width_in_pixels = 1920;
    std::uint16_t height_in_pixels = 1080;
    std::uint8_t root_depth = 24;
    // The root visual, listed as the one visual of the one depth root_depth
    // unless list_root_visual is false (then the screen lists no depths).
    std::uint8_t visual_class = 4;  // TrueColor
    std::uint32_t red_mask = 0xFF0000;
    std::uint32_t green_mask = 0x00FF00;
    std::uint32_t blue_mask = 0x0000FF;
    bool list_root_visual = true;
    std::string vendor = "Fake X Server";
    std::uint8_t pixmap_formats = 1;
    std::uint8_t screens = 1;
};

// Status, header, vendor, formats and the screens (each its fixed 40 bytes
// and the root depth with the root visual), with the length field that
// matches.
Bytes successAnswer(const Setup& setup = {});
// A refusal: status with the reason's length, then the padded reason.
Bytes refusalAnswer(std::string_view reason, std::uint16_t major = 11, std::uint16_t minor = 0);
// An 8-byte status with the given code and everything else 0.
Bytes statusOnly(std::uint8_t code);

// A 32-byte record: code, detail byte, sequence number, then zeros.
Bytes record(std::uint8_t code, std::uint8_t detail = 0, std::uint16_t sequence = 0);
// A 32-byte error record.
Bytes errorRecord(std::uint8_t error_code, std::uint16_t sequence, std::uint32_t bad_value,
                  std::uint8_t major_opcode, std::uint16_t minor_opcode = 0);

// One step of the server's side of the conversation.
struct Step {
    enum class Kind { ReceiveSetupRequest, Receive, Send, SendInPieces, HangUp };
    Kind kind;
    std::size_t count = 0;           // Receive
    Bytes bytes;                     // Send, SendInPieces
    std::vector<std::size_t> sizes;  // SendInPieces
};

// The 12-byte setup request and the padded name and data it announces.
Step receiveSetupRequest();
// Exactly n more bytes from the client.
Step receive(std::size_t n);
Step send(Bytes bytes);
// bytes in pieces of the given sizes (the remainder last), each sent only
// once the client has taken in everything before it, so the client really
// receives the record in parts.
Step sendInPieces(Bytes bytes, std::vector<std::size_t> sizes);
// Closes the connection at once; nothing more is read.
Step hangUp();

// A completed handshake (the setup request received, success answered),
// then the given steps.
std::vector<Step> handshakeThen(std::vector<Step> then, const Setup& setup = {});

// What the first window of a connection asks before it is created: the
// atoms it needs, one InternAtom each, which are requests 1 to 7 of the
// connection, all sent before the first reply is read.
inline constexpr const char* kAtomNames[] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                             "_NET_WM_NAME", "UTF8_STRING",      "_NET_WM_PID",
                                             "_NET_WM_ICON"};
inline constexpr std::size_t kInternAtomsBytes =
    (8 + 12) + (8 + 16) + (8 + 12) + (8 + 12) + (8 + 12) + (8 + 12) + (8 + 12);
// The atoms the fake server answers with, in the same order.
inline constexpr std::uint32_t kWmProtocols = 0x12D;
inline constexpr std::uint32_t kWmDeleteWindow = 0x12E;
inline constexpr std::uint32_t kNetWmPing = 0x12F;
inline constexpr std::uint32_t kNetWmName = 0x130;
inline constexpr std::uint32_t kUtf8String = 0x131;
inline constexpr std::uint32_t kNetWmPid = 0x132;
inline constexpr std::uint32_t kNetWmIcon = 0x133;
inline constexpr std::uint32_t kAtoms[] = {kWmProtocols, kWmDeleteWindow, kNetWmPing, kNetWmName,
                                           kUtf8String,  kNetWmPid,       kNetWmIcon};

// What a window tells about itself, as far as it changes the size of its
// requests.
struct WindowDescription {
    std::string_view title = "Pathtracer";
    std::string_view instance_name = "pathtracer";
    std::string_view class_name = "Pathtracer";
    std::size_t icon_words = 0;  // 0: no _NET_WM_ICON
};
// This host's name, as WM_CLIENT_MACHINE carries it.
std::string hostName();
// The requests that create a window once the atoms are known: CreateWindow
// with two values, WM_NAME, WM_PROTOCOLS with two atoms, WM_CLASS,
// _NET_WM_NAME, WM_CLIENT_MACHINE, _NET_WM_PID, WM_NORMAL_HINTS, WM_HINTS,
// _NET_WM_ICON when there is one, and MapWindow.
std::size_t windowRequestsBytes(const WindowDescription& window = {});
// The same requests' bytes, as the client must write them for the window
// `id` created at (0, 0) with the given size, followed by MapWindow.
Bytes windowRequests(std::uint32_t id, std::uint16_t width, std::uint16_t height,
                     const WindowDescription& window, std::uint32_t pid,
                     const std::vector<std::uint32_t>& icon = {});

// The first resource id a client takes from the default Setup: its first
// window.
inline constexpr std::uint32_t kFirstWindow = 0x00400001;
// Events about a window, as the server (or, synthetic, another client such
// as the window manager) sends them.
Bytes configureNotify(std::uint16_t width, std::uint16_t height,
                      std::uint32_t window = kFirstWindow, bool synthetic = false);
Bytes destroyNotify(std::uint32_t window = kFirstWindow);
// The close protocol's ClientMessage: WM_PROTOCOLS, WM_DELETE_WINDOW.
Bytes deleteWindowMessage(std::uint32_t window = kFirstWindow);
// A window manager's ping (EWMH): WM_PROTOCOLS, _NET_WM_PING, a time stamp
// and the window again, sent by another client.
Bytes pingMessage(std::uint32_t window = kFirstWindow, std::uint32_t time = 0x12345);

// A 32-byte InternAtom reply.
Bytes internAtomReply(std::uint16_t sequence, std::uint32_t atom);
// A handshake, then the InternAtom requests received and answered (kAtoms),
// then the given steps: the start of every conversation in which the client
// creates a window.
std::vector<Step> windowServerThen(std::vector<Step> then, const Setup& setup = {});

// What the server saw.
struct Transcript {
    Bytes client_bytes;          // everything the client wrote, in order
    bool client_closed = false;  // the client ended the stream
    std::string problem;         // empty, or what went wrong on the server's side
};

class FakeXServer {
public:
    // After the script (unless it hung up) it records the client's bytes
    // until the client closes.
    // Listens on "<new temporary directory>/X<display>", as a file or, with
    // Socket::Abstract, under that name in Linux's abstract namespace (no
    // file is made), or with Socket::Tcp on 127.0.0.1 port 6000 + display,
    // and serves one connection with the script.
    enum class Socket { File, Abstract, Tcp };
    explicit FakeXServer(std::vector<Step> script, std::uint8_t display = 0,
                         Socket socket = Socket::File);
    ~FakeXServer();
    FakeXServer(const FakeXServer&) = delete;
    FakeXServer& operator=(const FakeXServer&) = delete;

    const std::string& socketDirectory() const { return directory_; }
    const std::string& socketPath() const { return path_; }

    // For a test that expects no connection: a server still waiting for its
    // client stops waiting (its problem reads "no client connected"). A
    // client that has connected already is served as usual.
    void stopWaitingForClient();

    // Waits for the server thread to end and returns what it saw.
    Transcript finish();

private:
    void serve(std::vector<Step> script);

    std::string directory_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written by stopWaitingForClient
    Transcript transcript_;
    std::thread thread_;
};

// A display number from 100 to 255 whose TCP port on 127.0.0.1 is free
// now, or -1.
int freeTcpDisplay();

// "6C 00 0B 00": bytes as upper-case hex pairs, for readable comparisons.
std::string hex(const Bytes& bytes);

}  // namespace fakex
