// A real X server for end-to-end tests: Xvfb on a free display number, with
// an authority file of its own holding a fresh cookie, so clients go through
// the real authorisation path. Plus the X tools the tests drive it with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/process.hpp"

namespace e2e {

using Env = std::map<std::string, std::optional<std::string>>;

class XvfbServer {
public:
    // Starts a server; returns nullptr (after ADD_FAILURE) if none would start.
    // With tcp, it also listens on TCP port 6000 + N (its cookie still guards
    // it; the tests connect through the loopback addresses only). Its one
    // screen is `screen` ("WIDTHxHEIGHTxDEPTH").
    static std::unique_ptr<XvfbServer> start(bool tcp = false,
                                             const std::string& screen = "1024x768x24");
    ~XvfbServer();

    int displayNumber() const { return number_; }
    // ":N", the value of DISPLAY for this server.
    std::string displayName() const;
    const std::string& authFile() const { return authFile_; }
    // DISPLAY and XAUTHORITY for clients of this server.
    Env env() const;
    // Ends the server at once (for tests of a server that goes away).
    void kill();

private:
    XvfbServer() = default;
    int number_ = -1;
    std::string authFile_;
    std::unique_ptr<Process> server_;
};

// An image read back from the server, pixels as 0x00RRGGBB.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;
};

// The id of the first window whose name is exactly `name`, waiting for it to
// appear (up to about ten seconds); 0 when none appeared.
std::uint32_t findWindow(const Env& env, const std::string& name);

// The window's contents, read with xwd and decoded from its XWD dump.
Image readWindow(const Env& env, std::uint32_t window);

// As readWindow, but nothing (and no test failure) while xwd cannot read the
// window yet: a window manager may map it a while after it was created.
std::optional<Image> tryReadWindow(const Env& env, std::uint32_t window);

// What the whole screen shows, read with xwd from the root window.
Image readScreen(const Env& env);

// Decodes an XWD dump of a 24- or 32-bit TrueColor image.
Image decodeXwd(const std::string& dump);

// Reads a binary PPM (P6) file as 0x00RRGGBB pixels.
Image readPpm(const std::string& path);

}  // namespace e2e
