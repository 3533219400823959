// Ray tests against each primitive and the nearest hit over the built-in scene.
//
// Everything here is inline: the plain integrator calls these in its inner
// loop and should pay for nothing but the arithmetic. What depends only on
// the ray (the sphere test's a, 2a and 4a, the signs of the direction) is
// computed once per query, not once per object; the results are the same.
//
// Degenerate input (a zero direction component, a NaN direction) follows IEEE
// rules: divisions give infinities or NaN and every comparison with NaN is
// false, which the tests below resolve without traps or errors.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>

#include "tracer/constants.hpp"
#include "tracer/scene.hpp"

namespace tracer::intersect {

// The quantities of a ray that every object's test uses.
struct RayTerms {
    float a;           // dot(dir, dir)
    float twoA;        // 2 * a
    float fourA;       // 4 * a
    bool negative[3];  // dir.x, dir.y, dir.z < 0 (-0 is not negative)
};

inline RayTerms rayTerms(const Ray& ray) {
    const float a = dot(ray.dir, ray.dir);
    return {a, 2.0f * a, 4.0f * a, {ray.dir.x < 0.0f, ray.dir.y < 0.0f, ray.dir.z < 0.0f}};
}

// The nearer root at or beyond kNearDistance, so a ray leaving the surface
// ignores its own root near 0 and a ray from inside gets the far root.
inline std::optional<float> raySphere(const Ray& ray, const RayTerms& terms, const Sphere& sphere) {
    const Vec3 oc = ray.origin - sphere.center;
    const float b = 2.0f * dot(ray.dir, oc);
    const float c = lengthSquared(oc) - sphere.radius * sphere.radius;
    const float discriminant = b * b - terms.fourA * c;
    if (discriminant < 0.0f) return std::nullopt;

    const float sqrtDiscriminant = std::sqrt(discriminant);
    const float t0 = (-b - sqrtDiscriminant) / terms.twoA;
    const float t1 = (-b + sqrtDiscriminant) / terms.twoA;
    // Written as comparisons that fail for NaN: a NaN root never hits.
    const bool nearAhead = t0 >= kNearDistance;
    const bool farAhead = t1 >= kNearDistance;
    if (nearAhead && farAhead) return t0 < t1 ? t0 : t1;
    if (!nearAhead && farAhead) return t1;
    return std::nullopt;
}

inline std::optional<float> raySphere(const Ray& ray, const Sphere& sphere) {
    return raySphere(ray, rayTerms(ray), sphere);
}

// One-sided: only a ray travelling along the normal (dot above
// kPlaneMinDenominator) can hit. No tolerance on the distance: a ray
// starting on the plane hits at 0.
inline std::optional<float> rayPlane(const Ray& ray, const Plane& plane) {
    const float denominator = dot(plane.normal, ray.dir);
    if (!(denominator > kPlaneMinDenominator)) return std::nullopt;
    const float t = dot(plane.normal, plane.point - ray.origin) / denominator;
    if (t >= 0.0f) return t;
    return std::nullopt;
}

struct Slab {
    float near;
    float far;
};

// Entry and exit distance of one slab, for a direction component that is
// negative or not.
inline Slab slab(float min, float max, float origin, float dir, bool negative) {
    if (negative) return {(max - origin) / dir, (min - origin) / dir};
    return {(min - origin) / dir, (max - origin) / dir};
}

// Slab test with true divisions by the direction components. Returns the
// entry distance even when it is below t0 (origin inside or on the box), so
// long as the exit lies beyond t0 and the entry before t1.
inline std::optional<float> rayCube(const Ray& r, const RayTerms& terms, const Cube& cube, float t0,
                                    float t1) {
    const Slab x = slab(cube.min.x, cube.max.x, r.origin.x, r.dir.x, terms.negative[0]);
    float tmin = x.near;
    float tmax = x.far;

    const Slab y = slab(cube.min.y, cube.max.y, r.origin.y, r.dir.y, terms.negative[1]);
    if (tmin > y.far || y.near > tmax) return std::nullopt;
    // Not std::max/std::min: a NaN bound must neither reject nor replace.
    if (y.near > tmin) tmin = y.near;
    if (y.far < tmax) tmax = y.far;

    const Slab z = slab(cube.min.z, cube.max.z, r.origin.z, r.dir.z, terms.negative[2]);
    if (tmin > z.far || z.near > tmax) return std::nullopt;
    if (z.near > tmin) tmin = z.near;
    if (z.far < tmax) tmax = z.far;

    if (tmin < t1 && tmax > t0) return tmin;
    return std::nullopt;
}

inline std::optional<float> rayCube(const Ray& r, const Cube& cube, float t0, float t1) {
    return rayCube(r, rayTerms(r), cube, t0, t1);
}

// The distance object `object` reports for the ray, if it reports one.
inline std::optional<float> rayObject(const Ray& ray, const RayTerms& terms,
                                      const SceneObject& object) {
    switch (object.tag) {
        case SceneObjectType::sphere: return raySphere(ray, terms, object.payload.sphere);
        case SceneObjectType::plane: return rayPlane(ray, object.payload.plane);
        case SceneObjectType::cube:
            return rayCube(ray, terms, object.payload.cube, kNearDistance, kFarDistance);
    }
    return std::nullopt;
}

// The nearest object the ray hits below kFarDistance, the earlier of equal
// distances: its index and distance.
struct Nearest {
    std::size_t index;
    float distance;
};

inline std::optional<Nearest> nearestObject(const Ray& ray) {
    const RayTerms terms = rayTerms(ray);
    float tMin = kFarDistance;
    std::optional<Nearest> nearest;
    for (std::size_t i = 0; i < secondSceneObjects.size(); ++i) {
        const std::optional<float> t = rayObject(ray, terms, secondSceneObjects[i]);
        if (t && *t < tMin) {
            tMin = *t;
            nearest = Nearest{i, tMin};
        }
    }
    return nearest;
}

// The distance of the nearest hit alone: what the shadow test asks.
inline std::optional<float> rayDistance(const Ray& ray) {
    const std::optional<Nearest> nearest = nearestObject(ray);
    if (!nearest) return std::nullopt;
    return nearest->distance;
}

// Nearest hit over the objects of secondScene, below kFarDistance; of equal
// distances the earlier object wins. The normal is outward for spheres and
// boxes (zero when a box hit lies on no face) and the negated plane normal
// for the plane. Position and normal are those of the winner only.
inline std::optional<HitInformation> rayScene(const Ray& ray) {
    const std::optional<Nearest> nearest = nearestObject(ray);
    if (!nearest) return std::nullopt;
    const SceneObject& object = secondSceneObjects[nearest->index];
    const Vec3 position = getPositionAt(ray, nearest->distance);
    Vec3 normal{0.0f, 0.0f, 0.0f};
    switch (object.tag) {
        case SceneObjectType::sphere: normal = getNormalAt(object.payload.sphere, position); break;
        case SceneObjectType::plane: normal = -object.payload.plane.normal; break;
        case SceneObjectType::cube: normal = getNormalAt(object.payload.cube, position); break;
    }
    return HitInformation{.normal = normal, .position = position, .distance = nearest->distance};
}

}  // namespace tracer::intersect
