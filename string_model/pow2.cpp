// 2^y for the string length: the same bits on every platform.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "string_model/numeric.h"
#include "string_model/pow2_table.h"

// The C libraries' pow differ in the last bit between platforms (glibc on i386 and on
// x86-64, msvcrt), and one bit of 2^y can move a string length across a float rounding
// boundary. This one gives the same bits everywhere and is correctly rounded in
// practice: y = k + j/64 + r exactly, 2^(j/64) from a table and 2^r from its Taylor
// series, both carried in double-double (about 100 bits), then one rounding.
namespace {

struct Wide {
    double hi, lo; // value hi + lo, |lo| <= ulp(hi)/2
};

// a + b exactly, given |a| >= |b| or a == 0.
Wide quickSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

Wide exactSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a * b exactly (Dekker's product: no fused multiply-add needed).
Wide exactProduct(double a, double b) {
    constexpr double SPLIT = 134217729.0; // 2^27 + 1
    const double p = a * b;
    const double ca = SPLIT * a, cb = SPLIT * b;
    const double ah = ca - (ca - a), bh = cb - (cb - b);
    const double al = a - ah, bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

Wide times(Wide a, Wide b) {
    Wide p = exactProduct(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quickSum(p.hi, p.lo);
}

Wide times(Wide a, double b) {
    Wide p = exactProduct(a.hi, b);
    p.lo += a.lo * b;
    return quickSum(p.hi, p.lo);
}

Wide plus(Wide a, Wide b) {
    Wide s = exactSum(a.hi, b.hi);
    s.lo += a.lo + b.lo;
    return quickSum(s.hi, s.lo);
}

// 2^k for k in -1022..1023, built from its bits.
double twoTo(int32_t k) {
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// The nearest integer (ties to even) of |x| < 2^51 in the default rounding mode.
double nearestInteger(double x) {
    constexpr double SHIFTER = 0x1.8p52;
    return (x + SHIFTER) - SHIFTER;
}

} // namespace

double numeric::pow2(double y) {
    if (isinf(y) || y >= 1024.0) return HUGE_VAL;
    if (y <= -1024.0) return 0.0;
    if (!(y == y)) return y;

    // y = k + f, |f| <= 1/2; f = j/64 + r, |r| <= 1/128. Every step is exact.
    const double k_value = nearestInteger(y);
    const double f = y - k_value;
    const double j_value = nearestInteger(f * pow2_table::STEPS);
    const double r = (f * pow2_table::STEPS - j_value) / pow2_table::STEPS;
    const int32_t k = static_cast<int32_t>(k_value);
    const int32_t j = static_cast<int32_t>(j_value);

    // 2^r - 1 by Horner: the small high terms in double, the rest in double-double.
    double tail = pow2_table::TAIL[4];
    for (int n = 3; n >= 0; --n) tail = tail * r + pow2_table::TAIL[n];
    Wide series{tail, 0.0};
    for (int n = 4; n >= 0; --n) {
        const pow2_table::Pair c = pow2_table::HEAD[n];
        series = plus(times(series, r), Wide{c.hi, c.lo});
    }
    series = times(series, r);
    const pow2_table::Pair step = pow2_table::STEP[j + 32];
    const Wide step_value{step.hi, step.lo};
    // 2^f = 2^(j/64) + 2^(j/64) * (2^r - 1)
    const Wide value = plus(step_value, times(step_value, series));

    if (k >= -1021) {
        // A normal result: one rounding, then an exact scaling (in two steps for k = 1024).
        const double rounded = value.hi + value.lo;
        return k > 1023 ? rounded * twoTo(1023) * 2.0 : rounded * twoTo(k);
    }
    // Near or below 2^-1022: scale into [2^-3, 2) first (exact), then round once at the
    // spacing of subnormals by adding 1, whose ulp is 2^-52 = 2^-1074 / 2^-1022.
    const double scale = twoTo(k + 1022);
    const Wide scaled{value.hi * scale, value.lo * scale};
    if (scaled.hi >= 1.0) return (scaled.hi + scaled.lo) * twoTo(-1022);
    const Wide shifted = exactSum(1.0, scaled.hi);
    const double rounded = shifted.hi + (shifted.lo + scaled.lo);
    return (rounded - 1.0) * twoTo(-1022);
}

