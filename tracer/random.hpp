// The xoshiro256++ generator and the sampling routines built on it.
//
// A generator is a plain value. The integrator copies one into locals for a
// whole pixel and stores it back once, so every routine here takes the state
// by reference and the compiler keeps it in registers.
#pragma once

#include <cstdint>

#include "tracer/vec3.hpp"

namespace tracer {

struct Xoshiro256pp {
    std::uint64_t s0;
    std::uint64_t s1;
    std::uint64_t s2;
    std::uint64_t s3;

    friend constexpr bool operator==(const Xoshiro256pp&, const Xoshiro256pp&) = default;
};

// The program's fixed start: the first four outputs of SplitMix64 seeded with 0.
inline constexpr Xoshiro256pp randInitialState{0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                               0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL};

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr std::uint64_t next(Xoshiro256pp& g) {
    const std::uint64_t result = rotl(g.s0 + g.s3, 23) + g.s0;
    const std::uint64_t t = g.s1 << 17;
    g.s2 ^= g.s0;
    g.s3 ^= g.s1;
    g.s1 ^= g.s2;
    g.s0 ^= g.s3;
    g.s2 ^= t;
    g.s3 = rotl(g.s3, 45);
    return result;
}

// Advances the state by 2^128 steps (the published jump polynomial), so
// states jumped different numbers of times start sequences that do not
// overlap for 2^128 draws.
constexpr void jump(Xoshiro256pp& g) {
    constexpr std::uint64_t poly[4] = {0x180ec6d33cfd0abaULL, 0xd5a61266f0c9392cULL,
                                       0xa9582618e03fc9aaULL, 0x39abdc4529b1661cULL};
    Xoshiro256pp acc{0, 0, 0, 0};
    for (std::uint64_t word : poly) {
        for (int b = 0; b < 64; ++b) {
            if ((word >> b) & 1u) {
                acc.s0 ^= g.s0;
                acc.s1 ^= g.s1;
                acc.s2 ^= g.s2;
                acc.s3 ^= g.s3;
            }
            next(g);
        }
    }
    g = acc;
}

// A float in [min, max]. The u64 -> f32 conversion rounds to nearest (values
// of 2^63 and above convert as unsigned), so the top 2^39 outputs round to
// 2^64 and the result can be exactly max; output 0 gives exactly min.
inline float randF32(Xoshiro256pp& g, float min, float max) {
    const std::uint64_t value = next(g);
    const float n = static_cast<float>(value) * 0x1p-64f;
    const float l = max - min;
    return n * l + min;
}

// Rejection sampling in [-1, 1]^3: the first of at most ten candidates with
// lengthSquared < 1, else the tenth candidate although it lies outside.
inline Vec3 randSphere(Xoshiro256pp& g) {
    Vec3 p;
    for (int attempt = 0; attempt < 10; ++attempt) {
        p.x = randF32(g, -1.0f, 1.0f);
        p.y = randF32(g, -1.0f, 1.0f);
        p.z = randF32(g, -1.0f, 1.0f);
        if (lengthSquared(p) < 1.0f) break;
    }
    return p;
}

// A point of the ball on the side of `normal` (any length; only the sign of
// the dot product counts, and a dot of exactly 0 keeps the point).
inline Vec3 randHemi(Xoshiro256pp& g, Vec3 normal) {
    const Vec3 p = randSphere(g);
    return dot(normal, p) < 0.0f ? -p : p;
}

// Uniform over the hemisphere (not cosine-weighted).
inline Vec3 randHemiDir(Xoshiro256pp& g, Vec3 normal) { return normalize(randHemi(g, normal)); }

}  // namespace tracer
