/*
 * Hashes bytes piece by piece with SHA-256 and turns a digest into hex text. add gathers input
 * into 64-byte blocks and runs compress on each full one, which folds it into the eight state
 * words; finish sends the padding through add as well and then reads the digest from the state.
 * The object is therefore spent after finish, and a new message needs a new one.
 */
#include "render/headless/sha256.hpp"

#include <bit>

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void compress(std::array<std::uint32_t, 8>& h, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    // Each new word reads only words 2 to 16 places back, so ascending order finds them ready.
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
            std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 =
            std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = h;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = std::rotr(v[4], 6) ^ std::rotr(v[4], 11) ^ std::rotr(v[4], 25);
        const std::uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choose + kRound[i] + w[i];
        const std::uint32_t s0 = std::rotr(v[0], 2) ^ std::rotr(v[0], 13) ^ std::rotr(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        // The right-hand side is built from the old values before the assignment, so all eight
        // words move at once.
        v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
}

}  // namespace

void Sha256::add(std::span<const std::uint8_t> bytes) {
    length += bytes.size();
    std::size_t i = 0;
    // A partly filled block must be completed first to keep the bytes in order. A block is
    // compressed as soon as it is full, so blockFill stays below 64 between calls.
    if (blockFill > 0) {
        while (i < bytes.size() && blockFill < block.size()) block[blockFill++] = bytes[i++];
        if (blockFill < block.size()) return;
        compress(state, block.data());
        blockFill = 0;
    }
    for (; bytes.size() - i >= block.size(); i += block.size()) compress(state, &bytes[i]);
    while (i < bytes.size()) block[blockFill++] = bytes[i++];
}

Sha256Digest Sha256::finish() {
    // The padding: a one bit, zeros up to 8 bytes before a block's end, then
    // the message's length in bits, big-endian.
    const std::uint64_t bits = length * 8;
    const std::uint8_t one = 0x80;
    // add counts the padding in length too, which is why bits is taken before this call.
    add(std::span(&one, 1));
    // When fewer than 8 bytes remain after the one bit, the zeros run on into another block: 60
    // bytes and 0x80 fill 61, 3 zeros complete that block and 56 more lead up to the length.
    const std::uint8_t zero = 0;
    while (blockFill != block.size() - 8) add(std::span(&zero, 1));
    std::array<std::uint8_t, 8> size{};
    for (std::size_t i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    add(size);
    Sha256Digest digest{};
    for (std::size_t i = 0; i < 32; ++i) {
        // Most significant byte first: byte 5 is state[1] >> 16.
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
    }
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.add(bytes);
    return h.finish();
}

Sha256Hex hexDigest(const Sha256Digest& digest) {
    constexpr std::string_view digits = "0123456789abcdef";
    Sha256Hex hex{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xF];
    }
    return hex;
}
