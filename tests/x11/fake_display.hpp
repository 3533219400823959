// A fake X server that the X11 client finds as its display, the way it finds
// a real one: DISPLAY names the server's display number, XAUTHORITY an
// authority file, and the display's socket is looked for in the server's
// directory. The environment is put back when the test ends.
//
//   fakex::FakeDisplay display_{6};
//   display_.serve(fakex::windowServerThen({}));
//   ... the client connects through DISPLAY ...
//   const fakex::Transcript t = display_.server().finish();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/x11/fake_x_server.hpp"
#include "tests/x11/scoped_env.hpp"

namespace fakex {

// An authority file that cannot exist: the client sends no credentials.
inline constexpr const char* kNoAuthority = "/nonexistent/.Xauthority";

class FakeDisplay {
public:
    explicit FakeDisplay(std::uint8_t number) : number_(number) {}
    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;

    // Starts a server on this display that plays `script`, and points the
    // client at it with XAUTHORITY set to `xauthority`. A later call starts a
    // new server in place of the one before, which must be finished first.
    void serve(std::vector<Step> script, const std::string& xauthority = kNoAuthority) {
        server_.emplace(std::move(script), number_);
        std::string display(":");
        display += std::to_string(number_);
        env_.set("DISPLAY", display.c_str()).set("XAUTHORITY", xauthority.c_str());
        env_.socketDirectory(server_->socketDirectory());
    }

    FakeXServer& server() { return *server_; }
    // For a test that changes the environment further (unsets DISPLAY, say);
    // it is put back with the rest.
    ScopedEnv& env() { return env_; }

private:
    std::uint8_t number_;
    ScopedEnv env_;
    std::optional<FakeXServer> server_;  // ends before the environment is put back
};

}  // namespace fakex
