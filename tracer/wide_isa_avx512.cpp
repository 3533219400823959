// The wide kernel for AVX-512 (F, VL, BW, DQ, with AVX2, BMI1/2 and POPCNT):
// sixteen lanes in one register, truth values in mask registers, the
// generators as two registers of eight 64-bit words per state word. The
// code of this file runs only where the CPU has every extension named below.
#define TRACER_FAST_TARGET "avx2,bmi,bmi2,popcnt,avx512f,avx512vl,avx512bw,avx512dq"
#include "tracer/wide_kernel.hpp"

namespace tracer::wide {
namespace {

struct Avx512 {
    using F = __m512;
    using M = __mmask16;
    using U = __m512i;
    using W = __m512i;
    using M64 = __mmask8;
    static constexpr int kLanes = 16;
    // Build::handOverBelow. A round costs about the same however few lanes
    // are busy, and the sixteen lanes run 2.1 to 3.0 times as fast as the
    // one-ray kernel when all are busy (avx512-ymm over avx512-wide: 2.11 on
    // an Intel Xeon of the Golden Cove class; avx512 over it: 3.00 on Zen 5;
    // 320x240 at 24 samples), so below 5 to 8 busy lanes they do less than
    // it. Handing over below 4, 8 or 10 lanes instead of 6 measured 1.00,
    // 0.99 and 1.03 of the time (within the noise: the tail is a few per
    // cent of a render).
    static constexpr unsigned kHandOverBelow = 6;

    // The zero-masked forms below with an all-ones mask are the plain
    // instructions; the plain intrinsics read an "undefined" register that
    // GCC 12 warns about.
    [[gnu::always_inline]] static F broadcast(float v) { return _mm512_set1_ps(v); }
    [[gnu::always_inline]] static F load(const float* p) { return _mm512_load_ps(p); }
    [[gnu::always_inline]] static void store(float* p, F v) { _mm512_store_ps(p, v); }
    [[gnu::always_inline]] static F sqrt(F a) { return _mm512_maskz_sqrt_ps(0xFFFF, a); }
    // The instructions' own rule: the second operand unless a > b (a < b).
    [[gnu::always_inline]] static F larger(F a, F b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
    [[gnu::always_inline]] static F smaller(F a, F b) { return _mm512_maskz_min_ps(0xFFFF, a, b); }
    // Classes: quiet NaN, +0, -0, +infinity, -infinity, signalling NaN.
    [[gnu::always_inline]] static M zeroInfiniteOrNaN(F a) {
        return _mm512_fpclass_ps_mask(a, 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x80);
    }
    [[gnu::always_inline]] static F select(M m, F ifTrue, F ifFalse) {
        return _mm512_mask_mov_ps(ifFalse, m, ifTrue);
    }

    template <int kPredicate>
    [[gnu::always_inline]] static M compare(F a, F b) {
        return _mm512_cmp_ps_mask(a, b, kPredicate);
    }
    template <int kPredicate>
    [[gnu::always_inline]] static M compareIn(M m, F a, F b) {
        return _mm512_mask_cmp_ps_mask(m, a, b, kPredicate);
    }

    // Through the mask-register intrinsics: GCC 12 moves plain integer
    // operations on masks through general registers and back.
    [[gnu::always_inline]] static M maskAnd(M a, M b) { return _kand_mask16(a, b); }
    [[gnu::always_inline]] static M maskOr(M a, M b) { return _kor_mask16(a, b); }
    // The instruction's operands the other way round: ~b & a.
    [[gnu::always_inline]] static M andNot(M a, M b) { return _kandn_mask16(b, a); }
    [[gnu::always_inline]] static M none() { return _cvtu32_mask16(0); }
    [[gnu::always_inline]] static bool any(M m) { return _cvtmask16_u32(m) != 0; }
    [[gnu::always_inline]] static unsigned count(M m) {
        return static_cast<unsigned>(__builtin_popcount(_cvtmask16_u32(m)));
    }
    [[gnu::always_inline]] static unsigned bits(M m) { return _cvtmask16_u32(m); }
    [[gnu::always_inline]] static M fromBits(unsigned b) { return _cvtu32_mask16(b); }

    // Object indexes run from -1 to 15; -1 picks entry 15, which is NaN.
    [[gnu::always_inline]] static F lookup(const float (&table)[16], F index) {
        return _mm512_maskz_permutexvar_ps(0xFFFF, _mm512_maskz_cvttps_epi32(0xFFFF, index),
                                           _mm512_loadu_ps(table));
    }

    [[gnu::always_inline]] static U broadcastU(std::uint32_t v) {
        return _mm512_set1_epi32(static_cast<int>(v));
    }
    [[gnu::always_inline]] static U loadU(const std::uint32_t* p) { return _mm512_load_si512(p); }
    [[gnu::always_inline]] static void storeU(std::uint32_t* p, U v) { _mm512_store_si512(p, v); }
    [[gnu::always_inline]] static U incrementIn(M m, U u) {
        return _mm512_mask_add_epi32(u, m, u, _mm512_set1_epi32(1));
    }
    [[gnu::always_inline]] static M equalIn(M m, U a, U b) {
        return _mm512_mask_cmpeq_epu32_mask(m, a, b);
    }

    [[gnu::always_inline]] static W loadWords(const std::uint64_t* p) {
        return _mm512_loadu_si512(p);
    }
    [[gnu::always_inline]] static void storeWords(std::uint64_t* p, W v) {
        _mm512_storeu_si512(p, v);
    }
    [[gnu::always_inline]] static W add64(W a, W b) { return _mm512_add_epi64(a, b); }
    // In 64-bit lanes (not _mm512_xor_si512, which GCC treats as 32-bit
    // lanes): a select64 of its result then becomes one masked XOR, as the
    // generator step's selections need.
    [[gnu::always_inline]] static W xor64(W a, W b) { return _mm512_xor_epi64(a, b); }
    template <int kBits>
    [[gnu::always_inline]] static W shiftLeft64(W a) {
        return _mm512_maskz_slli_epi64(0xFF, a, kBits);
    }
    template <int kBits>
    [[gnu::always_inline]] static W rotateLeft64(W a) {
        return _mm512_maskz_rol_epi64(0xFF, a, kBits);
    }
    [[gnu::always_inline]] static W select64(M64 m, W ifTrue, W ifFalse) {
        return _mm512_mask_mov_epi64(ifFalse, m, ifTrue);
    }
    // Lanes 0-7 or 8-15 of m.
    [[gnu::always_inline]] static M64 wordMask(M m, int half) {
        return static_cast<__mmask8>(_cvtmask16_u32(m) >> (8 * half));
    }

    // The unsigned conversion instruction rounds once, to nearest even.
    [[gnu::always_inline]] static F floats(W low, W high) {
        return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtepu64_ps(low)),
                                  _mm512_cvtepu64_ps(high), 1);
    }
};

}  // namespace

constinit const Build kBuildAvx512 = WideCore<Avx512>::build();

}  // namespace tracer::wide

TRACER_FAST_END
