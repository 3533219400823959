// The wide kernel (tracer/wide_paths.hpp), written once over lane
// operations and compiled once per instruction set. Include it only from the
// file of an instruction set (tracer/wide_isa_*.cpp), which first defines
// TRACER_FAST_TARGET, then defines its lane operations (see "Lane
// operations" below) and its Build (WideCore<Ops>::build()); TRACER_FAST_END
// closes the file.
//
// Each lane runs the plain integrator on its own pixel: every
// floating-point operation of renderPixelReference and raytrace, on the same
// operands, in the same order (the dot products in full, the plane's too;
// the box corners' shared slab distances, each the division the box's own
// test does). Divergence is masked: a lane's path state changes only where
// that lane's path goes, and its generator only where it draws. A round is
// one nearest-hit query for every busy lane:
//   1. lanes whose path ended begin their next sample (jx, jy, the
//      direction, the light point);
//   2. the nearest hit, objects in the scene's order, strict < per lane;
//   3. r for the lanes that hit, and the branch as a mask;
//   4. for the diffuse lanes the light direction and the shadow query (run
//      when any lane needs it);
//   5. randSphere for every lane that hit (both branches draw one), its
//      rejection loop running while any lane still needs a candidate;
//   6. the next direction by branch; a miss or the fourth hit ends the path,
//      adds its light to the pixel and counts it.
// A lane's colour sum is added path by path in sample order, as the plain
// loop adds, which is why a lane owns a whole pixel.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "src/canvas/color32bgra.hpp"
#include "tracer/integrator.hpp"
#include "tracer/wide_paths.hpp"
// Last: from here on code is generated for the including file's
// instruction set (the scene tables of the one-ray kernel are shared).
#include "tracer/fast_kernel.hpp"

namespace tracer::wide {

using fast::kCamera;
using fast::kLight;
using fast::kPlane;
using fast::kSphere;

// Objects by index: 0 the plane, 1 to kBoxCount the boxes, then the sphere.
inline constexpr int kBoxCount = static_cast<int>(fast::kBoxCount);
inline constexpr int kSphereIndex = kBoxCount + 1;

// Box b is object b + 1 and lies in lane b + 1 of these tables: the face
// thresholds of getNormalAt(const Cube&, Vec3) by object index, NaN for the
// plane, the sphere and unused entries (no face test matches there).
inline constexpr const fast::BoxLanes& kFaces = fast::kBoxesFrom<1>;
static_assert(kSphereIndex < 16, "the face tables hold sixteen objects");

// The distinct face coordinates of the boxes (fast::SharedSlabs, with box b
// in lane b + 1): a slab distance (c - o) / d depends on the coordinate and
// the axis alone, so each is divided once per query and every box picks
// its own: the same division as the box's own test.
inline constexpr const fast::SharedSlabs& kSlabs = fast::kSharedFrom<1>;

// Which coordinate lanes some box reads, so the unused (NaN) ones are not
// divided.
struct CoordinateLanes {
    int lane[32];
    int count;
};
consteval CoordinateLanes usedCoordinates() {
    bool used[32] = {};
    for (int b = 0; b < kBoxCount; ++b) {
        for (int axis = 0; axis < 3; ++axis) {
            used[kSlabs.entryLane[axis][0][b + 1]] = true;
            used[kSlabs.exitLane[axis][0][b + 1]] = true;
        }
    }
    CoordinateLanes c{};
    for (int i = 0; i < 32; ++i) {
        if (used[i]) c.lane[c.count++] = i;
    }
    return c;
}
inline constexpr CoordinateLanes kCoordinates = usedCoordinates();

// Every box's faces in order, min not above max on each axis, which the
// box test's ordered bounds rely on.
consteval bool facesOrdered() {
    for (int b = 0; b < kBoxCount; ++b) {
        for (int axis = 0; axis < 3; ++axis) {
            if (!(kSlabs.coord[kSlabs.entryLane[axis][0][b + 1]] <=
                  kSlabs.coord[kSlabs.exitLane[axis][0][b + 1]])) {
                return false;
            }
        }
    }
    return true;
}
inline constexpr bool kFacesOrdered = facesOrdered();
static_assert(kFacesOrdered, "every box's minimum corner lies below its maximum corner");

// Lane operations. Each instruction-set file defines one type Ops with:
//   F, M               a register of float lanes and a truth value per lane;
//                      F is a vector type of the compiler's, whose own
//                      operators + - * / and unary - are the instructions
//                      (each rounding on its own), so the arithmetic below is
//                      written with them;
//   kLanes             lanes per register;
//   kHandOverBelow     the build's Build::handOverBelow;
//   broadcast, load, store, sqrt;
//   select(m, ifTrue, ifFalse)
//                      m ? ifTrue : ifFalse per lane;
//   zeroInfiniteOrNaN(a) the lanes where a is one of those;
//   larger(a, b), smaller(a, b)
//                      a > b ? a : b and a < b ? a : b in one instruction
//                      (b where either is NaN, and where they are equal);
//   compare<p>(a, b), compareIn<p>(m, a, b) = m && (a p b), predicates as
//                      _mm_cmp_ps names them (ordered ones false with NaN);
//   maskAnd, maskOr, andNot(a, b) = a && !b, none, any, count,
//                      bits (bit l for lane l), fromBits;
//   lookup(table, i)   table[i] for an object index held as a float;
//   U                  32-bit unsigned lanes: broadcastU, loadU, storeU,
//                      incrementIn(m, u), equalIn(m, u, v);
//   W, M64             a register of kLanes / 2 64-bit lanes (a generator
//                      word of half the lanes) and a truth value per 64-bit
//                      lane: loadWords, storeWords (unaligned), add64, xor64,
//                      shiftLeft64<k>, rotateLeft64<k>,
//                      select64(m, ifTrue, ifFalse);
//   wordMask(m, h)     the truth values of m's lanes of half h (lanes
//                      h * kLanes / 2 on), one per 64-bit lane;
//   floats(low, high)  float(v) of the 64-bit lanes of low, then of high:
//                      the unsigned conversion, rounded once to nearest even.
// The generator step, the draws and the selections of whole generators are
// written once, below, over these.
template <class Ops>
struct WideCore {
    using F = typename Ops::F;
    using M = typename Ops::M;
    using U = typename Ops::U;
    using W = typename Ops::W;
    using M64 = typename Ops::M64;
    static constexpr int kLanes = Ops::kLanes;
    static_assert(kLanes <= static_cast<int>(kWideLanesMax));
    // Lanes per register of 64-bit words: the generators of all lanes take
    // two registers per state word.
    static constexpr int kWordLanes = kLanes / 2;

