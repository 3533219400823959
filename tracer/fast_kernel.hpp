// The fast pixel integrator, written once and compiled once per instruction
// set. Include it only from the file of an instruction set
// (tracer/fast_isa_*.cpp), which first defines TRACER_FAST_TARGET, the
// compiler's name for the extensions that file is built with, and after the
// include defines the lane operations of that instruction set (see
// "Lane operations" below) and its Build.
//
// It returns the same pixel words as renderPixelReference, bit for bit, and
// leaves the generator where that leaves it: every floating-point operation
// of the plain integrator whose result is used happens here too, on the same
// operands and in the same order. What changes is everything around the
// arithmetic:
//  - the nine boxes are tested at once, one box per SIMD lane (structure of
//    arrays), each lane doing the scalar slab test's operations; where the
//    lane operations can pick lanes by index (AVX2, AVX-512), each distinct
//    face coordinate is divided once and the lanes pick their distances
//    from those;
//  - the nearest box comes out of a reduction in which the earlier lane wins
//    ties, as in the linear search, carrying along the face each lane's
//    entry point lies on, so the normal is known with the distance; where
//    it pays (AVX-512), the plane rides in that reduction too, in front of
//    the boxes;
//  - the plane test leaves out the products with the floor normal's zeros
//    and one, which cannot change its bits (see FastCore::plane): the one
//    place where operations of the plain integrator do not happen here;
//  - outcomes that are not predictable (which object is nearest, which side
//    a sample points to) are selected, not branched on;
//  - the shadow query only asks whether something lies at or before the
//    light, and the fourth hit only whether anything is hit;
//  - the generator state stays in registers for the whole pixel; randSphere
//    candidates are drawn and tested a few at a time, so its rejection loop
//    rarely branches; the unsigned conversion of an output is branch-free;
//  - a colour is one float, since all three channels receive the same sums.
//
// Code generation: the shared headers are included first, compiled for the
// baseline, and only what follows them (this kernel and the file's lane
// operations) for the file's instruction set. Everything compiled for it is
// a member of FastCore<Ops>, where Ops is a type from the including file's
// unnamed namespace, so it has internal linkage and can never be merged
// with (and run in place of) another file's copy.
#pragma once

#ifndef TRACER_FAST_TARGET
#error "define TRACER_FAST_TARGET (the instruction set of the including file) first"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "tracer/constants.hpp"
#include "tracer/fast_entry_points.hpp"
#include "tracer/fast_integrator.hpp"  // declares the Build the including file defines
#include "tracer/random.hpp"
#include "tracer/scene.hpp"

// From here on, code is generated for the including file's instruction set,
// up to TRACER_FAST_END at the end of that file. GCC takes a target for the
// rest of the file; clang applies the target to each function between a push
// and a pop.
#define TRACER_FAST_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define TRACER_FAST_TARGET_PRAGMA(features) \
    TRACER_FAST_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define TRACER_FAST_END TRACER_FAST_PRAGMA(clang attribute pop)
#else
#define TRACER_FAST_TARGET_PRAGMA(features) TRACER_FAST_PRAGMA(GCC target(features))
#define TRACER_FAST_END
#endif
TRACER_FAST_TARGET_PRAGMA(TRACER_FAST_TARGET)

