// One lane: the step in plain double arithmetic, a sample at a time. Every lane type has
// these operations, each a single IEEE operation per lane, so that every lane type
// rounds exactly as this one does.
#ifndef STRING_MODEL_LOOP_PLAIN_H
#define STRING_MODEL_LOOP_PLAIN_H

#include "string_model/loop/simd.h"

namespace {

struct Plain {
    static constexpr int32_t N = 1;
    using D = double;
    using F = float;
    using I = int32_t;

    ALWAYS_INLINE static D set(double x) { return x; }
    ALWAYS_INLINE static F loadF(const float* p) { return *p; }
    ALWAYS_INLINE static D loadD(const float* p) { return d(*p); }
    ALWAYS_INLINE static D gatherD(const float* line, const int32_t* at) { return d(line[at[0]]); }
    // The read positions of a tap, each lane from its own distance: the sample `distance`
    // back from write position w + lane and, with `old`, the one before it.
    ALWAYS_INLINE static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        now[0] = (w - distance[0]) & MASK;
        if (old != nullptr) old[0] = (w - distance[0] - 1) & MASK;
    }
    ALWAYS_INLINE static D loadFrac(const double* p) { return *p; }
    ALWAYS_INLINE static void storeF(float* p, F x) { *p = x; }
    ALWAYS_INLINE static void toArray(F x, float* a) { a[0] = x; }
    ALWAYS_INLINE static void toArray(D x, double* a) { a[0] = x; }
    ALWAYS_INLINE static D fromArray(const double* a) { return a[0]; }
    ALWAYS_INLINE static float last(F x) { return x; }
    ALWAYS_INLINE static bool allFinite(F x) { return __builtin_isfinite(x); }
    // What a one-pole filter with a coefficient of +0.0 makes of finite inputs x after an
    // output whose sign is `negative`: x, but where x is -0.0 and the output before has no
    // sign, +0.0 (x - y' is then -y' or -0.0, its product with +0.0 a -0.0, and -0.0 less
    // -0.0 is +0.0). So a lane that is -0.0 takes the sign of the lane before's output.
    ALWAYS_INLINE static F passedByZeroCoefficient(F x, bool negative) {
        uint32_t bits;
        memcpy(&bits, &x, sizeof bits);
        return bits == 0x80000000u && !negative ? 0.0f : x;
    }
    // Lane k of a and of b side by side, and back.
    ALWAYS_INLINE static void pairLanes(D a, D b, FilterPair* pairs) { pairs[0] = filterPair(a, b); }
    ALWAYS_INLINE static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        a = first(pairs[0]);
        b = second(pairs[0]);
    }

    ALWAYS_INLINE static D add(D a, D b) { return a + b; }
    ALWAYS_INLINE static D sub(D a, D b) { return a - b; }
    ALWAYS_INLINE static D mul(D a, D b) { return a * b; }
    ALWAYS_INLINE static D div(D a, D b) { return a / b; }
    ALWAYS_INLINE static F toF(D x) { return static_cast<float>(x); }
    ALWAYS_INLINE static D toD(F x) { return d(x); }
    ALWAYS_INLINE static F addF(F a, F b) { return a + b; }
    ALWAYS_INLINE static F subF(F a, F b) { return a - b; }
    ALWAYS_INLINE static F mulF(F a, F b) { return a * b; }
    ALWAYS_INLINE static F negF(F x) { return -x; }
    // -1 to 1, a NaN ending at -1.
    ALWAYS_INLINE static F clampUnit(F x) {
        if (!(x >= -1.0f)) return -1.0f;
        return x > 1.0f ? 1.0f : x;
    }
    ALWAYS_INLINE static I magnitudes(F x) { return magnitude(x); }
    // a > b ? x : y
    ALWAYS_INLINE static F selectGreater(I a, I b, F x, F y) { return a > b ? x : y; }
    ALWAYS_INLINE static D fromInt(I x) { return static_cast<double>(x); }
    ALWAYS_INLINE static F floatOf(I x) { return static_cast<float>(x); }
    // value, or 0 where a and b are both 0
    ALWAYS_INLINE static D zeroWhereBothZero(D a, D b, D value) { return a == 0.0 && b == 0.0 ? 0.0 : value; }
    // value, or 0 where a is 0
    ALWAYS_INLINE static D zeroWhereZero(D a, D value) { return a == 0.0 ? 0.0 : value; }
};


} // namespace

#endif
