// The wide kernel's scene queries against the plain ones, ray by ray: the
// nearest hit (distance, object, point, normal) as intersect::rayScene
// finds it and the shadow query as the plain integrator decides it, for
// rays the images almost never trace: direction components of +0, -0,
// infinity and NaN, origins with infinite or NaN components, inside boxes,
// on faces, edges and corners, rays running along a face. A register
// holding one such ray takes another box test than a register of ordinary
// rays alone, so each ray is traced once among ordinary rays and once
// packed with the rest of the table.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracer/vec3_match.hpp"
#include "tracer/fast_integrator.hpp"
#include "tracer/intersect.hpp"
#include "tracer/wide_paths.hpp"

namespace {

using testsupport::sameBits;
using tracer::Ray;
using tracer::Vec3;
using tracer::WideIsa;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A lane's ray and limit, printed only when an assertion fails.
struct Where {
    const Ray& ray;
    float limit;
    unsigned lane;
};

std::ostream& operator<<(std::ostream& os, const Where& w) {
    const Vec3& o = w.ray.origin;
    const Vec3& d = w.ray.dir;
    return os << "origin (" << o.x << ", " << o.y << ", " << o.z << ") dir ("
              << (std::signbit(d.x) ? "-" : "+") << std::fabs(d.x) << ", "
              << (std::signbit(d.y) ? "-" : "+") << std::fabs(d.y) << ", "
              << (std::signbit(d.z) ? "-" : "+") << std::fabs(d.z) << ") limit " << w.limit
              << " lane " << w.lane;
}

// The point a hit lies at, bit for bit, except that any NaN matches any
// NaN. A box can report an infinite distance (the origin inside the slabs of
// its zero direction components, the other slabs NaN from a NaN origin);
// origin + dir * t then adds two NaNs, the origin's and 0 * infinity's, and
// which one the sum keeps, sign and payload, follows the order the compiler
// gives the addition's operands, which it may swap.
testing::AssertionResult samePoint(const Vec3& got, const Vec3& expected) {
    const Vec3 g{std::isnan(got.x) ? kNaN : got.x, std::isnan(got.y) ? kNaN : got.y,
                 std::isnan(got.z) ? kNaN : got.z};
    const Vec3 e{std::isnan(expected.x) ? kNaN : expected.x,
                 std::isnan(expected.y) ? kNaN : expected.y,
                 std::isnan(expected.z) ? kNaN : expected.z};
    return sameBits(g, e);
}

// Every combination of these direction components (ordinary, signed zeros,
// infinities, NaN) from origins: the camera, inside boxes and the sphere, on
// box faces, edges and corners and on the floor, in a face's plane outside
// its box (the rays along that face), and with infinite and NaN components.
std::vector<Ray> specialRays() {
    const float components[] = {0.6f, -0.45f, 0.0f, -0.0f, kInf, -kInf, kNaN};
    const Vec3 origins[] = {
        {0.0f, 0.0f, -4.0f},     // the camera
        {0.0f, -2.0f, 4.0f},     // inside the back wall
        {0.0f, -3.0f, 0.0f},     // inside the ceiling slab
        {-1.5f, 0.5f, 2.0f},     // the sphere's centre
        {-4.25f, -3.0f, 0.0f},   // on a bar's face
        {-4.25f, -4.0f, -4.0f},  // on a bar's corner
        {-3.75f, -2.0f, 1.0f},   // on a bar's edge
        {-3.75f, -3.0f, -6.0f},  // in a bar's face plane, in front of it
        {0.0f, -2.5f, -6.0f},    // in the ceiling slab's lower face plane
        {2.5f, 1.0f, 0.0f},      // on the floor, in a wall's face plane
        {-4.05f, -1.5f, 1.5f},   // on a thin bar's face, in the opening
        {kNaN, -3.0f, 0.0f},    {0.0f, kNaN, 0.0f},  {-4.0f, -3.0f, kNaN},
        {kInf, -3.0f, 0.0f},    {0.0f, -kInf, 0.0f}, {-4.0f, -3.0f, -kInf},
    };
    std::vector<Ray> rays;
    for (const Vec3& o : origins) {
        for (float x : components) {
            for (float y : components) {
                for (float z : components) rays.push_back({o, {x, y, z}});
            }
        }
    }
    return rays;
}

// Ordinary rays from the camera across the room, to share registers with
// the special ones.
constexpr unsigned kOrdinaryRays = 15 * 9;
Ray ordinaryRay(unsigned i) {
    const float x = -0.9f + 0.13f * static_cast<float>(i % 15);
    const float y = -0.8f + 0.21f * static_cast<float>(i / 15 % 9);
    return {{0.0f, 0.0f, -4.0f}, tracer::normalize({x, y, 1.0f})};
}

// A ray and what the plain queries answer for it.
struct Case {
    Ray ray;
    std::optional<tracer::intersect::Nearest> nearest;
    std::optional<tracer::HitInformation> hit;
};

std::vector<Case> cases(const std::vector<Ray>& rays) {
    std::vector<Case> out;
    for (const Ray& r : rays) {
        out.push_back({r, tracer::intersect::nearestObject(r), tracer::intersect::rayScene(r)});
    }
    return out;
}

// The shadow query's limit for the lane: the ray's own nearest distance and
// its neighbours (blocked or not by a hair), or a fixed one, in turn.
float limitFor(const Case& c, unsigned turn) {
    const float d = c.nearest ? c.nearest->distance : 3.0f;
    switch (turn % 6) {
        case 0: return d;
        case 1: return std::nextafter(d, -kInf);
        case 2: return std::nextafter(d, kInf);
        case 3: return kNaN;
        case 4: return kInf;
        default: return 2.0f;
    }
}

class WideQueries : public testing::TestWithParam<WideIsa> {
protected:
    void SetUp() override {
        if (!tracer::fastIsaSupported(tracer::wideIsaNeeds(GetParam()))) {
            GTEST_SKIP() << "this processor does not run " << tracer::wideIsaName(GetParam());
        }
    }

