// SHA-256 (FIPS 180-4), the digest of the known answers: small, with no
// library behind it, since the program's only dependencies are the standard
// library, libpng and the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

using Sha256Digest = std::array<std::uint8_t, 32>;

// A digest computed piece by piece: any number of add calls, then finish
// once.
struct Sha256 {
    std::array<std::uint32_t, 8> state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block{};
    std::size_t blockFill = 0;  // bytes of `block` holding input
    std::uint64_t length = 0;   // bytes added so far

    void add(std::span<const std::uint8_t> bytes);
    Sha256Digest finish();
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
using Sha256Hex = std::array<char, 64>;
Sha256Hex hexDigest(const Sha256Digest& digest);
inline std::string_view hexView(const Sha256Hex& hex) { return {hex.data(), hex.size()}; }
