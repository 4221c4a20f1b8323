// The picture's log10 on its own: near the library's, and the same bits on either path.
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tools/render/log10_quick.h"

namespace {

using render::levelsOf;
using render::log10Quick;

// Powers over the whole normal range, each mantissa at random, and the mantissas where
// the reduction turns (1, sqrt 2 either side, just below 2).
std::vector<double> powers() {
    std::mt19937_64 random(2027);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::vector<double> p;
    for (int e = -1022; e <= 1023; e += 3) {
        for (double m : {1.0, M_SQRT2, nextafter(M_SQRT2, 2.0), nextafter(M_SQRT2, 1.0), nextafter(2.0, 1.0), mantissa(random)})
            p.push_back(ldexp(m, e));
    }
    return p;
}

TEST(Log10Quick, IsWithinOneBillionthOfTheLibrarys) {
    for (double x : powers()) ASSERT_NEAR(log10Quick(x), log10(x), 1e-9) << x;
}

TEST(Log10Quick, LeavesWhatIsNotANormalNumberToTheLibrary) {
    const double denormal = std::numeric_limits<double>::denorm_min();
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(log10Quick(0.0), -infinity);
    EXPECT_EQ(log10Quick(denormal), log10(denormal));
    EXPECT_EQ(log10Quick(infinity), infinity);
    EXPECT_TRUE(isnan(log10Quick(std::numeric_limits<double>::quiet_NaN())));
}

// Every power at every place in the loop, beside every kind of power that is not a
// normal number: the level is log10Quick's rounded to float, or -300 for no power.
TEST(Log10Quick, LevelsAreTheSameBitsAtEveryPlace) {
    const double specials[] = {0.0, -0.0, -1.0, std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    const std::vector<double> normal = powers();
    std::vector<double> power;
    for (size_t i = 0; i < normal.size(); ++i) {
        power.push_back(normal[i]);
        if (i % 5 == 0) power.push_back(specials[(i / 5) % (sizeof specials / sizeof specials[0])]);
    }
    for (size_t offset : {0, 1}) {
        const size_t n = power.size() - offset;
        std::vector<float> level(n);
        levelsOf(power.data() + offset, level.data(), n);
        for (size_t i = 0; i < n; ++i) {
            const double p = power[offset + i];
            const float expected = p > 0.0 ? static_cast<float>(log10Quick(p)) : -300.0f;
            ASSERT_EQ(memcmp(&level[i], &expected, sizeof expected), 0) << p << " at " << i << ", offset " << offset;
        }
    }
}

} // namespace
