// DISPLAY values: x11::parseDisplay fails only with DisplayParseError,
// accepted text ends in a digit, isUnixProtocol and isTcpProtocol agree with
// the host and protocol the parser returns, and those strings stay inside the
// text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/window/adapters/protocols/x11/display.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto display = x11::parseDisplay(text);
    if (!display) {
        if (display.error() != Error::DisplayParseError) __builtin_trap();
        return 0;
    }
    // Accepted text always ends in the digits of a number.
    if (text.empty() || text.back() < '0' || text.back() > '9') __builtin_trap();
    if (!inside(display->host, text) || !inside(display->protocol, text)) __builtin_trap();
    const std::string_view host = display->host, protocol = display->protocol;
    const bool local = host.empty() || protocol == "unix" || (host == "unix" && protocol.empty());
    if (x11::isUnixProtocol(*display) != local) __builtin_trap();
    const bool tcp = !local && (protocol.empty() || protocol == "tcp" || protocol == "inet" ||
                                protocol == "inet6");
    if (x11::isTcpProtocol(*display) != tcp) __builtin_trap();
    // A host without brackets never holds a colon.
    if (!text.starts_with('[') && host.find(':') != std::string_view::npos) __builtin_trap();
    char path[x11::socket_path_capacity];
    const auto formatted =
        x11::formatDisplaySocketPath(path, x11::default_socket_directory, display->display);
    if (!formatted || formatted->size() >= sizeof path || path[formatted->size()] != '\0') {
        __builtin_trap();
    }
    return 0;
}