    // A 3-vector of lanes, with the operators of Vec3.
    struct V3 {
        F x, y, z;

        [[gnu::always_inline]] friend V3 operator+(const V3& a, const V3& b) {
            return {a.x + b.x, a.y + b.y, a.z + b.z};
        }
        [[gnu::always_inline]] friend V3 operator-(const V3& a, const V3& b) {
            return {a.x - b.x, a.y - b.y, a.z - b.z};
        }
        [[gnu::always_inline]] friend V3 operator*(const V3& a, F s) {
            return {a.x * s, a.y * s, a.z * s};
        }
        [[gnu::always_inline]] friend V3 operator/(const V3& a, F s) {
            return {a.x / s, a.y / s, a.z / s};
        }
        [[gnu::always_inline]] friend V3 operator-(const V3& a) { return {-a.x, -a.y, -a.z}; }
    };

    [[gnu::always_inline]] static F k(float v) { return Ops::broadcast(v); }
    [[gnu::always_inline]] static V3 k3(float x, float y, float z) { return {k(x), k(y), k(z)}; }

    // (a.x*b.x + a.y*b.y) + a.z*b.z, as dot.
    [[gnu::always_inline]] static F dot(const V3& a, const V3& b) {
        return (a.x * b.x + a.y * b.y) + a.z * b.z;
    }
    [[gnu::always_inline]] static V3 normalize(const V3& v) { return v / Ops::sqrt(dot(v, v)); }

    [[gnu::always_inline]] static F select(M m, F ifTrue, F ifFalse) {
        return Ops::select(m, ifTrue, ifFalse);
    }
    [[gnu::always_inline]] static V3 select(M m, const V3& ifTrue, const V3& ifFalse) {
        return {select(m, ifTrue.x, ifFalse.x), select(m, ifTrue.y, ifFalse.y),
                select(m, ifTrue.z, ifFalse.z)};
    }
    [[gnu::always_inline]] static M andNot(M a, M b) { return Ops::andNot(a, b); }
    template <int kPredicate>
    [[gnu::always_inline]] static M compare(F a, F b) {
        return Ops::template compare<kPredicate>(a, b);
    }
    template <int kPredicate>
    [[gnu::always_inline]] static M compareIn(M m, F a, F b) {
        return Ops::template compareIn<kPredicate>(m, a, b);
    }