namespace tracer::fast {

// A 3-vector in four lanes; the fourth lane is padding and never read.
using F4 = float __attribute__((vector_size(16)));
// Four lanes of comparison results: all ones (true) or zero.
using I4 = std::int32_t __attribute__((vector_size(16)));

// The built-in scene in the shape this kernel is written for: one plane,
// then the boxes, then one sphere. A scene of another shape fails the build
// here instead of rendering differently.
inline constexpr std::size_t kBoxCount = secondSceneObjects.size() - 2;

// Box i lies in lane first + i of the box lanes, where `first` is 0, or 1
// for an instruction set that puts the plane into lane 0 for the
// nearest-hit search (Ops::kPlaneInReduction, see FastCore::nearest).
constexpr std::size_t firstBoxLane(bool planeInReduction) { return planeInReduction ? 1 : 0; }

// The box in `lane`, or -1 for a lane that holds none.
consteval int boxInLane(std::size_t lane, std::size_t first) {
    return lane >= first && lane < first + kBoxCount ? static_cast<int>(lane - first) : -1;
}

consteval bool sceneHasExpectedShape() {
    const auto& o = secondSceneObjects;
    if (o.front().tag != SceneObjectType::plane) return false;
    if (o.back().tag != SceneObjectType::sphere) return false;
    for (std::size_t i = 1; i + 1 < o.size(); ++i) {
        if (o[i].tag != SceneObjectType::cube) return false;
    }
    return firstBoxLane(true) + kBoxCount <= 16;
}
static_assert(sceneHasExpectedShape());

inline constexpr Plane kPlane = secondSceneObjects.front().payload.plane;

// The plane is the floor: its normal is (0, 1, 0). The plane test below is
// written for that normal (see FastCore::plane); another plane fails the
// build here instead of rendering differently.
consteval bool planeIsTheFloor() {
    return kPlane.normal.x == 0.0f && kPlane.normal.y == 1.0f && kPlane.normal.z == 0.0f;
}
static_assert(planeIsTheFloor(), "the plane test is written for the normal (0, 1, 0)");

inline constexpr Sphere kSphere = secondSceneObjects.back().payload.sphere;
inline constexpr Vec3 kCamera = secondScene.camera.origin;
inline constexpr Cube kLight = secondScene.light;

// Box corners by axis, one box per lane. The other lanes hold NaN corners,
// so their distances are NaN and never count as a hit.
struct BoxLanes {
    // Per axis: the entry and exit coordinates, [0] for a direction >= 0
    // (min, max), [1] for one < 0 (max, min).
    float entry[3][2][16];
    float exit[3][2][16];
    // The face tests of getNormalAt(const Cube&, Vec3): min + and max -
    // kFaceTolerance.
    float faceMinX[16], faceMinY[16], faceMinZ[16];
    float faceMaxX[16], faceMaxY[16], faceMaxZ[16];
};

consteval BoxLanes makeBoxLanes(std::size_t first) {
    BoxLanes b{};
    for (std::size_t lane = 0; lane < 16; ++lane) {
        const float nan = __builtin_nanf("");
        Cube c{{nan, nan, nan}, {nan, nan, nan}};
        const bool used = boxInLane(lane, first) >= 0;
        if (used) c = secondSceneObjects[boxInLane(lane, first) + 1].payload.cube;
        const float mins[3] = {c.min.x, c.min.y, c.min.z};
        const float maxs[3] = {c.max.x, c.max.y, c.max.z};
        for (int axis = 0; axis < 3; ++axis) {
            b.entry[axis][0][lane] = mins[axis];
            b.exit[axis][0][lane] = maxs[axis];
            b.entry[axis][1][lane] = maxs[axis];
            b.exit[axis][1][lane] = mins[axis];
        }
        // (Constant evaluation refuses arithmetic on NaN, so the unused
        // lanes get theirs directly.)
        b.faceMinX[lane] = used ? c.min.x + kFaceTolerance : nan;
        b.faceMinY[lane] = used ? c.min.y + kFaceTolerance : nan;
        b.faceMinZ[lane] = used ? c.min.z + kFaceTolerance : nan;
        b.faceMaxX[lane] = used ? c.max.x - kFaceTolerance : nan;
        b.faceMaxY[lane] = used ? c.max.y - kFaceTolerance : nan;
        b.faceMaxZ[lane] = used ? c.max.z - kFaceTolerance : nan;
    }
    return b;
}

// The box lanes with the first box in lane `first`.
template <std::size_t first>
alignas(64) inline constexpr BoxLanes kBoxesFrom = makeBoxLanes(first);

// The boxes share most of their face coordinates (the walls line up), and a
// slab distance (coordinate - origin) / direction depends only on the
// coordinate and the axis. With 32 lanes to spare, each distinct coordinate
// gets one lane and one division; the box lanes then pick their distances
// from these. The result is the same division as each box's own.
//
// The lanes hold the x coordinates, then one NaN lane, then the y and the z
// coordinates, so that the lanes of one axis lie within 16 lanes starting
// at a multiple of 8: an instruction set that picks lanes from one 8-lane
// register at a time picks each distance from two registers.
struct SharedSlabs {
    float coord[32];  // a distinct face coordinate; NaN in unused lanes
    int axis[32];     // 0, 1 or 2 for x, y or z
    // Per axis, per box lane: the lane of that box's entry and exit
    // coordinate, [0] for a direction >= 0 (min, max), [1] for one < 0
    // (max, min). Lanes without a box point at the NaN lane for x, so their
    // distances are NaN and never count as a hit, and at the axis' first
    // lane for y and z.
    int entryLane[3][2][16];
    int exitLane[3][2][16];
    // Per axis, the first lane of the 16 that hold its coordinates (a
    // multiple of 8), and the lanes above as counted from it. These are read
    // eight at a time with aligned loads.
    int windowStart[3];
    alignas(32) int entryInWindow[3][2][16];
    alignas(32) int exitInWindow[3][2][16];
};

consteval SharedSlabs makeSharedSlabs(std::size_t firstBox) {
    SharedSlabs t{};
    const float nan = __builtin_nanf("");
    int count = 0;
    int first[3] = {};
    int nanLane = 0;
    auto newLane = [&](float c, int axis) {
        if (count >= 32) throw "too many distinct box coordinates";
        t.coord[count] = c;
        t.axis[count] = axis;
        return count++;
    };
    for (int axis = 0; axis < 3; ++axis) {
        first[axis] = count;
        auto laneOf = [&](float c) {
            for (int i = first[axis]; i < count; ++i) {
                if (t.coord[i] == c) return i;
            }
            return newLane(c, axis);
        };
        for (std::size_t lane = 0; lane < 16; ++lane) {
            const int box = boxInLane(lane, firstBox);
            if (box < 0) continue;
            const Cube c = secondSceneObjects[box + 1].payload.cube;
            const float mins[3] = {c.min.x, c.min.y, c.min.z};
            const float maxs[3] = {c.max.x, c.max.y, c.max.z};
            const int minLane = laneOf(mins[axis]);
            const int maxLane = laneOf(maxs[axis]);
            t.entryLane[axis][0][lane] = minLane;
            t.exitLane[axis][0][lane] = maxLane;
            t.entryLane[axis][1][lane] = maxLane;
            t.exitLane[axis][1][lane] = minLane;
        }
        if (axis == 0) nanLane = newLane(nan, 0);
    }
    for (int i = count; i < 32; ++i) {
        t.coord[i] = nan;
        t.axis[i] = 0;
    }
    for (int axis = 0; axis < 3; ++axis) {
        for (std::size_t lane = 0; lane < 16; ++lane) {
            if (boxInLane(lane, firstBox) >= 0) continue;
            for (int sign = 0; sign < 2; ++sign) {
                t.entryLane[axis][sign][lane] = axis == 0 ? nanLane : first[axis];
                t.exitLane[axis][sign][lane] = axis == 0 ? nanLane : first[axis];
            }
        }
        t.windowStart[axis] = first[axis] / 8 * 8;
        for (int sign = 0; sign < 2; ++sign) {
            for (int box = 0; box < 16; ++box) {
                t.entryInWindow[axis][sign][box] =
                    t.entryLane[axis][sign][box] - t.windowStart[axis];
                t.exitInWindow[axis][sign][box] = t.exitLane[axis][sign][box] - t.windowStart[axis];
                if (t.entryInWindow[axis][sign][box] >= 16 ||
                    t.exitInWindow[axis][sign][box] >= 16) {
                    throw "an axis' coordinates spread over more than 16 lanes";
                }
            }
        }
    }
    return t;
}

// The shared slab table with the first box in lane `firstBox`.
template <std::size_t firstBox>
alignas(64) inline constexpr SharedSlabs kSharedFrom = makeSharedSlabs(firstBox);

// What a query found, named by the normal it reports: the first face that
// getNormalAt(const Cube&, Vec3) matches (-x, +x, -y, +y, -z, +z) or none
// (a zero normal), the
// plane (its negated normal, signed zeros included), the sphere (whose
// normal depends on the point), or nothing at all.
inline constexpr int kFaceNone = 6;
inline constexpr int kHitPlane = 7;
inline constexpr int kHitSphere = 8;
inline constexpr int kHitNone = 9;

alignas(16) inline constexpr float kHitNormals[8][4] = {
    {-1, 0, 0, 0}, {1, 0, 0, 0},
    {0, -1, 0, 0}, {0, 1, 0, 0},
    {0, 0, -1, 0}, {0, 0, 1, 0},
    {0, 0, 0, 0},  {-kPlane.normal.x, -kPlane.normal.y, -kPlane.normal.z, 0},
};

// The same normals by component, for testing a point against all at once.
alignas(16) inline constexpr float kHitNormalsX[8] = {-1, 1, 0, 0, 0, 0, 0, -kPlane.normal.x};
alignas(16) inline constexpr float kHitNormalsY[8] = {0, 0, -1, 1, 0, 0, 0, -kPlane.normal.y};
alignas(16) inline constexpr float kHitNormalsZ[8] = {0, 0, 0, 0, -1, 1, 0, -kPlane.normal.z};

// The smallest distance of a set of lanes, in every lane of a 3-vector, and
// the code riding in the same lane (see FastCore::firstMin).
struct LaneMin {
    F4 t;
    int code;
};

// Lane operations. Each instruction-set file defines one type Ops with:
//   Reg, MaskReg          a register of float lanes, and of one truth value
//                         per lane (a mask register, or all-ones lanes);
//   kRegs, kRegLanes      registers per sixteen lanes and lanes per register
//                         (kRegs * kRegLanes must cover the boxes);
//   load(p), broadcast(s) (Reg is a vector type of the compiler's, whose own
//                         operators + - * / are the instructions, each
//                         rounding on its own);
//   larger(a, b), smaller(a, b)
//                         with MAXPS/MINPS semantics: the second operand
//                         unless the first is greater (smaller), so a NaN
//                         first operand never replaces the second;
//   compare<predicate>(a, b), predicates as _mm_cmp_ps names them;
//   select(m, ifTrue, ifFalse)
//                         m ? ifTrue : ifFalse per lane;
//   withFirstLane(a, b)   lane 0 of a, the other lanes of b (where the plane
//                         rides in the reduction);
//   kPlaneInReduction     whether the plane rides in lane 0 of the nearest-hit
//                         reduction, before the boxes (see FastCore::nearest);
//   maskAnd, maskOr, andNot(a, b) = a && !b, bits(m) (bit i for lane i);
//   firstMin(t[], code[]) the reduction of FastCore::firstMin;
//   unitOf(v)             randF32's n = float(v) * 2^-64 for output v;
//   kSphereBatch          randSphere candidates drawn per round (2 or 3);
//   kSharedSlabs          whether sharedSlabs(o, d, out[6][kRegs]) exists: the six
//                         slab distances of every box lane (entry and exit on
//                         x, y, z) from one division per distinct coordinate.

// randF32's n for the generator output v, without an unsigned conversion
// instruction: a value of 2^63 or more is halved keeping its lowest bit
// sticky and converted as signed, which rounds the same, and doubled back by
// adding one to the exponent (the float is then at least 2^62, so this is
// exact); all without a branch.
[[gnu::always_inline]] inline float unitOfBySignedConversion(std::uint64_t v) {
    const std::uint64_t top = v >> 63;
    const std::uint64_t halved = (v >> 1) | (v & 1u);
    const std::uint64_t bits = v ^ ((v ^ halved) & (0u - top));
    const float f = static_cast<float>(static_cast<std::int64_t>(bits));
    const std::uint32_t doubled =
        __builtin_bit_cast(std::uint32_t, f) + (static_cast<std::uint32_t>(top) << 23);
    return __builtin_bit_cast(float, doubled) * 0x1p-64f;
}

template <class Ops>
struct FastCore {
    // ---- box lanes -------------------------------------------------------

