// The number rules the model adds to C++: defined conversions, NaN-sending clamps,
// change detection and the power function's edge values.
#include <math.h>

#include <limits>

#include <gtest/gtest.h>

#include "string_model/numeric.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN = std::numeric_limits<int32_t>::min();

TEST(Numeric, ToIntTruncatesTowardZeroAndIsDefinedEverywhere) {
    const struct {
        double x;
        int32_t expected;
        // clang-format off
    } cases[] = {
        {0.0, 0},         {-0.0, 0},          {1.9, 1},       {-1.9, -1},         {45.113636, 45},
        {2147483647.0, MAX}, {2147483647.9, MAX}, {2147483648.0, MAX}, {1e30, MAX}, {INF, MAX},
        {-2147483648.0, MIN}, {-2147483648.9, MIN}, {-2147483649.0, MIN}, {-1e30, MIN}, {-INF, MIN},
        {NAN_D, 0},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(numeric::toInt(c.x), c.expected) << c.x;
}

TEST(Numeric, MagnitudeOfTheTruncatedValueSaturates) {
    EXPECT_EQ(numeric::magnitude(0.99f), 0);
    EXPECT_EQ(numeric::magnitude(-1.5f), 1);
    EXPECT_EQ(numeric::magnitude(-3e9f), MAX);
    EXPECT_EQ(numeric::magnitude(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(Numeric, ClampSendsNaNToTheLowLimit) {
    EXPECT_EQ(numeric::clamp(std::numeric_limits<float>::quiet_NaN(), 2.0f, 8191.0f), 2.0f);
    EXPECT_EQ(numeric::clamp(1.5f, 2.0f, 8191.0f), 2.0f);
    EXPECT_EQ(numeric::clamp(9000.0f, 2.0f, 8191.0f), 8191.0f);
    EXPECT_EQ(numeric::clamp(50.5f, 2.0f, 8191.0f), 50.5f);
}

TEST(Numeric, ANaNNeverDiffersAndSignedZerosAreEqual) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(numeric::differs(nan, 0.0f));
    EXPECT_FALSE(numeric::differs(0.5f, nan));
    EXPECT_FALSE(numeric::differs(nan, nan));
    EXPECT_FALSE(numeric::differs(-0.0f, 0.0f));
    EXPECT_TRUE(numeric::differs(0.5f, 0.0f));
    EXPECT_TRUE(numeric::differs(std::numeric_limits<float>::infinity(), 0.0f));
}

TEST(Numeric, PowerOfTwoEdgeValues) {
    EXPECT_EQ(numeric::pow2(0.0), 1.0);
    EXPECT_EQ(numeric::pow2(-5.0), 1.0 / 32.0);
    EXPECT_EQ(numeric::pow2(1023.0), ldexp(1.0, 1023));
    EXPECT_EQ(numeric::pow2(1024.0), INF);
    EXPECT_EQ(numeric::pow2(INF), INF);
    EXPECT_EQ(numeric::pow2(-INF), INF); // not the C library's 0: a pitch of -inf ends at the short clamp
    EXPECT_EQ(numeric::pow2(-1024.0), 0.0);
    EXPECT_EQ(numeric::pow2(-1030.0), 0.0); // the C library would give a subnormal
    EXPECT_EQ(numeric::pow2(-1023.0), ldexp(1.0, -1023));
}

} // namespace