    // ---- generator -----------------------------------------------------------

    // One generator word of half the lanes, with the operators xoshiro256++
    // is written in.
    struct Words {
        W v;

        [[gnu::always_inline]] friend Words operator+(Words a, Words b) {
            return {Ops::add64(a.v, b.v)};
        }
        [[gnu::always_inline]] friend Words operator^(Words a, Words b) {
            return {Ops::xor64(a.v, b.v)};
        }
        [[gnu::always_inline]] Words& operator^=(Words b) { return *this = *this ^ b; }
    };
    template <int kBits>
    [[gnu::always_inline]] static Words shiftLeft(Words a) {
        return {Ops::template shiftLeft64<kBits>(a.v)};
    }
    template <int kBits>
    [[gnu::always_inline]] static Words rotateLeft(Words a) {
        return {Ops::template rotateLeft64<kBits>(a.v)};
    }
    [[gnu::always_inline]] static Words select(M64 m, Words ifTrue, Words ifFalse) {
        return {Ops::select64(m, ifTrue.v, ifFalse.v)};
    }

    // The generators of all lanes: half[h][w] is state word w of the lanes
    // of half h.
    struct Gen {
        Words half[2][4];
    };

    // One xoshiro256++ step (Xoshiro256pp's) in every lane of one half.
    [[gnu::always_inline]] static Words next(Words (&s)[4]) {
        const Words result = rotateLeft<23>(s[0] + s[3]) + s[0];
        const Words t = shiftLeft<17>(s[1]);
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotateLeft<45>(s[3]);
        return result;
    }

    // The same step where m holds; the other lanes' states do not move (and
    // their outputs are not used).
    [[gnu::always_inline]] static Words nextIn(Words (&s)[4], M64 m) {
        Words stepped[4] = {s[0], s[1], s[2], s[3]};
        const Words result = next(stepped);
        for (int w = 0; w < 4; ++w) s[w] = select(m, stepped[w], s[w]);
        return result;
    }

    // For the lanes of m, one generator step and float(output); the other
    // lanes' generators do not move.
    [[gnu::always_inline]] static F drawIn(Gen& g, M m) {
        const Words low = nextIn(g.half[0], Ops::wordMask(m, 0));
        const Words high = nextIn(g.half[1], Ops::wordMask(m, 1));
        return Ops::floats(low.v, high.v);
    }
    // The same in every lane.
    [[gnu::always_inline]] static F draw(Gen& g) {
        const Words low = next(g.half[0]);
        const Words high = next(g.half[1]);
        return Ops::floats(low.v, high.v);
    }

    // ifTrue's generators in the lanes of m, ifFalse's elsewhere.
    [[gnu::always_inline]] static Gen select(M m, const Gen& ifTrue, const Gen& ifFalse) {
        Gen out;
        for (int h = 0; h < 2; ++h) {
            const M64 lanes = Ops::wordMask(m, h);
            for (int w = 0; w < 4; ++w) {
                out.half[h][w] = select(lanes, ifTrue.half[h][w], ifFalse.half[h][w]);
            }
        }
        return out;
    }

    [[gnu::always_inline]] static Gen loadGen(const std::uint64_t (&g)[4][kWideLanesMax]) {
        Gen out;
        for (int h = 0; h < 2; ++h) {
            for (int w = 0; w < 4; ++w) out.half[h][w] = {Ops::loadWords(&g[w][kWordLanes * h])};
        }
        return out;
    }
    [[gnu::always_inline]] static void storeGen(std::uint64_t (&g)[4][kWideLanesMax],
                                                const Gen& in) {
        for (int h = 0; h < 2; ++h) {
            for (int w = 0; w < 4; ++w) Ops::storeWords(&g[w][kWordLanes * h], in.half[h][w].v);
        }
    }

    // randF32's n * (max - min) + min, with n = float(output) * 2^-64, as
    // float(output) * ((max - min) * 2^-64) + min: both scalings by 2^-64
    // are exact (float(output) is 0 or at least 1; max - min is 0 or at
    // least 2^-62: the jitter's 2 / size and the scene's extents), so both
    // products round the same real number. One multiplication a draw
    // fewer, and none where max - min is a constant.
    [[gnu::always_inline]] static F scaled(F min, F max) { return (max - min) * k(0x1p-64f); }

