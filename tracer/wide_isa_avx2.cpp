// The wide kernel for AVX2 (with BMI1/2 and POPCNT): eight lanes in one
// register, truth values as all-ones lanes, the generators as two registers
// of four 64-bit words per state word. AVX2 has no unsigned 64-bit to float
// conversion; floatsOf below makes one that rounds as the compiler's own
// does. The code of this file runs only where the CPU has every extension
// named below.
#define TRACER_FAST_TARGET "avx2,bmi,bmi2,popcnt"
#include "tracer/wide_kernel.hpp"

namespace tracer::wide {
namespace {

struct Avx2 {
    using F = __m256;
    using M = __m256;
    using U = __m256i;
    using W = __m256i;
    using M64 = __m256i;  // all-ones 64-bit lanes for true
    static constexpr int kLanes = 8;
    // Build::handOverBelow. By the estimate of the AVX-512 build (a round
    // costs about the same however few lanes are busy), the eight lanes,
    // 1.6 to 1.9 times as fast as the one-ray avx2 kernel when all are busy
    // (1.63 on an Intel Xeon of the Golden Cove class, 1.87 on Zen 5,
    // 320x240 at 24 samples), do less than it below 4 to 5 busy lanes. The
    // threshold of 3 was set before those figures and no other has been
    // measured for this build; the tail is a few per cent of a render.
    static constexpr unsigned kHandOverBelow = 3;

