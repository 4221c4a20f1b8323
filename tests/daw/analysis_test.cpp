// The DAW test's measurements on signals of known pitch: a checker that misreads pitch
// would pass an instrument out of tune.
#include <math.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/daw/analysis.h"

namespace {

constexpr double kRate = 48000.0;
constexpr size_t kFrames = 28800; // 0.6 s, as long as a measured passage

// A sum of harmonics of `f`, the n-th at amplitude `weights[n - 1]`.
std::vector<float> harmonics(double f, const std::vector<double>& weights, size_t frames = kFrames) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i) {
        double v = 0.0;
        for (size_t n = 1; n <= weights.size(); ++n) v += weights[n - 1] * sin(2.0 * M_PI * f * n * i / kRate);
        x[i] = static_cast<float>(0.1 * v);
    }
    return x;
}

// A band-limited sawtooth, the shape of a bowed string's bridge force.
std::vector<float> sawtooth(double f) {
    std::vector<double> weights;
    for (int n = 1; n * f < 0.45 * kRate && n <= 60; ++n) weights.push_back(1.0 / n);
    return harmonics(f, weights);
}

TEST(DawAnalysis, AutocorrelationFindsThePitchOfASawtoothAcrossTheRange) {
    // A 1% error in the note under test must show: hold the estimate to 0.05%.
    for (double f : {41.2, 110.0, 220.0, 222.2, 261.63, 329.63, 440.0, 987.77, 2093.0}) {
        const double heard = daw::autocorrelationPitch(sawtooth(f), 0, kFrames, kRate, 30.0, 4000.0);
        EXPECT_NEAR(heard, f, 0.0005 * f) << f << " Hz";
    }
}

TEST(DawAnalysis, AutocorrelationTakesTheFundamentalNotAStrongerOvertoneOrASubharmonic) {
    // The second harmonic three times the fundamental: still heard at f.
    EXPECT_NEAR(daw::autocorrelationPitch(harmonics(220.0, {0.3, 1.0, 0.2}), 0, kFrames, kRate, 30.0, 4000.0), 220.0,
                0.5);
    // Only odd harmonics (a clarinet-like tone): no period at 2f is mistaken for it.
    EXPECT_NEAR(daw::autocorrelationPitch(harmonics(330.0, {1.0, 0.0, 0.5, 0.0, 0.3}), 0, kFrames, kRate, 30.0, 4000.0),
                330.0, 0.5);
}

TEST(DawAnalysis, AutocorrelationFindsNoPeriodInNoiseOrSilence) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> noise(kFrames);
    for (float& v : noise) v = uniform(random);
    EXPECT_EQ(daw::autocorrelationPitch(noise, 0, kFrames, kRate, 30.0, 4000.0), 0.0);
    EXPECT_EQ(daw::autocorrelationPitch(std::vector<float>(kFrames, 0.0f), 0, kFrames, kRate, 30.0, 4000.0), 0.0);
}

TEST(DawAnalysis, SpectralPeakFindsEveryNoteOfAChordAndMissesAnAbsentOne) {
    const std::vector<double> chord = {261.63, 329.63, 392.0};
    std::vector<float> x(kFrames, 0.0f);
    for (double f : chord) {
        const std::vector<float> note = sawtooth(f);
        for (size_t i = 0; i < kFrames; ++i) x[i] += note[i];
    }
    for (double f : chord) {
        const daw::SpectralPeak peak = daw::spectralPeak(x, 0, kFrames, kRate, f, 1.03);
        EXPECT_NEAR(peak.frequency, f, 0.001 * f) << f << " Hz";
        EXPECT_GT(peak.relativeDb, -6.0) << f << " Hz";
    }
    // A4 is not played, and the chord's nearest components (G4 at 392 Hz, C4's second
    // harmonic at 523 Hz) lie 11% and 19% away from it.
    const daw::SpectralPeak absent = daw::spectralPeak(x, 0, kFrames, kRate, 440.0, 1.03);
    EXPECT_LT(absent.relativeDb, -30.0) << absent.frequency << " Hz";
}

TEST(DawAnalysis, PeakAndLevelSeeEveryNonFiniteSampleAndTheLargestMagnitude) {
    std::vector<float> x = {0.1f, -1.5f, 0.2f, NAN, 0.3f, INFINITY, -0.4f};
    const daw::Peak peak = daw::peakOf(x);
    EXPECT_EQ(peak.value, 1.5);
    EXPECT_EQ(peak.frame, 1u);
    EXPECT_EQ(peak.nonFinite, 2u);
    EXPECT_EQ(peak.firstNonFinite, 3u);
    EXPECT_NEAR(daw::rms({0.5f, -0.5f, 0.5f, -0.5f}, 0, 4), 0.5, 1e-12);
}

} // namespace