    // randF32(min, max) for the lanes of m.
    [[gnu::always_inline]] static F randF32(Gen& g, M m, F min, F max) {
        return drawIn(g, m) * scaled(min, max) + min;
    }

    // randSphere for the lanes of m: rounds while any lane still needs a
    // candidate, at most ten; a lane keeps the first candidate inside the
    // unit ball, or its tenth.
    //
    // The candidates are drawn from a copy of the generators that every
    // lane advances, and a lane's generator takes the copy's state only once
    // it accepts a candidate: its state then stands right after that
    // candidate's draws, as a loop that draws for the needing lanes alone
    // leaves it. The draws of a round thus do not wait for the previous
    // round's test, which only decides what is kept.
    [[gnu::always_inline]] static V3 randSphere(Gen& g, M m, WideLaneUse& use) {
        const F low = k(-1.0f), high = k(1.0f);
        Gen stream = g;
        V3 p = k3(0.0f, 0.0f, 0.0f);
        M need = m;
        for (int attempt = 0; attempt < 10 && Ops::any(need); ++attempt) {
            ++use.sphereRounds;
            use.sphereLanes += Ops::count(need);
            const F x = randF32(stream, low, high);
            const F y = randF32(stream, low, high);
            const F z = randF32(stream, low, high);
            p = select(need, V3{x, y, z}, p);
            const F lengthSquared = (x * x + y * y) + z * z;
            // The tenth candidate is kept wherever it lies.
            const M accept = attempt == 9 ? need : compareIn<_CMP_LT_OQ>(need, lengthSquared, high);
            g = select(accept, stream, g);
            need = andNot(need, accept);
        }
        return p;
    }

    // randF32(min, max) in every lane, each lane's generator advancing.
    [[gnu::always_inline]] static F randF32(Gen& g, F min, F max) {
        return draw(g) * scaled(min, max) + min;
    }

    // ---- scene queries ---------------------------------------------------------

    // What a query keeps of the objects' answers (offer: the lanes where the
    // object reports a hit, its distance there, its index). Nearest: the
    // nearest object per lane, as intersect::nearestObject - the distance
    // (kFarDistance where nothing is hit) and the object's index as a float
    // (-1 for none). Blocked: whether some object reports a distance below
    // kFarDistance that is not beyond `limit`: the shadow test's "not
    // lightDistance < shadow", which holds exactly when it holds for the
    // nearest such distance (a NaN limit included: then any hit blocks).
    // A nearest hit needs no test against kFarDistance: t starts there.
    struct Nearest {
        F t;
        F object;
        [[gnu::always_inline]] void offer(M hit, F distance, float index) {
            const M nearer = compareIn<_CMP_LT_OQ>(hit, distance, t);
            t = select(nearer, distance, t);
            object = select(nearer, k(index), object);
        }
    };
    struct Blocked {
        F limit;
        M blocked;
        [[gnu::always_inline]] void offer(M hit, F distance, float) {
            const M counts = compareIn<_CMP_LT_OQ>(hit, distance, k(kFarDistance));
            blocked = Ops::maskOr(blocked, compareIn<_CMP_NLT_UQ>(counts, limit, distance));
        }
    };

    // rayPlane with the full dot products of the plain test.
    template <class Found>
    [[gnu::always_inline]] static void plane(const V3& o, const V3& d, Found& found) {
        const V3 normal = k3(kPlane.normal.x, kPlane.normal.y, kPlane.normal.z);
        const F denominator = dot(normal, d);
        const V3 toPoint = k3(kPlane.point.x, kPlane.point.y, kPlane.point.z) - o;
        const F t = dot(normal, toPoint) / denominator;
        M hit = compare<_CMP_GT_OQ>(denominator, k(kPlaneMinDenominator));
        hit = compareIn<_CMP_GE_OQ>(hit, t, k(0.0f));
        found.offer(hit, t, 0.0f);
    }

