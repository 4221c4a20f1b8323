// Two lanes on AArch64: Advanced SIMD float64x2_t.
#ifndef STRING_MODEL_LOOP_NEON_H
#define STRING_MODEL_LOOP_NEON_H

#include "string_model/loop/simd.h"
#include "string_model/pow2_table.h"

#if !VARLO_NEON
#error "neon.h is for AArch64 builds"
#endif

namespace {

// Two lanes in AArch64's Advanced SIMD registers: doubles in float64x2_t, floats and
// integers in the 64-bit halves. Each operation is the IEEE operation of its scalar form
// (the module is built without contraction, so no multiply is fused into an add).
struct Pairs {
    static constexpr int32_t N = 2;
    using D = float64x2_t;
    using F = float32x2_t;
    using I = int32x2_t;

    ALWAYS_INLINE static D set(double x) { return vdupq_n_f64(x); }
    ALWAYS_INLINE static F loadF(const float* p) { return vld1_f32(p); }
    ALWAYS_INLINE static D loadD(const float* p) { return vcvt_f64_f32(loadF(p)); }
    ALWAYS_INLINE static D gatherD(const float* line, const int32_t* at) {
        return vsetq_lane_f64(d(line[at[1]]), vdupq_n_f64(d(line[at[0]])), 1);
    }
    ALWAYS_INLINE static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        const int32x2_t lanes = vset_lane_s32(1, vdup_n_s32(0), 1);
        const int32x2_t at = vsub_s32(vadd_s32(vdup_n_s32(w), lanes), vld1_s32(distance));
        vst1_s32(now, vand_s32(at, vdup_n_s32(MASK)));
        if (old != nullptr) vst1_s32(old, vand_s32(vsub_s32(at, vdup_n_s32(1)), vdup_n_s32(MASK)));
    }
    ALWAYS_INLINE static D loadFrac(const double* p) { return vld1q_f64(p); }
    ALWAYS_INLINE static void storeF(float* p, F x) { vst1_f32(p, x); }
    ALWAYS_INLINE static void toArray(F x, float* a) { vst1_f32(a, x); }
    ALWAYS_INLINE static void toArray(D x, double* a) { vst1q_f64(a, x); }
    ALWAYS_INLINE static D fromArray(const double* a) { return vld1q_f64(a); }
    ALWAYS_INLINE static float last(F x) { return vget_lane_f32(x, 1); }
    ALWAYS_INLINE static bool allFinite(F x) {
        return vget_lane_u64(vreinterpret_u64_u32(vcalt_f32(x, vdup_n_f32(__builtin_huge_valf()))), 0) == ~0ull;
    }
    // As Plain's, lane 1 taking the sign of lane 0's output.
    ALWAYS_INLINE static F passedByZeroCoefficient(F x, bool negative) {
        const uint32x2_t sign_bit = vdup_n_u32(0x80000000u);
        const uint32x2_t bits = vreinterpret_u32_f32(x);
        const uint32x2_t minus_zero = vceq_u32(bits, sign_bit);
        if (vget_lane_u64(vreinterpret_u64_u32(minus_zero), 0) == 0) return x;
        const uint32x2_t before = vdup_n_u32(negative ? 0x80000000u : 0u);
        uint32x2_t sign = vand_u32(bits, sign_bit);
        sign = vbsl_u32(minus_zero, vext_u32(before, sign, 1), sign); // lane 0 from before, 1 from 0
        // Lane 1 where both are -0.0: before's sign.
        sign = vbsl_u32(vand_u32(minus_zero, vext_u32(vdup_n_u32(0), minus_zero, 1)), before, sign);
        return vreinterpret_f32_u32(vbsl_u32(minus_zero, sign, bits));
    }
    ALWAYS_INLINE static void pairLanes(D a, D b, FilterPair* pairs) {
        pairs[0] = vzip1q_f64(a, b);
        pairs[1] = vzip2q_f64(a, b);
    }
    ALWAYS_INLINE static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        a = vzip1q_f64(pairs[0], pairs[1]);
        b = vzip2q_f64(pairs[0], pairs[1]);
    }

    ALWAYS_INLINE static D add(D a, D b) { return vaddq_f64(a, b); }
    ALWAYS_INLINE static D sub(D a, D b) { return vsubq_f64(a, b); }
    ALWAYS_INLINE static D mul(D a, D b) { return vmulq_f64(a, b); }
    ALWAYS_INLINE static D div(D a, D b) { return vdivq_f64(a, b); }
    ALWAYS_INLINE static F toF(D x) { return vcvt_f32_f64(x); }
    ALWAYS_INLINE static D toD(F x) { return vcvt_f64_f32(x); }
    ALWAYS_INLINE static F addF(F a, F b) { return vadd_f32(a, b); }
    ALWAYS_INLINE static F subF(F a, F b) { return vsub_f32(a, b); }
    ALWAYS_INLINE static F mulF(F a, F b) { return vmul_f32(a, b); }
    ALWAYS_INLINE static F negF(F x) { return vneg_f32(x); }
    // Unless x >= -1, -1 (NaN included); otherwise, if x > 1, 1.
    ALWAYS_INLINE static F clampUnit(F x) {
        x = vbsl_f32(vcge_f32(x, vdup_n_f32(-1.0f)), x, vdup_n_f32(-1.0f));
        return vbsl_f32(vcgt_f32(x, vdup_n_f32(1.0f)), vdup_n_f32(1.0f), x);
    }
    // fcvtzs truncates and saturates, NaN giving 0: toInt; the saturating absolute value
    // then takes -2^31 to 2^31 - 1.
    ALWAYS_INLINE static I magnitudes(F x) { return vqabs_s32(vcvt_s32_f32(x)); }
    ALWAYS_INLINE static F selectGreater(I a, I b, F x, F y) { return vbsl_f32(vcgt_s32(a, b), x, y); }
    ALWAYS_INLINE static D fromInt(I x) { return vcvtq_f64_s64(vmovl_s32(x)); }
    ALWAYS_INLINE static F floatOf(I x) { return vcvt_f32_s32(x); }
    ALWAYS_INLINE static D zeroWhereBothZero(D a, D b, D value) {
        return vbslq_f64(vandq_u64(vceqzq_f64(a), vceqzq_f64(b)), vdupq_n_f64(0.0), value);
    }
    ALWAYS_INLINE static D zeroWhereZero(D a, D value) { return vbslq_f64(vceqzq_f64(a), vdupq_n_f64(0.0), value); }

    using M = uint64x2_t;
    ALWAYS_INLINE static M greaterOrEqual(D a, D b) { return vcgeq_f64(a, b); }
    ALWAYS_INLINE static M greater(D a, D b) { return vcgtq_f64(a, b); }
    ALWAYS_INLINE static M less(D a, D b) { return vcltq_f64(a, b); }
    ALWAYS_INLINE static M equal(D a, D b) { return vceqq_f64(a, b); }
    ALWAYS_INLINE static M both(M a, M b) { return vandq_u64(a, b); }
    ALWAYS_INLINE static D select(M mask, D a, D b) { return vbslq_f64(mask, a, b); }
    ALWAYS_INLINE static int32_t bits(M mask) {
        return static_cast<int32_t>((vgetq_lane_u64(mask, 0) & 1) | ((vgetq_lane_u64(mask, 1) & 1) << 1));
    }
    // As the x86 forms where the first operand is NaN: the second.
    ALWAYS_INLINE static D min(D a, D b) { return vminnmq_f64(a, b); }
    ALWAYS_INLINE static D max(D a, D b) { return vmaxnmq_f64(a, b); }
    ALWAYS_INLINE static I truncate(D x) { return vmovn_s64(vcvtq_s64_f64(x)); }
    ALWAYS_INLINE static I andI(I x, int32_t mask) { return vand_s32(x, vdup_n_s32(mask)); }
    ALWAYS_INLINE static I subI(I a, I b) { return vsub_s32(a, b); }
    ALWAYS_INLINE static I clampI(I x, int32_t high) { return vmin_s32(vmax_s32(x, vdup_n_s32(0)), vdup_n_s32(high)); }
    ALWAYS_INLINE static I shiftRight9(I x) { return vshr_n_s32(x, 9); }
    ALWAYS_INLINE static void storeI(int32_t* p, I x) { vst1_s32(p, x); }
    ALWAYS_INLINE static I loadI(const int32_t* p) { return vld1_s32(p); }
    ALWAYS_INLINE static D gatherHi(const pow2_table::Pair* table, I j) {
        return vsetq_lane_f64(table[vget_lane_s32(j, 1)].hi, vdupq_n_f64(table[vget_lane_s32(j, 0)].hi), 1);
    }
    ALWAYS_INLINE static D twoTo(I k) {
        return vreinterpretq_f64_s64(vshlq_n_s64(vmovl_s32(vadd_s32(k, vdup_n_s32(1023))), 52));
    }
};

} // namespace

#endif
