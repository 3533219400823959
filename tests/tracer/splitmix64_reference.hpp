// SplitMix64 as its authors publish it (add the increment, then mix), the
// tests' own reference for the seeding of the program's generators; the
// tracing core computes the same outputs its own way.
#pragma once

#include <cstdint>

inline std::uint64_t splitMix64Next(std::uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