    // rayCube for every box in order, from the shared slab distances.
    //
    // Where every lane's direction components are finite and not zero and
    // its origin holds no NaN, no slab distance is NaN and each slab's entry
    // is not beyond its exit (c - o and then (c - o) / d round monotonically
    // and the faces are ordered: see kFacesOrdered). Then the box is
    // rejected at the second or third slab exactly when the final bounds
    // cross: the first rejection means the first two slabs do not overlap,
    // and the bounds only narrow from there; the second means the third
    // misses the overlap of the first two. The bounds themselves are the
    // same selections in the same order, so one comparison of the final
    // bounds replaces the four of the rejections. The plain test's `tmin <
    // far` is left to the query: the nearest hit only takes a distance below
    // the nearest so far, which starts at kFarDistance, and the shadow query
    // compares with kFarDistance itself.
    template <class Found>
    [[gnu::always_inline]] static void boxes(const V3& o, const V3& d, Found& found) {
        const F zero = k(0.0f);
        const M negative[3] = {compare<_CMP_LT_OQ>(d.x, zero), compare<_CMP_LT_OQ>(d.y, zero),
                               compare<_CMP_LT_OQ>(d.z, zero)};
        const F origin[3] = {o.x, o.y, o.z};
        const F dir[3] = {d.x, d.y, d.z};
        F q[32];
#pragma GCC unroll 32
        for (int i = 0; i < kCoordinates.count; ++i) {
            const int lane = kCoordinates.lane[i];
            const int axis = kSlabs.axis[lane];
            q[lane] = (k(kSlabs.coord[lane]) - origin[axis]) / dir[axis];
        }
        const M special = Ops::maskOr(
            Ops::maskOr(Ops::zeroInfiniteOrNaN(d.x), Ops::zeroInfiniteOrNaN(d.y)),
            Ops::maskOr(Ops::zeroInfiniteOrNaN(d.z), Ops::maskOr(compare<_CMP_UNORD_Q>(o.x, o.y),
                                                                 compare<_CMP_UNORD_Q>(o.z, o.z))));
        if (Ops::any(special)) {
            boxesFrom<false>(q, negative, found);
        } else {
            boxesFrom<true>(q, negative, found);
        }
    }

    template <bool kOrdered, class Found>
    [[gnu::always_inline]] static void boxesFrom(const F (&q)[32], const M (&negative)[3],
                                                 Found& found) {
        const F nearLimit = k(kNearDistance);
#pragma GCC unroll 16
        for (int b = 0; b < kBoxCount; ++b) {
            // The entry and exit of each slab: (min, max), or (max, min) for a
            // negative direction component.
            F entry[3], exit[3];
            for (int axis = 0; axis < 3; ++axis) {
                const F atMin = q[kSlabs.entryLane[axis][0][b + 1]];
                const F atMax = q[kSlabs.exitLane[axis][0][b + 1]];
                entry[axis] = select(negative[axis], atMax, atMin);
                exit[axis] = select(negative[axis], atMin, atMax);
            }
            F tmin = entry[0], tmax = exit[0];
            // Rejected where tmin > exit or entry > tmax; a NaN rejects
            // nothing and replaces no bound (the plain test's `if (y > t) t =
            // y`).
            M hit;
            if constexpr (kOrdered) {
                tmin = Ops::larger(entry[1], tmin);
                tmax = Ops::smaller(exit[1], tmax);
                tmin = Ops::larger(entry[2], tmin);
                tmax = Ops::smaller(exit[2], tmax);
                hit = compare<_CMP_LE_OQ>(tmin, tmax);
            } else {
                hit = compare<_CMP_NGT_UQ>(tmin, exit[1]);
                hit = compareIn<_CMP_NGT_UQ>(hit, entry[1], tmax);
                tmin = Ops::larger(entry[1], tmin);
                tmax = Ops::smaller(exit[1], tmax);
                hit = compareIn<_CMP_NGT_UQ>(hit, tmin, exit[2]);
                hit = compareIn<_CMP_NGT_UQ>(hit, entry[2], tmax);
                tmin = Ops::larger(entry[2], tmin);
                tmax = Ops::smaller(exit[2], tmax);
            }
            hit = compareIn<_CMP_GT_OQ>(hit, tmax, nearLimit);
            found.offer(hit, tmin, static_cast<float>(b + 1));
        }
    }

