// Entries of an X authority file, in the file's own format: the family as a
// big-endian 16-bit number, then the address, display number, name and data,
// each a big-endian 16-bit length and its bytes, no padding.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace fakex {

inline std::vector<std::uint8_t> authorityEntry(std::uint16_t family, std::string_view address,
                                                std::string_view number, std::string_view name,
                                                const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(family >> 8),
                                  static_cast<std::uint8_t>(family)};
    auto field = [&out](const auto& bytes) {
        out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    field(address);
    field(number);
    field(name);
    field(data);
    return out;
}

inline std::vector<std::uint8_t> authorityEntry(std::uint16_t family, std::string_view address,
                                                std::string_view number, std::string_view name,
                                                std::string_view data) {
    return authorityEntry(family, address, number, name,
                          std::vector<std::uint8_t>(data.begin(), data.end()));
}

}  // namespace fakex
