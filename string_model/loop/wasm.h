// Two lanes in WebAssembly: 128-bit SIMD, doubles as f64x2, floats and integers in the
// low two lanes of f32x4 and i32x4.
#ifndef STRING_MODEL_LOOP_WASM_H
#define STRING_MODEL_LOOP_WASM_H

#include "string_model/loop/simd.h"
#include "string_model/pow2_table.h"

#if !VARLO_WASM_SIMD
#error "wasm.h is for WebAssembly builds with SIMD128"
#endif

namespace {

// Each operation is the IEEE operation of its scalar form. Where x86 and WebAssembly
// define an operation differently for NaN or for signed zeros (min, max), the x86 form
// is written out: pmin(b, a) is a < b ? a : b, as minpd(a, b) is.
struct Pairs {
    static constexpr int32_t N = 2;
    using D = v128_t; // f64x2
    using F = v128_t; // f32x4, lanes 0 and 1
    using I = v128_t; // i32x4, lanes 0 and 1

    ALWAYS_INLINE static D set(double x) { return wasm_f64x2_splat(x); }
    ALWAYS_INLINE static F loadF(const float* p) { return wasm_v128_load64_zero(p); }
    ALWAYS_INLINE static D loadD(const float* p) { return wasm_f64x2_promote_low_f32x4(loadF(p)); }
    ALWAYS_INLINE static D gatherD(const float* line, const int32_t* at) {
        return wasm_f64x2_make(d(line[at[0]]), d(line[at[1]]));
    }
    ALWAYS_INLINE static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        const v128_t at = wasm_i32x4_sub(wasm_i32x4_add(wasm_i32x4_splat(w), wasm_i32x4_make(0, 1, 0, 0)),
                                         wasm_v128_load64_zero(distance));
        const v128_t mask = wasm_i32x4_splat(MASK);
        wasm_v128_store64_lane(now, wasm_v128_and(at, mask), 0);
        if (old != nullptr) wasm_v128_store64_lane(old, wasm_v128_and(wasm_i32x4_sub(at, wasm_i32x4_splat(1)), mask), 0);
    }
    ALWAYS_INLINE static D loadFrac(const double* p) { return wasm_v128_load(p); }
    ALWAYS_INLINE static void storeF(float* p, F x) { wasm_v128_store64_lane(p, x, 0); }
    ALWAYS_INLINE static void toArray(F x, float* a) { storeF(a, x); }
    ALWAYS_INLINE static void toArray(D x, double* a) { wasm_v128_store(a, x); }
    ALWAYS_INLINE static D fromArray(const double* a) { return wasm_v128_load(a); }
    ALWAYS_INLINE static float last(F x) { return wasm_f32x4_extract_lane(x, 1); }
    ALWAYS_INLINE static bool allFinite(F x) {
        return (wasm_i32x4_bitmask(wasm_f32x4_lt(wasm_f32x4_abs(x), wasm_f32x4_splat(__builtin_huge_valf()))) & 3) == 3;
    }
    // As Plain's, lane 1 taking the sign of lane 0's output; rare (a -0.0 in a lane), so
    // lane by lane.
    ALWAYS_INLINE static F passedByZeroCoefficient(F x, bool negative) {
        const v128_t minus_zero = wasm_i32x4_eq(x, wasm_i32x4_splat(INT32_MIN));
        if ((wasm_i32x4_bitmask(minus_zero) & 3) == 0) return x;
        float a = wasm_f32x4_extract_lane(x, 0), b = wasm_f32x4_extract_lane(x, 1);
        if (bitsOf(a) == 0x80000000u && !negative) a = 0.0f;
        if (bitsOf(b) == 0x80000000u && (bitsOf(a) >> 31) == 0) b = 0.0f;
        return wasm_f32x4_replace_lane(wasm_f32x4_replace_lane(x, 0, a), 1, b);
    }
    ALWAYS_INLINE static void pairLanes(D a, D b, FilterPair* pairs) {
        pairs[0] = wasm_i64x2_shuffle(a, b, 0, 2);
        pairs[1] = wasm_i64x2_shuffle(a, b, 1, 3);
    }
    ALWAYS_INLINE static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        a = wasm_i64x2_shuffle(pairs[0], pairs[1], 0, 2);
        b = wasm_i64x2_shuffle(pairs[0], pairs[1], 1, 3);
    }

    ALWAYS_INLINE static D add(D a, D b) { return wasm_f64x2_add(a, b); }
    ALWAYS_INLINE static D sub(D a, D b) { return wasm_f64x2_sub(a, b); }
    ALWAYS_INLINE static D mul(D a, D b) { return wasm_f64x2_mul(a, b); }
    ALWAYS_INLINE static D div(D a, D b) { return wasm_f64x2_div(a, b); }
    ALWAYS_INLINE static F toF(D x) { return wasm_f32x4_demote_f64x2_zero(x); }
    ALWAYS_INLINE static D toD(F x) { return wasm_f64x2_promote_low_f32x4(x); }
    ALWAYS_INLINE static F addF(F a, F b) { return wasm_f32x4_add(a, b); }
    ALWAYS_INLINE static F subF(F a, F b) { return wasm_f32x4_sub(a, b); }
    ALWAYS_INLINE static F mulF(F a, F b) { return wasm_f32x4_mul(a, b); }
    ALWAYS_INLINE static F negF(F x) { return wasm_f32x4_neg(x); }
    // -1 to 1, a NaN ending at -1: pmax(-1, x) is -1 < x ? x : -1.
    ALWAYS_INLINE static F clampUnit(F x) {
        return wasm_f32x4_pmin(wasm_f32x4_splat(1.0f), wasm_f32x4_pmax(wasm_f32x4_splat(-1.0f), x));
    }
    // The saturating truncation gives toInt (NaN 0, beyond the range its ends); -2^31's
    // magnitude then becomes 2^31 - 1.
    ALWAYS_INLINE static I magnitudes(F x) {
        const v128_t a = wasm_i32x4_abs(wasm_i32x4_trunc_sat_f32x4(x));
        return wasm_i32x4_sub(a, wasm_u32x4_shr(a, 31));
    }
    ALWAYS_INLINE static F selectGreater(I a, I b, F x, F y) { return wasm_v128_bitselect(x, y, wasm_i32x4_gt(a, b)); }
    ALWAYS_INLINE static D fromInt(I x) { return wasm_f64x2_convert_low_i32x4(x); }
    ALWAYS_INLINE static F floatOf(I x) { return wasm_f32x4_convert_i32x4(x); }
    ALWAYS_INLINE static D zeroWhereBothZero(D a, D b, D value) {
        const v128_t zero = wasm_f64x2_splat(0.0);
        return wasm_v128_andnot(value, wasm_v128_and(wasm_f64x2_eq(a, zero), wasm_f64x2_eq(b, zero)));
    }
    ALWAYS_INLINE static D zeroWhereZero(D a, D value) { return wasm_v128_andnot(value, wasm_f64x2_eq(a, wasm_f64x2_splat(0.0))); }

    using M = v128_t;
    ALWAYS_INLINE static M greaterOrEqual(D a, D b) { return wasm_f64x2_ge(a, b); }
    ALWAYS_INLINE static M greater(D a, D b) { return wasm_f64x2_gt(a, b); }
    ALWAYS_INLINE static M less(D a, D b) { return wasm_f64x2_lt(a, b); }
    ALWAYS_INLINE static M equal(D a, D b) { return wasm_f64x2_eq(a, b); }
    ALWAYS_INLINE static M both(M a, M b) { return wasm_v128_and(a, b); }
    ALWAYS_INLINE static D select(M mask, D a, D b) { return wasm_v128_bitselect(a, b, mask); }
    ALWAYS_INLINE static int32_t bits(M mask) { return static_cast<int32_t>(wasm_i64x2_bitmask(mask)); }
    ALWAYS_INLINE static D min(D a, D b) { return wasm_f64x2_pmin(b, a); }
    ALWAYS_INLINE static D max(D a, D b) { return wasm_f64x2_pmax(b, a); }
    // Lanes outside the 32-bit range saturate here (x86 gives -2^31): the callers map
    // those lanes by the plain functions and drop these values.
    ALWAYS_INLINE static I truncate(D x) { return wasm_i32x4_trunc_sat_f64x2_zero(x); }
    ALWAYS_INLINE static I andI(I x, int32_t mask) { return wasm_v128_and(x, wasm_i32x4_splat(mask)); }
    ALWAYS_INLINE static I subI(I a, I b) { return wasm_i32x4_sub(a, b); }
    ALWAYS_INLINE static I clampI(I x, int32_t high) {
        return wasm_i32x4_min(wasm_i32x4_max(x, wasm_i32x4_splat(0)), wasm_i32x4_splat(high));
    }
    ALWAYS_INLINE static I shiftRight9(I x) { return wasm_i32x4_shr(x, 9); }
    ALWAYS_INLINE static void storeI(int32_t* p, I x) { wasm_v128_store64_lane(p, x, 0); }
    ALWAYS_INLINE static I loadI(const int32_t* p) { return wasm_v128_load64_zero(p); }
    ALWAYS_INLINE static D gatherHi(const pow2_table::Pair* table, I j) {
        return wasm_f64x2_make(table[wasm_i32x4_extract_lane(j, 0)].hi, table[wasm_i32x4_extract_lane(j, 1)].hi);
    }
    // 2^k for k in -1022..1023, from its bits.
    ALWAYS_INLINE static D twoTo(I k) {
        return wasm_i64x2_shl(wasm_u64x2_extend_low_u32x4(wasm_i32x4_add(k, wasm_i32x4_splat(1023))), 52);
    }
};

} // namespace

#endif
