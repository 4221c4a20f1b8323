// Maths whose results are the same bits on every platform: products, sums, floor and
// ldexp only, never the C library's exp or pow (whose last bits differ between the
// libraries of the builds), for whatever shapes samples that builds compare.
#ifndef INSTRUMENT_EXACT_MATH_H
#define INSTRUMENT_EXACT_MATH_H

#include <math.h>

namespace exact {

constexpr double kLn2 = 0.69314718055994530942;

// 2^y, from the series of e^(r ln 2) for the fraction r of y by Horner's rule over the
// inverse factorials: within a few units in the last place, and cheap enough to run at
// every sample. Below 2^-1000 it gives 0; above, y is held to 1000.
inline double exp2(double y) {
    static constexpr double kInverseFactorial[] = {
        1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320, 1.0 / 362880,
        1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0, 1.0 / 87178291200.0,
        1.0 / 1307674368000.0, 1.0 / 20922789888000.0, 1.0 / 355687428096000.0};
    if (!(y > -1000.0)) return 0.0;
    if (y > 1000.0) y = 1000.0;
    const double k = floor(y);
    const double x = (y - k) * kLn2;
    double sum = kInverseFactorial[17];
    for (int n = 16; n >= 0; --n) sum = sum * x + kInverseFactorial[n];
    return ldexp(sum, static_cast<int>(k));
}

// e^x, as 2^(x log2 e).
inline double exp(double x) { return exp2(x * 1.44269504088896340736); }

// The frequency of a pitch in volts, 1 V per octave with 5 V at A4 (440 Hz): the module's
// "pitch" pin as a host shows it.
inline double pitchVoltsToHz(double volts) { return 440.0 * exp2(volts - 5.0); }

} // namespace exact

#endif
