// What every lane type and every part of the loop builds on: which vector units this
// unit has, the line's mask, the model's constants, and the few vector helpers that more
// than one lane type uses.
//
// Every loop header keeps its code in an unnamed namespace: each unit that includes it
// gets a copy of its own, compiled for that unit's instructions. The four-sample unit is
// built for AVX2; an inline function with external linkage would be emitted there as a
// weak symbol, and the linker could keep that copy, AVX instructions and all, for the
// two-sample path of a CPU without AVX.
#ifndef STRING_MODEL_LOOP_SIMD_H
#define STRING_MODEL_LOOP_SIMD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "string_model/module.h"
#include "string_model/numeric.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <emmintrin.h>
#define VARLO_SSE2 1
#else
#define VARLO_SSE2 0
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define VARLO_NEON 1
#else
#define VARLO_NEON 0
#endif

#if defined(__wasm__) && defined(__wasm_simd128__)
#include <wasm_simd128.h>
#define VARLO_WASM_SIMD 1
#else
#define VARLO_WASM_SIMD 0
#endif

#if !VARLO_SSE2 && !VARLO_NEON && !VARLO_WASM_SIMD
#error "the loop needs SSE2 (x86), Advanced SIMD (AArch64) or SIMD128 (WebAssembly)"
#endif

#if defined(VARLO_QUAD_UNIT)
#if !defined(__AVX2__) || defined(__FMA__)
#error "the four-sample lanes are built with AVX2 and without FMA"
#endif
#include <immintrin.h>
#endif

// The step's parts are inlined into one function per lane type and run kind, so that the
// carried values stay in registers. Under AddressSanitizer (the asan and fuzz builds)
// the compiler inlines as it likes instead: forced, a unit takes minutes to compile
// there, and the bits are the same either way (the suites run in those builds too).
#if defined(__SANITIZE_ADDRESS__)
#define VARLO_INLINE_FREELY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARLO_INLINE_FREELY 1
#endif
#endif
#if defined(VARLO_INLINE_FREELY)
#define ALWAYS_INLINE
#else
#define ALWAYS_INLINE __attribute__((always_inline))
#endif
// Loops over the lanes, unrolled so that each lane's values stay in registers.
#define VARLO_EACH_LANE _Pragma("GCC unroll 4")

namespace {

constexpr int32_t MASK = LINE_LENGTH - 1; // for positions from -8192 to 8191, p & MASK is p wrapped once
static_assert(MASK < 32768, "the lanes hold integer parts to the line in 16 bits");
constexpr double BRIDGE_WEIGHT = static_cast<double>(0.7f);
constexpr float EPSILON = 1e-18f; // 1.000000045813705e-18

ALWAYS_INLINE inline double d(float x) { return static_cast<double>(x); }

ALWAYS_INLINE inline uint32_t bitsOf(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

ALWAYS_INLINE inline int32_t lesser(int32_t a, int32_t b) { return a < b ? a : b; }

#if VARLO_SSE2
// |toInt(x)| saturated, as numeric::magnitude: NaN gives 0, beyond the 32-bit range
// (and -2^31 itself) 2^31 - 1. cvttss2si is defined for every input: it gives
// 0x80000000 for NaN and out of range.
ALWAYS_INLINE inline int32_t magnitude(float x) {
    const uint32_t i = static_cast<uint32_t>(_mm_cvttss_si32(_mm_set_ss(x)));
    const uint32_t sign = 0u - (i >> 31);
    uint32_t a = (i ^ sign) - sign; // 0x80000000 stays
    a -= a >> 31;                   // and becomes 0x7FFFFFFF
    return x == x ? static_cast<int32_t>(a) : 0;
}

// A bit for each of the four lanes that is finite.
ALWAYS_INLINE inline int finiteBits(__m128 x) {
    const __m128 magnitude = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    return _mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(__builtin_huge_valf())));
}

// The four lanes' outputs of a one-pole filter with a coefficient of +0.0 for finite
// inputs x, the output before lane 0 having the sign `negative` (see Plain's
// passedByZeroCoefficient): x, but each lane that is -0.0 takes the sign of the nearest
// lane before it that is not, or the output before's, found in two steps of one and two
// lanes. `lanes` masks the bytes of the lanes that count.
ALWAYS_INLINE inline __m128 passedByZero(__m128 x, bool negative, int lanes) {
    const __m128i sign_bit = _mm_set1_epi32(INT32_MIN);
    const __m128i bits = _mm_castps_si128(x);
    const __m128i minus_zero = _mm_cmpeq_epi32(bits, sign_bit);
    if ((_mm_movemask_epi8(minus_zero) & lanes) == 0) return x;
    auto select = [](__m128i mask, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); };
    const __m128i before = negative ? sign_bit : _mm_setzero_si128();
    __m128i sign = _mm_and_si128(bits, sign_bit);
    // Still looking: a lane that is -0.0, and then one whose lanes before are as well.
    __m128i looking = minus_zero;
    sign = select(looking, _mm_or_si128(_mm_slli_si128(sign, 4), _mm_srli_si128(before, 12)), sign);
    looking = _mm_and_si128(looking, _mm_slli_si128(looking, 4));
    sign = select(looking, _mm_or_si128(_mm_slli_si128(sign, 8), _mm_srli_si128(before, 8)), sign);
    looking = _mm_and_si128(looking, _mm_slli_si128(looking, 8));
    sign = select(looking, before, sign);
    return _mm_castsi128_ps(select(minus_zero, sign, bits));
}

