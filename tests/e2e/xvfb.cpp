/*
 * Runs a private Xvfb server for a test and reads its pictures back through command-line X tools.
 * start() looks for an unused display number, puts a cookie into an authority file, launches the
 * server and hands it over once it both answers and owns the display's lock. env() carries that
 * display and authority file to findWindow and the xwd readers, which pass their dumps through
 * decodeXwd. readPpm yields the same Image form, so pictures from a file and from the screen
 * compare directly.
 */
#include "tests/e2e/xvfb.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {
namespace {

// A stat failure for whatever reason counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Built by appending: g++ 12 warns falsely about "literal" + std::string.
std::string withNumber(std::string prefix, int n) {
    prefix += std::to_string(n);
    return prefix;
}

std::string socketPath(int n) { return withNumber("/tmp/.X11-unix/X", n); }

// Connects without the X handshake, so no cookie is needed; success says only that some server
// listens there.
bool canConnect(int n) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath(n);
    // Copying one byte less than the array keeps the last zero of the cleared address as
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Whether the server of display n is the process `pid`: the X server
// writes its pid into the display's lock file. A server started at the same
// number as another test's fails on that lock, and until it has exited the
// socket answers for the other one.
bool servesDisplay(int n, pid_t pid) {
    std::ifstream lock(withNumber("/tmp/.X", n) + "-lock");
    long owner = 0;
    // A missing or still empty lock file fails the extraction and counts as not ours; >> skips the
    // blanks that pad the pid.
    return static_cast<bool>(lock >> owner) && owner == pid;
}

// Sixteen random bytes as 32 hex digits; %02x keeps a leading zero, so 7 becomes "07" and the
// length stays even.
std::string freshCookie() {
    std::random_device rd;
    std::string hex;
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", rd() & 0xFF);
        hex += buf;
    }
    return hex;
}

