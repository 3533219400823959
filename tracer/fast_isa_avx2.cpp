// The fast integrator for AVX2 (with BMI1/2 and POPCNT): its lane
// operations, eight lanes per register, two registers for the boxes. The
// code of this file runs only where the CPU has every extension named below.
#define TRACER_FAST_TARGET "avx2,bmi,bmi2,popcnt"
#include "tracer/fast_kernel.hpp"

namespace tracer::fast {
namespace {

struct Avx2 {
    using Reg = __m256;
    using MaskReg = __m256;  // all-ones lanes for true
    static constexpr int kRegs = 2;
    static constexpr int kRegLanes = 8;
    // The unsigned conversion takes several instructions: two candidates a
    // round waste less.
    static constexpr int kSphereBatch = 2;
    static constexpr bool kSharedSlabs = true;
    static constexpr bool kPlaneInReduction = false;
    static constexpr const SharedSlabs& kShared = kSharedFrom<firstBoxLane(kPlaneInReduction)>;

    [[gnu::always_inline]] static Reg load(const float* p) { return _mm256_load_ps(p); }
    [[gnu::always_inline]] static Reg broadcast(float s) { return _mm256_set1_ps(s); }
    [[gnu::always_inline]] static Reg larger(Reg a, Reg b) { return _mm256_max_ps(a, b); }
    [[gnu::always_inline]] static Reg smaller(Reg a, Reg b) { return _mm256_min_ps(a, b); }

    template <int kPredicate>
    [[gnu::always_inline]] static MaskReg compare(Reg a, Reg b) {
        return _mm256_cmp_ps(a, b, kPredicate);
    }
    [[gnu::always_inline]] static Reg select(MaskReg m, Reg ifTrue, Reg ifFalse) {
        return _mm256_blendv_ps(ifFalse, ifTrue, m);
    }

    [[gnu::always_inline]] static MaskReg maskAnd(MaskReg a, MaskReg b) {
        return _mm256_and_ps(a, b);
    }
    [[gnu::always_inline]] static MaskReg maskOr(MaskReg a, MaskReg b) {
        return _mm256_or_ps(a, b);
    }
    [[gnu::always_inline]] static MaskReg andNot(MaskReg a, MaskReg b) {
        return _mm256_andnot_ps(b, a);  // the instruction's operands the other way round
    }
    [[gnu::always_inline]] static unsigned bits(MaskReg m) {
        return static_cast<unsigned>(_mm256_movemask_ps(m));
    }

    // Within each register: neighbours, pairs, halves; then the two
    // registers, the lower first.
    [[gnu::always_inline]] static LaneMin firstMin(const Reg (&t)[2], const Reg (&code)[2]) {
        __m256 m[2], c[2];
        auto step = [](__m256& mi, __m256& ci, __m256 higherT, __m256 higherC) {
            const __m256 smaller = _mm256_cmp_ps(higherT, mi, _CMP_LT_OQ);
            mi = _mm256_min_ps(higherT, mi);
            ci = _mm256_blendv_ps(ci, higherC, smaller);
        };
        for (int i = 0; i < 2; ++i) {
            m[i] = t[i];
            c[i] = code[i];
            step(m[i], c[i], _mm256_permute_ps(m[i], 0xB1), _mm256_permute_ps(c[i], 0xB1));
            step(m[i], c[i], _mm256_permute_ps(m[i], 0x4E), _mm256_permute_ps(c[i], 0x4E));
            step(m[i], c[i], _mm256_permute2f128_ps(m[i], m[i], 1),
                 _mm256_permute2f128_ps(c[i], c[i], 1));
        }
        step(m[0], c[0], m[1], c[1]);
        return {__builtin_shufflevector(m[0], m[0], 0, 0, 0, 0), __builtin_bit_cast(int, c[0][0])};
    }

    [[gnu::always_inline]] static float unitOf(std::uint64_t v) {
        return unitOfBySignedConversion(v);
    }

    // Four divisions of 8 lanes for the distinct coordinates (a division
    // costs the divider as much at any width), then each box lane's
    // distances picked out of the two registers its axis' coordinates lie
    // in.
    [[gnu::always_inline]] static void sharedSlabs(F4 o, F4 d, Reg (&out)[6][2]) {
        // The lane permutes read lanes 0 to 2 only.
        const __m256 o8 = __builtin_shufflevector(o, F4{}, 0, 1, 2, 3, 4, 5, 6, 7);
        const __m256 d8 = __builtin_shufflevector(d, F4{}, 0, 1, 2, 3, 4, 5, 6, 7);
        __m256 q[4];
        for (int r = 0; r < 4; ++r) {
            const __m256i axis =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(kShared.axis + 8 * r));
            q[r] = _mm256_div_ps(_mm256_sub_ps(_mm256_load_ps(kShared.coord + 8 * r),
                                               _mm256_permutevar8x32_ps(o8, axis)),
                                 _mm256_permutevar8x32_ps(d8, axis));
        }
        // Lane j of the window: lane j % 8 of its first register, or of the
        // second when j >= 8 (bit 3, moved to the sign bit for the blend).
        auto pick = [&](int axis, const int* window) {
            const __m256i j = _mm256_load_si256(reinterpret_cast<const __m256i*>(window));
            const int first = kShared.windowStart[axis] / 8;
            return _mm256_blendv_ps(_mm256_permutevar8x32_ps(q[first], j),
                                    _mm256_permutevar8x32_ps(q[first + 1], j),
                                    _mm256_castsi256_ps(_mm256_slli_epi32(j, 28)));
        };
        // The lane tables are indexed by sign arithmetically: a selection
        // would compile to a branch on the direction's signs.
        for (int axis = 0; axis < 3; ++axis) {
            const int negative = static_cast<int>(d[axis] < 0.0f);
            const int* entry = kShared.entryInWindow[axis][0] + 16 * negative;
            const int* exit = kShared.exitInWindow[axis][0] + 16 * negative;
            for (int i = 0; i < 2; ++i) {
                out[2 * axis][i] = pick(axis, entry + 8 * i);
                out[2 * axis + 1][i] = pick(axis, exit + 8 * i);
            }
        }
    }
};

}  // namespace

constinit const Build kBuildAvx2 = FastCore<Avx2>::build();

}  // namespace tracer::fast

TRACER_FAST_END
