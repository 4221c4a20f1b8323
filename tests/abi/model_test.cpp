// The bowed string heard through the module file: worked numbers, block boundaries,
// reopening and the sample rate.
#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "host/pins.h"
#include "tests/support/module_under_test.h"

namespace {

using host::HostOptions;
using host::Instance;
using testing_support::moduleFile;
using namespace host::pins;

constexpr int32_t SAMPLES = 8192;

// An opened instance with the worked example's settings: a 440 Hz string whose near
// segment is exactly 5 samples, lossless, no bow force.
std::unique_ptr<Instance> workedExample(float sample_rate = 44100.0f) {
    auto instance = std::make_unique<Instance>(moduleFile());
    instance->setSampleRate(sample_rate);
    instance->connectPins();
    instance->open();
    instance->fill(PIN_PITCH, 0.5f);
    instance->fill(PIN_B_POS, 0.1f);
    instance->fill(PIN_S_FEED, 1.0f);
    instance->fill(PIN_B_GRIP, 0.6f);
    instance->fill(PIN_S_IMPED, 0.6f);
    instance->fill(PIN_BR_LEN, 0.2f);
    instance->fill(PIN_R_LEN, 0.2f);
    instance->fill(PIN_R_RATIO, 0.5f);
    return instance;
}

std::vector<float> output(Instance& instance, Pin pin, int32_t count) {
    return std::vector<float>(instance.buffer(pin), instance.buffer(pin) + count);
}

TEST(WorkedExample, AnImpulseOnInArrivesOnOutAfterFiveSamples) {
    auto instance = workedExample();
    instance->buffer(PIN_IN)[0] = 1.0f;
    instance->process(0, 12);
    const std::vector<float> expected = {0, 0, 0, 0, 0, 1.0f, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(output(*instance, PIN_OUT, 12), expected);
}

TEST(WorkedExample, TheBowAddsOneSixteenthFromSampleFiveToFourteen) {
    auto instance = workedExample();
    instance->fill(PIN_B_VEL, 1.0f);
    instance->fill(PIN_B_FORCE, 1.0f);
    instance->process(0, 16);
    const std::vector<float> out = output(*instance, PIN_OUT, 16);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f) << i;
    for (int i = 5; i < 15; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0625f) << i;
    EXPECT_NE(out[15], 0.0625f) << "the reflection from the bridge end has come back to the bow";
}

TEST(WorkedExample, ABowSlowerThanOneUnitAddsNothing) {
    auto instance = workedExample();
    instance->fill(PIN_B_VEL, 0.99f);
    instance->fill(PIN_B_FORCE, 1.0f);
    instance->process(0, SAMPLES);
    for (Pin pin : {PIN_OUT, PIN_R_OUT}) {
        for (float v : output(*instance, pin, SAMPLES)) ASSERT_EQ(v, 0.0f);
    }
}

TEST(Silence, AfterOpenZeroInputsGiveZeroOutputs) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.open();
    instance.fill(PIN_OUT, 5.0f);
    instance.fill(PIN_R_OUT, 5.0f);
    instance.process(0, SAMPLES);
    for (Pin pin : {PIN_OUT, PIN_R_OUT}) {
        for (float v : output(instance, pin, SAMPLES)) ASSERT_EQ(v, 0.0f);
    }
}

// A bowed note with every watched control moving at audio rate, and a few impulses.
void fillModulated(Instance& instance, uint32_t seed) {
    uint32_t state = seed;
    auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int32_t i = 0; i < instance.bufferSize(); ++i) {
        const float t = static_cast<float>(i) / 44100.0f;
        instance.buffer(PIN_PITCH)[i] = 0.3f + 0.01f * sinf(2 * 3.14159265f * 5.0f * t);
        instance.buffer(PIN_B_POS)[i] = 0.1f + 0.05f * sinf(2 * 3.14159265f * 0.7f * t);
        instance.buffer(PIN_B_VEL)[i] = 1.2f + 0.3f * noise();
        instance.buffer(PIN_B_FORCE)[i] = 0.8f;
        instance.buffer(PIN_B_GRIP)[i] = 0.6f;
        instance.buffer(PIN_S_IMPED)[i] = 0.6f;
        instance.buffer(PIN_S_FEED)[i] = 0.995f;
        instance.buffer(PIN_S_LPF)[i] = 0.2f;
        instance.buffer(PIN_BR_FEED)[i] = 0.5f;
        instance.buffer(PIN_BR_LPF)[i] = 0.1f;
        instance.buffer(PIN_R_FEED)[i] = 0.6f;
        instance.buffer(PIN_R_LPF)[i] = 0.2f;
        instance.buffer(PIN_BR_LEN)[i] = 0.2f + 0.01f * noise();
        instance.buffer(PIN_R_LEN)[i] = 0.3f + 0.1f * sinf(2 * 3.14159265f * 2.0f * t);
        instance.buffer(PIN_R_RATIO)[i] = noise();
        instance.buffer(PIN_IN)[i] = (i % 1500 == 0) ? 0.5f : 0.0f;
    }
}