    [[gnu::always_inline]] static F broadcast(float v) { return _mm256_set1_ps(v); }
    [[gnu::always_inline]] static F load(const float* p) { return _mm256_load_ps(p); }
    [[gnu::always_inline]] static void store(float* p, F v) { _mm256_store_ps(p, v); }
    [[gnu::always_inline]] static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    // The instructions' own rule: the second operand unless a > b (a < b).
    [[gnu::always_inline]] static F larger(F a, F b) { return _mm256_max_ps(a, b); }
    [[gnu::always_inline]] static F smaller(F a, F b) { return _mm256_min_ps(a, b); }
    [[gnu::always_inline]] static M zeroInfiniteOrNaN(F a) {
        const F magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a);
        return _mm256_or_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_UQ),
                            _mm256_cmp_ps(magnitude, _mm256_set1_ps(INFINITY), _CMP_EQ_OQ));
    }
    [[gnu::always_inline]] static F select(M m, F ifTrue, F ifFalse) {
        return _mm256_blendv_ps(ifFalse, ifTrue, m);
    }

    template <int kPredicate>
    [[gnu::always_inline]] static M compare(F a, F b) {
        return _mm256_cmp_ps(a, b, kPredicate);
    }
    template <int kPredicate>
    [[gnu::always_inline]] static M compareIn(M m, F a, F b) {
        return _mm256_and_ps(m, _mm256_cmp_ps(a, b, kPredicate));
    }

    [[gnu::always_inline]] static M maskAnd(M a, M b) { return _mm256_and_ps(a, b); }
    [[gnu::always_inline]] static M maskOr(M a, M b) { return _mm256_or_ps(a, b); }
    // The instruction's operands the other way round: ~b & a.
    [[gnu::always_inline]] static M andNot(M a, M b) { return _mm256_andnot_ps(b, a); }
    [[gnu::always_inline]] static M none() { return _mm256_setzero_ps(); }
    [[gnu::always_inline]] static unsigned bits(M m) {
        return static_cast<unsigned>(_mm256_movemask_ps(m));
    }
    [[gnu::always_inline]] static bool any(M m) { return bits(m) != 0; }
    [[gnu::always_inline]] static unsigned count(M m) {
        return static_cast<unsigned>(__builtin_popcount(bits(m)));
    }
    [[gnu::always_inline]] static M fromBits(unsigned b) {
        const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(b)), lane);
        return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, lane));
    }

    // Object indexes run from -1 to 15: the entry from the low or the high
    // eight by the index's fourth bit (-1 picks some entry; its lane hit
    // nothing, and nothing reads it).
    [[gnu::always_inline]] static F lookup(const float (&table)[16], F index) {
        const __m256i i = _mm256_cvttps_epi32(index);
        const F low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), i);
        const F high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8), i);
        return _mm256_blendv_ps(low, high,
                                _mm256_castsi256_ps(_mm256_cmpgt_epi32(i, _mm256_set1_epi32(7))));
    }

    [[gnu::always_inline]] static U broadcastU(std::uint32_t v) {
        return _mm256_set1_epi32(static_cast<int>(v));
    }
    [[gnu::always_inline]] static U loadU(const std::uint32_t* p) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    [[gnu::always_inline]] static void storeU(std::uint32_t* p, U v) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    }
    // The lanes of m hold -1.
    [[gnu::always_inline]] static U incrementIn(M m, U u) {
        return _mm256_sub_epi32(u, _mm256_castps_si256(m));
    }
    [[gnu::always_inline]] static M equalIn(M m, U a, U b) {
        return _mm256_and_ps(m, _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b)));
    }

    [[gnu::always_inline]] static W loadWords(const std::uint64_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    [[gnu::always_inline]] static void storeWords(std::uint64_t* p, W v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    [[gnu::always_inline]] static W add64(W a, W b) { return _mm256_add_epi64(a, b); }
    [[gnu::always_inline]] static W xor64(W a, W b) { return _mm256_xor_si256(a, b); }
    template <int kBits>
    [[gnu::always_inline]] static W shiftLeft64(W a) {
        return _mm256_slli_epi64(a, kBits);
    }
    template <int kBits>
    [[gnu::always_inline]] static W rotateLeft64(W a) {
        return _mm256_or_si256(_mm256_slli_epi64(a, kBits), _mm256_srli_epi64(a, 64 - kBits));
    }
    [[gnu::always_inline]] static W select64(M64 m, W ifTrue, W ifFalse) {
        return _mm256_blendv_epi8(ifFalse, ifTrue, m);
    }
    // Each 32-bit lane's truth value widened to 64 bits.
    [[gnu::always_inline]] static M64 wordMask(M m, int half) {
        const __m256i lanes = _mm256_castps_si256(m);
        return _mm256_cvtepi32_epi64(half == 0 ? _mm256_castsi256_si128(lanes)
                                               : _mm256_extracti128_si256(lanes, 1));
    }

    // float(v) for unsigned v, rounded once to nearest even. Below
    // 2^53 v converts to double exactly (its high and low 32-bit halves,
    // each exact, joined exactly). From 2^53 on, v is first shifted right by
    // 11 with the bits shifted out ORed into the lowest bit kept (a sticky
    // bit, far below float's rounding position, so the rounding to float
    // sees the same "above, at or below half"), converted exactly and
    // scaled back by 2^11. The one rounding is then double to float.
    [[gnu::always_inline]] static __m128 floatsOf(__m256i v) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i small = _mm256_cmpeq_epi64(_mm256_srli_epi64(v, 53), zero);
        const __m256i lowZero =
            _mm256_cmpeq_epi64(_mm256_and_si256(v, _mm256_set1_epi64x(0x7ff)), zero);
        const __m256i sticky = _mm256_andnot_si256(lowZero, _mm256_set1_epi64x(1));
        const __m256i shifted = _mm256_or_si256(_mm256_srli_epi64(v, 11), sticky);
        const __m256i x = _mm256_blendv_epi8(shifted, v, small);
        // 2^52 + a 32-bit half, as a double, minus 2^52: the half, exactly.
        const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
        const __m256d two52 = _mm256_set1_pd(0x1p52);
        const __m256d high = _mm256_sub_pd(
            _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(x, 32), magic)), two52);
        const __m256d low =
            _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(
                              _mm256_and_si256(x, _mm256_set1_epi64x(0xffffffffLL)), magic)),
                          two52);
        __m256d d = _mm256_add_pd(_mm256_mul_pd(high, _mm256_set1_pd(0x1p32)), low);
        d = _mm256_mul_pd(d, _mm256_blendv_pd(_mm256_set1_pd(0x1p11), _mm256_set1_pd(1.0),
                                              _mm256_castsi256_pd(small)));
        return _mm256_cvtpd_ps(d);
    }
    [[gnu::always_inline]] static F floats(W low, W high) {
        return _mm256_set_m128(floatsOf(high), floatsOf(low));
    }
};

}  // namespace

constinit const Build kBuildAvx2 = WideCore<Avx2>::build();

}  // namespace tracer::wide

TRACER_FAST_END
