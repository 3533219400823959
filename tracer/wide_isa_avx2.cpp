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
    static constexpr int kLanes = 8;
    struct Gen {
        __m256i s[4][2];  // state word, then lanes 0-3 and 4-7
    };

    [[gnu::always_inline]] static F broadcast(float v) { return _mm256_set1_ps(v); }
    [[gnu::always_inline]] static F load(const float* p) { return _mm256_load_ps(p); }
    [[gnu::always_inline]] static void store(float* p, F v) { _mm256_store_ps(p, v); }
    [[gnu::always_inline]] static F add(F a, F b) { return _mm256_add_ps(a, b); }
    [[gnu::always_inline]] static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    [[gnu::always_inline]] static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    [[gnu::always_inline]] static F div(F a, F b) { return _mm256_div_ps(a, b); }
    [[gnu::always_inline]] static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    [[gnu::always_inline]] static F neg(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    // The instructions' own rule: the second operand unless a > b (a < b).
    [[gnu::always_inline]] static F larger(F a, F b) { return _mm256_max_ps(a, b); }
    [[gnu::always_inline]] static F smaller(F a, F b) { return _mm256_min_ps(a, b); }
    [[gnu::always_inline]] static M zeroInfiniteOrNaN(F a) {
        const F magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a);
        return _mm256_or_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_UQ),
                            _mm256_cmp_ps(magnitude, _mm256_set1_ps(INFINITY), _CMP_EQ_OQ));
    }
    [[gnu::always_inline]] static F merge(M m, F a, F b) { return _mm256_blendv_ps(a, b, m); }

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
    [[gnu::always_inline]] static M maskAndNot(M a, M b) { return _mm256_andnot_ps(a, b); }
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

    [[gnu::always_inline]] static Gen loadGen(const std::uint64_t (&g)[4][kWideLanesMax]) {
        Gen out;
        for (int w = 0; w < 4; ++w) {
            for (int h = 0; h < 2; ++h) {
                out.s[w][h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&g[w][4 * h]));
            }
        }
        return out;
    }
    [[gnu::always_inline]] static void storeGen(std::uint64_t (&g)[4][kWideLanesMax],
                                                const Gen& in) {
        for (int w = 0; w < 4; ++w) {
            for (int h = 0; h < 2; ++h) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(&g[w][4 * h]), in.s[w][h]);
            }
        }
    }

    template <int kBits>
    [[gnu::always_inline]] static __m256i rotl(__m256i x) {
        return _mm256_or_si256(_mm256_slli_epi64(x, kBits), _mm256_srli_epi64(x, 64 - kBits));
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

    // One xoshiro256++ step in the lanes of m (four lanes, half h; m holds
    // all-ones 64-bit lanes).
    [[gnu::always_inline]] static __m256i next(Gen& g, int h, __m256i m) {
        const __m256i s0 = g.s[0][h], s1 = g.s[1][h], s2 = g.s[2][h], s3 = g.s[3][h];
        const __m256i result = _mm256_add_epi64(rotl<23>(_mm256_add_epi64(s0, s3)), s0);
        const __m256i t = _mm256_slli_epi64(s1, 17);
        __m256i n2 = _mm256_xor_si256(s2, s0);
        __m256i n3 = _mm256_xor_si256(s3, s1);
        const __m256i n1 = _mm256_xor_si256(s1, n2);
        const __m256i n0 = _mm256_xor_si256(s0, n3);
        n2 = _mm256_xor_si256(n2, t);
        n3 = rotl<45>(n3);
        g.s[0][h] = _mm256_blendv_epi8(s0, n0, m);
        g.s[1][h] = _mm256_blendv_epi8(s1, n1, m);
        g.s[2][h] = _mm256_blendv_epi8(s2, n2, m);
        g.s[3][h] = _mm256_blendv_epi8(s3, n3, m);
        return result;
    }
    [[gnu::always_inline]] static F drawIn(Gen& g, M m) {
        const __m256i lanes = _mm256_castps_si256(m);
        const __m128 low =
            floatsOf(next(g, 0, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes))));
        const __m128 high =
            floatsOf(next(g, 1, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1))));
        return _mm256_set_m128(high, low);
    }
    // Every lane steps: no blend.
    [[gnu::always_inline]] static __m256i next(Gen& g, int h) {
        __m256i& s0 = g.s[0][h];
        __m256i& s1 = g.s[1][h];
        __m256i& s2 = g.s[2][h];
        __m256i& s3 = g.s[3][h];
        const __m256i result = _mm256_add_epi64(rotl<23>(_mm256_add_epi64(s0, s3)), s0);
        const __m256i t = _mm256_slli_epi64(s1, 17);
        s2 = _mm256_xor_si256(s2, s0);
        s3 = _mm256_xor_si256(s3, s1);
        s1 = _mm256_xor_si256(s1, s2);
        s0 = _mm256_xor_si256(s0, s3);
        s2 = _mm256_xor_si256(s2, t);
        s3 = rotl<45>(s3);
        return result;
    }
    [[gnu::always_inline]] static F draw(Gen& g) {
        const __m128 low = floatsOf(next(g, 0));
        const __m128 high = floatsOf(next(g, 1));
        return _mm256_set_m128(high, low);
    }
    [[gnu::always_inline]] static Gen mergeGen(M m, const Gen& a, const Gen& b) {
        const __m256i lanes = _mm256_castps_si256(m);
        const __m256i halves[2] = {_mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes)),
                                   _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1))};
        Gen out;
        for (int w = 0; w < 4; ++w) {
            for (int h = 0; h < 2; ++h) {
                out.s[w][h] = _mm256_blendv_epi8(a.s[w][h], b.s[w][h], halves[h]);
            }
        }
        return out;
    }
    [[gnu::always_inline]] static F units(const std::uint64_t (&v)[kWideLanesMax]) {
        const __m128 low = floatsOf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)));
        const __m128 high = floatsOf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 4)));
        // The scaling by 2^-64 is exact.
        return mul(_mm256_set_m128(high, low), broadcast(0x1p-64f));
    }
};

}  // namespace

constinit const Build kBuildAvx2 = {
    TRACER_FAST_TARGET,     Avx2::kLanes, 3, WideCore<Avx2>::step, WideCore<Avx2>::unitsFromOutputs,
    WideCore<Avx2>::queries};

}  // namespace tracer::wide

TRACER_FAST_END
