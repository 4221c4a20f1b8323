// Two lanes on x86: SSE2 packed double.
#ifndef STRING_MODEL_LOOP_SSE2_H
#define STRING_MODEL_LOOP_SSE2_H

#include "string_model/loop/simd.h"
#include "string_model/pow2_table.h"

#if !VARLO_SSE2
#error "sse2.h is for x86 builds with SSE2"
#endif

namespace {

// Two lanes in the low halves of SSE2 registers.
struct Pairs : FloatLanes {
    static constexpr int32_t N = 2;
    using D = __m128d;
    using F = __m128; // lanes 0 and 1
    using I = __m128i;

    ALWAYS_INLINE static D set(double x) { return _mm_set1_pd(x); }
    ALWAYS_INLINE static F loadF(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
    ALWAYS_INLINE static D loadD(const float* p) { return _mm_cvtps_pd(loadF(p)); }
    ALWAYS_INLINE static D gatherD(const float* line, const int32_t* at) { return _mm_set_pd(d(line[at[1]]), d(line[at[0]])); }
    ALWAYS_INLINE static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        const __m128i at = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(w), _mm_setr_epi32(0, 1, 0, 0)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(distance)));
        const __m128i mask = _mm_set1_epi32(MASK);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(now), _mm_and_si128(at, mask));
        if (old != nullptr) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(old), _mm_and_si128(_mm_sub_epi32(at, _mm_set1_epi32(1)), mask));
        }
    }
    ALWAYS_INLINE static D loadFrac(const double* p) { return _mm_loadu_pd(p); }
    ALWAYS_INLINE static void storeF(float* p, F x) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(x)); }
    // Lanes to and from scalars, in registers (a vector load of values just stored one by
    // one would wait for the stores).
    ALWAYS_INLINE static void toArray(F x, float* a) { storeF(a, x); }
    ALWAYS_INLINE static void toArray(D x, double* a) { _mm_storeu_pd(a, x); }
    ALWAYS_INLINE static D fromArray(const double* a) { return _mm_unpacklo_pd(_mm_set_sd(a[0]), _mm_set_sd(a[1])); }
    ALWAYS_INLINE static float last(F x) { return _mm_cvtss_f32(_mm_shuffle_ps(x, x, 1)); }
    ALWAYS_INLINE static bool allFinite(F x) { return (finiteBits(x) & 3) == 3; }
    ALWAYS_INLINE static F passedByZeroCoefficient(F x, bool negative) { return passedByZero(x, negative, 0xFF); }
    ALWAYS_INLINE static void pairLanes(D a, D b, FilterPair* pairs) {
        pairs[0] = _mm_unpacklo_pd(a, b);
        pairs[1] = _mm_unpackhi_pd(a, b);
    }
    ALWAYS_INLINE static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        a = _mm_unpacklo_pd(pairs[0], pairs[1]);
        b = _mm_unpackhi_pd(pairs[0], pairs[1]);
    }

    ALWAYS_INLINE static D add(D a, D b) { return _mm_add_pd(a, b); }
    ALWAYS_INLINE static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    ALWAYS_INLINE static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    ALWAYS_INLINE static D div(D a, D b) { return _mm_div_pd(a, b); }
    ALWAYS_INLINE static F toF(D x) { return _mm_cvtpd_ps(x); }
    ALWAYS_INLINE static D toD(F x) { return _mm_cvtps_pd(x); }
    ALWAYS_INLINE static F selectGreater(I a, I b, F x, F y) {
        const __m128 mask = _mm_castsi128_ps(_mm_cmpgt_epi32(a, b));
        return _mm_or_ps(_mm_and_ps(mask, x), _mm_andnot_ps(mask, y));
    }
    ALWAYS_INLINE static D fromInt(I x) { return _mm_cvtepi32_pd(x); }
    ALWAYS_INLINE static D zeroWhereBothZero(D a, D b, D value) {
        const __m128d zero = _mm_setzero_pd();
        return _mm_andnot_pd(_mm_and_pd(_mm_cmpeq_pd(a, zero), _mm_cmpeq_pd(b, zero)), value);
    }
    ALWAYS_INLINE static D zeroWhereZero(D a, D value) { return _mm_andnot_pd(_mm_cmpeq_pd(a, _mm_setzero_pd()), value); }

    // For the string's mapping: masks in double lanes, integers in the low 32-bit lanes.
    using M = __m128d;
    ALWAYS_INLINE static M greaterOrEqual(D a, D b) { return _mm_cmpge_pd(a, b); }
    ALWAYS_INLINE static M greater(D a, D b) { return _mm_cmpgt_pd(a, b); }
    ALWAYS_INLINE static M less(D a, D b) { return _mm_cmplt_pd(a, b); }
    ALWAYS_INLINE static M equal(D a, D b) { return _mm_cmpeq_pd(a, b); }
    ALWAYS_INLINE static M both(M a, M b) { return _mm_and_pd(a, b); }
    ALWAYS_INLINE static D select(M mask, D a, D b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
    ALWAYS_INLINE static int32_t bits(M mask) { return _mm_movemask_pd(mask); }
    ALWAYS_INLINE static D min(D a, D b) { return _mm_min_pd(a, b); }
    ALWAYS_INLINE static D max(D a, D b) { return _mm_max_pd(a, b); }
    ALWAYS_INLINE static I truncate(D x) { return _mm_cvttpd_epi32(x); }
    ALWAYS_INLINE static I andI(I x, int32_t mask) { return _mm_and_si128(x, _mm_set1_epi32(mask)); }
    ALWAYS_INLINE static I subI(I a, I b) { return _mm_sub_epi32(a, b); }
    // x held to 0..high, high below 2^15: SSE2 has no 32-bit min or max, so in 16 bits
    // after a saturating narrowing, and widened again (the result has no sign).
    ALWAYS_INLINE static I clampI(I x, int32_t high) {
        __m128i narrow = _mm_packs_epi32(x, x);
        narrow = _mm_min_epi16(_mm_max_epi16(narrow, _mm_setzero_si128()), _mm_set1_epi16(static_cast<int16_t>(high)));
        return _mm_unpacklo_epi16(narrow, _mm_setzero_si128());
    }
    ALWAYS_INLINE static I shiftRight9(I x) { return _mm_srai_epi32(x, 9); }
    ALWAYS_INLINE static void storeI(int32_t* p, I x) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x); }
    ALWAYS_INLINE static I loadI(const int32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
    // table[j].hi and table[j].lo of each lane.
    ALWAYS_INLINE static D gatherHi(const pow2_table::Pair* table, I j) {
        return _mm_setr_pd(table[_mm_cvtsi128_si32(j)].hi, table[_mm_cvtsi128_si32(_mm_srli_si128(j, 4))].hi);
    }
    // 2^k for k in -1022..1023, from its bits.
    ALWAYS_INLINE static D twoTo(I k) {
        const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(1023));
        return _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(biased, _mm_setzero_si128()), 52));
    }
};

} // namespace

#endif