std::vector<float> renderInBlocks(const std::vector<int32_t>& blocks) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.open();
    fillModulated(instance, 7);
    int32_t offset = 0;
    for (size_t i = 0; offset < SAMPLES; ++i) {
        const int32_t n = std::min(blocks[i % blocks.size()], SAMPLES - offset);
        instance.process(offset, n);
        if (i % 3 == 0) instance.process(offset, 0); // empty calls in between change nothing
        offset += n;
    }
    std::vector<float> both = output(instance, PIN_OUT, SAMPLES);
    const std::vector<float> r = output(instance, PIN_R_OUT, SAMPLES);
    both.insert(both.end(), r.begin(), r.end());
    return both;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Blocks, BoundariesDoNotChangeTheOutput) {
    const std::vector<float> whole = renderInBlocks({SAMPLES});
    bool sounds = false;
    for (float v : whole) sounds |= v != 0.0f && isfinite(v);
    ASSERT_TRUE(sounds);
    EXPECT_TRUE(sameBits(whole, renderInBlocks({1})));
    EXPECT_TRUE(sameBits(whole, renderInBlocks({64})));
    EXPECT_TRUE(sameBits(whole, renderInBlocks({1, 7, 64, 3, 500, 2, 1024, 13})));
}

TEST(Reopen, GivesAFreshInstancesOutput) {
    const float poisons[] = {0.3f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f};
    for (float poison : poisons) {
        auto fresh = workedExample();
        fresh->buffer(PIN_IN)[0] = 1.0f;
        fresh->fill(PIN_B_VEL, 1.3f);
        fresh->fill(PIN_B_FORCE, 1.0f);
        fresh->process(0, 4000);

        auto reused = workedExample();
        reused->fill(PIN_IN, poison);
        reused->fill(PIN_PITCH, 0.7f);
        reused->fill(PIN_R_LEN, 0.9f);
        reused->process(0, 3000);
        reused->open();
        reused->fill(PIN_IN, 0.0f);
        reused->fill(PIN_PITCH, 0.5f);
        reused->fill(PIN_R_LEN, 0.2f);
        reused->buffer(PIN_IN)[0] = 1.0f;
        reused->fill(PIN_B_VEL, 1.3f);
        reused->fill(PIN_B_FORCE, 1.0f);
        reused->process(0, 4000);
        EXPECT_TRUE(sameBits(output(*fresh, PIN_OUT, 4000), output(*reused, PIN_OUT, 4000))) << poison;
        EXPECT_TRUE(sameBits(output(*fresh, PIN_R_OUT, 4000), output(*reused, PIN_R_OUT, 4000))) << poison;
    }
}

// Where the first impulse arrives back on "out" after one trip round the string.
int32_t firstEcho(Instance& instance) {
    instance.buffer(PIN_IN)[0] = 1.0f;
    instance.process(0, 2000);
    for (int32_t i = 6; i < 2000; ++i) {
        if (instance.buffer(PIN_OUT)[i] != 0.0f) return i;
    }
    return -1;
}

TEST(SampleRate, ARateSetAfterOpenCountsFromTheNextOpen) {
    auto at44 = workedExample(44100.0f);
    auto at22 = workedExample(22050.0f);
    const int32_t echo44 = firstEcho(*at44);
    const int32_t echo22 = firstEcho(*at22);
    ASSERT_GT(echo44, echo22);

    auto changed = workedExample(44100.0f);
    changed->setSampleRate(22050.0f);
    EXPECT_EQ(firstEcho(*changed), echo44);
    changed->open();
    changed->fill(PIN_IN, 0.0f);
    EXPECT_EQ(firstEcho(*changed), echo22);
}

} // namespace
