// Environment and socket directory for one test of the X11 client, put back
// as they were when the test ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/window/adapters/protocols/x11/socket_directory_seam.hpp"

namespace fakex {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets name to value, or unsets it for nullptr.
    ScopedEnv& set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }

    // The client looks for display sockets in directory (a fake server's).
    ScopedEnv& socketDirectory(const std::string& directory) {
        directory_ = directory;
        x11::setDisplaySocketDirectory(directory_.c_str());
        return *this;
    }

    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
        }
        x11::setDisplaySocketDirectory(nullptr);
    }

private:
    static void apply(const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string directory_;
};

}  // namespace fakex
