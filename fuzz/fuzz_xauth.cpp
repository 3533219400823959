// Authority files: every entry handed out lies inside the bytes read, the
// cursor only moves forward, and the entry chosen is the first that matches.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/window/adapters/protocols/x11/auth.hpp"

namespace {

bool inside(x11::ByteString part, x11::ByteString whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

// Reads every byte, so the sanitizer sees any view that strays.
unsigned touch(x11::ByteString s) {
    unsigned sum = 0;
    for (const std::uint8_t b : s) sum += b;
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: the display number; the rest: the file.
    const std::uint8_t display = data[0];
    const x11::ByteString file(data + 1, size - 1);
    constexpr std::string_view host = "fuzzhost";

    x11::XAuthItemParser parser{file};
    bool found = false;
    x11::XAuthItem first_match;
    volatile unsigned sink = 0;
    while (true) {
        const std::size_t before = parser.buffer.size();
        const auto item = x11::nextItem(parser);
        if (!item) break;
        if (parser.buffer.size() >= before || !inside(parser.buffer, file)) __builtin_trap();
        for (const x11::ByteString s : {item->address, item->number, item->name, item->data}) {
            if (!inside(s, file)) __builtin_trap();
            sink = sink + touch(s);
        }
        if (!found && x11::authItemMatches(*item, display, x11::localAuthTarget(host))) {
            found = true;
            first_match = *item;
        }
    }
    const auto chosen = x11::findAuthItem(file, display, x11::localAuthTarget(host));
    if (chosen.has_value() != found) __builtin_trap();
    if (found && (chosen->name.data() != first_match.name.data() ||
                  chosen->data.size() != first_match.data.size())) {
        __builtin_trap();
    }
    return 0;
}
