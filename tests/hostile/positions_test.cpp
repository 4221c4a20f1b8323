// Every read and write position stays inside its line, sample by sample, whatever the
// geometry pins, "s.lpf" and the sample rate carry. A read outside a line but inside
// the instance is invisible to the sanitizers, so this looks at the positions
// themselves, on the model class.
#include <stdint.h>

#include <random>

#include <gtest/gtest.h>

#include "string_model/model_fixture.h"

namespace {

using namespace model_fixture;

const float HOSTILE[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3.4028235e38f, -3.4028235e38f, 1e10f, -1e10f,
                         2147483648.0f, -2147483904.0f, 8191.0f, 8192.0f, 163.84f, 26.0f, 25.0f, -1.0f, -0.0f,
                         0.0f, 1e-40f, 0.02f, 0.1f, 0.5f, 0.9f, 1.0f, 1.5f};

void expectInside(const Module& m, int64_t sample) {
    const int32_t positions[] = {m.m_far_write,     m.m_near_write,    m.m_bridge_write,   m.m_space1_write,
                                 m.m_space2_write,  m.m_far_read,      m.m_near_read,      m.m_bridge_read,
                                 m.m_space1_read,   m.m_space2_read,   m.m_space1_read2,   m.m_space2_read2,
                                 m.m_far_read_old,  m.m_near_read_old, m.m_bridge_read_old};
    for (int32_t p : positions) {
        ASSERT_GE(p, 0) << "at sample " << sample;
        ASSERT_LT(p, LINE_LENGTH) << "at sample " << sample;
    }
}

TEST(Positions, StayInsideTheirLinesForAnyGeometry) {
    const Pin geometry[] = {PITCH, B_POS, S_LPF, BR_LEN, R_LEN, R_RATIO};
    const float rates[] = {44100.0f, 0.0f, -48000.0f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(), 3.4028235e38f, 1e-45f, 8000.0f};
    std::mt19937 random(2024);
    for (float rate : rates) {
        Model model(2048, rate);
        model.set(B_VEL, 1.5f);
        model.set(B_FORCE, 1.0f);
        // Each geometry pin jumps among hostile values at random moments.
        for (Pin pin : geometry) {
            float* b = model[pin];
            float v = 0.0f;
            for (int32_t i = 0; i < 2048; ++i) {
                if (random() % 16 == 0) v = HOSTILE[random() % (sizeof HOSTILE / sizeof HOSTILE[0])];
                b[i] = v;
            }
        }
        for (int32_t i = 0; i < 2048; ++i) {
            model.process(i, 1);
            expectInside(*model.module, i);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// The first sample after open, with "b.pos" set while "pitch" is still 0.0: the split of
// a string of length 0.
TEST(Positions, ABowPositionBeforeAnyPitch) {
    for (float bow : {0.3f, -5.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
        Model model;
        model.set(B_POS, bow);
        for (int32_t i = 0; i < 100; ++i) {
            model.process(i, 1);
            expectInside(*model.module, i);
        }
        EXPECT_GE(model.module->m_near_int, 0) << bow;
        EXPECT_GE(model.module->m_far_int, 0) << bow;
    }
}

} // namespace
