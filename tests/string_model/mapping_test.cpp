// Geometry from the controls: string segments, bridge and resonant space, with their
// worked numbers at 44100 Hz, and the rules for when they are recomputed.
#include <math.h>

#include <limits>

#include <gtest/gtest.h>

#include "tests/string_model/model_fixture.h"

namespace {

using model_fixture::Model;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Every stored value exact to the bit, as hexadecimal floats (the decimal beside is
// for reading). The values come from the formulas evaluated apart from the module, in
// double rounded to float at every store, with 2^y correctly rounded.
TEST(StringLengths, WorkedNumbers) {
    const struct {
        float pitch, bow_pos, lpf;
        float string_len, near_len, far_len, near_frac, far_frac;
        int32_t near_int, far_int;
    } cases[] = {
        // 50.113636, 5, 45.113636
        {0.5f, 0.1f, 0.0f, 0x1.90e8bap+5f, 0x1.4p+2f, 0x1.68e8bap+5f, 0.0f, 0x1.d174p-4f, 5, 45},
        // 48.109089: the filter shortens the line by 4 % a unit
        {0.5f, 0.1f, 1.0f, 0x1.80df6ap+5f, 0x1.4p+2f, 0x1.58df6ap+5f, 0.0f, 0x1.bed4p-4f, 5, 43},
        // 6.264204 (0.8 is not exact in float)
        {0.8f, 0.1f, 0.0f, 0x1.90e8b8p+2f, 0x1.4p+2f, 0x1.43a2ep+0f, 0.0f, 0x1.0e8b8p-2f, 5, 1},
        // 1.566 samples: clamped to 2, near cut to 1
        {1.0f, 0.1f, 0.0f, 0x1p+1f, 0x1p+0f, 0x1p+0f, 0.0f, 0.0f, 1, 1},
        // the bow never sits on the bridge
        {0.5f, 0.0f, 0.0f, 0x1.90e8bap+5f, 0x1p+0f, 0x1.88e8bap+5f, 0.0f, 0x1.d174p-4f, 1, 49},
        // beyond the string: far end 1 sample
        {0.5f, 2.0f, 0.0f, 0x1.90e8bap+5f, 0x1.88e8bap+5f, 0x1p+0f, 0x1.d174p-4f, 0.0f, 49, 1},
        {INF, 0.1f, 0.0f, 0x1p+1f, 0x1p+0f, 0x1p+0f, 0.0f, 0.0f, 1, 1},
        {-INF, 0.1f, 0.0f, 0x1p+1f, 0x1p+0f, 0x1p+0f, 0.0f, 0.0f, 1, 1},
        // 2^y underflows: the longest string
        {-200.0f, 0.1f, 0.0f, 0x1.fffp+12f, 0x1.4p+2f, 0x1.ffap+12f, 0.0f, 0.0f, 5, 8186},
        // 139.474884, 6.85, 132.624878: both segments with fractions
        {0.35f, 0.137f, 0.4f, 0x1.16f324p+7f, 0x1.b66666p+2f, 0x1.093ffp+7f, 0x1.b3333p-1f, 0x1.3ffp-1f, 6, 132},
    };
    for (const auto& c : cases) {
        Model m;
        m.module->updateStringLengths(c.pitch, c.bow_pos, c.lpf);
        const Module& s = *m.module;
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << ", b.pos " << c.bow_pos << ", s.lpf " << c.lpf);
        EXPECT_EQ(s.m_string_len, c.string_len);
        EXPECT_EQ(s.m_near_len, c.near_len);
        EXPECT_EQ(s.m_far_len, c.far_len);
        EXPECT_EQ(s.m_near_frac, c.near_frac);
        EXPECT_EQ(s.m_far_frac, c.far_frac);
        EXPECT_EQ(s.m_near_int, c.near_int);
        EXPECT_EQ(s.m_far_int, c.far_int);
    }
}

TEST(StringLengths, OnlyPitchAndBowPositionAreWatched) {
    Model m;
    Module& s = *m.module;
    s.updateStringLengths(0.5f, 0.1f, 0.0f);
    s.updateStringLengths(0.5f, 0.1f, 1.0f); // the filter alone changes nothing
    EXPECT_EQ(s.m_string_len, 0x1.90e8bap+5f);
    s.updateStringLengths(0.5f, 0.2f, 1.0f); // the bow alone re-splits the stored length
    EXPECT_EQ(s.m_string_len, 0x1.90e8bap+5f);
    EXPECT_EQ(s.m_near_len, 10.0f);
    s.updateStringLengths(0.6f, 0.2f, 1.0f); // a new pitch takes the filter in
    s.updateStringLengths(0.5f, 0.2f, 1.0f);
    EXPECT_EQ(s.m_string_len, 0x1.80df6ap+5f);
}

TEST(StringLengths, ZeroOnTheFirstSampleIsNoChange) {
    Model m;
    m.module->updateStringLengths(0.0f, 0.0f, 0.5f);
    m.module->updateBridgeAndSpace(0.0f, -0.0f, 0.0f);
    EXPECT_EQ(m.module->m_string_len, 0.0f);
    EXPECT_EQ(m.module->m_near_int, 0);
    EXPECT_EQ(m.module->m_bridge_len, 0.0f);
    EXPECT_EQ(m.module->m_space_coef, 0.0f);
    EXPECT_EQ(m.module->m_space1_len, 0);
}

TEST(StringLengths, ANaNBowPositionIsKeptUntilThePitchChanges) {
    Model m;
    Module& s = *m.module;
    s.updateStringLengths(0.5f, 0.1f, 0.0f);
    s.updateStringLengths(0.5f, NaN, 0.0f); // no change seen
    EXPECT_EQ(s.m_near_len, 5.0f);
    s.updateStringLengths(0.6f, NaN, 0.0f); // split with a NaN position: near = length - 1
    EXPECT_EQ(s.m_near_len, static_cast<float>(static_cast<double>(s.m_string_len) - 1.0));
    EXPECT_EQ(s.m_far_len, 1.0f);
    EXPECT_TRUE(isnan(s.m_last_bow_pos));
    s.updateStringLengths(0.6f, 0.1f, 0.0f); // nothing differs from a stored NaN
    EXPECT_NE(s.m_near_len, 5.0f);
    s.updateStringLengths(0.5f, 0.1f, 0.0f);
    EXPECT_EQ(s.m_near_len, 5.0f);
}

TEST(StringLengths, SegmentsStayInsideTheLinesForAnyFilterValue) {
    for (float lpf : {25.0f, 26.0f, -1.0f, 1000.0f, -1e30f, 1e30f, NaN, INF}) {
        for (float pitch : {0.05f, 0.5f, 1.0f}) {
            for (float bow_pos : {0.0f, 0.1f, 200.0f, -5.0f}) {
                Model m;
                m.module->updateStringLengths(pitch, bow_pos, lpf);
                EXPECT_GE(m.module->m_far_int, 0) << lpf << " " << pitch << " " << bow_pos;
                EXPECT_LE(m.module->m_far_int, 8191);
                EXPECT_GE(m.module->m_near_int, 0);
                EXPECT_LE(m.module->m_near_int, 8191);
            }
        }
    }
}

TEST(StringLengths, ABowMovedBeforeAnyPitchReadsInsideTheLine) {
    // "pitch" stays 0, so the string has no length yet when "b.pos" moves: the near
    // segment comes out as -1 sample, which the line cannot hold.
    Model m;
    m.module->updateStringLengths(0.0f, 0.1f, 0.0f);
    EXPECT_EQ(m.module->m_near_len, -1.0f);
    EXPECT_EQ(m.module->m_far_len, 1.0f);
    EXPECT_EQ(m.module->m_near_int, 0);
    EXPECT_EQ(m.module->m_near_frac, 0.0f);
}

TEST(BridgeAndSpace, WorkedNumbers) {
    const struct {
        float bridge_len, space_len, space_ratio;
        float bridge, bridge_frac, space_base, coef;
        int32_t bridge_int, space1, space2, space1b, space2b;
    } cases[] = {
        // base 46.421055, coefficient 0.0588235
        {0.2f, 0.2f, 0.5f, 0x1.4p+4f, 0.0f, 0x1.735e52p+5f, 0x1.e1e1c6p-5f, 20, 52, 46, 1, 37},
        {0.205f, 0.2f, 0.5f, 0x1.48p+4f, 0x1p-1f, 0x1.735e52p+5f, 0x1.e1e1c6p-5f, 20, 52, 46, 1, 37},
        {0.2f, 0.4f, 0.5f, 0x1.4p+4f, 0.0f, 0x1.735e52p+6f, 0x1.e1e1c6p-5f, 20, 104, 92, 3, 74},
        // base 301.736816, coefficient 0.220713
        {0.37f, 1.3f, 0.77f, 0x1.28p+5f, 0.0f, 0x1.2dbcap+8f, 0x1.c4055ep-3f, 37, 472, 301, 46, 241},
    };
    for (const auto& c : cases) {
        Model m;
        Module& s = *m.module;
        s.updateBridgeAndSpace(c.bridge_len, c.space_len, c.space_ratio);
        SCOPED_TRACE(testing::Message() << "br.len " << c.bridge_len << ", r.len " << c.space_len << ", r.ratio "
                                        << c.space_ratio);
        EXPECT_EQ(s.m_bridge_len, c.bridge);
        EXPECT_EQ(s.m_bridge_int, c.bridge_int);
        EXPECT_EQ(s.m_bridge_frac, c.bridge_frac);
        EXPECT_EQ(s.m_space_base_len, c.space_base);
        EXPECT_EQ(s.m_space_coef, c.coef);
        EXPECT_EQ(s.m_space1_len, c.space1);
        EXPECT_EQ(s.m_space2_len, c.space2);
        EXPECT_EQ(s.m_space1_len2, c.space1b);
        EXPECT_EQ(s.m_space2_len2, c.space2b);
    }
}

TEST(BridgeAndSpace, TheRatioRunsBetweenItsLimits) {
    const struct {
        float ratio;
        float coef;
    } cases[] = {
        {-1.0f, -0.33333337f},
        {0.0f, -0.33333337f},
        {NaN, -0.33333337f}, // a NaN ends at the low limit
        {1.0f, 0.33333331f},
        {5.0f, 0.33333331f},
    };
    for (const auto& c : cases) {
        Model m;
        m.module->updateBridgeAndSpace(0.2f, 0.2f, c.ratio);
        EXPECT_EQ(m.module->m_space_coef, c.coef) << c.ratio;
    }
}

TEST(BridgeAndSpace, RatiosUpToAboutPoint4142GiveASecondTapOfOneSample) {
    for (float ratio : {-0.5f, 0.0f, 0.3f, 0.4142f}) {
        Model m;
        m.module->updateBridgeAndSpace(0.2f, 1.0f, ratio);
        EXPECT_LE(m.module->m_space_coef, 0.0f) << ratio;
        EXPECT_EQ(m.module->m_space1_len2, 1) << ratio;
    }
}

TEST(BridgeAndSpace, AnyOfTheThreeRecomputesAllOfThem) {
    Model m;
    Module& s = *m.module;
    s.updateBridgeAndSpace(0.2f, 0.2f, 0.5f);
    s.updateBridgeAndSpace(0.2f, 0.4f, 0.5f);
    EXPECT_EQ(s.m_space2_len, 92);
    EXPECT_EQ(s.m_bridge_len, 20.0f);
    s.updateBridgeAndSpace(0.2f, 0.4f, NaN); // stored, since r.len did not change: nothing runs
    EXPECT_EQ(s.m_last_space_ratio, 0.5f);
    s.updateBridgeAndSpace(0.25f, 0.4f, NaN); // runs, and keeps the NaN
    EXPECT_TRUE(isnan(s.m_last_space_ratio));
    EXPECT_EQ(s.m_bridge_len, 25.0f);
    EXPECT_EQ(s.m_space1_len, 46) << "a NaN ratio ends at the low limit: section 1 is half as long";
    s.updateBridgeAndSpace(0.25f, 0.4f, 0.5f); // nothing differs from a stored NaN
    EXPECT_EQ(s.m_space1_len, 46);
}

TEST(BridgeAndSpace, ASilentSpaceKeepsAFiniteJunction) {
    // "r.len" 0 is a knob turned down; a sample rate of 0 the same: the coefficient is
    // the one every other base length gives.
    for (float rate : {44100.0f, 0.0f}) {
        Model m(16, rate);
        m.module->updateBridgeAndSpace(0.2f, rate == 0.0f ? 0.2f : 0.0f, 0.5f);
        EXPECT_EQ(m.module->m_space_base_len, 0.0f);
        EXPECT_EQ(m.module->m_space_coef, 0.058823477f) << rate;
        EXPECT_EQ(m.module->m_space1_len, 1);
        EXPECT_EQ(m.module->m_space2_len, 1);
        EXPECT_EQ(m.module->m_space1_len2, 1);
        EXPECT_EQ(m.module->m_space2_len2, 1);
    }
}

TEST(BridgeAndSpace, ExtremeValuesStayInsideTheLines) {
    for (float rate : {44100.0f, 1e30f, -44100.0f, NaN, INF}) {
        for (float len : {1e30f, -1e30f, INF, -INF, 1e-40f, 100.0f}) {
            Model m(16, rate);
            m.module->updateBridgeAndSpace(len, len, 0.5f);
            const Module& s = *m.module;
            for (int32_t v : {s.m_bridge_int, s.m_space1_len, s.m_space2_len, s.m_space1_len2, s.m_space2_len2}) {
                EXPECT_GE(v, 1) << rate << " " << len;
                EXPECT_LE(v, 8191) << rate << " " << len;
            }
            EXPECT_TRUE(isfinite(s.m_space_coef)) << rate << " " << len;
        }
    }
}

TEST(SampleRate, TheRateOfTheLastOpenCounts) {
    Model m(16, 48000.0f);
    m.module->setSampleRate(22050.0f);
    m.module->updateStringLengths(0.5f, 0.1f, 0.0f);
    EXPECT_EQ(m.module->m_string_len, 0x1.b45d18p+5f); // 48000 / 880 = 54.545456
    m.module->open();
    m.module->updateStringLengths(0.5f, 0.1f, 0.0f);
    EXPECT_EQ(m.module->m_string_len, 0x1.90e8bap+4f); // 22050 / 880 = 25.056818
}

} // namespace