    // Traces the rays of `lanes` (one register's worth) in lanes 0, 1, ...
    // and checks every lane against the plain queries.
    void traceAndCompare(const std::vector<const Case*>& lanes, unsigned turn) {
        const tracer::wide::Build& build = tracer::wideBuild(GetParam());
        ASSERT_EQ(lanes.size(), build.lanes);
        tracer::WideQueries q;
        for (unsigned l = 0; l < build.lanes; ++l) {
            const Ray& r = lanes[l]->ray;
            const float o[3] = {r.origin.x, r.origin.y, r.origin.z};
            const float d[3] = {r.dir.x, r.dir.y, r.dir.z};
            for (int axis = 0; axis < 3; ++axis) {
                q.origin[axis][l] = o[axis];
                q.direction[axis][l] = d[axis];
            }
            q.limit[l] = limitFor(*lanes[l], turn + l);
        }
        build.queries(q);
        for (unsigned l = 0; l < build.lanes; ++l) {
            const Case& c = *lanes[l];
            const Where where{c.ray, q.limit[l], l};
            objectsSeen.insert(c.nearest ? static_cast<int>(c.nearest->index) : -1);
            const bool blocked = (q.blocked >> l & 1u) != 0;
            ASSERT_EQ(blocked, c.nearest && !(q.limit[l] < c.nearest->distance)) << where;
            if (!c.hit) {
                ASSERT_EQ(q.object[l], -1.0f) << where;
                ASSERT_EQ(bits(q.distance[l]), bits(tracer::kFarDistance)) << where;
                continue;
            }
            ASSERT_EQ(q.object[l], static_cast<float>(c.nearest->index)) << where;
            ASSERT_EQ(bits(q.distance[l]), bits(c.hit->distance)) << where;
            const Vec3 position{q.position[0][l], q.position[1][l], q.position[2][l]};
            const Vec3 normal{q.normal[0][l], q.normal[1][l], q.normal[2][l]};
            ASSERT_TRUE(samePoint(position, c.hit->position)) << where;
            ASSERT_TRUE(sameBits(normal, c.hit->normal)) << where;
        }
    }

    std::set<int> objectsSeen;
};

TEST_P(WideQueries, MatchThePlainQueriesOnDegenerateRays) {
    const unsigned lanes = tracer::wideBuild(GetParam()).lanes;
    const std::vector<Case> table = cases(specialRays());
    std::vector<Ray> ordinaryRays;
    for (unsigned i = 0; i < kOrdinaryRays; ++i) ordinaryRays.push_back(ordinaryRay(i));
    const std::vector<Case> ordinary = cases(ordinaryRays);
    const auto size = static_cast<unsigned>(table.size());
    // Each ray alone among ordinary ones, lane by lane in turn.
    for (unsigned i = 0; i < size; ++i) {
        std::vector<const Case*> batch;
        for (unsigned l = 0; l < lanes; ++l) batch.push_back(&ordinary[(i + l) % kOrdinaryRays]);
        batch[i % lanes] = &table[i];
        traceAndCompare(batch, i);
        if (HasFatalFailure()) return;
    }
    // The table packed, each ray with every limit; ordinary rays alone.
    for (unsigned turn = 0; turn < 6; ++turn) {
        for (unsigned i = 0; i < size; i += lanes) {
            std::vector<const Case*> packed, plain;
            for (unsigned l = 0; l < lanes; ++l) {
                packed.push_back(&table[(i + l) % size]);
                plain.push_back(&ordinary[(i + l) % kOrdinaryRays]);
            }
            traceAndCompare(packed, turn);
            traceAndCompare(plain, turn);
            if (HasFatalFailure()) return;
        }
    }
    // Every object, and the miss, was the answer for some ray.
    EXPECT_EQ(objectsSeen.size(), tracer::secondSceneObjects.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Builds, WideQueries, testing::ValuesIn(tracer::kWideIsas),
                         [](const auto& i) {
                             std::string isa(tracer::wideIsaName(i.param));
                             std::replace(isa.begin(), isa.end(), '-', '_');
                             return isa;
                         });

}  // namespace
