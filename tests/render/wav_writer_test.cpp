// The WAV writer's tallies (peak, samples beyond full scale, non-finite ones) and what it
// writes for them: blocks within full scale are only checked for that, others counted in
// full, so each case puts its odd samples where that split could lose them.
#include <math.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "tools/render/audio_file.h"
#include "tools/render/replacing_file.h"

namespace render {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

struct Odd {
    size_t frame;
    float left, right;
};

struct TallyCase {
    const char* name;
    size_t frames;
    std::vector<Odd> odd; // the rest is a quiet sine, within ±0.5
    int32_t write_size;   // frames per write()
    int64_t clipped, non_finite;
    float peak;
};

void PrintTo(const TallyCase& c, std::ostream* os) { *os << c.name; }

const TallyCase CASES[] = {
    {"all_within_full_scale", 20000, {}, 4096, 0, 0, 0.5f},
    {"full_scale_is_not_beyond", 100, {{40, 1.0f, -1.0f}}, 64, 0, 0, 1.0f},
    {"one_beyond_mid_block", 20000, {{9001, 0.0f, -1.5f}}, 4096, 1, 0, 1.5f},
    {"beyond_in_every_buffer", 40000, {{10, 2.0f, 0.0f}, {8200, 0.0f, 3.0f}, {16400, -1.25f, 0.0f}, {39999, 1.5f, 1.5f}}, 1000, 5, 0, 3.0f},
    {"non_finite_among_finite", 20000, {{5, NaN, 0.0f}, {12000, 0.0f, INF}, {12001, -INF, 0.75f}}, 4096, 0, 3, 0.75f},
    {"non_finite_in_the_last_frames", 7, {{6, 0.0f, NaN}}, 7, 0, 1, 0.5f},
    {"huge_and_nan_in_one_block", 64, {{3, 1e30f, NaN}}, 64, 1, 1, 1e30f},
};

class WavWriterTest : public ::testing::TestWithParam<TallyCase> {
protected:
    std::string path() const { return "/tmp/varlo-wav-writer-test-" + std::to_string(getpid()) + ".wav"; }
    void TearDown() override { unlink(path().c_str()); }
};

TEST_P(WavWriterTest, TalliesAndWritesEveryFrame) {
    const TallyCase& c = GetParam();
    std::vector<float> left(c.frames), right(c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
        left[i] = static_cast<float>(0.5 * sin(0.01 * static_cast<double>(i)));
        right[i] = -left[i];
    }
    left[0] = 0.5f; // the quiet part's own peak, exactly
    for (const Odd& o : c.odd) {
        left[o.frame] = o.left;
        right[o.frame] = o.right;
    }
    for (SampleFormat format : {SampleFormat::Float, SampleFormat::Pcm16}) {
        {
            WavWriter wav(path(), 44100, format);
            for (size_t done = 0; done < c.frames; done += static_cast<size_t>(c.write_size)) {
                const int32_t count = static_cast<int32_t>(std::min<size_t>(c.write_size, c.frames - done));
                wav.write(&left[done], &right[done], count);
            }
            wav.finish();
            EXPECT_EQ(wav.clipped(), c.clipped);
            EXPECT_EQ(wav.nonFinite(), c.non_finite);
            EXPECT_EQ(wav.peak(), c.peak);
            commitTogether({&wav.file()});
        }
        SF_INFO info{};
        SNDFILE* sound = sf_open(path().c_str(), SFM_READ, &info);
        ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(info.frames, static_cast<sf_count_t>(c.frames));
        std::vector<float> frames(2 * c.frames);
        sf_command(sound, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        ASSERT_EQ(sf_readf_float(sound, frames.data(), info.frames), info.frames);
        sf_close(sound);
        const bool pcm = format != SampleFormat::Float;
        for (size_t i = 0; i < c.frames; ++i) {
            const float written[2] = {left[i], right[i]};
            for (int ch = 0; ch < 2; ++ch) {
                const float got = frames[2 * i + ch], put = written[ch];
                if (!pcm) {
                    EXPECT_TRUE(got == put || (isnan(got) && isnan(put))) << "frame " << i << " channel " << ch;
                } else if (!isfinite(put)) {
                    EXPECT_EQ(got, 0.0f) << "frame " << i << ": non-finite samples are written as 0";
                } else {
                    // PCM saturates beyond full scale; within it, 16 bits.
                    EXPECT_NEAR(got, std::clamp(put, -1.0f, 1.0f), 1.0f / 16384) << "frame " << i << " channel " << ch;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WavWriterTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<TallyCase>& info) { return info.param.name; });

} // namespace
} // namespace render
