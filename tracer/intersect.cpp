/*
 * Finds the first object of the built-in scene that a ray meets. rayScene walks the objects, picks
 * the distance test by each object's tag, and keeps the nearest distance together with the
 * position and normal there. The tests return a distance in multiples of ray.dir, or nothing for a
 * miss, and they hold no state between calls.
 */
#include "tracer/intersect.hpp"

#include <cmath>

namespace tracer::intersect {

std::optional<float> raySphere(const Ray& ray, const Sphere& sphere) {
    const Vec3 oc = ray.origin - sphere.center;
    const float a = dot(ray.dir, ray.dir);
    const float b = 2.0f * dot(ray.dir, oc);
    const float c = lengthSquared(oc) - sphere.radius * sphere.radius;
    // Solves a*t^2 + b*t + c = 0 for points at the radius from the centre; a negative discriminant
    // means the line passes by. A unit ray aimed at a centre 5 away with radius 1 has a = 1, b =
    // -10, c = 24, so the discriminant is 4 and the roots are 4 and 6.
    const float discriminant = b * b - (4.0f * a) * c;
    if (discriminant < 0.0f) return std::nullopt;

    const float sqrtDiscriminant = std::sqrt(discriminant);
    const float t0 = (-b - sqrtDiscriminant) / (2.0f * a);
    const float t1 = (-b + sqrtDiscriminant) / (2.0f * a);
    constexpr float epsilon = 0.001f;
    // Written as comparisons that fail for NaN: a NaN root never hits.
    const bool nearAhead = t0 >= epsilon;
    const bool farAhead = t1 >= epsilon;
    if (nearAhead && farAhead) return t0 < t1 ? t0 : t1;
    // The origin is inside the sphere or on its surface: roots -1 and 3 give 3.
    if (!nearAhead && farAhead) return t1;
    return std::nullopt;
}

std::optional<float> rayPlane(const Ray& ray, const Plane& plane) {
    const float denominator = dot(plane.normal, ray.dir);
    // Negated so that a NaN denominator misses too; nearly parallel rays leave here before the
    // division.
    if (!(denominator > 1e-6f)) return std::nullopt;
    const float t = dot(plane.normal, plane.point - ray.origin) / denominator;
    if (t >= 0.0f) return t;
    return std::nullopt;
}

namespace {

struct Slab {
    float near;
    float far;
};

// Entry and exit distance of one slab. -0 counts as non-negative.
Slab slab(float min, float max, float origin, float dir) {
    // A negative direction meets the max face first: min 1, max 3, origin 5, dir -1 gives near 2
    // and far 4.
    if (dir < 0.0f) return {(max - origin) / dir, (min - origin) / dir};
    return {(min - origin) / dir, (max - origin) / dir};
}

}  // namespace

std::optional<float> rayCube(const Ray& r, const Cube& cube, float t0, float t1) {
    const Slab x = slab(cube.min.x, cube.max.x, r.origin.x, r.dir.x);
    float tmin = x.near;
    float tmax = x.far;

    const Slab y = slab(cube.min.y, cube.max.y, r.origin.y, r.dir.y);
    // The ray is in the box only while it is in all slabs at once, so intervals that do not
    // overlap are a miss.
    if (tmin > y.far || y.near > tmax) return std::nullopt;
    // Not std::max/std::min: a NaN bound must neither reject nor replace.
    if (y.near > tmin) tmin = y.near;
    if (y.far < tmax) tmax = y.far;

    const Slab z = slab(cube.min.z, cube.max.z, r.origin.z, r.dir.z);
    if (tmin > z.far || z.near > tmax) return std::nullopt;
    if (z.near > tmin) tmin = z.near;
    if (z.far < tmax) tmax = z.far;

    // A NaN bound from the x slab is never replaced above, so it fails here and the box is missed.
    if (tmin < t1 && tmax > t0) return tmin;
    return std::nullopt;
}

std::optional<HitInformation> rayScene(const Ray& ray) {
    float tMin = 1e9f;
    bool hit = false;
    Vec3 hitNormal{0.0f, 0.0f, 0.0f};
    Vec3 hitPosition{};

    for (const SceneObject& object : secondScene.objects) {
        std::optional<float> t;
        switch (object.tag) {
            case SceneObjectType::sphere: t = raySphere(ray, object.payload.sphere); break;
            case SceneObjectType::plane: t = rayPlane(ray, object.payload.plane); break;
            case SceneObjectType::cube: t = rayCube(ray, object.payload.cube, 0.001f, 1e9f); break;
        }
        // The strict comparison keeps the earlier object on a tie, and its negated form drops a
        // NaN distance.
        if (!t || !(*t < tMin)) continue;

        tMin = *t;
        hit = true;
        hitPosition = getPositionAt(ray, *t);
        switch (object.tag) {
            case SceneObjectType::sphere:
                hitNormal = getNormalAt(object.payload.sphere, hitPosition);
                break;
            // rayPlane only hits when the ray travels along the plane's normal, so the negated one
            // faces the ray.
            case SceneObjectType::plane: hitNormal = -object.payload.plane.normal; break;
            case SceneObjectType::cube:
                hitNormal = getNormalAt(object.payload.cube, hitPosition);
                break;
        }
    }
    if (!hit) return std::nullopt;
    return HitInformation{.normal = hitNormal, .position = hitPosition, .distance = tMin};
}

}  // namespace tracer::intersect
