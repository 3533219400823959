// The numbers of the tracing core that both integrators use: the distance
// window of the scene queries, the surface tolerances, and the constants of
// the reflectance model and the tone curve. The plain integrator
// (tracer/integrator.cpp, tracer/intersect.cpp) and the fast one
// (tracer/fast_kernel.hpp) read them from here, so they cannot drift apart.
#pragma once

namespace tracer {

// Nothing at this distance or beyond is ever reported as hit; the nearest-hit
// search starts from it.
inline constexpr float kFarDistance = 1e9f;

// A sphere root must lie at least this far along the ray, and a box's exit at
// least this far, so a ray leaving a surface ignores that surface.
inline constexpr float kNearDistance = 0.001f;

// The plane is hit only when the ray travels along its normal by more than
// this (dot of normal and direction).
inline constexpr float kPlaneMinDenominator = 1e-6f;

// A point within this of a box face lies on that face (getNormalAt of a Cube).
inline constexpr float kFaceTolerance = 1e-6f;

// Schlick's reflectance at normal incidence, the same for every surface.
inline constexpr float kReflectanceAtNormal = 0.1f;

// How far a glossy reflection strays: the reflected direction plus this
// times a random unit vector of its hemisphere.
inline constexpr float kGlossySpread = 0.1f;

// The tone curve c * kToneFactor / (c + 1), before the square-root gamma.
inline constexpr float kToneFactor = 1.4f;

}  // namespace tracer
