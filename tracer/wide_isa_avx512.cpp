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
    static constexpr int kLanes = 16;
    struct Gen {
        __m512i s[4][2];  // state word, then lanes 0-7 and 8-15
    };

    // The zero-masked forms below with an all-ones mask are the plain
    // instructions; the plain intrinsics read an "undefined" register that
    // GCC 12 warns about.
    [[gnu::always_inline]] static F broadcast(float v) { return _mm512_set1_ps(v); }
    [[gnu::always_inline]] static F load(const float* p) { return _mm512_load_ps(p); }
    [[gnu::always_inline]] static void store(float* p, F v) { _mm512_store_ps(p, v); }
    [[gnu::always_inline]] static F add(F a, F b) { return _mm512_add_ps(a, b); }
    [[gnu::always_inline]] static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    [[gnu::always_inline]] static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    [[gnu::always_inline]] static F div(F a, F b) { return _mm512_div_ps(a, b); }
    [[gnu::always_inline]] static F sqrt(F a) { return _mm512_maskz_sqrt_ps(0xFFFF, a); }
    [[gnu::always_inline]] static F neg(F a) {
        return _mm512_castsi512_ps(
            _mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
    }
    // The instructions' own rule: the second operand unless a > b (a < b).
    [[gnu::always_inline]] static F larger(F a, F b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
    [[gnu::always_inline]] static F smaller(F a, F b) { return _mm512_maskz_min_ps(0xFFFF, a, b); }
    // Classes: quiet NaN, +0, -0, +infinity, -infinity, signalling NaN.
    [[gnu::always_inline]] static M zeroInfiniteOrNaN(F a) {
        return _mm512_fpclass_ps_mask(a, 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x80);
    }
    [[gnu::always_inline]] static F merge(M m, F a, F b) { return _mm512_mask_mov_ps(a, m, b); }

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
    [[gnu::always_inline]] static M maskAndNot(M a, M b) { return _kandn_mask16(a, b); }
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

    [[gnu::always_inline]] static Gen loadGen(const std::uint64_t (&g)[4][kWideLanesMax]) {
        Gen out;
        for (int w = 0; w < 4; ++w) {
            for (int h = 0; h < 2; ++h) out.s[w][h] = _mm512_load_si512(&g[w][8 * h]);
        }
        return out;
    }
    [[gnu::always_inline]] static void storeGen(std::uint64_t (&g)[4][kWideLanesMax],
                                                const Gen& in) {
        for (int w = 0; w < 4; ++w) {
            for (int h = 0; h < 2; ++h) _mm512_store_si512(&g[w][8 * h], in.s[w][h]);
        }
    }

    // The unsigned conversion instruction rounds once, to nearest even.
    [[gnu::always_inline]] static __m256 floatsOf(__m512i v) { return _mm512_cvtepu64_ps(v); }
    [[gnu::always_inline]] static F join(__m256 low, __m256 high) {
        return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
    }

    // One xoshiro256++ step in the lanes of m (eight lanes, half h).
    [[gnu::always_inline]] static __m512i next(Gen& g, int h, __mmask8 m) {
        __m512i s0 = g.s[0][h], s1 = g.s[1][h], s2 = g.s[2][h], s3 = g.s[3][h];
        const __m512i result =
            _mm512_add_epi64(_mm512_maskz_rol_epi64(0xFF, _mm512_add_epi64(s0, s3), 23), s0);
        const __m512i t = _mm512_maskz_slli_epi64(0xFF, s1, 17);
        s2 = _mm512_mask_xor_epi64(s2, m, s2, s0);
        s3 = _mm512_mask_xor_epi64(s3, m, s3, s1);
        s1 = _mm512_mask_xor_epi64(s1, m, s1, s2);
        s0 = _mm512_mask_xor_epi64(s0, m, s0, s3);
        s2 = _mm512_mask_xor_epi64(s2, m, s2, t);
        s3 = _mm512_mask_rol_epi64(s3, m, s3, 45);
        g.s[0][h] = s0;
        g.s[1][h] = s1;
        g.s[2][h] = s2;
        g.s[3][h] = s3;
        return result;
    }
    [[gnu::always_inline]] static F drawIn(Gen& g, M m) {
        const auto bits16 = _cvtmask16_u32(m);
        const __m256 low = floatsOf(next(g, 0, static_cast<__mmask8>(bits16)));
        const __m256 high = floatsOf(next(g, 1, static_cast<__mmask8>(bits16 >> 8)));
        return join(low, high);
    }
    [[gnu::always_inline]] static F draw(Gen& g) {
        return join(floatsOf(next(g, 0, 0xFF)), floatsOf(next(g, 1, 0xFF)));
    }
    [[gnu::always_inline]] static Gen mergeGen(M m, const Gen& a, const Gen& b) {
        const auto bits16 = _cvtmask16_u32(m);
        const auto low = static_cast<__mmask8>(bits16), high = static_cast<__mmask8>(bits16 >> 8);
        Gen out;
        for (int w = 0; w < 4; ++w) {
            out.s[w][0] = _mm512_mask_mov_epi64(a.s[w][0], low, b.s[w][0]);
            out.s[w][1] = _mm512_mask_mov_epi64(a.s[w][1], high, b.s[w][1]);
        }
        return out;
    }
    [[gnu::always_inline]] static F units(const std::uint64_t (&v)[kWideLanesMax]) {
        // The scaling by 2^-64 is exact.
        return mul(join(floatsOf(_mm512_loadu_si512(v)), floatsOf(_mm512_loadu_si512(v + 8))),
                   broadcast(0x1p-64f));
    }
};

}  // namespace

constinit const Build kBuildAvx512 = {TRACER_FAST_TARGET,
                                      Avx512::kLanes,
                                      6,
                                      WideCore<Avx512>::step,
                                      WideCore<Avx512>::unitsFromOutputs,
                                      WideCore<Avx512>::queries};

}  // namespace tracer::wide

TRACER_FAST_END