    // Sixteen float lanes in kRegs registers, and a truth value per lane.
    static constexpr int kRegs = Ops::kRegs;
    static constexpr int kRegLanes = Ops::kRegLanes;
    static constexpr bool kPlaneInReduction = Ops::kPlaneInReduction;
    static constexpr std::size_t kFirstBoxLane = firstBoxLane(kPlaneInReduction);
    static_assert(kRegs * kRegLanes >= static_cast<int>(kFirstBoxLane + kBoxCount));
    static constexpr const BoxLanes& kBoxes = kBoxesFrom<kFirstBoxLane>;

    using Reg = typename Ops::Reg;
    using MaskReg = typename Ops::MaskReg;

    // With the operators of Vec3, register by register.
    struct Lanes {
        Reg r[kRegs];

        [[gnu::always_inline]] friend Lanes operator+(const Lanes& a, const Lanes& b) {
            return map(a, b, [](Reg x, Reg y) { return x + y; });
        }
        [[gnu::always_inline]] friend Lanes operator-(const Lanes& a, const Lanes& b) {
            return map(a, b, [](Reg x, Reg y) { return x - y; });
        }
        [[gnu::always_inline]] friend Lanes operator*(const Lanes& a, const Lanes& b) {
            return map(a, b, [](Reg x, Reg y) { return x * y; });
        }
        [[gnu::always_inline]] friend Lanes operator/(const Lanes& a, const Lanes& b) {
            return map(a, b, [](Reg x, Reg y) { return x / y; });
        }
    };
    struct Mask {
        MaskReg m[kRegs];
    };

    [[gnu::always_inline]] static Lanes load(const float* p) {
        Lanes v;
        for (int i = 0; i < kRegs; ++i) v.r[i] = Ops::load(p + i * kRegLanes);
        return v;
    }

