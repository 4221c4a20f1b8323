// 2^y for the string length: the same bits on every platform.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "string_model/numeric.h"
#include "string_model/pow2_fast_table.h"
#include "string_model/pow2_table.h"

// The C libraries' pow differ in the last bit between platforms (glibc on i386 and on
// x86-64, msvcrt), and one bit of 2^y can move a string length across a float rounding
// boundary. This one gives the same bits everywhere and is correctly rounded:
// - pow2Accurate: y = k + j/64 + r exactly, 2^(j/64) from a table and 2^r from its
//   Taylor series, both carried in double-double (about 100 bits), then one rounding.
// - pow2: a quicker evaluation to within 2^-68 of the value, and a rounding test that
//   proves its rounded result equal to the correctly rounded one; where the test cannot
//   decide (a few inputs in a hundred thousand), the accurate evaluation.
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

double numeric::pow2Accurate(double y) {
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


// y = k + j/512 + r with |r| <= 2^-10, all exact. 2^y = 2^k * T * (1 + q), T = 2^(j/512)
// as hi + lo from the table, q = 2^r - 1. The pieces whose rounding would cost too much
// are made exact by the bits they carry:
// - rh, r rounded to a multiple of 2^-23, has at most 14 significant bits, so
//   qh = rh * LN2_HEAD (13 bits) is exact and has at most 26;
// - T.hi splits into a 26-bit head and a tail (Veltkamp), so head * qh is exact too.
// What is left, ql = q - qh (below 2^-21), and the products with the tails are small
// enough that their roundings stay below 2^-71 of the value; the bound taken is 2^-68.
bool numeric::pow2Quick(double y, double& result) {
    // Also routes NaN and the infinities, and keeps every result here a normal number.
    if (!(y > -1000.0 && y < 1000.0)) return false;
    using namespace pow2_fast_table;

    const double scaled = y * STEPS; // exact
    const double m = nearestInteger(scaled);
    const double r = (scaled - m) * (1.0 / STEPS); // exact: |scaled - m| <= 1/2
    const int32_t steps = static_cast<int32_t>(m); // |m| < 2^19
    const int32_t j = steps & (STEPS - 1);
    const int32_t k = (steps - j) / STEPS; // the floor of m / 512

    constexpr double TO_2_POW_MINUS_23 = 0x1.8p29; // (r + this) - this rounds r to a multiple of 2^-23
    const double rh = (r + TO_2_POW_MINUS_23) - TO_2_POW_MINUS_23;
    const double qh = rh * LN2_HEAD;
    const double poly = TAYLOR[0] + r * (TAYLOR[1] + r * (TAYLOR[2] + r * (TAYLOR[3] + r * TAYLOR[4])));
    const double ql = ((r - rh) * LN2_HEAD + r * LN2_TAIL) + (r * r) * poly;

    const pow2_table::Pair t = STEP[j];
    constexpr double SPLIT = 134217729.0; // 2^27 + 1
    const double c = SPLIT * t.hi;
    const double t_head = c - (c - t.hi);
    const double t_tail = t.hi - t_head;
    const double p = t_head * qh; // exact
    const double s = t.hi + p;    // with e, exactly t.hi + p (|t.hi| >= |p|)
    const double e = p - (s - t.hi);
    const double lo = e + (t.lo + (t_tail * qh + (t.hi * ql + t.lo * (qh + ql))));
    const double h = s + lo;
    const double l = lo - (h - s);

    // The value lies within `bound` of h + l. Rounding is monotonic, so when both ends of
    // that interval round to the same double, so does the value.
    const double bound = h * 0x1p-68;
    const double up = h + (l + bound);
    const double down = h + (l - bound);
    if (up != down) return false;
    result = up * twoTo(k); // exact: the result is a normal number
    return true;
}

double numeric::pow2(double y) {
    double result;
    return pow2Quick(y, result) ? result : pow2Accurate(y);
}