    // raySphere. Where no lane's ray reaches the sphere (a negative
    // discriminant in every lane) its roots are not needed.
    template <class Found>
    [[gnu::always_inline]] static void sphere(const V3& o, const V3& d, Found& found) {
        const F a = dot(d, d);
        const F twoA = k(2.0f) * a;
        const F fourA = k(4.0f) * a;
        const V3 oc = o - k3(kSphere.center.x, kSphere.center.y, kSphere.center.z);
        const F b = k(2.0f) * dot(d, oc);
        const F c = dot(oc, oc) - k(kSphere.radius) * k(kSphere.radius);
        const F discriminant = b * b - fourA * c;
        const M reaches = compare<_CMP_NLT_UQ>(discriminant, k(0.0f));
        if (!Ops::any(reaches)) return;
        const F root = Ops::sqrt(discriminant);
        const F minusB = -b;
        const F t0 = (minusB - root) / twoA;
        const F t1 = (minusB + root) / twoA;
        const M nearAhead = compare<_CMP_GE_OQ>(t0, k(kNearDistance));
        const M farAhead = compareIn<_CMP_GE_OQ>(reaches, t1, k(kNearDistance));
        // Both ahead: t0 < t1 ? t0 : t1; only the far one: t1.
        const F t = select(compareIn<_CMP_LT_OQ>(nearAhead, t0, t1), t0, t1);
        found.offer(farAhead, t, static_cast<float>(kSphereIndex));
    }

    [[gnu::always_inline]] static Nearest nearest(const V3& o, const V3& d) {
        Nearest n{k(kFarDistance), k(-1.0f)};
        plane(o, d, n);
        boxes(o, d, n);
        sphere(o, d, n);
        return n;
    }

    // The lanes whose shadow ray meets an object not beyond `limit`.
    [[gnu::always_inline]] static M blocked(const V3& o, const V3& d, F limit) {
        Blocked b{limit, Ops::none()};
        plane(o, d, b);
        boxes(o, d, b);
        sphere(o, d, b);
        return b.blocked;
    }

    // The normal intersect::rayScene reports at `position` for the object hit.
    [[gnu::always_inline]] static V3 normalAt(F object, const V3& position) {
        const F zero = k(0.0f), one = k(1.0f), minusOne = k(-1.0f);
        V3 n = k3(0.0f, 0.0f, 0.0f);
        // The first face matched wins (x before y before z, min before max),
        // so the faces are applied last to first.
        auto face = [&](M m, F x, F y, F z) { n = select(m, V3{x, y, z}, n); };
        face(compare<_CMP_GE_OQ>(position.z, Ops::lookup(kFaces.faceMaxZ, object)), zero, zero,
             one);
        face(compare<_CMP_LE_OQ>(position.z, Ops::lookup(kFaces.faceMinZ, object)), zero, zero,
             minusOne);
        face(compare<_CMP_GE_OQ>(position.y, Ops::lookup(kFaces.faceMaxY, object)), zero, one,
             zero);
        face(compare<_CMP_LE_OQ>(position.y, Ops::lookup(kFaces.faceMinY, object)), zero, minusOne,
             zero);
        face(compare<_CMP_GE_OQ>(position.x, Ops::lookup(kFaces.faceMaxX, object)), one, zero,
             zero);
        face(compare<_CMP_LE_OQ>(position.x, Ops::lookup(kFaces.faceMinX, object)), minusOne, zero,
             zero);
        // The plane: its normal negated, signed zeros included.
        n = select(compare<_CMP_EQ_OQ>(object, zero),
                   k3(-kPlane.normal.x, -kPlane.normal.y, -kPlane.normal.z), n);
        const M onSphere = compare<_CMP_EQ_OQ>(object, k(static_cast<float>(kSphereIndex)));
        if (Ops::any(onSphere)) {
            n = select(
                onSphere,
                normalize(position - k3(kSphere.center.x, kSphere.center.y, kSphere.center.z)), n);
        }
        return n;
    }

    // getPositionAt: origin + dir * t.
    [[gnu::always_inline]] static V3 positionAt(const V3& o, const V3& d, F t) { return o + d * t; }

    // ---- the lanes ---------------------------------------------------------------

    // The state of every lane that a round changes, held in registers for
    // the step; the light point and the pixel's sums, which only a path's
    // start and end touch, stay in the record.
    struct State {
        Gen g;
        V3 origin, dir;
        F accum, bounce;
    };

    [[gnu::always_inline]] static V3 load3(const float (&v)[3][kWideLanesMax]) {
        return {Ops::load(v[0]), Ops::load(v[1]), Ops::load(v[2])};
    }
    [[gnu::always_inline]] static void store3(float (&v)[3][kWideLanesMax], const V3& a) {
        Ops::store(v[0], a.x);
        Ops::store(v[1], a.y);
        Ops::store(v[2], a.z);
    }

