// numeric::pow2 is the model's own 2^y, built from IEEE basic operations so that every
// build gives the same bits: it must be the correctly rounded 2^y, whatever the C
// library's pow gives on the platform.
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "string_model/numeric.h"

namespace {

uint64_t bitsOf(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

// The "pitch" input's exponent: y = 10 p - 5 for a float p.
double exponentOfPitch(float pitch) { return 10.0 * static_cast<double>(pitch) - 5.0; }

TEST(Pow2, IntegerAndHalfIntegerExponentsAreExact) {
    for (int k = -1023; k <= 1023; ++k) EXPECT_EQ(bitsOf(numeric::pow2(k)), bitsOf(ldexp(1.0, k))) << k;
    // 2^(k + 1/2) is sqrt(2), correctly rounded by IEEE, scaled exactly.
    for (int k = -1021; k <= 1022; ++k) {
        EXPECT_EQ(bitsOf(numeric::pow2(k + 0.5)), bitsOf(ldexp(sqrt(2.0), k))) << k;
    }
}

TEST(Pow2, GivesTheCorrectlyRoundedValue) {
    // Values rounded from 400-bit arithmetic.
    const struct {
        double y, expected;
        const char* what;
    } cases[] = {
        {-0x1.4p+2, 0x1p-5, "pitch 0"},
        {-0x1.ffffffep+1, 0x1.0000002c5c86p-4, "pitch 0.1f"},
        {-0x1.fffffep+0, 0x1.00000162e430ep-2, "pitch 0.3f"},
        {-0x1.000004p-1, 0x1.6a09e4720f58fp-1, "pitch 0.45f"},
        {0x1.000004p-1, 0x1.6a09e85dd8236p+0, "pitch 0.55f"},
        {0x1.fffffep+0, 0x1.fffffd3a37a21p+1, "pitch 0.7f"},
        {0x1.1fffff8p+2, 0x1.6a09e4720f58fp+4, "pitch 0.95f"},
        {0x1.4p+2, 0x1p+5, "pitch 1"},
        {-0x1.e1f9fp+1, 0x1.2d323da520c2dp-4, "pitch 0.123456f"},
        {0x1.628f5dp+1, 0x1.b48c917b7fe53p+2, "pitch 0.777f"},
        // Pitches at which glibc's pow (x86-64 or i386) or msvcrt's misrounds.
        {-0x1.deef0a8p+3, 0x1.05fb386684cb2p-15, "pitch 0.0130889f"},
        {-0x1.de5825cp+3, 0x1.0958fdc91940fp-15, "pitch 0.0140268f"},
        {-0x1.de4fa08p+3, 0x1.0989fb60cba76p-15, "pitch 0.0140788f"},
        {-0x1.de3a3ecp+3, 0x1.0a0513ca86451p-15, "pitch 0.0142093f"},
        {-0x1.df2fec8p+3, 0x1.048c09428153dp-15, "pitch 0.0127095f"},
        {0x1.ffffffff29407p+9, 0x1.fffffdac97617p+1023, "just below the overflow"},
        {-0x1.5e0fbe76c8b44p+9, 0x1.d6284b0b8eb54p-701, "far below 1"},
        {0x0.012688b70e62bp-1022, 1.0, "a subnormal exponent"},
        {-0x1p-60, 1.0, "just below 0"},
        // Subnormal results, rounded at the spacing of subnormals.
        {-1023.5, 0x0.5a827999fcef3p-1022, "subnormal"},
        {-1022.25, 0x0.d744fccad69d7p-1022, "subnormal"},
        {-1023.9, 0x0.4497efb8941acp-1022, "subnormal"},
        {-0x1.fffffffffffffp+9, 0x0.4000000000059p-1022, "just above -1024: 2^-1024 and 89 subnormal steps"},
        {-1024.0, 0.0, "-1024 and below: 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bitsOf(numeric::pow2(c.y)), bitsOf(c.expected)) << c.what << ": y = " << c.y;
    }
}

TEST(Pow2, NeverDecreasesAcrossThePitchRange) {
    // A wrong table entry or coefficient shows as a step back at an entry's edge.
    double last = 0.0;
    for (int32_t i = 0; i <= 3000000; ++i) {
        const double y = exponentOfPitch(static_cast<float>(-1.0 + i * 1e-6));
        const double p = numeric::pow2(y);
        ASSERT_GE(p, last) << "y = " << y;
        last = p;
    }
}

// The quick evaluation with its rounding test against the accurate one, bit for bit, on a
// seeded sample of the whole range: float pitches of every exponent (what a pin can carry)
// and exponents spread over every double of [-1100, 1100]. Every float pitch in [0, 1]
// is checked by `./run pow2-check`.
TEST(Pow2, QuickEvaluationAgreesWithTheAccurateOneWheneverItDecides) {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int32_t undecided = 0;
    constexpr int32_t SAMPLES = 1000000;
    for (int32_t i = 0; i < SAMPLES; ++i) {
        const uint32_t bits = static_cast<uint32_t>(next());
        float pitch;
        memcpy(&pitch, &bits, sizeof pitch);
        const double y = (i & 1) ? exponentOfPitch(pitch) : -1100.0 + 2200.0 * static_cast<double>(next() >> 11) * 0x1p-53;
        double quick = 0.0;
        if (!numeric::pow2Quick(y, quick)) {
            ++undecided;
        } else {
            ASSERT_EQ(bitsOf(quick), bitsOf(numeric::pow2Accurate(y))) << "y = " << y;
        }
        const double accurate = numeric::pow2Accurate(y);
        ASSERT_TRUE(bitsOf(numeric::pow2(y)) == bitsOf(accurate) || (isnan(accurate) && isnan(numeric::pow2(y))))
            << "y = " << y;
    }
    // Outside |y| < 1000 (and for NaN and the infinities) the quick one always declines:
    // about a third of the float pitches and a tenth of the spread exponents.
    EXPECT_LT(undecided, SAMPLES / 3);
}

TEST(Pow2, QuickEvaluationDecidesAlmostEveryPitch) {
    int32_t undecided = 0;
    for (int32_t i = 0; i <= 1000000; ++i) {
        double quick;
        if (!numeric::pow2Quick(exponentOfPitch(static_cast<float>(i * 1e-6)), quick)) ++undecided;
    }
    EXPECT_LT(undecided, 100); // a few in a hundred thousand at most
    // and some: where 2^y lies within the quick evaluation's error of a rounding boundary
    // it must leave the rounding to the accurate one (a test tighter than that error would
    // decide them, and round some of them wrong).
    EXPECT_GT(undecided, 0);
}

TEST(Pow2, NotANumberStaysNotANumber) {
    EXPECT_TRUE(isnan(numeric::pow2(NAN)));
}

#if defined(__GLIBC__) && LDBL_MANT_DIG >= 64
// glibc's exp2l (80-bit on x86, 128-bit on AArch64) is good to about 2^-63 or better:
// that decides the rounding to double wherever 2^y is not within 2^-8 of a double's
// spacing from a midpoint between two doubles. There, pow2 must be the nearest double;
// and where glibc's own pow(2, y) is correctly rounded too, the two agree.
TEST(Pow2, IsTheNearestDoubleAndAgreesWithTheCLibraryWhereverThatIsRight) {
    int32_t decided = 0, library_right = 0;
    auto check = [&](double y) {
        const long double reference = exp2l(static_cast<long double>(y));
        const double nearest = static_cast<double>(reference);
        const long double spacing = static_cast<long double>(nextafter(nearest, INFINITY)) - nearest;
        const long double off = fabsl(reference - nearest) / spacing; // 0 .. 1/2
        if (off > 0.5L - 1.0L / 256) return;
        ++decided;
        ASSERT_EQ(bitsOf(numeric::pow2(y)), bitsOf(nearest)) << "y = " << y;
        const double library = pow(2.0, y);
        if (bitsOf(library) == bitsOf(nearest)) ++library_right;
    };
    for (int32_t i = 0; i <= 1000000; ++i) check(exponentOfPitch(static_cast<float>(-1.0 + i * 3e-6)));
    // Every 1024th float pitch in [0, 1].
    for (uint32_t bits = 0; bits <= 0x3F800000u; bits += 1024) {
        float pitch;
        memcpy(&pitch, &bits, sizeof pitch);
        check(exponentOfPitch(pitch));
    }
    EXPECT_GT(decided, 1900000);
    EXPECT_GT(library_right, decided - decided / 100); // the library's pow: right but for a few
}
#endif

} // namespace
