// The fast integrator for SSE2, the x86-64 baseline that runs everywhere:
// its lane operations, four lanes per register, three registers for the
// boxes.
#define TRACER_FAST_TARGET "sse2"
#include "tracer/fast_kernel.hpp"

namespace tracer::fast {
namespace {

struct Sse2 {
    using Reg = __m128;
    using MaskReg = __m128;  // all-ones lanes for true
    static constexpr int kRegs = 3;
    static constexpr int kRegLanes = 4;
    // The unsigned conversion takes several instructions: two candidates a
    // round waste less.
    static constexpr int kSphereBatch = 2;
    static constexpr bool kSharedSlabs = false;
    static constexpr bool kPlaneInReduction = false;

    [[gnu::always_inline]] static Reg load(const float* p) { return _mm_load_ps(p); }
    [[gnu::always_inline]] static Reg broadcast(float s) { return _mm_set1_ps(s); }
    [[gnu::always_inline]] static Reg larger(Reg a, Reg b) { return _mm_max_ps(a, b); }
    [[gnu::always_inline]] static Reg smaller(Reg a, Reg b) { return _mm_min_ps(a, b); }

    // SSE2 has one instruction per predicate rather than an immediate.
    template <int kPredicate>
    [[gnu::always_inline]] static MaskReg compare(Reg a, Reg b) {
        if constexpr (kPredicate == _CMP_GT_OQ) return _mm_cmpgt_ps(a, b);
        else if constexpr (kPredicate == _CMP_GE_OQ) return _mm_cmpge_ps(a, b);
        else if constexpr (kPredicate == _CMP_LT_OQ) return _mm_cmplt_ps(a, b);
        else if constexpr (kPredicate == _CMP_LE_OQ) return _mm_cmple_ps(a, b);
        else {
            static_assert(kPredicate == _CMP_NLT_UQ, "a predicate SSE2 has no instruction for");
            return _mm_cmpnlt_ps(a, b);
        }
    }
    [[gnu::always_inline]] static Reg select(MaskReg m, Reg ifTrue, Reg ifFalse) {
        return _mm_or_ps(_mm_and_ps(m, ifTrue), _mm_andnot_ps(m, ifFalse));
    }

    [[gnu::always_inline]] static MaskReg maskAnd(MaskReg a, MaskReg b) { return _mm_and_ps(a, b); }
    [[gnu::always_inline]] static MaskReg maskOr(MaskReg a, MaskReg b) { return _mm_or_ps(a, b); }
    [[gnu::always_inline]] static MaskReg andNot(MaskReg a, MaskReg b) {
        return _mm_andnot_ps(b, a);  // the instruction's operands the other way round
    }
    [[gnu::always_inline]] static unsigned bits(MaskReg m) {
        return static_cast<unsigned>(_mm_movemask_ps(m));
    }

    // Within each register: neighbours, then pairs; then the registers,
    // the higher two first so that the lower side stays the lower lanes.
    [[gnu::always_inline]] static LaneMin firstMin(const Reg (&t)[3], const Reg (&code)[3]) {
        __m128 m[3], c[3];
        auto step = [](__m128& mi, __m128& ci, __m128 higherT, __m128 higherC) {
            const __m128 smaller = _mm_cmplt_ps(higherT, mi);
            mi = _mm_min_ps(higherT, mi);
            ci = select(smaller, higherC, ci);
        };
        for (int i = 0; i < 3; ++i) {
            m[i] = t[i];
            c[i] = code[i];
            step(m[i], c[i], _mm_shuffle_ps(m[i], m[i], 0xB1), _mm_shuffle_ps(c[i], c[i], 0xB1));
            step(m[i], c[i], _mm_shuffle_ps(m[i], m[i], 0x4E), _mm_shuffle_ps(c[i], c[i], 0x4E));
        }
        step(m[1], c[1], m[2], c[2]);
        step(m[0], c[0], m[1], c[1]);
        return {_mm_shuffle_ps(m[0], m[0], 0), __builtin_bit_cast(int, c[0][0])};
    }

    [[gnu::always_inline]] static float unitOf(std::uint64_t v) {
        return unitOfBySignedConversion(v);
    }
};

}  // namespace

constinit const Build kBuildSse2 = FastCore<Sse2>::build();

}  // namespace tracer::fast

TRACER_FAST_END
