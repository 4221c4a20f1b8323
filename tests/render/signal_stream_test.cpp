// The renderer's input streams against their definition, Signal::volts at n / rate
// rounded once: to the bit for envelopes and the piecewise shapes, within a float's
// last place (or 1e-11 near zero) for sines (a rotation between exact values), and the
// same bits whatever the block size.
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include "tools/render/patch.h"
#include "tools/render/signal.h"

namespace render {
namespace {

struct StreamCase {
    const char* name;
    const char* value; // as a patch writes it
    double rate;
    double seconds;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase CASES[] = {
    {"constant", "3", 44100, 0.1},
    {"minus_zero", "-0", 44100, 0.1},
    {"ramp", "0 @ 0, 10 @ 0.01", 44100, 0.05},
    {"hold_ramp_step", "2 @ 0.0005, 4 @ 0.001, -3 @ 0.001", 44100, 0.01},
    {"level_minus_zero_then_ramp", "-0 @ 0, -0 @ 0.5, 5 @ 1", 48000, 1.5},
    {"breakpoints_between_samples", "0 @ 0.00001, 1 @ 0.00002, 1 @ 0.00003, 0 @ 0.00004", 44100, 0.001},
    {"square_and_triangle", "1 ~ square 441 Hz 2 ~ triangle 7 Hz 3", 44100, 0.5},
    {"saw_on_a_ramp", "4 @ 0, 5 @ 1 ~ saw 3 Hz 0.5", 44100, 1.2},
    {"demo_vibrato", "4 ~ sine 5.5 Hz 0.012", 44100, 4},
    {"two_sines_on_a_ramp", "3.5 @ 0, 5.5 @ 1.5 ~ sine 1500 Hz 0.4 ~ sine 7 Hz 0.05", 44100, 1.5},
    {"sine_then_square", "2 ~ sine 2205 Hz 1.5 ~ square 441 Hz 4", 96000, 0.5},
    {"fast_sine_at_768k", "0 ~ sine 20000 Hz 10", 768000, 0.2},
};

class SignalStreamTest : public ::testing::TestWithParam<StreamCase> {
protected:
    // The stream in blocks of `block` into one buffer reused from block to block, as a
    // render does.
    static std::vector<float> stream(const Signal& signal, double rate, int64_t frames, int32_t block) {
        SignalStream s(signal, rate);
        std::vector<float> buffer(static_cast<size_t>(block), 12345.0f), out;
        for (int64_t done = 0; done < frames; done += block) {
            const int32_t count = static_cast<int32_t>(std::min<int64_t>(block, frames - done));
            s.fill(buffer.data(), done, count);
            out.insert(out.end(), buffer.begin(), buffer.begin() + count);
        }
        return out;
    }
};

bool sameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_P(SignalStreamTest, FollowsTheDefinitionWhateverTheBlocks) {
    const StreamCase& c = GetParam();
    const Signal signal = parseValue(c.value, "test", "pin");
    const int64_t frames = static_cast<int64_t>(c.seconds * c.rate);
    bool has_sine = false;
    for (const Modulation& m : signal.modulations) has_sine = has_sine || m.shape == Shape::Sine;

    const std::vector<float> first = stream(signal, c.rate, frames, 64);
    for (int64_t n = 0; n < frames; ++n) {
        const float expected = static_cast<float>(signal.volts(static_cast<double>(n) / c.rate) / VOLTS_PER_UNIT);
        const float got = first[static_cast<size_t>(n)];
        if (sameBits(got, expected)) continue;
        ASSERT_TRUE(has_sine) << "sample " << n << ": " << got << " instead of " << expected;
        // A float's last place, or near a zero crossing under 1e-11 of full scale (the
        // definition's own phase, hertz × n / rate, is rounded to about cycles × 1e-16).
        ASSERT_TRUE(got == nextafterf(expected, INFINITY) || got == nextafterf(expected, -INFINITY) ||
                    fabs(static_cast<double>(got) - expected) < 1e-11)
            << "sample " << n << ": " << got << " instead of " << expected;
    }

    for (int32_t block : {1, 7, 1000, 65536}) {
        const std::vector<float> other = stream(signal, c.rate, frames, block);
        ASSERT_EQ(other.size(), first.size());
        EXPECT_EQ(memcmp(other.data(), first.data(), first.size() * sizeof(float)), 0) << "block " << block;
    }
}

// A modulation at the pitch goes at the frequency of the "pitch" signal at every sample:
// a saw at 4 V (A3) wraps 220 times a second, and after a step to 5 V (A4) 440 times;
// its phase carries on across blocks of any size.
TEST(PitchModulation, FollowsThePitchSampleBySample) {
    const double rate = 44100.0;
    const Signal pitch = parseValue("4 @ 0, 4 @ 1, 5 @ 1", "test", "pitch");
    const Signal swing = parseValue("0 ~ saw pitch 10", "test", "b.vel");
    const int64_t frames = static_cast<int64_t>(2.0 * rate);
    const auto streamed = [&](int32_t block) {
        SignalStream s(swing, rate, &pitch);
        std::vector<float> out(static_cast<size_t>(frames));
        for (int64_t done = 0; done < frames; done += block)
            s.fill(out.data() + done, done, static_cast<int32_t>(std::min<int64_t>(block, frames - done)), false);
        return out;
    };
    const std::vector<float> x = streamed(64);
    const auto wraps = [&](double from, double to) {
        int count = 0;
        for (int64_t n = static_cast<int64_t>(from * rate) + 1; n < static_cast<int64_t>(to * rate); ++n)
            count += x[static_cast<size_t>(n)] < x[static_cast<size_t>(n - 1)] - 0.5f;
        return count;
    };
    EXPECT_NEAR(wraps(0.0, 1.0), 220, 1);
    EXPECT_NEAR(wraps(1.0, 2.0), 440, 1);
    EXPECT_EQ(x[0], 0.0f);
    for (int32_t block : {1, 1000, 65536}) EXPECT_TRUE(streamed(block) == x) << "block " << block;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalStreamTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace render
