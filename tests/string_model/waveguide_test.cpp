// The per-sample loop on Module itself: its state after open, the first writes, the
// bridge clip, the flush of tiny values and the bow's edge cases.
#include <float.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/string_model/model_fixture.h"

namespace {

using namespace model_fixture;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

TEST(Open, ClearsTheLinesAndResetsEveryField) {
    Model m;
    Module& s = *m.module;
    memset(s.m_delay_lines, 0x7f, sizeof s.m_delay_lines);
    char* const state_begin = reinterpret_cast<char*>(&s.m_string_len);
    char* const state_end = reinterpret_cast<char*>(&s.m_bow_force + 1);
    memset(state_begin, 0x55, static_cast<size_t>(state_end - state_begin));
    s.open();
    for (const auto& line : s.m_delay_lines) {
        for (float v : line) ASSERT_EQ(v, 0.0f);
    }
    for (int32_t w : {s.m_far_write, s.m_near_write, s.m_bridge_write, s.m_space1_write, s.m_space2_write}) EXPECT_EQ(w, 8191);
    const std::vector<float> floats = {s.m_string_len, s.m_far_len, s.m_near_len, s.m_bridge_len, s.m_far_frac, s.m_near_frac,
                                       s.m_bridge_frac, s.m_last_pitch, s.m_last_bow_pos, s.m_last_bridge_len, s.m_last_space_len,
                                       s.m_last_space_ratio, s.m_junction, s.m_space_coef, s.m_space_base_len, s.m_tap0, s.m_tap1,
                                       s.m_tap2, s.m_tap3, s.m_tap4, s.m_tap5, s.m_tap6, s.m_tap7, s.m_tap3_prev, s.m_tap5_prev,
                                       s.m_tap7_prev, s.m_bow_diff, s.m_bow_grip, s.m_bow_force};
    for (float v : floats) EXPECT_EQ(v, 0.0f);
    const std::vector<int32_t> ints = {s.m_far_int, s.m_near_int, s.m_bridge_int, s.m_space1_len, s.m_space2_len,
                                       s.m_space1_len2, s.m_space2_len2, s.m_far_read_old, s.m_near_read_old,
                                       s.m_bridge_read_old, s.m_far_read, s.m_near_read, s.m_bridge_read, s.m_space1_read,
                                       s.m_space2_read, s.m_space1_read2, s.m_space2_read2};
    for (int32_t v : ints) EXPECT_EQ(v, 0);
    EXPECT_EQ(s.m_open_sample_rate, 44100.0f);
}

TEST(Loop, TheFirstSampleGoesToIndex8191AndTheNextToIndex0) {
    Model m;
    m[IN][0] = 1.0f;
    m[IN][1] = 2.0f;
    m.process(0, 2);
    const Module& s = *m.module;
    EXPECT_EQ(s.m_delay_lines[1][8191], 1.0f);
    EXPECT_EQ(s.m_delay_lines[2][8191], 1.0f);
    EXPECT_EQ(s.m_delay_lines[1][0], 2.0f);
    EXPECT_EQ(s.m_delay_lines[2][0], 2.0f);
    EXPECT_EQ(s.m_far_write, 1);
    EXPECT_EQ(s.m_space2_write, 1);
}

TEST(Loop, NoSamplesMeansNoChange) {
    Model m;
    m.workedExample();
    m.set(IN, 0.25f);
    m.process(0, 100);
    std::vector<unsigned char> before(sizeof(Module));
    memcpy(before.data(), m.module.get(), sizeof(Module));
    m.set(OUT, 9.0f);
    for (int32_t count : {0, -1, -100000}) m.process(10, count);
    EXPECT_EQ(memcmp(before.data(), m.module.get(), sizeof(Module)), 0);
    for (float v : m.buffers[OUT]) ASSERT_EQ(v, 9.0f);
}

TEST(Loop, TheBridgePassesAtMostUnitAmplitudeAndTurnsNaNIntoMinusOne) {
    const struct {
        float wave, expected;
    } cases[] = {{1.5f, 0.5f}, {-7.0f, -0.5f}, {0.25f, 0.125f}, {NaN, -0.5f}};
    for (const auto& c : cases) {
        Model m;
        m.set(BR_LEN, 0.2f);
        m.set(BR_FEED, 0.5f);
        for (float& v : m.module->m_delay_lines[4]) v = c.wave;
        m.process(0, 1);
        EXPECT_EQ(m.module->m_tap4, c.expected) << c.wave;
    }
}

// Fills lines 0, 5 and 7 with `value` and runs one sample with every filter open,
// so that the three flushed taps read `value` (tap 7 reads -value).
void runOnTinyLines(Model& m, float value) {
    m.set(PITCH, 0.5f);
    m.set(B_POS, 0.1f);
    m.set(BR_LEN, 0.2f);
    m.set(R_LEN, 0.2f);
    for (int line : {0, 5, 7}) {
        for (float& v : m.module->m_delay_lines[line]) v = value;
    }
    m.process(0, 1);
}

TEST(Flush, TapsBelowTwoToTheMinus84BecomeExactlyZero) {
    for (float tiny : {5.16e-26f, -5.16e-26f, 1e-30f, FLT_MIN, 1e-40f, -FLT_TRUE_MIN}) {
        Model m;
        runOnTinyLines(m, tiny);
        EXPECT_EQ(m.module->m_tap0, 0.0f) << tiny;
        EXPECT_EQ(m.module->m_tap5, 0.0f) << tiny;
        EXPECT_EQ(m.module->m_tap7, 0.0f) << tiny;
    }
}

TEST(Flush, LargerTapsStayWithinOneSpacingOfTheirSumWithEpsilon) {
    const double epsilon = 1e-18f;
    for (float x : {ldexpf(1.0f, -83), 6e-26f, 3e-20f, -1e-18f, 1e-10f, -0.3f, 0.75f}) {
        Model m;
        runOnTinyLines(m, x);
        const float spacing = nextafterf(static_cast<float>(fabs(x + epsilon)), INFINITY) - static_cast<float>(fabs(x + epsilon));
        EXPECT_NE(m.module->m_tap0, 0.0f) << x;
        EXPECT_LE(fabs(static_cast<double>(m.module->m_tap0) - x), spacing) << x;
        EXPECT_LE(fabs(static_cast<double>(m.module->m_tap5) - x), spacing) << x;
        EXPECT_LE(fabs(static_cast<double>(m.module->m_tap7) + x), spacing) << x;
    }
}

bool subnormal(float v) { return v != 0.0f && fabsf(v) < FLT_MIN; }

TEST(Flush, ALongDecayEndsInExactSilence) {
    // Every feedback loop passes through one of the flushed taps, so a decay cannot
    // linger in subnormal numbers: the flushed taps never hold one, and the lines end
    // at exact zeros.
    Model m(1);
    m.workedExample();
    m.set(S_FEED, 0.9f);
    m.set(BR_FEED, 0.3f);
    m.set(R_FEED, 0.5f);
    m.set(R_LPF, 0.3f);
    m.set(BR_LPF, 0.3f);
    m.set(S_LPF, 0.3f);
    m[IN][0] = 1.0f;
    bool sounded = false;
    int32_t silent_since = -1;
    for (int32_t i = 0; i < 200000; ++i) {
        m.process(0, 1);
        m[IN][0] = 0.0f;
        const Module& s = *m.module;
        ASSERT_FALSE(subnormal(s.m_tap0) || subnormal(s.m_tap5) || subnormal(s.m_tap7)) << "sample " << i;
        sounded |= s.m_tap1 != 0.0f;
        if (s.m_tap1 != 0.0f || s.m_tap7 != 0.0f) silent_since = -1;
        else if (silent_since < 0) silent_since = i;
    }
    EXPECT_TRUE(sounded);
    ASSERT_GE(silent_since, 0);
    EXPECT_LT(silent_since, 100000);
    for (const auto& line : m.module->m_delay_lines) {
        for (float v : line) ASSERT_EQ(v, 0.0f);
    }
}

TEST(Bow, BelowOneUnitOfVelocityDifferenceTheBowAddsNothing) {
    Model m;
    m.workedExample();
    m.set(B_VEL, 0.99f);
    m.set(B_FORCE, 1000.0f);
    m.process(0, 2000);
    for (Pin out : {OUT, R_OUT}) {
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(m[out][i], 0.0f) << i;
    }
    EXPECT_EQ(m.module->m_bow_force, 0.0f);
}

TEST(Bow, AStringWithoutImpedanceGripsWithTheBowsVelocityDifference) {
    Model m;
    m.workedExample();
    m.set(S_IMPED, 0.0f);
    m.set(B_VEL, 1.5f);
    m.set(B_FORCE, 1.0f);
    m.process(0, 1);
    EXPECT_EQ(m.module->m_bow_grip, 1.5f); // the infinite grip falls back to the difference
    EXPECT_EQ(m.module->m_bow_force, 1.5f / 16.5f);

    Model still;
    still.workedExample();
    still.set(S_IMPED, 0.0f);
    still.set(B_GRIP, 0.0f); // 0/0: nothing to grip
    still.set(B_VEL, 1.5f);
    still.set(B_FORCE, 1.0f);
    still.process(0, 4000);
    EXPECT_EQ(still.module->m_bow_grip, 0.0f);
    for (float v : still.buffers[OUT]) ASSERT_TRUE(isfinite(v));
}

TEST(Bow, AtThePoleOfTheFrictionCurveTheBowAddsNothing) {
    // difference -15.9, grip argument -1: 15 x -1 = -15, where grip / (grip + 15) has its pole.
    Model m;
    m.workedExample();
    m.set(B_VEL, -15.9f);
    m.set(B_GRIP, 1.0f);
    m.set(S_IMPED, 15.9f);
    m.set(B_FORCE, 1.0f);
    m.process(0, 1);
    EXPECT_EQ(m.module->m_bow_grip, -15.0f);
    EXPECT_EQ(m.module->m_bow_force, 0.0f);
    m.process(1, 20);
    for (int i = 0; i < 21; ++i) EXPECT_TRUE(isfinite(m[OUT][i])) << i;
}

// The bow's integer magnitudes saturate at 2^31 - 1 instead of overflowing (the
// sanitizer builds run this for undefined conversions): a velocity difference beyond the
// 32-bit range bows with n = 2^31 - 1, whichever its sign (the largest float below 2^31
// is its own n); an infinite one, or one whose
// grip overflows float, gives NaN, as the arithmetic does.
TEST(Bow, HugeAndNonFiniteVelocitiesSaturateTheMagnitudes) {
    const struct {
        float velocity, force; // "b.vel" on a resting string, and the first sample's bow force
    } cases[] = {{3e9f, 0x1p+31f}, {-3e9f, 0x1p+31f}, {2147483520.0f, 0x1.fffffep+30f}, {1e30f, NaN}, {-1e30f, NaN}, {INFINITY, NaN}, {NaN, NaN}};
    for (const auto& c : cases) {
        Model m;
        m.workedExample();
        m.set(B_VEL, c.velocity);
        m.set(B_FORCE, 1.0f);
        m.process(0, 1);
        if (!isnan(c.velocity)) EXPECT_EQ(m.module->m_bow_diff, c.velocity);
        if (isnan(c.force)) {
            EXPECT_TRUE(isnan(m.module->m_bow_force)) << c.velocity;
        } else {
            EXPECT_EQ(m.module->m_bow_force, c.force) << c.velocity;
        }
        m.process(1, 299); // may sound wild; every conversion on the way must be defined
    }
}

} // namespace