    [[gnu::always_inline]] static Lanes broadcast(float s) {
        Lanes v;
        for (int i = 0; i < kRegs; ++i) v.r[i] = Ops::broadcast(s);
        return v;
    }

    // Applies the register operation `op` register by register.
    template <class Op>
    [[gnu::always_inline]] static Lanes map(const Lanes& a, const Lanes& b, Op op) {
        Lanes v;
        for (int i = 0; i < kRegs; ++i) v.r[i] = op(a.r[i], b.r[i]);
        return v;
    }
    template <class Op>
    [[gnu::always_inline]] static Mask mapMask(const Mask& a, const Mask& b, Op op) {
        Mask m;
        for (int i = 0; i < kRegs; ++i) m.m[i] = op(a.m[i], b.m[i]);
        return m;
    }

    // a > bound ? a : bound per lane: the slab test's "if a > bound then
    // bound = a", under which a NaN never replaces a bound and a NaN bound
    // stays.
    [[gnu::always_inline]] static Lanes raiseTo(const Lanes& a, const Lanes& bound) {
        return map(a, bound, [](Reg x, Reg y) { return Ops::larger(x, y); });
    }
    // a < bound ? a : bound per lane, the same way.
    [[gnu::always_inline]] static Lanes lowerTo(const Lanes& a, const Lanes& bound) {
        return map(a, bound, [](Reg x, Reg y) { return Ops::smaller(x, y); });
    }

    // Comparisons of every lane by predicate: the ordered ones (_OQ) are
    // false with NaN, the unordered ones (_UQ) true.
    template <int kPredicate>
    [[gnu::always_inline]] static Mask compare(const Lanes& a, const Lanes& b) {
        Mask m;
        for (int i = 0; i < kRegs; ++i) m.m[i] = Ops::template compare<kPredicate>(a.r[i], b.r[i]);
        return m;
    }

    // m ? ifTrue : ifFalse per lane.
    [[gnu::always_inline]] static Lanes select(const Mask& m, const Lanes& ifTrue,
                                               const Lanes& ifFalse) {
        Lanes out;
        for (int i = 0; i < kRegs; ++i) out.r[i] = Ops::select(m.m[i], ifTrue.r[i], ifFalse.r[i]);
        return out;
    }

    [[gnu::always_inline]] static Mask maskOr(const Mask& a, const Mask& b) {
        return mapMask(a, b, [](MaskReg x, MaskReg y) { return Ops::maskOr(x, y); });
    }
    [[gnu::always_inline]] static Mask maskAnd(const Mask& a, const Mask& b) {
        return mapMask(a, b, [](MaskReg x, MaskReg y) { return Ops::maskAnd(x, y); });
    }
    // a && !b.
    [[gnu::always_inline]] static Mask andNot(const Mask& a, const Mask& b) {
        return mapMask(a, b, [](MaskReg x, MaskReg y) { return Ops::andNot(x, y); });
    }

    // A small integer in every lane, as float bits: codes ride along with
    // distances through the same shuffles and selections, never through
    // arithmetic.
    [[gnu::always_inline]] static Lanes codeLanes(int code) {
        return broadcast(__builtin_bit_cast(float, code));
    }

    // The smallest lane of t (which holds no NaN) in every lane of the
    // result, and the code riding in the same lane of `code`. Of several
    // equal smallest lanes (-0 and +0 are equal), the first: each step
    // takes the higher of two lanes only when it is strictly smaller - as
    // MINPS, which returns its second operand unless the first is smaller -
    // and pairing neighbours first makes the lower side always the lower
    // lanes.
    [[gnu::always_inline]] static LaneMin firstMin(const Lanes& t, const Lanes& code) {
        return Ops::firstMin(t.r, code.r);
    }

    // Bit i set when lane i is true, for the box lanes only.
    [[gnu::always_inline]] static unsigned bitsOf(const Mask& m) {
        unsigned bits = 0;
        for (int i = 0; i < kRegs; ++i) bits |= Ops::bits(m.m[i]) << (i * kRegLanes);
        return bits & (((1u << kBoxCount) - 1u) << kFirstBoxLane);
    }

    // ---- branch-free selection ---------------------------------------------

    // c ? a : b, by bit masks. Compilers turn conditional expressions (and
    // && chains) into branches where they see fit; on the outcomes here -
    // which object a ray hits, which side a direction points to - those
    // branches are mispredicted too often.
    [[gnu::always_inline]] static std::uint32_t maskOf(bool c) {
        return 0u - static_cast<std::uint32_t>(c);
    }
    [[gnu::always_inline]] static float select(bool c, float a, float b) {
        const std::uint32_t m = maskOf(c);
        return __builtin_bit_cast(float, (__builtin_bit_cast(std::uint32_t, a) & m) |
                                             (__builtin_bit_cast(std::uint32_t, b) & ~m));
    }
    [[gnu::always_inline]] static int select(bool c, int a, int b) {
        const std::uint32_t m = maskOf(c);
        return static_cast<int>((static_cast<std::uint32_t>(a) & m) |
                                (static_cast<std::uint32_t>(b) & ~m));
    }

    // ---- 3-vectors -------------------------------------------------------

    [[gnu::always_inline]] static F4 vec(float x, float y, float z) { return F4{x, y, z, 0.0f}; }
    [[gnu::always_inline]] static F4 splat4(float s) { return F4{s, s, s, s}; }

    // (a.x*b.x + a.y*b.y) + a.z*b.z.
    [[gnu::always_inline]] static float dot(F4 a, F4 b) {
        const F4 p = a * b;
        return (p[0] + p[1]) + p[2];
    }

    [[gnu::always_inline]] static float sqrtf(float x) { return __builtin_sqrtf(x); }

    [[gnu::always_inline]] static F4 normalize(F4 v) { return v / splat4(sqrtf(dot(v, v))); }

    // ---- generator ---------------------------------------------------------

    // randF32's n for the generator output v: the correctly rounded unsigned
    // conversion scaled by 2^-64 (exact).
    [[gnu::always_inline]] static float unitOf(std::uint64_t v) { return Ops::unitOf(v); }