// The operations on floats and integers in an SSE register that the two-sample lanes
// (lanes 0 and 1 of it) and the four-sample lanes share.
struct FloatLanes {
    using F = __m128;
    using I = __m128i;
    ALWAYS_INLINE static F addF(F a, F b) { return _mm_add_ps(a, b); }
    ALWAYS_INLINE static F subF(F a, F b) { return _mm_sub_ps(a, b); }
    ALWAYS_INLINE static F mulF(F a, F b) { return _mm_mul_ps(a, b); }
    ALWAYS_INLINE static F negF(F x) { return _mm_xor_ps(x, _mm_set1_ps(-0.0f)); }
    // -1 to 1, a NaN ending at -1: maxps gives its second operand where either is NaN.
    ALWAYS_INLINE static F clampUnit(F x) { return _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f)); }
    // |toInt(x)| saturated, as magnitude() of each lane.
    ALWAYS_INLINE static I magnitudes(F x) {
        const __m128i i = _mm_cvttps_epi32(x);
        const __m128i sign = _mm_srai_epi32(i, 31);
        __m128i a = _mm_sub_epi32(_mm_xor_si128(i, sign), sign);
        a = _mm_sub_epi32(a, _mm_srli_epi32(a, 31));
        return _mm_and_si128(a, _mm_castps_si128(_mm_cmpord_ps(x, x)));
    }
    ALWAYS_INLINE static F floatOf(I x) { return _mm_cvtepi32_ps(x); }
};

// Two one-pole filters side by side, one recurrence in each half: two doubles.
using FilterPair = __m128d;
ALWAYS_INLINE inline FilterPair filterPair(double a, double b) { return _mm_setr_pd(a, b); }
ALWAYS_INLINE inline double first(FilterPair x) { return _mm_cvtsd_f64(x); }
ALWAYS_INLINE inline double second(FilterPair x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
// y = x - (x - previous) * c in each half, rounded to float and back (exact).
ALWAYS_INLINE inline FilterPair lowPassPair(FilterPair x, FilterPair previous, FilterPair c) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_sub_pd(x, _mm_mul_pd(_mm_sub_pd(x, previous), c))));
}
#endif

#if VARLO_NEON
ALWAYS_INLINE inline int32_t magnitude(float x) { return numeric::magnitude(x); }

using FilterPair = float64x2_t;
ALWAYS_INLINE inline FilterPair filterPair(double a, double b) { return vsetq_lane_f64(b, vdupq_n_f64(a), 1); }
ALWAYS_INLINE inline double first(FilterPair x) { return vgetq_lane_f64(x, 0); }
ALWAYS_INLINE inline double second(FilterPair x) { return vgetq_lane_f64(x, 1); }
ALWAYS_INLINE inline FilterPair lowPassPair(FilterPair x, FilterPair previous, FilterPair c) {
    return vcvt_f64_f32(vcvt_f32_f64(vsubq_f64(x, vmulq_f64(vsubq_f64(x, previous), c))));
}
#endif

#if VARLO_WASM_SIMD
ALWAYS_INLINE inline int32_t magnitude(float x) { return numeric::magnitude(x); }

using FilterPair = v128_t;
ALWAYS_INLINE inline FilterPair filterPair(double a, double b) { return wasm_f64x2_make(a, b); }
ALWAYS_INLINE inline double first(FilterPair x) { return wasm_f64x2_extract_lane(x, 0); }
ALWAYS_INLINE inline double second(FilterPair x) { return wasm_f64x2_extract_lane(x, 1); }
ALWAYS_INLINE inline FilterPair lowPassPair(FilterPair x, FilterPair previous, FilterPair c) {
    return wasm_f64x2_promote_low_f32x4(
        wasm_f32x4_demote_f64x2_zero(wasm_f64x2_sub(x, wasm_f64x2_mul(wasm_f64x2_sub(x, previous), c))));
}
#endif

} // namespace

#endif
