// Geometric records of the tracer and the one built-in scene.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tracer/constants.hpp"
#include "tracer/random.hpp"
#include "tracer/vec3.hpp"

namespace tracer {

struct Ray {
    Vec3 origin;
    Vec3 dir;  // the integrator passes unit vectors; nothing here assumes it
};

struct Sphere {
    Vec3 center;
    float radius;
};

struct Plane {
    Vec3 normal;  // unit length; the plane is hit only by rays travelling along it
    Vec3 point;
};

// Axis-aligned box with min <= max on every axis.
struct Cube {
    Vec3 min;
    Vec3 max;
};

enum class SceneObjectType : std::uint8_t { sphere = 0, plane = 1, cube = 2 };

// A primitive and the tag that says which payload member is valid.
struct SceneObject {
    union Payload {
        Sphere sphere;
        Plane plane;
        Cube cube;
    } payload;
    SceneObjectType tag;
};

struct HitInformation {
    Vec3 normal;
    Vec3 position;
    float distance;
};

struct Scene {
    Ray camera;  // only the origin is used; the camera looks along +z
    Cube light;  // supplies light sample points; rays never hit it
    std::span<const SceneObject> objects;
};

inline Vec3 getPositionAt(const Ray& ray, float t) { return ray.origin + ray.dir * splat3(t); }

// Outward normal.
inline Vec3 getNormalAt(const Sphere& sphere, Vec3 position) {
    return normalize(position - sphere.center);
}

// The first face, x before y before z and min before max, that the position
// lies on or beyond (within kFaceTolerance); (0, 0, 0) when none does. Both tests are
// one-sided, so a point far outside on the min side still gets -1.
inline Vec3 getNormalAt(const Cube& cube, Vec3 position) {
    constexpr float epsilon = kFaceTolerance;
    if (position.x <= cube.min.x + epsilon) return {-1.0f, 0.0f, 0.0f};
    if (position.x >= cube.max.x - epsilon) return {1.0f, 0.0f, 0.0f};
    if (position.y <= cube.min.y + epsilon) return {0.0f, -1.0f, 0.0f};
    if (position.y >= cube.max.y - epsilon) return {0.0f, 1.0f, 0.0f};
    if (position.z <= cube.min.z + epsilon) return {0.0f, 0.0f, -1.0f};
    if (position.z >= cube.max.z - epsilon) return {0.0f, 0.0f, 1.0f};
    return {0.0f, 0.0f, 0.0f};
}

// One draw per axis, x then y then z.
inline Vec3 getRandomPos(const Cube& cube, Xoshiro256pp& g) {
    Vec3 p;
    p.x = randF32(g, cube.min.x, cube.max.x);
    p.y = randF32(g, cube.min.y, cube.max.y);
    p.z = randF32(g, cube.min.z, cube.max.z);
    return p;
}

constexpr SceneObject makeSphere(Sphere s) {
    return {.payload = {.sphere = s}, .tag = SceneObjectType::sphere};
}
constexpr SceneObject makePlane(Plane p) {
    return {.payload = {.plane = p}, .tag = SceneObjectType::plane};
}
constexpr SceneObject makeCube(Cube c) {
    return {.payload = {.cube = c}, .tag = SceneObjectType::cube};
}

// The objects of the built-in room, in the order the intersection tests them
// (of two hits at the same distance the earlier entry wins). With +y pointing
// down the image: a floor at y = 1, a back wall, a left wall with an opening
// crossed by two thin bars, part of a right wall, a ceiling slab and a sphere
// resting on the floor.
inline constexpr std::array<SceneObject, 11> secondSceneObjects{
    makePlane({.normal = {0.0f, 1.0f, 0.0f}, .point = {0.0f, 1.0f, 0.0f}}),
    makeCube({{-8.0f, -6.0f, 3.5f}, {8.0f, 2.0f, 4.5f}}),
    makeCube({{-4.25f, -4.0f, -4.0f}, {-3.75f, -2.0f, 4.0f}}),
    makeCube({{-4.25f, 0.0f, -4.0f}, {-3.75f, 2.0f, 4.0f}}),
    makeCube({{-4.25f, -39.0f, 2.5f}, {-3.75f, 41.0f, 3.5f}}),
    makeCube({{-4.25f, -39.0f, -8.5f}, {-3.75f, 41.0f, 0.5f}}),
    makeCube({{-4.05f, -39.0f, 1.45f}, {-3.95f, 41.0f, 1.55f}}),
    makeCube({{-4.05f, -1.05f, -4.0f}, {-3.95f, -0.95f, 4.0f}}),
    makeCube({{2.5f, -6.0f, -0.5f}, {3.5f, 2.0f, 4.5f}}),
    makeCube({{-4.0f, -3.5f, -4.0f}, {4.0f, -2.5f, 4.0f}}),
    makeSphere({.center = {-1.5f, 0.5f, 2.0f}, .radius = 0.5f}),
};

// The only scene. The light is a box of edge 0.1 far to the left, above and
// behind the camera; its light enters the room through the opening.
inline constexpr Scene secondScene{
    .camera = {.origin = {0.0f, 0.0f, -4.0f}, .dir = {0.0f, 0.0f, 1.0f}},
    .light = {{-400.05f, -100.05f, -100.05f}, {-399.95f, -99.95f, -99.95f}},
    .objects = secondSceneObjects,
};

}  // namespace tracer