    static State load(const WideLanes& L) {
        return {loadGen(L.generator), load3(L.origin), load3(L.direction), Ops::load(L.accum),
                Ops::load(L.bounce)};
    }
    static void store(WideLanes& L, const State& s) {
        storeGen(L.generator, s.g);
        store3(L.origin, s.origin);
        store3(L.direction, s.dir);
        Ops::store(L.accum, s.accum);
        Ops::store(L.bounce, s.bounce);
    }

    // renderPixelReference's first steps for the lanes of m: jx, jy, the
    // direction; then raytrace's light point, the camera ray, no light yet.
    [[gnu::always_inline]] static void beginPaths(WideLanes& L, State& s, M m) {
        const F jitter = Ops::load(L.jitter);
        const F jx = randF32(s.g, m, -jitter, jitter);
        const F jy = randF32(s.g, m, -jitter, jitter);
        const V3 dir = normalize(V3{Ops::load(L.planeX) + jx, Ops::load(L.planeY) + jy, k(1.0f)});
        const F lx = randF32(s.g, m, k(kLight.min.x), k(kLight.max.x));
        const F ly = randF32(s.g, m, k(kLight.min.y), k(kLight.max.y));
        const F lz = randF32(s.g, m, k(kLight.min.z), k(kLight.max.z));
        s.dir = select(m, dir, s.dir);
        store3(L.light, select(m, V3{lx, ly, lz}, load3(L.light)));
        s.origin = select(m, k3(kCamera.x, kCamera.y, kCamera.z), s.origin);
        s.accum = select(m, k(0.0f), s.accum);
        s.bounce = select(m, k(0.0f), s.bounce);
    }

    // One bounce of raytrace for every busy lane; returns the lanes whose
    // path ended (a miss, or the fourth hit).
    [[gnu::always_inline]] static M bounce(const WideLanes& L, State& s, M busy, WideLaneUse& use) {
        const F zero = k(0.0f), one = k(1.0f);
        ++use.rounds;
        use.queryLanes += Ops::count(busy);

        const Nearest hit = nearest(s.origin, s.dir);
        const M hitM = compareIn<_CMP_GE_OQ>(busy, hit.object, zero);
        const V3 position = positionAt(s.origin, s.dir, hit.t);
        const V3 normal = normalAt(hit.object, position);

        const F cosTheta = dot(normal, -s.dir);
        const F base = one - cosTheta;
        const F base2 = base * base;
        const F r0 = k(kReflectanceAtNormal);
        const F reflectance = r0 + (one - r0) * ((base2 * base2) * base);
        const F threshold = select(compare<_CMP_EQ_OQ>(s.bounce, k(3.0f)), one, reflectance);
        const F r = randF32(s.g, hitM, zero, one);
        s.origin = select(hitM, position, s.origin);
        const M reflects = compareIn<_CMP_LE_OQ>(hitM, r, threshold);
        const M diffuse = andNot(hitM, reflects);

        const V3 reflected = s.dir - normal * (k(2.0f) * dot(s.dir, normal));
        if (Ops::any(diffuse)) {
            ++use.shadowRounds;
            use.shadowLanes += Ops::count(diffuse);
            const V3 toLight = load3(L.light) - position;
            const F lightDistance = Ops::sqrt(dot(toLight, toLight));
            const V3 lightDir = toLight / lightDistance;
            const F cosLight = dot(normal, lightDir);
            const F lit = Ops::larger(cosLight, zero);
            // Occlusion 1 where nothing is hit or the light is nearer.
            const F occlusion = select(blocked(position, lightDir, lightDistance), zero, one);
            s.accum = select(diffuse, s.accum + occlusion * lit, s.accum);
        }

        // randHemiDir around the reflected direction or the normal.
        V3 p = randSphere(s.g, hitM, use);
        const V3 around = select(reflects, reflected, normal);
        p = select(compare<_CMP_LT_OQ>(dot(around, p), zero), -p, p);
        const V3 hemi = normalize(p);
        s.dir = select(diffuse, hemi, s.dir);
        s.dir = select(reflects, normalize(reflected + hemi * k(kGlossySpread)), s.dir);
        s.bounce = select(hitM, s.bounce + one, s.bounce);
        return Ops::maskOr(andNot(busy, hitM), compareIn<_CMP_EQ_OQ>(hitM, s.bounce, k(4.0f)));
    }

