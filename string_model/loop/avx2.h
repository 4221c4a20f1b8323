// Four lanes on x86-64 CPUs with AVX2: AVX packed double, for the unit built with
// -mavx2 -mno-fma alone.
#ifndef STRING_MODEL_LOOP_AVX2_H
#define STRING_MODEL_LOOP_AVX2_H

#include "string_model/loop/simd.h"
#include "string_model/pow2_table.h"

#if !defined(VARLO_QUAD_UNIT)
#error "avx2.h is for the four-sample unit only"
#endif

namespace {

// Four lanes: doubles in 256-bit registers, floats and integers in 128-bit ones. Plain
// AVX arithmetic, no FMA: each operation rounds exactly as its SSE2 form.
struct Quads : FloatLanes {
    static constexpr int32_t N = 4;
    using D = __m256d;
    using F = __m128;
    using I = __m128i;

    ALWAYS_INLINE static D set(double x) { return _mm256_set1_pd(x); }
    ALWAYS_INLINE static F loadF(const float* p) { return _mm_loadu_ps(p); }
    ALWAYS_INLINE static D loadD(const float* p) { return _mm256_cvtps_pd(loadF(p)); }
    ALWAYS_INLINE static D gatherD(const float* line, const int32_t* at) {
        return _mm256_cvtps_pd(_mm_i32gather_ps(line, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), 4));
    }
    ALWAYS_INLINE static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        const __m128i at = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(w), _mm_setr_epi32(0, 1, 2, 3)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(distance)));
        const __m128i mask = _mm_set1_epi32(MASK);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(now), _mm_and_si128(at, mask));
        if (old != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(old), _mm_and_si128(_mm_sub_epi32(at, _mm_set1_epi32(1)), mask));
        }
    }
    ALWAYS_INLINE static D loadFrac(const double* p) { return _mm256_loadu_pd(p); }
    ALWAYS_INLINE static void storeF(float* p, F x) { _mm_storeu_ps(p, x); }
    ALWAYS_INLINE static void toArray(F x, float* a) { storeF(a, x); }
    ALWAYS_INLINE static void toArray(D x, double* a) { _mm256_storeu_pd(a, x); }
    ALWAYS_INLINE static D fromArray(const double* a) { return _mm256_setr_pd(a[0], a[1], a[2], a[3]); }
    ALWAYS_INLINE static float last(F x) { return _mm_cvtss_f32(_mm_shuffle_ps(x, x, 3)); }
    ALWAYS_INLINE static bool allFinite(F x) { return finiteBits(x) == 15; }
    ALWAYS_INLINE static F passedByZeroCoefficient(F x, bool negative) { return passedByZero(x, negative, 0xFFFF); }
    ALWAYS_INLINE static void pairLanes(D a, D b, FilterPair* pairs) {
        const __m256d low = _mm256_unpacklo_pd(a, b);  // lanes 0 and 2
        const __m256d high = _mm256_unpackhi_pd(a, b); // lanes 1 and 3
        pairs[0] = _mm256_castpd256_pd128(low);
        pairs[1] = _mm256_castpd256_pd128(high);
        pairs[2] = _mm256_extractf128_pd(low, 1);
        pairs[3] = _mm256_extractf128_pd(high, 1);
    }
    ALWAYS_INLINE static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        const __m256d low = _mm256_set_m128d(pairs[2], pairs[0]);
        const __m256d high = _mm256_set_m128d(pairs[3], pairs[1]);
        a = _mm256_unpacklo_pd(low, high);
        b = _mm256_unpackhi_pd(low, high);
    }

    ALWAYS_INLINE static D add(D a, D b) { return _mm256_add_pd(a, b); }
    ALWAYS_INLINE static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    ALWAYS_INLINE static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    ALWAYS_INLINE static D div(D a, D b) { return _mm256_div_pd(a, b); }
    ALWAYS_INLINE static F toF(D x) { return _mm256_cvtpd_ps(x); }
    ALWAYS_INLINE static D toD(F x) { return _mm256_cvtps_pd(x); }
    ALWAYS_INLINE static F selectGreater(I a, I b, F x, F y) { return _mm_blendv_ps(y, x, _mm_castsi128_ps(_mm_cmpgt_epi32(a, b))); }
    ALWAYS_INLINE static D fromInt(I x) { return _mm256_cvtepi32_pd(x); }
    ALWAYS_INLINE static D zeroWhereBothZero(D a, D b, D value) {
        const __m256d zero = _mm256_setzero_pd();
        return _mm256_andnot_pd(_mm256_and_pd(_mm256_cmp_pd(a, zero, _CMP_EQ_OQ), _mm256_cmp_pd(b, zero, _CMP_EQ_OQ)),
                                value);
    }
    ALWAYS_INLINE static D zeroWhereZero(D a, D value) {
        return _mm256_andnot_pd(_mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ), value);
    }

    using M = __m256d;
    ALWAYS_INLINE static M greaterOrEqual(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    ALWAYS_INLINE static M greater(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    ALWAYS_INLINE static M less(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    ALWAYS_INLINE static M equal(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    ALWAYS_INLINE static M both(M a, M b) { return _mm256_and_pd(a, b); }
    ALWAYS_INLINE static D select(M mask, D a, D b) { return _mm256_blendv_pd(b, a, mask); }
    ALWAYS_INLINE static int32_t bits(M mask) { return _mm256_movemask_pd(mask); }
    ALWAYS_INLINE static D min(D a, D b) { return _mm256_min_pd(a, b); }
    ALWAYS_INLINE static D max(D a, D b) { return _mm256_max_pd(a, b); }
    ALWAYS_INLINE static I truncate(D x) { return _mm256_cvttpd_epi32(x); }
    ALWAYS_INLINE static I andI(I x, int32_t mask) { return _mm_and_si128(x, _mm_set1_epi32(mask)); }
    ALWAYS_INLINE static I subI(I a, I b) { return _mm_sub_epi32(a, b); }
    ALWAYS_INLINE static I clampI(I x, int32_t high) { return _mm_min_epi32(_mm_max_epi32(x, _mm_setzero_si128()), _mm_set1_epi32(high)); }
    ALWAYS_INLINE static I shiftRight9(I x) { return _mm_srai_epi32(x, 9); }
    ALWAYS_INLINE static void storeI(int32_t* p, I x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
    ALWAYS_INLINE static I loadI(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    ALWAYS_INLINE static D gatherHi(const pow2_table::Pair* table, I j) {
        const __m128d low = _mm_setr_pd(table[_mm_cvtsi128_si32(j)].hi, table[_mm_extract_epi32(j, 1)].hi);
        const __m128d high = _mm_setr_pd(table[_mm_extract_epi32(j, 2)].hi, table[_mm_extract_epi32(j, 3)].hi);
        return _mm256_set_m128d(high, low);
    }
    ALWAYS_INLINE static D twoTo(I k) {
        const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(1023));
        return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_cvtepi32_epi64(biased), 52));
    }
};

} // namespace

#endif
