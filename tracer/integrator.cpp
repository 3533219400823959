/*
 * Follows camera paths through the built-in scene and turns their averaged light into one packed
 * pixel. finishPixelReference drives the work: pixelFrame places the pixel on the image plane,
 * each sample jitters that place and passes a direction to raytrace, and toneMapChannel turns the
 * average into bytes. The generator `g` is handed through all of it, each path starting where the
 * last one left off, so the number and order of draws are part of the result.
 */
#include "tracer/integrator.hpp"

#include <cmath>

#include "src/canvas/color32bgra.hpp"
#include "tracer/constants.hpp"
#include "tracer/intersect.hpp"
#include "tracer/reflectance.hpp"
#include "tracer/scene.hpp"

namespace tracer {

Vec3 raytrace(Xoshiro256pp& g, Vec3 dir) {
    Ray ray{.origin = secondScene.camera.origin, .dir = dir};
    // One light point per path, drawn before the first hit.
    const Vec3 lightPoint = getRandomPos(secondScene.light, g);
    Vec3 accum{0.0f, 0.0f, 0.0f};

    for (int bounceIndex = 0; bounceIndex < 4; ++bounceIndex) {
        const std::optional<HitInformation> hit = intersect::rayScene(ray);
        // A miss ends the path with the light gathered so far; the background adds none.
        if (!hit) break;

        const float cosTheta = dot(hit->normal, -ray.dir);
        const float reflectance = schlickApproximation(cosTheta, kReflectanceAtNormal);
        // The fourth hit always reflects: r never exceeds 1.
        const float threshold = bounceIndex == 3 ? 1.0f : reflectance;
        // Drawn on the fourth hit too, although the outcome is settled there: skipping it would
        // shift every later draw from `g`.
        const float r = randF32(g, 0.0f, 1.0f);
        // No offset along the normal: the intersection rules alone keep the
        // next ray from meeting its own starting surface.
        ray.origin = hit->position;

        if (r <= threshold) {
            const Vec3 reflected = reflect(ray.dir, hit->normal);
            // The sum of the two directions is not of unit length, hence the normalize.
            ray.dir = normalize(reflected + randHemiDir(g, reflected) * splat3(kGlossySpread));
            continue;
        }

        const Vec3 toLight = lightPoint - hit->position;
        const float lightDistance = length(toLight);
        const Vec3 lightDir = toLight / splat3(lightDistance);
        const float cosLight = dot(hit->normal, lightDir);
        // A surface turned away from the light gets 0, not negative light. A light point exactly
        // on the hit makes lightDir 0/0; the NaN fails the comparison and also ends as 0.
        const float diffuse = cosLight > 0.0f ? cosLight : 0.0f;
        // Only the distance of the nearest occluder matters; one exactly at
        // the light distance blocks.
        const std::optional<float> shadow =
            intersect::rayDistance(Ray{.origin = hit->position, .dir = lightDir});
        const float occlusion = !shadow || lightDistance < *shadow ? 1.0f : 0.0f;
        accum = accum + splat3(occlusion * diffuse);
        // No weight is carried to the next bounce, so light found at the third hit counts as fully
        // as at the first.
        ray.dir = randHemiDir(g, hit->normal);
    }
    return accum;
}

PixelFrame pixelFrame(std::int32_t ix, std::int32_t iy, std::uint64_t width, std::uint64_t height) {
    const float size = static_cast<float>(width < height ? width : height);
    // 32-bit signed offsets from the centre; computed unsigned so that absurd
    // sizes wrap instead of overflowing.
    const auto cix = static_cast<std::int32_t>(static_cast<std::uint32_t>(ix) -
                                               static_cast<std::uint32_t>(width / 2));
    const auto ciy = static_cast<std::int32_t>(static_cast<std::uint32_t>(iy) -
                                               static_cast<std::uint32_t>(height / 2));
    // For 800x600 the size is 600, so pixel (700, 0) has offsets 300 and -300 and lands at planeX
    // 0.5, planeY -0.5.
    return {.planeX = static_cast<float>(cix) / size,
            .planeY = static_cast<float>(ciy) / size,
            .jitter = 1.0f / size};
}

std::uint8_t toneMapChannel(float average) {
    float c = average > 0.0f ? average : 0.0f;  // NaN -> 0
    // With the factor 1.4, an average of 1 gives 0.7, then 0.837, then byte 213. From 2.5 upwards
    // the curve reaches 1 or more, so the clamp below must come before the cast to keep the value
    // within a byte.
    c = (c * kToneFactor) / (c + 1.0f);
    c = std::sqrt(c);
    c = c < 1.0f ? c : 1.0f;  // NaN (from an infinite average) -> 1
    return static_cast<std::uint8_t>(c * 255.0f);
}

std::uint32_t renderPixelReference(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                   std::uint64_t width, std::uint64_t height,
                                   std::uint64_t samples) {
    return finishPixelReference(g, ix, iy, width, height, samples, 0, 0.0f);
}

std::uint32_t finishPixelReference(Xoshiro256pp& g, std::int32_t ix, std::int32_t iy,
                                   std::uint64_t width, std::uint64_t height, std::uint64_t samples,
                                   std::uint64_t done, float sum) {
    const PixelFrame frame = pixelFrame(ix, iy, width, height);
    const float s = frame.jitter;
    Vec3 color = splat3(sum);
    for (std::uint64_t i = done; i < samples; ++i) {
        // jx is drawn before jy; swapping them changes the image for a given generator state.
        const float jx = randF32(g, -s, s);
        const float jy = randF32(g, -s, s);
        const Vec3 dir = normalize(Vec3{frame.planeX + jx, frame.planeY + jy, 1.0f});
        color = color + raytrace(g, dir);
    }
    // Divides by all samples, those in `sum` included, not just by the ones traced here. With no
    // samples and no light this is 0/0, which toneMapChannel turns into 0.
    color = color / splat3(static_cast<float>(samples));
    return makeColor32bgra(toneMapChannel(color.x), toneMapChannel(color.y),
                           toneMapChannel(color.z), 255);
}

}  // namespace tracer