    // After a round: the lanes of `done` finished their pixel, the lanes of
    // `ended` their path. Writes the finished pixels, moves those lanes to
    // their next pixel (or frees them at their tile's end), hands over the
    // ended lanes that were asked to be, and marks the rest of `ended` to
    // begin a path.
    static WideStep settle(WideLanes& L, WidePixels& out, unsigned done, unsigned ended) {
        WideStep step;
        const float samples = static_cast<float>(L.samples);
        for (unsigned bits = done; bits != 0; bits &= bits - 1) {
            const auto l = static_cast<unsigned>(std::countr_zero(bits));
            // color / splat3(samples), one channel: all three are equal.
            const std::uint8_t c = toneMapChannel(L.color[l] / samples);
            out[step.pixels++] = {l, L.x[l], L.y[l], makeColor32bgra(c, c, c, 255)};
            const WideTile& t = L.tile[l];
            if (++L.x[l] == t.x1) {
                L.x[l] = t.x0;
                ++L.y[l];
            }
            if (L.y[l] == t.y1) {
                step.tilesDone |= 1u << l;
                L.busy &= ~(1u << l);
                continue;
            }
            wideStartPixel(L, l);
        }
        step.handedOver = ended & L.handOver & L.busy;
        L.busy &= ~step.handedOver;
        L.newPath = ended & L.busy;
        return step;
    }

    static bool stopRequested(const bool& stop) {
        return std::atomic_ref<bool>(const_cast<bool&>(stop)).load(std::memory_order_relaxed);
    }

    static WideStep step(WideLanes& L, WidePixels& out, const bool& stop) {
        State s = load(L);
        const U samples = Ops::broadcastU(L.samples);
        const unsigned laneBits = (1u << kLanes) - 1u;
        const M busy = Ops::fromBits(L.busy & laneBits);
        M newPath = Ops::fromBits(L.newPath & laneBits);
        const M handOver = Ops::fromBits(L.handOver & laneBits);
        while (Ops::any(busy) && !stopRequested(stop)) {
            if (Ops::any(newPath)) beginPaths(L, s, newPath);
            const M ended = bounce(L, s, busy, L.use);
            newPath = ended;
            if (!Ops::any(ended)) continue;
            const F color = Ops::load(L.color);
            Ops::store(L.color, select(ended, color + s.accum, color));
            const U finished = Ops::incrementIn(ended, Ops::loadU(L.finished));
            Ops::storeU(L.finished, finished);
            const M done = Ops::equalIn(ended, finished, samples);
            if (Ops::any(Ops::maskOr(done, Ops::maskAnd(ended, handOver)))) {
                store(L, s);
                return settle(L, out, Ops::bits(done), Ops::bits(ended));
            }
        }
        store(L, s);
        L.newPath = Ops::bits(newPath);
        return {};
    }

    static void queries(WideQueries& q) {
        const V3 o = load3(q.origin), d = load3(q.direction);
        const Nearest n = nearest(o, d);
        const V3 position = positionAt(o, d, n.t);
        Ops::store(q.distance, n.t);
        Ops::store(q.object, n.object);
        store3(q.position, position);
        store3(q.normal, normalAt(n.object, position));
        q.blocked = Ops::bits(blocked(o, d, Ops::load(q.limit)));
    }

    static void unitsFromOutputs(const std::uint64_t (&v)[kWideLanesMax],
                                 float (&n)[kWideLanesMax]) {
        alignas(64) float lanes[kWideLanesMax];
        // The scaling by 2^-64 is exact.
        const F units =
            Ops::floats(Ops::loadWords(v), Ops::loadWords(v + kWordLanes)) * k(0x1p-64f);
        Ops::store(lanes, units);
        for (int l = 0; l < kLanes; ++l) n[l] = lanes[l];
    }

    // The build's entry points (tracer/wide_paths.hpp).
    static constexpr Build build() {
        return {.cpuFeatures = TRACER_FAST_TARGET,
                .lanes = static_cast<unsigned>(kLanes),
                .handOverBelow = Ops::kHandOverBelow,
                .step = step,
                .unitsFromOutputs = unitsFromOutputs,
                .queries = queries};
    }
};

}  // namespace tracer::wide
