/*
 * Checks ray hits, surface normals and random light points with inputs simple enough to work out
 * the results by hand. Tables of named cases feed the parameterised tests: first single shapes,
 * then the nearest hit in the built-in scene, then the faces of a cube. Distances are multiples of
 * the ray direction's length, and many cases sit on a boundary, such as a start on the surface, a
 * tie or a NaN direction. Most expected values are compared exactly, so a change in the order of
 * float operations can show up here.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "tests/support/named_case.hpp"
#include "tests/tracer/vec3_match.hpp"
#include "tracer/intersect.hpp"
#include "tracer/scene.hpp"

namespace {

using testsupport::sameBits;

using testsupport::PrintTo;

using tracer::Cube;
using tracer::Ray;
using tracer::SceneObject;
using tracer::SceneObjectType;
using tracer::Vec3;

// Ordered comparisons with NaN are false, so a check that rejects on \"too near\" or \"too far\"
// would let NaN through; the cases with this value require a miss.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// From z = -5 along +z the roots are 4 and 6, and the nearer is returned. From the centre they are
// -1 and 1, so the far one counts. Leaving from z = 1 they are -2 and 0: a root at the start is
// ignored, which keeps a ray from hitting the surface it leaves. With direction (0, 0, 2) the
// distance halves from 4 to 2.
constexpr SceneObject kUnitSphere = tracer::makeSphere({.center = {0, 0, 0}, .radius = 1});
// The plane y = 1, hit only by rays that travel along its normal, not against it. A start on the
// plane counts as a hit at 0, unlike for the sphere. With a direction of y = 1e-6 the distance
// would be about 0.5 / 1e-6 = 500000, but that denominator is already treated as parallel.
constexpr SceneObject kFloor = tracer::makePlane({.normal = {0, 1, 0}, .point = {0, 1, 0}});
// The entry distance is returned even when it lies behind the start: from the centre along +z the
// ray is inside from -1 to 1, so the result is -1. In the diagonal case the x slab spans 2 to 4, y
// 1 to 3 and z 2 to 3; the latest entry, 2, is the answer, shared by x and z and so on an edge.
constexpr SceneObject kBox = tracer::makeCube({{-1, -1, -1}, {1, 1, 1}});

// An empty expected value means that the ray must miss.
struct PrimitiveCase {
    const char* name;
    SceneObject object;
    Ray ray;
    std::optional<float> expected;
};

// Picks the intersection function by tag, and reads the payload member that belongs to that tag.
// Only the cube function takes a distance window, so a wide one is given here; its lower end of
// 0.001 is what rejects a ray leaving through a face, whose exit distance is 0.
std::optional<float> test(const SceneObject& o, const Ray& ray) {
    switch (o.tag) {
        case SceneObjectType::sphere: return tracer::intersect::raySphere(ray, o.payload.sphere);
        case SceneObjectType::plane: return tracer::intersect::rayPlane(ray, o.payload.plane);
        case SceneObjectType::cube:
            return tracer::intersect::rayCube(ray, o.payload.cube, 0.001f, 1e9f);
    }
    // Reached only if the tag holds none of the listed values; the result then reads as a miss.
    return std::nullopt;
}

class PrimitiveTest : public testing::TestWithParam<PrimitiveCase> {};

TEST_P(PrimitiveTest, DistanceOrMiss) {
    const PrimitiveCase& c = GetParam();
    const std::optional<float> t = test(c.object, c.ray);
    // Must be fatal: if only one side held a value, the code below would dereference an empty
    // optional.
    ASSERT_EQ(t.has_value(), c.expected.has_value());
    if (t) {
        EXPECT_EQ(*t, *c.expected);
        // 0.0f == -0.0f is true, so the sign of a zero distance needs its own check.
        EXPECT_EQ(std::signbit(*t), std::signbit(*c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, PrimitiveTest,
    testing::Values(
        PrimitiveCase{"sphere_ahead", kUnitSphere, {{0, 0, -5}, {0, 0, 1}}, 4.0f},
        PrimitiveCase{
            "sphere_from_inside_gets_far_root", kUnitSphere, {{0, 0, 0}, {0, 0, 1}}, 1.0f},
        PrimitiveCase{"sphere_leaving_surface_ignores_own_root",
                      kUnitSphere,
                      {{0, 0, 1}, {0, 0, 1}},
                      std::nullopt},
        PrimitiveCase{
            "sphere_entering_at_surface_gets_far_side", kUnitSphere, {{0, 0, -1}, {0, 0, 1}}, 2.0f},
        PrimitiveCase{"sphere_behind", kUnitSphere, {{0, 0, 5}, {0, 0, 1}}, std::nullopt},
        PrimitiveCase{"sphere_missed", kUnitSphere, {{0, 2, -5}, {0, 0, 1}}, std::nullopt},
        PrimitiveCase{"sphere_tangent", kUnitSphere, {{0, 1, -5}, {0, 0, 1}}, 5.0f},
        PrimitiveCase{"sphere_unnormalised_dir", kUnitSphere, {{0, 0, -5}, {0, 0, 2}}, 2.0f},
        PrimitiveCase{"sphere_zero_dir", kUnitSphere, {{0, 0, -5}, {0, 0, 0}}, std::nullopt},
        PrimitiveCase{
            "sphere_nan_dir", kUnitSphere, {{0, 0, -5}, {kNaN, kNaN, kNaN}}, std::nullopt},
        PrimitiveCase{"plane_along_normal", kFloor, {{0, 0.5f, 0}, {0, 1, 0}}, 0.5f},
        PrimitiveCase{"plane_against_normal", kFloor, {{0, 0.5f, 0}, {0, -1, 0}}, std::nullopt},
        PrimitiveCase{"plane_parallel", kFloor, {{0, 0.5f, 0}, {1, 0, 0}}, std::nullopt},
        PrimitiveCase{
            "plane_denominator_at_threshold", kFloor, {{0, 0.5f, 0}, {1, 1e-6f, 0}}, std::nullopt},
        PrimitiveCase{"plane_start_on_it", kFloor, {{0, 1, 0}, {0, 1, 0}}, 0.0f},
        PrimitiveCase{"plane_behind", kFloor, {{0, 2, 0}, {0, 1, 0}}, std::nullopt},
        PrimitiveCase{"plane_nan_dir", kFloor, {{0, 0, 0}, {kNaN, kNaN, kNaN}}, std::nullopt},
        PrimitiveCase{"box_ahead", kBox, {{0, 0, -5}, {0, 0, 1}}, 4.0f},
        PrimitiveCase{"box_ahead_negative_dir", kBox, {{0, 0, 5}, {0, 0, -1}}, 4.0f},
        PrimitiveCase{"box_from_inside_gets_negative_entry", kBox, {{0, 0, 0}, {0, 0, 1}}, -1.0f},
        PrimitiveCase{"box_entering_at_surface", kBox, {{0, 0, -1}, {0, 0, 1}}, 0.0f},
        PrimitiveCase{"box_leaving_through_face", kBox, {{0, 0, 1}, {0, 0, 1}}, std::nullopt},
        PrimitiveCase{"box_behind", kBox, {{0, 0, 5}, {0, 0, 1}}, std::nullopt},
        PrimitiveCase{"box_beside_parallel", kBox, {{2, 0, -5}, {0, 0, 1}}, std::nullopt},
        // 0/0 on the x slab: the NaN bound never gets replaced and rejects at the end.
        PrimitiveCase{"box_parallel_on_slab_plane", kBox, {{-1, 0, -5}, {0, 0, 1}}, std::nullopt},
        // -0 counts as non-negative: the x slab becomes (+inf, -inf) and rejects.
        PrimitiveCase{
            "box_minus_zero_dir_is_not_negative", kBox, {{0, 0, -5}, {-0.0f, 0, 1}}, std::nullopt},
        PrimitiveCase{
            "box_unnormalised_diagonal_enters_on_an_edge", kBox, {{-3, -2, -5}, {1, 1, 2}}, 2.0f},
        PrimitiveCase{"box_nan_dir", kBox, {{0, 0, -5}, {kNaN, kNaN, kNaN}}, std::nullopt}),
    [](const testing::TestParamInfo<PrimitiveCase>& i) { return i.param.name; });

TEST(RayCube, HonoursTheDistanceWindow) {
    const Cube box = kBox.payload.cube;
    const Ray ray{{0, 0, -5}, {0, 0, 1}};
    EXPECT_EQ(tracer::intersect::rayCube(ray, box, 0.001f, 4.5f), 4.0f);
    EXPECT_EQ(tracer::intersect::rayCube(ray, box, 0.001f, 4.0f), std::nullopt);  // tmin < t1
    EXPECT_EQ(tracer::intersect::rayCube(ray, box, 6.0f, 1e9f), std::nullopt);    // tmax > t0
}

// When hit is false, the fields after it are placeholders that are never compared.
struct SceneCase {
    const char* name;
    Ray ray;
    bool hit;
    float distance;
    Vec3 position;
    Vec3 normal;
};

class SceneQuery : public testing::TestWithParam<SceneCase> {};

TEST_P(SceneQuery, NearestHitOfTheBuiltInScene) {
    const SceneCase& c = GetParam();
    const std::optional<tracer::HitInformation> hit = tracer::intersect::rayScene(c.ray);
    ASSERT_EQ(hit.has_value(), c.hit);
    // Both sides agree on a miss here, so there is no hit to read.
    if (!hit) return;
    EXPECT_EQ(hit->distance, c.distance);
    EXPECT_TRUE(sameBits(hit->position, c.position));
    EXPECT_TRUE(sameBits(hit->normal, c.normal));
}

// Positions are start + distance * direction: the camera at z = -4 reaches the back wall at -4 +
// 7.5 = 3.5. Here +y points down, with the floor at y = 1 and the underside of the ceiling at
// -2.5. The start at y = -3 is within the ceiling box, whose entry at x = -4 gives the negative
// distance. The tie cases depend on the order of objects in the scene, so reordering them can
// change the normals expected here.
INSTANTIATE_TEST_SUITE_P(
    Edges, SceneQuery,
    testing::Values(
        SceneCase{"camera_straight_ahead_hits_back_wall",
                  {{0, 0, -4}, {0, 0, 1}},
                  true,
                  7.5f,
                  {0, 0, 3.5f},
                  {0, 0, -1}},
        SceneCase{"sphere_before_floor",
                  {{-1.5f, -2, 2}, {0, 1, 0}},
                  true,
                  2.0f,
                  {-1.5f, 0, 2},
                  {0, -1, 0}},
        // The floor's normal is its plane's (0, 1, 0) negated, so its zero
        // components are negative zeros.
        SceneCase{"floor_along_its_normal",
                  {{0, 0.5f, 0}, {0, 1, 0}},
                  true,
                  0.5f,
                  {0, 1, 0},
                  {-0.0f, -1, -0.0f}},
        SceneCase{"floor_never_from_below_ceiling_instead",
                  {{0, 0.5f, 0}, {0, -1, 0}},
                  true,
                  3.0f,
                  {0, -2.5f, 0},
                  {0, 1, 0}},
        SceneCase{"inside_ceiling_gets_negative_distance",
                  {{0, -3, 0}, {1, 0, 0}},
                  true,
                  -4.0f,
                  {-4, -3, 0},
                  {-1, 0, 0}},
        // Ties: the floor (0) and the back wall (1) meet the ray at one point,
        // as do the right wall (8) and the ceiling (9); the earlier object's
        // normal shows that it won.
        SceneCase{"tie_floor_before_back_wall",
                  {{-5, 0.5f, 3}, {1, 1, 1}},
                  true,
                  0.5f,
                  {-4.5f, 1, 3.5f},
                  {-0.0f, -1, -0.0f}},
        SceneCase{"tie_right_wall_before_ceiling",
                  {{-5, 5, 1}, {1, -1, 0}},
                  true,
                  7.5f,
                  {2.5f, -2.5f, 1},
                  {-1, 0, 0}},
        SceneCase{"camera_to_the_right_sees_nothing", {{0, 0, -4}, {1, 0, 0}}, false, 0, {}, {}},
        SceneCase{
            "nan_direction_hits_nothing", {{0, 0, -4}, {kNaN, kNaN, kNaN}}, false, 0, {}, {}}),
    [](const testing::TestParamInfo<SceneCase>& i) { return i.param.name; });

struct NormalCase {
    const char* name;
    Cube cube;
    Vec3 position;
    Vec3 expected;
};

class CubeNormal : public testing::TestWithParam<NormalCase> {};

// The x faces win over y and z, and the min face over the max face where both match. A point near
// no face gets the zero vector, so a caller cannot count on unit length.
TEST_P(CubeNormal, FirstMatchingFace) {
    const NormalCase& c = GetParam();
    const Vec3 n = tracer::getNormalAt(c.cube, c.position);
    EXPECT_TRUE(sameBits(n, c.expected));
}

constexpr Cube kUnitBox{{-1, -1, -1}, {1, 1, 1}};

// The tolerance lies between the two near-face cases: 5e-7 inside the max face still matches, 2e-6
// does not. The min test is one-sided, so x = -100 matches the min x face however far out it is,
// and y = 50 is not considered.
INSTANTIATE_TEST_SUITE_P(
    Faces, CubeNormal,
    testing::Values(NormalCase{"min_corner_is_x_face", kUnitBox, {-1, -1, -1}, {-1, 0, 0}},
                    NormalCase{"max_corner_is_x_face", kUnitBox, {1, 1, 1}, {1, 0, 0}},
                    NormalCase{"y_max_face", kUnitBox, {0, 1, 0}, {0, 1, 0}},
                    NormalCase{"z_min_face", kUnitBox, {0.5f, 0.5f, -1}, {0, 0, -1}},
                    NormalCase{"within_epsilon_of_max", kUnitBox, {1 - 5e-7f, 0, 0}, {1, 0, 0}},
                    NormalCase{"outside_epsilon_is_inside", kUnitBox, {1 - 2e-6f, 0, 0}, {0, 0, 0}},
                    NormalCase{"far_outside_min_side", kUnitBox, {-100, 50, 0}, {-1, 0, 0}},
                    NormalCase{"interior_has_no_face", kUnitBox, {0, 0, 0}, {0, 0, 0}},
                    NormalCase{"zero_thickness_takes_min",
                               Cube{{0, -1, -1}, {0, 1, 1}},
                               {0, 0.5f, 0.5f},
                               {-1, 0, 0}}),
    [](const testing::TestParamInfo<NormalCase>& i) { return i.param.name; });

// The normal is the offset from the centre over the radius: (0, 0, 2) / 2 = (0, 0, 1).
TEST(SceneShapes, SphereNormalPointsOutward) {
    const Vec3 n = tracer::getNormalAt(tracer::Sphere{{1, 1, 1}, 2}, {1, 1, 3});
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 1.0f);
}

TEST(SceneShapes, RandomPosDrawsXThenYThenZInsideTheBox) {
    // Two generators in the same state: one serves the function under test, the other replays the
    // draws it is expected to make.
    tracer::Xoshiro256pp a = tracer::randInitialState;
    tracer::Xoshiro256pp b = tracer::randInitialState;
    const Cube light = tracer::secondScene.light;
    for (int i = 0; i < 100; ++i) {
        const Vec3 p = tracer::getRandomPos(light, a);
        // Separate statements fix the order of the draws. As arguments of one function call they
        // could be evaluated in any order, and the components would get each other's numbers.
        const float x = tracer::randF32(b, light.min.x, light.max.x);
        const float y = tracer::randF32(b, light.min.y, light.max.y);
        const float z = tracer::randF32(b, light.min.z, light.max.z);
        ASSERT_TRUE(sameBits(p, {x, y, z}));
        // Both ends are allowed, since rounding in single precision can land a value on a bound.
        ASSERT_TRUE(p.x >= light.min.x && p.x <= light.max.x);
    }
    // The ranges are formed in single precision (values printed to 7 digits).
    EXPECT_NEAR(double{light.max.x - light.min.x}, 0.09997559, 5e-9);
    // The subtraction is done in float and only its result is widened, which is why the range is
    // not exactly 0.1. The tolerance is half a unit of the last printed digit: 5e-8 for seven
    // decimals here, 5e-9 for the eight decimals of x.
    EXPECT_NEAR(double{light.max.y - light.min.y}, 0.1000061, 5e-8);
}

}  // namespace
