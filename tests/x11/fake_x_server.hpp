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
    std::string vendor = "Fake X Server";
    std::uint8_t pixmap_formats = 1;
    std::uint8_t screens = 1;
};

// Status, header, vendor, formats and the screens (each only its fixed 40
// bytes, with no depths), with the length field that matches.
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

// What the server saw.
struct Transcript {
    Bytes client_bytes;          // everything the client wrote, in order
    bool client_closed = false;  // the client ended the stream
    std::string problem;         // empty, or what went wrong on the server's side
};

class FakeXServer {
public:
    // Listens on "<new temporary directory>/X<display>" and serves one
    // connection with the script. After the script (unless it hung up) it
    // records the client's bytes until the client closes.
    explicit FakeXServer(std::vector<Step> script, std::uint8_t display = 0);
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

// "6C 00 0B 00": bytes as upper-case hex pairs, for readable comparisons.
std::string hex(const Bytes& bytes);

}  // namespace fakex
