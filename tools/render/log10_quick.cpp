#include "tools/render/log10_quick.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace render {

double log10Quick(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    if (exponent == -1023 || exponent == 1024) return log10(x); // 0, subnormal, infinite, NaN
    bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    double m;
    memcpy(&m, &bits, sizeof m); // in [1, 2)
    if (m > M_SQRT2) {
        m *= 0.5;
        ++exponent;
    }
    // ln m = 2 atanh(s), |s| <= 0.172: the series to s^9 is within 1e-9.
    const double s = (m - 1.0) / (m + 1.0), s2 = s * s;
    const double ln_m = 2.0 * s * (1.0 + s2 * (1.0 / 3.0 + s2 * (1.0 / 5.0 + s2 * (1.0 / 7.0 + s2 * (1.0 / 9.0)))));
    return (ln_m + exponent * M_LN2) / M_LN10;
}

// With SSE2 (both x86 builds) two at a time, the same operations in the same order as
// log10Quick's, so the same bits: the two divisions of each are what it costs, and they
// overlap.
void levelsOf(const double* power, float* level, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i exponent_bits = _mm_set1_epi64x(0x7ff0000000000000LL);
    const __m128i mantissa_bits = _mm_set1_epi64x(0x000fffffffffffffLL);
    const __m128i one_bits = _mm_set1_epi64x(0x3ff0000000000000LL);
    const __m128d one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5), sqrt2 = _mm_set1_pd(M_SQRT2);
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(power + i);
        const __m128i bits = _mm_castpd_si128(x);
        const __m128i biased = _mm_and_si128(bits, exponent_bits);
        // Zero, negative, subnormal, infinite or NaN: one at a time, below.
        alignas(16) int64_t e[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(e), _mm_srli_epi64(biased, 52));
        if (x[0] <= 0.0 || x[1] <= 0.0 || e[0] == 0 || e[1] == 0 || e[0] == 0x7ff || e[1] == 0x7ff) {
            for (size_t j = i; j < i + 2; ++j) level[j] = power[j] > 0.0 ? static_cast<float>(log10Quick(power[j])) : -300.0f;
            continue;
        }
        __m128d m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, mantissa_bits), one_bits));
        const __m128d big = _mm_cmpgt_pd(m, sqrt2);
        m = _mm_or_pd(_mm_and_pd(big, _mm_mul_pd(m, half)), _mm_andnot_pd(big, m));
        const __m128d exponent = _mm_add_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(e[1]) - 1023, static_cast<int32_t>(e[0]) - 1023)),
                                            _mm_and_pd(big, one));
        const __m128d s = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one)), s2 = _mm_mul_pd(s, s);
        __m128d series = _mm_add_pd(_mm_set1_pd(1.0 / 7.0), _mm_mul_pd(s2, _mm_set1_pd(1.0 / 9.0)));
        series = _mm_add_pd(_mm_set1_pd(1.0 / 5.0), _mm_mul_pd(s2, series));
        series = _mm_add_pd(_mm_set1_pd(1.0 / 3.0), _mm_mul_pd(s2, series));
        series = _mm_add_pd(one, _mm_mul_pd(s2, series));
        const __m128d ln_m = _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(2.0), s), series);
        const __m128d result = _mm_div_pd(_mm_add_pd(ln_m, _mm_mul_pd(exponent, _mm_set1_pd(M_LN2))), _mm_set1_pd(M_LN10));
        const __m128 narrowed = _mm_cvtpd_ps(result);
        level[i] = _mm_cvtss_f32(narrowed);
        level[i + 1] = _mm_cvtss_f32(_mm_shuffle_ps(narrowed, narrowed, 1));
    }
#endif
    for (; i < n; ++i) level[i] = power[i] > 0.0 ? static_cast<float>(log10Quick(power[i])) : -300.0f;
}

} // namespace render
