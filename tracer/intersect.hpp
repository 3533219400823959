// Ray tests against each primitive and the nearest hit over the built-in scene.
//
// Degenerate input (a zero direction component, a NaN direction) follows IEEE
// rules: divisions give infinities or NaN and every comparison with NaN is
// false, which the tests below resolve without traps or errors.
#pragma once

#include <optional>

#include "tracer/scene.hpp"

namespace tracer::intersect {

// The nearer root at or beyond 0.001, so a ray leaving the surface ignores its
// own root near 0 and a ray from inside gets the far root.
std::optional<float> raySphere(const Ray& ray, const Sphere& sphere);

// One-sided: only a ray travelling along the normal (dot > 1e-6) can hit.
// No epsilon on the distance: a ray starting on the plane hits at 0.
std::optional<float> rayPlane(const Ray& ray, const Plane& plane);

// Slab test with true divisions by the direction components. Returns the
// entry distance even when it is below t0 (origin inside or on the box), so
// long as the exit lies beyond t0 and the entry before t1.
std::optional<float> rayCube(const Ray& r, const Cube& cube, float t0, float t1);

// Nearest hit over the objects of secondScene, below 1e9; of equal distances
// the earlier object wins. The normal is outward for spheres and boxes (zero
// when a box hit lies on no face) and the negated plane normal for the plane.
std::optional<HitInformation> rayScene(const Ray& ray);

}  // namespace tracer::intersect
