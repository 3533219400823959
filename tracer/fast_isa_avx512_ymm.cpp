// The fast integrator for AVX-512 at 256-bit width (VL, with F, BW, DQ, AVX2,
// BMI1/2 and POPCNT): the instructions of the AVX-512 build - mask
// registers, masked moves, two-register lane picks, the unsigned conversion -
// on eight lanes per register, two registers for the boxes. The nearest-hit
// query is a chain of dependent instructions, and on some cores (Intel's
// among them) a division, a minimum or a compare into a mask has a shorter
// latency at this width than at 512 bits. The code of this file runs only
// where the CPU has every extension named below.
#define TRACER_FAST_TARGET "avx2,bmi,bmi2,popcnt,avx512f,avx512vl,avx512bw,avx512dq"
#include "tracer/fast_kernel.hpp"

namespace tracer::fast {
namespace {

struct Avx512Ymm {
    using Reg = __m256;
    using MaskReg = __mmask8;
    static constexpr int kRegs = 2;
    static constexpr int kRegLanes = 8;
    // A conversion is one instruction, as in the AVX-512 build.
    static constexpr int kSphereBatch = 3;
    static constexpr bool kSharedSlabs = true;
    static constexpr bool kPlaneInReduction = true;
    static constexpr const SharedSlabs& kShared = kSharedFrom<firstBoxLane(kPlaneInReduction)>;

    [[gnu::always_inline]] static Reg load(const float* p) { return _mm256_load_ps(p); }
    [[gnu::always_inline]] static Reg broadcast(float s) { return _mm256_set1_ps(s); }
    [[gnu::always_inline]] static Reg larger(Reg a, Reg b) { return _mm256_max_ps(a, b); }
    [[gnu::always_inline]] static Reg smaller(Reg a, Reg b) { return _mm256_min_ps(a, b); }

    template <int kPredicate>
    [[gnu::always_inline]] static MaskReg compare(Reg a, Reg b) {
        return _mm256_cmp_ps_mask(a, b, kPredicate);
    }
    [[gnu::always_inline]] static Reg select(MaskReg m, Reg ifTrue, Reg ifFalse) {
        return _mm256_mask_blend_ps(m, ifFalse, ifTrue);
    }
    [[gnu::always_inline]] static Reg withFirstLane(Reg a, Reg b) {
        return _mm256_mask_blend_ps(1, b, a);
    }

    // Through the mask-register intrinsics: GCC 12 moves plain integer
    // operations on masks through general registers and back.
    [[gnu::always_inline]] static MaskReg maskAnd(MaskReg a, MaskReg b) {
        return _kand_mask8(a, b);
    }
    [[gnu::always_inline]] static MaskReg maskOr(MaskReg a, MaskReg b) { return _kor_mask8(a, b); }
    [[gnu::always_inline]] static MaskReg andNot(MaskReg a, MaskReg b) {
        return _kandn_mask8(b, a);  // the instruction's operands the other way round
    }
    [[gnu::always_inline]] static unsigned bits(MaskReg m) { return _cvtmask8_u32(m); }

    // Within each register: neighbours, pairs, halves; then the two
    // registers, the lower first.
    [[gnu::always_inline]] static LaneMin firstMin(const Reg (&t)[2], const Reg (&code)[2]) {
        __m256 m[2], c[2];
        auto step = [](__m256& mi, __m256& ci, __m256 higherT, __m256 higherC) {
            const __mmask8 smaller = _mm256_cmp_ps_mask(higherT, mi, _CMP_LT_OQ);
            mi = _mm256_min_ps(higherT, mi);
            ci = _mm256_mask_mov_ps(ci, smaller, higherC);
        };
        for (int i = 0; i < 2; ++i) {
            m[i] = t[i];
            c[i] = code[i];
            step(m[i], c[i], _mm256_permute_ps(m[i], 0xB1), _mm256_permute_ps(c[i], 0xB1));
            step(m[i], c[i], _mm256_permute_ps(m[i], 0x4E), _mm256_permute_ps(c[i], 0x4E));
            step(m[i], c[i], _mm256_shuffle_f32x4(m[i], m[i], 1),
                 _mm256_shuffle_f32x4(c[i], c[i], 1));
        }
        step(m[0], c[0], m[1], c[1]);
        return {__builtin_shufflevector(m[0], m[0], 0, 0, 0, 0), __builtin_bit_cast(int, c[0][0])};
    }

    // The unsigned conversion instruction rounds as randF32 requires.
    [[gnu::always_inline]] static float unitOf(std::uint64_t v) {
        return static_cast<float>(v) * 0x1p-64f;
    }

    // Four divisions of 8 lanes for the distinct coordinates, then each box
    // lane's distances picked out of the two registers its axis'
    // coordinates lie in, by one two-register permute each.
    [[gnu::always_inline]] static void sharedSlabs(F4 o, F4 d, Reg (&out)[6][2]) {
        // The lane permutes read lanes 0 to 2 only.
        const __m256 o8 = __builtin_shufflevector(o, F4{}, 0, 1, 2, 3, 4, 5, 6, 7);
        const __m256 d8 = __builtin_shufflevector(d, F4{}, 0, 1, 2, 3, 4, 5, 6, 7);
        __m256 q[4];
        for (int r = 0; r < 4; ++r) {
            const __m256i axis =
                _mm256_load_si256(reinterpret_cast<const __m256i*>(kShared.axis + 8 * r));
            q[r] = _mm256_div_ps(_mm256_sub_ps(_mm256_load_ps(kShared.coord + 8 * r),
                                               _mm256_permutexvar_ps(axis, o8)),
                                 _mm256_permutexvar_ps(axis, d8));
        }
        // Lane j of the window: lane j % 8 of its first register, or of the
        // second when j >= 8, which is what the permute's bit 3 selects.
        auto pick = [&](int axis, const int* window) {
            const __m256i j = _mm256_load_si256(reinterpret_cast<const __m256i*>(window));
            const int first = kShared.windowStart[axis] / 8;
            return _mm256_permutex2var_ps(q[first], j, q[first + 1]);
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

constinit const Build kBuildAvx512Ymm = FastCore<Avx512Ymm>::build();

}  // namespace tracer::fast

TRACER_FAST_END
