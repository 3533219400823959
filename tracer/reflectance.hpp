// The reflectance model shared by every surface: Schlick's approximation of
// the Fresnel term.
#pragma once

namespace tracer {

constexpr float pow5(float base) {
    const float base2 = base * base;
    return (base2 * base2) * base;
}

// cosTheta is not clamped: a negative cosine gives a result above 1.
constexpr float schlickApproximation(float cosTheta, float reflectanceAtNormal) {
    const float r0 = reflectanceAtNormal;
    return r0 + (1.0f - r0) * pow5(1.0f - cosTheta);
}

}  // namespace tracer
