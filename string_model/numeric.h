// Number rules of the model that C++ alone does not give: conversions to integers that
// are defined for every input, the clamps in their NaN-sending form, change detection.
#ifndef STRING_MODEL_NUMERIC_H
#define STRING_MODEL_NUMERIC_H

#include <stdint.h>

#include <limits>

namespace numeric {

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "the model relies on IEEE 754 arithmetic, divisions by zero included");

// Truncation toward zero to a 32-bit integer. Defined everywhere: NaN gives 0, values
// beyond the 32-bit range saturate. Inside the range it is the plain truncation.
inline int32_t toInt(double x) {
    if (!(x == x)) return 0;
    if (x >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// |toInt(x)|, the integer magnitude the bow works with; saturates instead of overflowing.
inline int32_t magnitude(float x) {
    const int32_t i = toInt(x);
    if (i == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
    return i < 0 ? -i : i;
}

// Unless x >= low, x becomes low (NaN included); otherwise, if x > high, x becomes high.
inline float clamp(float x, float low, float high) {
    if (!(x >= low)) return low;
    if (x > high) return high;
    return x;
}

inline int32_t clamp(int32_t x, int32_t low, int32_t high) {
    if (x < low) return low;
    if (x > high) return high;
    return x;
}

// True when both are numbers and unequal: a NaN never counts as a change, and
// +0.0 equals -0.0.
inline bool differs(float value, float last) { return value < last || value > last; }

// 2^y with the model's edge values: +inf for y >= 1024 and for y = -inf or +inf,
// 0 for y <= -1024, NaN for NaN, the correctly rounded 2^y elsewhere. Between -1024
// and -1022 that is a subnormal number, rounded at the subnormals' spacing of 2^-1074.
// Our own, not the C library's pow: the same bits on every platform.
double pow2(double y);
// The two evaluations pow2 is made of: the quick one, which gives false where its
// rounding test cannot prove its result correctly rounded (and for |y| >= 1000, NaN and
// the infinities), and the accurate one, which needs no test.
bool pow2Quick(double y, double& result);
double pow2Accurate(double y);

} // namespace numeric

#endif