    struct Rng {
        std::uint64_t s0, s1, s2, s3;

        [[gnu::always_inline]] static std::uint64_t rotl(std::uint64_t x, int k) {
            return (x << k) | (x >> (64 - k));
        }

        [[gnu::always_inline]] std::uint64_t next() {
            const std::uint64_t result = rotl(s0 + s3, 23) + s0;
            const std::uint64_t t = s1 << 17;
            s2 ^= s0;
            s3 ^= s1;
            s1 ^= s2;
            s0 ^= s3;
            s2 ^= t;
            s3 = rotl(s3, 45);
            return result;
        }

        [[gnu::always_inline]] float unit() { return unitOf(next()); }

        // randF32(min, max) with l = max - min formed by the caller.
        [[gnu::always_inline]] float range(float min, float l) { return unit() * l + min; }

        // randSphere: the first of at most ten candidates in [-1, 1]^3
        // (l = 2) that lies inside the unit ball, else the tenth.
        //
        // A candidate is inside about half the time, so a loop that stops
        // at the first one inside mispredicts its exit often. Instead the
        // candidates are drawn a few at a time, tested side by side in
        // vector lanes (the same operations as one at a time), and the state
        // is put back to just after the first one inside; another round is
        // needed only when all of a round are outside. Drawing ahead wastes
        // work on the candidates after the first inside, while a smaller
        // round misses more often: three at a time pays off where a
        // conversion is one instruction (AVX-512; four measured slower), two
        // at a time elsewhere (Ops::kSphereBatch).
        [[gnu::always_inline]] F4 sphere() {
            constexpr int K = Ops::kSphereBatch;
            static_assert(K == 2 || K == 3);
            F4 p;
            if constexpr (K == 3) {
                // The tenth is drawn alone.
                if (round<3>(p) || round<3>(p) || round<3>(p)) return p;
                (void)round<1, 0>(p);
            } else {
                if (round<2>(p) || round<2>(p) || round<2>(p) || round<2>(p)) return p;
                (void)round<2, 1>(p);
            }
            return p;
        }

        // K candidates; when one lies inside, the state after the first
        // such, and true. In the last round, candidate `tenth` counts as
        // inside whatever it is.
        template <int K, int tenth = -1>
        [[gnu::always_inline]] bool round(F4& point) {
            Rng after[K];
            float x[4], y[4], z[4];
            if constexpr (K < 4) {
                for (int k = K; k < 4; ++k) x[k] = y[k] = z[k] = 1.0f;  // outside
            }
            for (int k = 0; k < K; ++k) {
                x[k] = range(-1.0f, 2.0f);
                y[k] = range(-1.0f, 2.0f);
                z[k] = range(-1.0f, 2.0f);
                after[k] = *this;
            }
            const F4 xs = F4{x[0], x[1], x[2], x[3]};
            const F4 ys = F4{y[0], y[1], y[2], y[3]};
            const F4 zs = F4{z[0], z[1], z[2], z[3]};
            const F4 lengthSquared = (xs * xs + ys * ys) + zs * zs;
            unsigned inside =
                static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(lengthSquared, splat4(1.0f))));
            if constexpr (tenth >= 0) inside |= 1u << tenth;
            if (inside == 0) return false;
            const unsigned k = static_cast<unsigned>(__builtin_ctz(inside));
            *this = after[k];
            point = vec(x[k], y[k], z[k]);
            return true;
        }

