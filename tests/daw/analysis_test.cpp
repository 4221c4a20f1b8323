// The DAW test's measurements on signals of known pitch: a checker that misreads pitch
// would pass an instrument out of tune.
#include <math.h>

#include <gtest/gtest.h>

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

TEST(DawAnalysis, NotePitchOfASawtoothAcrossTheRange) {
    // A 1% error in the note under test must show: hold the estimate to 0.05%.
    for (double f : {41.2, 110.0, 220.0, 222.2, 261.63, 329.63, 440.0, 987.77, 2093.0}) {
        const daw::NotePitch pitch = daw::notePitch(daw::Spectrum(sawtooth(f), 0, kFrames, kRate), f, 4, 1.015);
        EXPECT_NEAR(pitch.frequency, f, 0.0005 * f) << f << " Hz";
        EXPECT_EQ(pitch.partial, 1) << f << " Hz";
        EXPECT_NEAR(pitch.relativeDb, 0.0, 0.01) << f << " Hz";
    }
}

TEST(DawAnalysis, NotePitchShowsADetunedNoteAndTakesAStrongerPartialThanAWeakFundamental) {
    // 1.2% sharp: measured as 1.2% sharp.
    EXPECT_NEAR(daw::notePitch(daw::Spectrum(sawtooth(222.64), 0, kFrames, kRate), 220.0, 4, 1.015).frequency, 222.64,
                0.05);
    // A fundamental 20 dB under the second and third partials: the pitch comes from the third.
    const daw::NotePitch weak =
        daw::notePitch(daw::Spectrum(harmonics(220.0, {0.1, 0.9, 1.0}), 0, kFrames, kRate), 220.0, 4, 1.015);
    EXPECT_NEAR(weak.frequency, 220.0, 0.05);
    EXPECT_EQ(weak.partial, 3);
    // Silence has no pitch at all.
    EXPECT_EQ(daw::notePitch(daw::Spectrum(std::vector<float>(kFrames, 0.0f), 0, kFrames, kRate), 220.0, 4, 1.015).relativeDb,
              -INFINITY);
}

TEST(DawAnalysis, NotePitchOverADroneIgnoresTheDronesPartialsOutsideTheBand) {
    // C4 over a louder drone on A2: the drone's seventh partial (770 Hz) lies 1.9% under
    // C4's third (784.9 Hz), outside the 1.5% searched.
    const std::vector<float> drone = sawtooth(110.0), note = harmonics(261.63, {0.3, 0.2, 0.1});
    std::vector<float> x(kFrames);
    for (size_t i = 0; i < kFrames; ++i) x[i] = drone[i] + note[i];
    const daw::NotePitch pitch = daw::notePitch(daw::Spectrum(x, 0, kFrames, kRate), 261.63, 4, 1.015);
    EXPECT_NEAR(pitch.frequency, 261.63, 0.1);
    EXPECT_EQ(pitch.partial, 1);
}

TEST(DawAnalysis, NotePitchFindsEveryNoteOfAChordAndMissesAnAbsentOne) {
    const std::vector<double> chord = {261.63, 329.63, 392.0};
    std::vector<float> x(kFrames, 0.0f);
    for (double f : chord) {
        const std::vector<float> note = sawtooth(f);
        for (size_t i = 0; i < kFrames; ++i) x[i] += note[i];
    }
    const daw::Spectrum spectrum(x, 0, kFrames, kRate);
    for (double f : chord) {
        const daw::NotePitch pitch = daw::notePitch(spectrum, f, 2, 1.015);
        EXPECT_NEAR(pitch.frequency, f, 0.001 * f) << f << " Hz";
        EXPECT_GT(pitch.relativeDb, -6.0) << f << " Hz";
    }
    // A4 is not played, and the chord's partials nearest to A4's two (G4 at 392 Hz, C4's
    // second at 523 Hz; E4's third at 989 Hz and C4's fourth at 1047 Hz for 880 Hz) lie
    // far outside 1.5%.
    const daw::NotePitch absent = daw::notePitch(spectrum, 440.0, 2, 1.015);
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