// The caller must ensure that four bytes exist at `at`; unsigned bytes keep values above 0x7F from
// being sign-extended.
std::uint32_t be32(const std::string& s, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(bool tcp, const std::string& screen) {
    std::random_device rd;
    // Display numbers travel as 8-bit values: stay within 100..255.
    const int base = 100 + static_cast<int>(rd() % 100);
    // The highest number tried is 199 + 49 = 248.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int n = base + attempt;
        // Only a cheap filter: another test may take the number after this check, which ours()
        // below detects.
        if (exists(socketPath(n)) || exists(withNumber("/tmp/.X", n) + "-lock")) continue;
        // The constructor is private, so make_unique cannot be used.
        std::unique_ptr<XvfbServer> s(new XvfbServer());
        s->number_ = n;
        s->authFile_ = "/tmp/pt-e2e-xauth-" + std::to_string(getpid()) + "-" + std::to_string(n);
        const std::string display = withNumber(":", n);
        // The cookie must be in the file before Xvfb is launched with it; "." is xauth's short
        // form of MIT-MAGIC-COOKIE-1.
        runOutput({"xauth", "-q", "-f", s->authFile_, "add", display, ".", freshCookie()});
        // Without -noreset the server would reset itself whenever its last client leaves, as each
        // short xdotool or xwd run does.
        s->server_ = std::make_unique<Process>(
            std::vector<std::string>{"Xvfb", display, "-auth", s->authFile_, "-screen", "0", screen,
                                     tcp ? "-listen" : "-nolisten", "tcp", "-noreset"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto ours = [&] {
            return canConnect(n) && servesDisplay(n, s->server_->pid()) && s->server_->running();
        };
        // A server that lost the race for its number exits, which ends the wait before the ten
        // seconds are over.
        while (std::chrono::steady_clock::now() < deadline && s->server_->running() && !ours()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On failure s is destroyed here, which ends the server and removes its authority file
        // before the next number is tried.
        if (ours()) return s;
    }
    ADD_FAILURE() << "no Xvfb server could be started";
    return nullptr;
}

XvfbServer::~XvfbServer() {
    kill();
    ::unlink(authFile_.c_str());
}

Env XvfbServer::env() const { return {{"DISPLAY", displayName()}, {"XAUTHORITY", authFile_}}; }

std::string XvfbServer::displayName() const { return withNumber(":", number_); }

// Dropping server_ makes a second call do nothing, so the destructor may follow a test's own
// kill().
void XvfbServer::kill() {
    if (server_) {
        ::kill(server_->pid(), SIGTERM);
        server_->wait(std::chrono::seconds(10));
        server_.reset();
    }
}

std::uint32_t findWindow(const Env& env, const std::string& name) {
    for (int i = 0; i < 500; ++i) {
        // The anchors keep a longer title that merely contains the name from matching.
        const CommandResult r = runCommand({"xdotool", "search", "--name", "^" + name + "$"}, env);
        // stoul stops at the line break, so of several ids the first is taken.
        if (r.code == 0 && !r.out.empty()) return static_cast<std::uint32_t>(std::stoul(r.out));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

Image readWindow(const Env& env, std::uint32_t window) {
    return decodeXwd(runOutput({"xwd", "-silent", "-id", std::to_string(window)}, env));
}

// Only a failing xwd gives nullopt; a dump that xwd did deliver but decodeXwd rejects is still a
// test failure.
std::optional<Image> tryReadWindow(const Env& env, std::uint32_t window) {
    const CommandResult r = runCommand({"xwd", "-silent", "-id", std::to_string(window)}, env);
    if (r.code != 0) return std::nullopt;
    return decodeXwd(r.out);
}

Image readScreen(const Env& env) { return decodeXwd(runOutput({"xwd", "-silent", "-root"}, env)); }

Image decodeXwd(const std::string& dump) {
    Image img;
    if (dump.size() < 100) {
        ADD_FAILURE() << "XWD dump too short";
        return img;
    }
    // The header is 25 big-endian 32-bit fields, then the window name.
    const std::uint32_t headerSize = be32(dump, 0);
    const std::uint32_t width = be32(dump, 16);
    const std::uint32_t height = be32(dump, 20);
    const std::uint32_t byteOrder = be32(dump, 28);  // 0: least significant byte first
    const std::uint32_t bitsPerPixel = be32(dump, 44);
    const std::uint32_t bytesPerLine = be32(dump, 48);
    const std::uint32_t colormapEntries = be32(dump, 76);
    // The header size already includes the window name; each colormap entry after it takes 12
    // bytes. A header of 107 bytes and 256 entries put the pixels at 107 + 3072 = 3179.
    const std::size_t data = headerSize + std::size_t{colormapEntries} * 12;
    if (bitsPerPixel != 32 || dump.size() < data + std::size_t{bytesPerLine} * height) {
        ADD_FAILURE() << "unexpected XWD layout: " << bitsPerPixel << " bits per pixel";
        return img;
    }
    img.width = width;
    img.height = height;
    img.pixels.resize(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Rows are bytesPerLine apart, which may exceed width * 4 when they are padded.
            const auto* p = reinterpret_cast<const unsigned char*>(
                dump.data() + data + std::size_t{y} * bytesPerLine + std::size_t{x} * 4);
            // The fourth byte is no colour and is dropped: with byteOrder 0 the bytes 33 22 11 00
            // (hex) give 0x112233.
            const std::uint32_t v =
                byteOrder == 0
                    ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16
                    : std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16;
            img.pixels[std::size_t{y} * width + x] = v & 0xFFFFFF;
        }
    }
    return img;
}

Image readPpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    unsigned width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();  // the single white-space byte before the raster
    Image img;
    // A file that cannot be opened leaves magic empty, and a header with a # comment leaves maxval
    // 0, so both end here.
    if (magic != "P6" || maxval != 255) {
        ADD_FAILURE() << "not a binary PPM: " << path;
        return img;
    }
    img.width = width;
    img.height = height;
    img.pixels.resize(std::size_t{width} * height);
    for (auto& p : img.pixels) {
        unsigned char rgb[3];
        in.read(reinterpret_cast<char*>(rgb), 3);
        p = std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
    }
    return img;
}

}  // namespace e2e