        // The draws of randSphere without its result.
        [[gnu::always_inline]] void skipSphere() { (void)sphere(); }
    };

    // ---- scene queries ----------------------------------------------------

    // The slab test of every box at once, with the scalar test's operations
    // in each lane. The direction's signs pick which corner gives the entry
    // distance on each axis (-0 counts as non-negative).
    struct Slabs {
        Lanes tmin, tmax;
        Mask rejected;
    };

    [[gnu::always_inline]] static Slabs boxSlabs(F4 o, F4 d) {
        if constexpr (Ops::kSharedSlabs) {
            Reg t[6][kRegs];
            Ops::sharedSlabs(o, d, t);
            auto lanes = [](const Reg(&r)[kRegs]) {
                Lanes v;
                for (int i = 0; i < kRegs; ++i) v.r[i] = r[i];
                return v;
            };
            return combineSlabs(lanes(t[0]), lanes(t[1]), lanes(t[2]), lanes(t[3]), lanes(t[4]),
                                lanes(t[5]));
        } else {
            return boxSlabsPerBox(o, d);
        }
    }

    // Combines the x slab [tmin, tmax] with the y and z slabs: a box lane is
    // rejected where the intervals do not overlap, and [tmin, tmax] narrows
    // to their intersection, y first, then z.
    [[gnu::always_inline]] static Slabs combineSlabs(Lanes tmin, Lanes tmax, const Lanes& tymin,
                                                     const Lanes& tymax, const Lanes& tzmin,
                                                     const Lanes& tzmax) {
        Mask rejected = maskOr(compare<_CMP_GT_OQ>(tmin, tymax), compare<_CMP_GT_OQ>(tymin, tmax));
        tmin = raiseTo(tymin, tmin);
        tmax = lowerTo(tymax, tmax);
        rejected = maskOr(
            rejected, maskOr(compare<_CMP_GT_OQ>(tmin, tzmax), compare<_CMP_GT_OQ>(tzmin, tmax)));
        tmin = raiseTo(tzmin, tmin);
        tmax = lowerTo(tzmax, tmax);
        return {tmin, tmax, rejected};
    }

    // Six divisions of all box lanes, each box's own corners.
    [[gnu::always_inline]] static Slabs boxSlabsPerBox(F4 o, F4 d) {
        auto slab = [&](const float(&corners)[3][2][16], int axis) {
            // Indexed by sign arithmetically: a selection would compile to
            // a branch on the direction's signs.
            const float* row = corners[axis][0] + 16 * static_cast<int>(d[axis] < 0.0f);
            return (load(row) - broadcast(o[axis])) / broadcast(d[axis]);
        };
        return combineSlabs(slab(kBoxes.entry, 0), slab(kBoxes.exit, 0), slab(kBoxes.entry, 1),
                            slab(kBoxes.exit, 1), slab(kBoxes.entry, 2), slab(kBoxes.exit, 2));
    }

    // Box lanes that rayCube(r, box, kNearDistance, kFarDistance) reports as hit. The unused
    // lanes hold NaN corners and never hit.
    [[gnu::always_inline]] static Mask boxHitMask(const Slabs& s) {
        const Mask inWindow = maskAnd(compare<_CMP_GT_OQ>(broadcast(kFarDistance), s.tmin),
                                      compare<_CMP_GT_OQ>(s.tmax, broadcast(kNearDistance)));
        return andNot(inWindow, s.rejected);
    }

    // A distance and whether the object's test reports it, both in every
    // lane of a vector: the choice of the nearest then stays in vector
    // registers (compare and select), off the integer side, where it would
    // add latency on every bounce. Where the plain tests return early, the
    // values computed on here are NaN or fail the final comparisons anyway,
    // so no branch is needed (the sphere takes one, for speed only).
    struct Candidate {
        I4 hit;
        F4 t;
    };

    // intersect::rayPlane for the normal (0, 1, 0): the denominator dot(n, d)
    // is d.y and the distance's numerator dot(n, point - o) is point.y - o.y.
    // Both are the full dot products bit for bit: 0 * d.x and 0 * d.z are
    // zeros, and adding a zero to a non-zero value leaves it unchanged. Where
    // d.y is zero the sums may differ in the sign of the zero, but the test
    // denominator > kPlaneMinDenominator fails either way; where point.y - o.y
    // is zero it is +0, and so is the full sum (+0 plus zeros of any sign).
    // This holds for a ray whose components are finite (or, for the
    // direction, all NaN): a lone infinite or NaN component would make the
    // full products NaN. Every ray the integrator traces is such a ray: it
    // starts at the camera or at a hit position and points along a
    // normalised vector.
    [[gnu::always_inline]] static Candidate plane(F4 o, F4 d) {
        const F4 denominator = splat4(d[1]);
        const F4 t = splat4(kPlane.point.y - o[1]) / denominator;
        return {(denominator > kPlaneMinDenominator) & (t >= 0.0f), t};
    }

    [[gnu::always_inline]] static Candidate sphere(F4 o, F4 d) {
        const F4 oc = o - vec(kSphere.center.x, kSphere.center.y, kSphere.center.z);
        const float a = dot(d, d);
        const float b = 2.0f * dot(d, oc);
        const float c = dot(oc, oc) - kSphere.radius * kSphere.radius;
        const float discriminant = b * b - (4.0f * a) * c;
        // Most rays pass the sphere by; the branch is predictable, and skips
        // the square root and the divisions. (A NaN discriminant goes on and
        // fails the tests below, as in the plain test.)
        if (discriminant < 0.0f) [[likely]]
            return {I4{}, F4{}};
        const float root = sqrtf(discriminant);
        const F4 twoA = splat4(2.0f * a);
        const F4 t0 = splat4(-b - root) / twoA;
        const F4 t1 = splat4(-b + root) / twoA;
        const I4 nearAhead = t0 >= kNearDistance;
        const I4 farAhead = t1 >= kNearDistance;
        // Both ahead: the smaller (t0 < t1 ? t0 : t1). Only the far one: t1.
        return {farAhead, (nearAhead & (t0 < t1)) ? t0 : t1};
    }

    struct Hit {
        int code;  // kHitNone, a face (box), kHitPlane or kHitSphere
        F4 t;      // the distance in every lane
    };

    // getNormalAt(const Cube&, Vec3) for every box lane at once, each at its own entry
    // point o + d * tmin (the position the query reports if that box is
    // nearest), as a face code; where the plane rides in lane 0,
    // `planeCode` there (that lane's NaN faces match nothing).
    [[gnu::always_inline]] static Lanes faceCodes(F4 o, F4 d, const Lanes& tmin, int planeCode) {
        const Lanes x = broadcast(o[0]) + broadcast(d[0]) * tmin;
        const Lanes y = broadcast(o[1]) + broadcast(d[1]) * tmin;
        const Lanes z = broadcast(o[2]) + broadcast(d[2]) * tmin;
        // The first face matched wins, so the last selection is the first face.
        Lanes code = codeLanes(kFaceNone);
        if constexpr (kPlaneInReduction) code = inPlaneLane(codeLanes(planeCode), code);
        code = select(compare<_CMP_GE_OQ>(z, load(kBoxes.faceMaxZ)), codeLanes(5), code);
        code = select(compare<_CMP_LE_OQ>(z, load(kBoxes.faceMinZ)), codeLanes(4), code);
        code = select(compare<_CMP_GE_OQ>(y, load(kBoxes.faceMaxY)), codeLanes(3), code);
        code = select(compare<_CMP_LE_OQ>(y, load(kBoxes.faceMinY)), codeLanes(2), code);
        code = select(compare<_CMP_GE_OQ>(x, load(kBoxes.faceMaxX)), codeLanes(1), code);
        code = select(compare<_CMP_LE_OQ>(x, load(kBoxes.faceMinX)), codeLanes(0), code);
        return code;
    }

    // Lane 0 of `plane`, the other lanes of `rest`.
    [[gnu::always_inline]] static Lanes inPlaneLane(const Lanes& plane, const Lanes& rest) {
        static_assert(kFirstBoxLane == 1, "the plane's lane is lane 0, before the boxes");
        Lanes out = rest;
        out.r[0] = Ops::withFirstLane(plane.r[0], rest.r[0]);
        return out;
    }

    // intersect::rayScene's choice: the nearest distance below kFarDistance, the
    // earliest object (plane, boxes in order, sphere) among equal ones.
    // The face of the box hit is found with the distance, not after it.
    //
    // Where the plane rides in lane 0 (kPlaneInReduction), the plane and the
    // boxes meet in one reduction: the plane's distance (+infinity unless it
    // reports one below kFarDistance) with its code (kHitPlane, or kHitNone
    // when it misses) in lane 0, the boxes in the lanes after it (+infinity
    // unless hit). The first of the smallest lanes wins, so the plane wins a
    // tie with a box, and where nothing is hit lane 0 comes out with
    // kHitNone. That takes the comparison with the plane off the end of the
    // query; elsewhere the nearest box is compared with the plane after the
    // reduction.
    [[gnu::always_inline]] static Hit nearest(F4 o, F4 d) {
        const float inf = __builtin_inff();
        const Candidate p = plane(o, d);
        const I4 planeHits = p.hit & (p.t < kFarDistance);
        const Slabs s = boxSlabs(o, d);
        F4 best;
        int code;
        if constexpr (kPlaneInReduction) {
            const float planeT = (planeHits ? p.t : splat4(inf))[0];
            const int planeCode = select(planeHits[0] != 0, kHitPlane, kHitNone);
            const LaneMin first = firstMin(
                select(boxHitMask(s), s.tmin, inPlaneLane(broadcast(planeT), broadcast(inf))),
                faceCodes(o, d, s.tmin, planeCode));
            best = first.t;
            code = first.code;
        } else {
            // The first of the smallest distances among the box lanes that
            // hit (+infinity where none does), against the plane's.
            best = planeHits ? p.t : splat4(kFarDistance);
            const LaneMin box = firstMin(select(boxHitMask(s), s.tmin, broadcast(inf)),
                                         faceCodes(o, d, s.tmin, kHitNone));
            const I4 boxWins = box.t < best;
            best = boxWins ? box.t : best;
            code =
                select(boxWins[0] != 0, box.code, select(planeHits[0] != 0, kHitPlane, kHitNone));
        }

        // The sphere test is the longest computation here; it rarely wins,
        // and the branch keeps it off the path to the result when it does
        // not.
        const Candidate sp = sphere(o, d);
        if ((sp.hit & (sp.t < best) & (sp.t < kFarDistance))[0]) [[unlikely]] {
            best = sp.t;
            code = kHitSphere;
        }
        return {code, best};
    }

    // Whether something lies on the ray at a distance of at most `limit`
    // (below kFarDistance): the shadow test's "occluded", answered without finding
    // the nearest. A NaN limit counts every hit as occluding, as the
    // comparison "limit < distance" fails for it.
    [[gnu::always_inline]] static bool occluded(F4 o, F4 d, float limit) {
        const Candidate p = plane(o, d);
        const Slabs s = boxSlabs(o, d);
        const Candidate sp = sphere(o, d);
        const F4 l = splat4(limit);
        const I4 blocks = (p.hit & (p.t < kFarDistance) & ~(l < p.t)) |
                          (sp.hit & (sp.t < kFarDistance) & ~(l < sp.t));
        const unsigned boxesBlock =
            bitsOf(maskAnd(boxHitMask(s), compare<_CMP_NLT_UQ>(broadcast(limit), s.tmin)));
        return (blocks[0] != 0) | (boxesBlock != 0);
    }

    // Whether intersect::rayScene finds anything: the nearest hit exists
    // exactly when some object reports a distance below kFarDistance.
    [[gnu::always_inline]] static bool hitsAnything(F4 o, F4 d) {
        return occluded(o, d, __builtin_inff());
    }

    // The normal intersect::rayScene reports.
    [[gnu::always_inline]] static F4 normalAt(int code, F4 position) {
        if (code == kHitSphere) [[unlikely]] {
            return normalize(position - vec(kSphere.center.x, kSphere.center.y, kSphere.center.z));
        }
        F4 n;
        std::memcpy(&n, kHitNormals[code], sizeof n);
        return n;
    }

    struct SceneHit {
        bool hit;
        int code;
        float t;
        F4 position;
        F4 normal;
    };

    // What intersect::rayScene returns: hit, face code, distance, position
    // and normal.
    [[gnu::always_inline]] static SceneHit hitScene(F4 o, F4 d) {
        const Hit hit = nearest(o, d);
        if (hit.code == kHitNone) return {false, kHitNone, 0.0f, F4{}, F4{}};
        const F4 position = o + d * hit.t;
        return {true, hit.code, hit.t[0], position, normalAt(hit.code, position)};
    }

    // ---- integrator -------------------------------------------------------

    // v with its sign bits flipped when flip is 1.
    [[gnu::always_inline]] static F4 flipped(F4 v, unsigned flip) {
        using U4 = std::uint32_t __attribute__((vector_size(16)));
        return __builtin_bit_cast(F4, __builtin_bit_cast(U4, v) ^ (flip << 31));
    }

    // normalize(randHemi's p): unitP = normalize(p), negated when p points
    // away from `normal`.
    [[gnu::always_inline]] static F4 towards(F4 normal, F4 p, F4 unitP) {
        return flipped(unitP, dot(normal, p) < 0.0f);
    }

    // Bit c set when dot(kHitNormals[c], p) < 0, for the eight fixed
    // normals at once (the same products and sums as dot, lane by lane).
    [[gnu::always_inline]] static unsigned flipsFor(F4 p) {
        unsigned bits = 0;
        for (int half = 0; half < 2; ++half) {
            F4 nx, ny, nz;
            std::memcpy(&nx, kHitNormalsX + 4 * half, sizeof nx);
            std::memcpy(&ny, kHitNormalsY + 4 * half, sizeof ny);
            std::memcpy(&nz, kHitNormalsZ + 4 * half, sizeof nz);
            const F4 d = (nx * p[0] + ny * p[1]) + nz * p[2];
            bits |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d, F4{}))) << (4 * half);
        }
        return bits;
    }

    // raytrace: the light gathered by one path (one channel of it).
    [[gnu::always_inline]] static float path(Rng& g, F4 dir) {
        const float lightX = g.range(kLight.min.x, kLight.max.x - kLight.min.x);
        const float lightY = g.range(kLight.min.y, kLight.max.y - kLight.min.y);
        const float lightZ = g.range(kLight.min.z, kLight.max.z - kLight.min.z);
        const F4 light = vec(lightX, lightY, lightZ);

        F4 origin = vec(kCamera.x, kCamera.y, kCamera.z);
        float accum = 0.0f;
        for (int bounce = 0; bounce < 3; ++bounce) {
            const SceneHit hit = hitScene(origin, dir);
            if (!hit.hit) return accum;
            const F4 position = hit.position;
            const F4 normal = hit.normal;
            origin = position;

            const float cosTheta = dot(normal, -dir);
            const float reflectance =
                kReflectanceAtNormal + (1.0f - kReflectanceAtNormal) * pow5(1.0f - cosTheta);
            const float r = g.unit();  // randF32(0, 1): n * 1 + 0 is n for n >= 0

            // randHemiDir(n) = normalize(towards(n, p)) for the one sphere
            // point both branches draw. Negating p changes neither its
            // length nor the magnitudes of the quotients, so this equals
            // towards(n, normalize(p)) bit for bit, and normalize(p), which
            // depends only on the generator, is ready before the hit is.
            const F4 p = g.sphere();
            const F4 unitP = normalize(p);
            const unsigned flips = flipsFor(p);

            if (r <= reflectance) {
                const F4 reflected = dir - normal * splat4(2.0f * dot(dir, normal));
                const F4 spread = towards(reflected, p, unitP);
                dir = normalize(reflected + spread * splat4(kGlossySpread));
                continue;
            }

            const F4 toLight = light - position;
            const float lightDistance = sqrtf(dot(toLight, toLight));
            const F4 lightDir = toLight / splat4(lightDistance);
            const float cosLight = dot(normal, lightDir);
            const float diffuse = cosLight > 0.0f ? cosLight : 0.0f;
            // occlusion * diffuse is +0 when occluded, and accum >= +0 stays
            // unchanged by adding it: adding nothing is the same.
            accum = accum + select(occluded(position, lightDir, lightDistance), 0.0f, diffuse);
            // randHemi's test dot(normal, p) < 0, for box and plane normals
            // taken from the table made before the hit was known.
            unsigned flip = (flips >> hit.code) & 1u;
            if (hit.code == kHitSphere) [[unlikely]]
                flip = dot(normal, p) < 0.0f;
            dir = flipped(unitP, flip);
        }

        // The fourth hit always reflects and its ray is not traced: nothing
        // of it is used but whether it exists, which decides whether its
        // draws (r and the hemisphere candidates) happen.
        if (hitsAnything(origin, dir)) [[likely]] {
            (void)g.next();
            g.skipSphere();
        }
        return accum;
    }

    [[gnu::always_inline]] static float pow5(float base) {
        const float base2 = base * base;
        return (base2 * base2) * base;
    }

    [[gnu::always_inline]] static std::uint8_t toneMap(float average) {
        float c = average > 0.0f ? average : 0.0f;
        c = (c * kToneFactor) / (c + 1.0f);
        c = sqrtf(c);
        c = c < 1.0f ? c : 1.0f;
        return static_cast<std::uint8_t>(c * 255.0f);
    }

    // renderPixelReference's result for the same state; `state` is read
    // once and written once.
    static std::uint32_t renderPixel(Xoshiro256pp& state, std::int32_t ix, std::int32_t iy,
                                     std::uint64_t width, std::uint64_t height,
                                     std::uint64_t samples) {
        return finishPixel(state, ix, iy, width, height, samples, 0, 0.0f);
    }

    // finishPixelReference's result for the same state.
    static std::uint32_t finishPixel(Xoshiro256pp& state, std::int32_t ix, std::int32_t iy,
                                     std::uint64_t width, std::uint64_t height,
                                     std::uint64_t samples, std::uint64_t done, float sum) {
        const float size = static_cast<float>(width < height ? width : height);
        const auto cix = static_cast<std::int32_t>(static_cast<std::uint32_t>(ix) -
                                                   static_cast<std::uint32_t>(width / 2));
        const auto ciy = static_cast<std::int32_t>(static_cast<std::uint32_t>(iy) -
                                                   static_cast<std::uint32_t>(height / 2));
        const float planeX = static_cast<float>(cix) / size;
        const float planeY = static_cast<float>(ciy) / size;
        const float s = 1.0f / size;
        const float jitterRange = s - -s;

        Rng g{state.s0, state.s1, state.s2, state.s3};
        float color = sum;
        for (std::uint64_t i = done; i < samples; ++i) {
            const float jx = g.range(-s, jitterRange);
            const float jy = g.range(-s, jitterRange);
            const F4 dir = normalize(vec(planeX + jx, planeY + jy, 1.0f));
            color = color + path(g, dir);
        }
        state = {g.s0, g.s1, g.s2, g.s3};

        const std::uint8_t c = toneMap(color / static_cast<float>(samples));
        return 0xFF000000u | std::uint32_t{c} << 16 | std::uint32_t{c} << 8 | c;
    }

    // ---- entry points -------------------------------------------------------

    static QueryResult query(const Vec3& origin, const Vec3& dir) {
        const SceneHit h = hitScene(vec(origin.x, origin.y, origin.z), vec(dir.x, dir.y, dir.z));
        return {h.hit,
                h.t,
                {h.position[0], h.position[1], h.position[2]},
                {h.normal[0], h.normal[1], h.normal[2]}};
    }

    static bool occludedRay(const Vec3& origin, const Vec3& dir, float limit) {
        return occluded(vec(origin.x, origin.y, origin.z), vec(dir.x, dir.y, dir.z), limit);
    }

    static void randSphere(Xoshiro256pp& state, float (&point)[3]) {
        Rng g{state.s0, state.s1, state.s2, state.s3};
        const F4 p = g.sphere();
        state = {g.s0, g.s1, g.s2, g.s3};
        point[0] = p[0];
        point[1] = p[1];
        point[2] = p[2];
    }

    static constexpr Build build() {
        return {TRACER_FAST_TARGET, renderPixel, finishPixel, query,
                occludedRay,        unitOf,      randSphere};
    }
};

}  // namespace tracer::fast
