// The fast integrator for AVX-512 (F, VL, BW, DQ, with AVX2, BMI1/2 and
// POPCNT): its lane operations, sixteen lanes in one register. The code of
// this file runs only where the CPU has every extension named below.
#define TRACER_FAST_TARGET "avx2,bmi,bmi2,popcnt,avx512f,avx512vl,avx512bw,avx512dq"
#include "tracer/fast_kernel.hpp"

namespace tracer::fast {
namespace {

struct Avx512 {
    using Reg = __m512;
    using MaskReg = __mmask16;
    static constexpr int kRegs = 1;
    static constexpr int kRegLanes = 16;
    // A conversion is one instruction: three candidates a round pay off
    // (four waste more than they save).
    static constexpr int kSphereBatch = 3;
    static constexpr bool kSharedSlabs = true;
    // Measured faster here, slower in the AVX2 and SSE2 builds.
    static constexpr bool kPlaneInReduction = true;
    static constexpr const SharedSlabs& kShared = kSharedFrom<firstBoxLane(kPlaneInReduction)>;

    [[gnu::always_inline]] static Reg load(const float* p) { return _mm512_load_ps(p); }
    [[gnu::always_inline]] static Reg broadcast(float s) { return _mm512_set1_ps(s); }
    // The zero-masked forms here and below with an all-ones mask: they are
    // the plain instructions, but the plain intrinsics read an "undefined"
    // register that GCC 12 warns about.
    [[gnu::always_inline]] static Reg larger(Reg a, Reg b) {
        return _mm512_maskz_max_ps(0xFFFF, a, b);
    }
    [[gnu::always_inline]] static Reg smaller(Reg a, Reg b) {
        return _mm512_maskz_min_ps(0xFFFF, a, b);
    }

    template <int kPredicate>
    [[gnu::always_inline]] static MaskReg compare(Reg a, Reg b) {
        return _mm512_cmp_ps_mask(a, b, kPredicate);
    }
    [[gnu::always_inline]] static Reg select(MaskReg m, Reg ifTrue, Reg ifFalse) {
        return _mm512_mask_blend_ps(m, ifFalse, ifTrue);
    }
    [[gnu::always_inline]] static Reg withFirstLane(Reg a, Reg b) {
        return _mm512_mask_blend_ps(1, b, a);
    }

    // Through the mask-register intrinsics: GCC 12 moves plain integer
    // operations on masks through general registers and back.
    [[gnu::always_inline]] static MaskReg maskAnd(MaskReg a, MaskReg b) {
        return _kand_mask16(a, b);
    }
    [[gnu::always_inline]] static MaskReg maskOr(MaskReg a, MaskReg b) { return _kor_mask16(a, b); }
    [[gnu::always_inline]] static MaskReg andNot(MaskReg a, MaskReg b) {
        return _kandn_mask16(b, a);  // the instruction's operands the other way round
    }
    [[gnu::always_inline]] static unsigned bits(MaskReg m) { return _cvtmask16_u32(m); }

    // Pairs of neighbouring lanes, then pairs of pairs, then 128-bit
    // quarters and halves.
    [[gnu::always_inline]] static LaneMin firstMin(const Reg (&t)[1], const Reg (&code)[1]) {
        __m512 m = t[0];
        __m512 c = code[0];
        auto step = [&](__m512 higherT, __m512 higherC) {
            const __mmask16 smaller = _mm512_cmp_ps_mask(higherT, m, _CMP_LT_OQ);
            m = _mm512_maskz_min_ps(0xFFFF, higherT, m);
            c = _mm512_mask_mov_ps(c, smaller, higherC);
        };
        step(_mm512_maskz_permute_ps(0xFFFF, m, 0xB1), _mm512_maskz_permute_ps(0xFFFF, c, 0xB1));
        step(_mm512_maskz_permute_ps(0xFFFF, m, 0x4E), _mm512_maskz_permute_ps(0xFFFF, c, 0x4E));
        step(_mm512_maskz_shuffle_f32x4(0xFFFF, m, m, 0xB1),
             _mm512_maskz_shuffle_f32x4(0xFFFF, c, c, 0xB1));
        step(_mm512_maskz_shuffle_f32x4(0xFFFF, m, m, 0x4E),
             _mm512_maskz_shuffle_f32x4(0xFFFF, c, c, 0x4E));
        return {__builtin_shufflevector(m, m, 0, 0, 0, 0), __builtin_bit_cast(int, c[0])};
    }

    // The unsigned conversion instruction rounds as randF32 requires.
    [[gnu::always_inline]] static float unitOf(std::uint64_t v) {
        return static_cast<float>(v) * 0x1p-64f;
    }

    // Two divisions of 16 lanes for the distinct coordinates, then each box
    // lane's distances picked out of those 32 lanes.
    [[gnu::always_inline]] static void sharedSlabs(F4 o, F4 d, Reg (&out)[6][1]) {
        // The permutes read lanes 0 to 2 only: the 3-vectors need no
        // broadcast, a zero extension (free) will do.
        const __m512 o16 = _mm512_zextps128_ps512(o);
        const __m512 d16 = _mm512_zextps128_ps512(d);
        const __m512i axisLow = _mm512_load_si512(kShared.axis);
        const __m512i axisHigh = _mm512_load_si512(kShared.axis + 16);
        const __m512 low =
            _mm512_div_ps(_mm512_sub_ps(_mm512_load_ps(kShared.coord),
                                        _mm512_maskz_permutexvar_ps(0xFFFF, axisLow, o16)),
                          _mm512_maskz_permutexvar_ps(0xFFFF, axisLow, d16));
        const __m512 high =
            _mm512_div_ps(_mm512_sub_ps(_mm512_load_ps(kShared.coord + 16),
                                        _mm512_maskz_permutexvar_ps(0xFFFF, axisHigh, o16)),
                          _mm512_maskz_permutexvar_ps(0xFFFF, axisHigh, d16));
        // The lane tables are indexed by sign arithmetically: a selection
        // would compile to a branch on the direction's signs.
        for (int axis = 0; axis < 3; ++axis) {
            const int negative = static_cast<int>(d[axis] < 0.0f);
            const int* entry = kShared.entryLane[axis][0] + 16 * negative;
            const int* exit = kShared.exitLane[axis][0] + 16 * negative;
            out[2 * axis][0] = _mm512_permutex2var_ps(low, _mm512_load_si512(entry), high);
            out[2 * axis + 1][0] = _mm512_permutex2var_ps(low, _mm512_load_si512(exit), high);
        }
    }
};

}  // namespace

constinit const Build kBuildAvx512 = FastCore<Avx512>::build();

}  // namespace tracer::fast

TRACER_FAST_END
