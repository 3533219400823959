// Three-component single-precision vector for points, directions, normals and
// grey colours, with the few helpers the tracer needs.
//
// Every operation rounds on its own (the build forbids contraction into FMA)
// and `dot` sums in a fixed association; the bit-exact output of the tracer
// depends on both.
#pragma once

#include <cmath>

namespace tracer {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

constexpr Vec3 splat3(float s) { return {s, s, s}; }

constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
constexpr Vec3 operator/(Vec3 a, Vec3 b) { return {a.x / b.x, a.y / b.y, a.z / b.z}; }
constexpr Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }

// (a.x*b.x + a.y*b.y) + a.z*b.z, in exactly this association.
constexpr float dot(Vec3 a, Vec3 b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

constexpr float lengthSquared(Vec3 v) { return dot(v, v); }

// Correctly rounded (sqrtss), as IEEE requires of sqrt.
inline float length(Vec3 v) { return std::sqrt(lengthSquared(v)); }

// A true division per component. A zero vector gives NaN components; callers
// rely on the intersection tests to reject such rays.
inline Vec3 normalize(Vec3 v) { return v / splat3(length(v)); }

inline Vec3 reflect(Vec3 v, Vec3 normal) { return v - normal * splat3(2.0f * dot(v, normal)); }

}  // namespace tracer
