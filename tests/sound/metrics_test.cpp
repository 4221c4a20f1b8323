// The sound's measurements on signals whose answers are known in closed form: a saw's
// partials at 1/k, white noise at a chosen harmonic-to-noise ratio, detuned tones,
// tones through the thump's band-pass at known gains, cut and faded note-offs,
// exponential releases.
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sound/metrics.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;

size_t at(double seconds, double rate = kRate) { return static_cast<size_t>(llround(seconds * rate)); }

// Uniform white noise in [-1, 1): variance 1/3.
struct Noise {
    uint32_t state = 12345u;
    double next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

// Partial k (1-based) at amplitude amplitudes[k - 1], sine phase, every partial below the
// Nyquist frequency.
std::vector<float> partialsOf(double f0, const std::vector<double>& amplitudes, double seconds, double rate = kRate) {
    std::vector<float> x(at(seconds, rate));
    for (size_t i = 0; i < x.size(); ++i) {
        double sum = 0.0;
        for (size_t k = 1; k <= amplitudes.size() && k * f0 < rate / 2; ++k)
            sum += amplitudes[k - 1] * sin(2.0 * kPi * f0 * static_cast<double>(k) * static_cast<double>(i) / rate);
        x[i] = static_cast<float>(sum);
    }
    return x;
}

// A band-limited saw's amplitudes (1/k) up to `highest` Hz.
std::vector<double> sawUpTo(double f0, double highest, double scale = 0.3) {
    std::vector<double> a;
    for (int k = 1; k * f0 <= highest; ++k) a.push_back(scale / k);
    return a;
}

std::vector<float> sine(double hz, double amplitude, double seconds) { return partialsOf(hz, {amplitude}, seconds); }

// The window of a held note that starts at 0.
size_t heldFrom() { return at(sound::kHeldFrom); }
size_t heldTo() { return at(sound::kHeldTo); }

TEST(SoundMetrics, notesAreInEqualTemperamentFromA440) {
    EXPECT_DOUBLE_EQ(sound::noteFrequency(69), 440.0);
    EXPECT_NEAR(sound::noteFrequency(60), 261.6256, 1e-4);
    EXPECT_NEAR(sound::noteFrequency(55), 195.9977, 1e-4);
    EXPECT_NEAR(sound::cents(440.0 * pow(2.0, 7.0 / 1200.0), 440.0), 7.0, 1e-9);
}

struct PitchCase {
    const char* what;
    int note;
    double cents;
    std::vector<double> amplitudes; // of partials 1, 2, ... at the detuned fundamental
    int fromPartial;                // the strongest one
    double rate;
};

TEST(SoundMetrics, pitchIsTheStrongestPartialOverItsNumber) {
    const PitchCase cases[] = {
        {"a sine 17 cents sharp on A4", 69, 17.0, {0.5}, 1, 44100.0},
        {"a sine 8 cents flat on G3", 55, -8.0, {0.5}, 1, 44100.0},
        {"a sine 45 cents sharp on A5, at 48 kHz", 81, 45.0, {0.5}, 1, 48000.0},
        {"a saw 3.5 cents sharp on E4", 64, 3.5, sawUpTo(329.6 * pow(2.0, 3.5 / 1200.0), 16000.0), 1, 44100.0},
        {"a tone whose third partial is the strongest, C3, 30 cents flat", 48, -30.0, {0.05, 0.1, 0.3, 0.1}, 3, 44100.0},
        {"a weak fundamental beside its fifth, D4, 2 cents flat", 62, -2.0, {0.01, 0.0, 0.0, 0.0, 0.2}, 5, 44100.0},
    };
    for (const PitchCase& c : cases) {
        SCOPED_TRACE(c.what);
        const double f0 = sound::noteFrequency(c.note) * pow(2.0, c.cents / 1200.0);
        const std::vector<float> x = partialsOf(f0, c.amplitudes, 2.0, c.rate);
        const sound::Pitch p = sound::pitch(x, c.rate, at(0.5, c.rate), at(1.7, c.rate), c.note);
        EXPECT_NEAR(p.cents, c.cents, 0.05);
        EXPECT_NEAR(p.frequency, f0, f0 * 3e-5);
        EXPECT_EQ(p.partial, c.fromPartial);
    }
}

TEST(SoundMetrics, silenceHasNoPitchAndNoRatios) {
    const std::vector<float> x(at(2.0), 0.0f);
    const sound::Pitch p = sound::pitch(x, kRate, heldFrom(), heldTo(), 69);
    EXPECT_EQ(p.partial, 0);
    EXPECT_TRUE(isnan(p.cents));
    EXPECT_TRUE(isnan(sound::harmonicToNoiseDb(x, kRate, heldFrom(), heldTo(), p.frequency)));
    EXPECT_TRUE(isnan(sound::partials(x, kRate, heldFrom(), heldTo(), p.frequency).levelDb[0]));
    EXPECT_EQ(sound::thump(x, kRate, 0, x.size()), 0.0);
    EXPECT_TRUE(isnan(sound::releaseDecaySeconds(x, kRate, at(1.8))));
}

// The widths in Hz of the partials' bands (6 % of f0 each) and of the rest, within 50 Hz
// to 16 kHz. White noise spreads evenly over 0 to rate / 2, so its share in each is its
// width over rate / 2.
struct Bands {
    double harmonicHz = 0.0, otherHz = 0.0;
    explicit Bands(double f0) {
        for (int k = 1; k * f0 - 0.03 * f0 < sound::kHnrHighHz; ++k) {
            const double low = std::max(sound::kHnrLowHz, k * f0 - 0.03 * f0);
            const double high = std::min(sound::kHnrHighHz, k * f0 + 0.03 * f0);
            if (high > low) harmonicHz += high - low;
        }
        otherHz = sound::kHnrHighHz - sound::kHnrLowHz - harmonicHz;
    }
};

struct HnrCase {
    int note;
    double hnrDb; // chosen: the noise is scaled to give it
};

TEST(SoundMetrics, harmonicToNoiseRatioOfASawInWhiteNoise) {
    const HnrCase cases[] = {{57, 20.0}, {67, 12.0}, {45, 3.0}, {76, 0.0}, {55, -6.0}};
    for (const HnrCase& c : cases) {
        SCOPED_TRACE(c.note);
        const double f0 = sound::noteFrequency(c.note);
        const std::vector<double> saw = sawUpTo(f0, 15900.0);
        double tone = 0.0;
        for (double a : saw) tone += a * a / 2.0;
        // (tone + density * harmonicHz) / (density * otherHz) is the ratio wanted.
        const Bands bands(f0);
        const double density = tone / (pow(10.0, c.hnrDb / 10.0) * bands.otherHz - bands.harmonicHz);
        const double scale = sqrt(3.0 * density * kRate / 2.0); // of noise whose variance is 1/3
        std::vector<float> x = partialsOf(f0, saw, 2.0);
        Noise noise;
        for (float& v : x) v = static_cast<float>(v + scale * noise.next());
        const sound::Pitch p = sound::pitch(x, kRate, heldFrom(), heldTo(), c.note);
        EXPECT_NEAR(sound::harmonicToNoiseDb(x, kRate, heldFrom(), heldTo(), p.frequency), c.hnrDb, 0.25);
    }
}

TEST(SoundMetrics, aCleanSawIsAlmostAllHarmonic) {
    const double f0 = sound::noteFrequency(69);
    const std::vector<float> x = partialsOf(f0, sawUpTo(f0, 15900.0), 2.0);
    EXPECT_GT(sound::harmonicToNoiseDb(x, kRate, heldFrom(), heldTo(), f0), 50.0);
    // The same saw measured against a fundamental 5 % off: its partials fall outside the
    // bands from the second on.
    EXPECT_LT(sound::harmonicToNoiseDb(x, kRate, heldFrom(), heldTo(), f0 * 1.05), -5.0);
}

struct PartialsCase {
    const char* what;
    std::vector<double> amplitudes;
    std::vector<double> levelsDb; // partials 1 to 8
    int within;
};

TEST(SoundMetrics, partialLevelsAgainstTheStrongest) {
    const double saw[] = {0.0, -6.0206, -9.5424, -12.0412, -13.9794, -15.5630, -16.9020, -18.0618};
    const double a = 0.4;
    const auto down = [&](double db) { return a * pow(10.0, db / 20.0); };
    const PartialsCase cases[] = {
        {"a saw", sawUpTo(220.0, 16000.0, a), std::vector<double>(saw, saw + 8), 7},
        {"a near-sine: every overtone 25 dB down",
         {a, down(-25), down(-25), down(-25), down(-25), down(-25), down(-25), down(-25)},
         {0, -25, -25, -25, -25, -25, -25, -25},
         0},
        {"one overtone just within, one just outside",
         {a, down(-19.5), down(-20.5), down(-40), down(-40), down(-40), down(-40), down(-40)},
         {0, -19.5, -20.5, -40, -40, -40, -40, -40},
         1},
        {"a weak fundamental under a strong second",
         {down(-12), a, down(-3), down(-30), down(-30), down(-30), down(-30), down(-30)},
         {-12, 0, -3, -30, -30, -30, -30, -30},
         2},
    };
    for (const PartialsCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> x = partialsOf(220.0, c.amplitudes, 2.0);
        const sound::Partials p = sound::partials(x, kRate, heldFrom(), heldTo(), 220.0);
        for (int k = 0; k < sound::kPartials; ++k) EXPECT_NEAR(p.levelDb[k], c.levelsDb[static_cast<size_t>(k)], 0.05) << k + 1;
        EXPECT_EQ(p.within, c.within);
    }
}

// The thump band's gain at `hz`: the bilinear transform of second-order Butterworth
// sections with their cut-offs prewarped.
double bandGain(double hz) {
    const double t = tan(kPi * hz / kRate);
    const double low = tan(kPi * sound::kThumpLowHz / kRate), high = tan(kPi * sound::kThumpHighHz / kRate);
    return 1.0 / sqrt(1.0 + pow(low / t, 4.0)) / sqrt(1.0 + pow(t / high, 4.0));
}

TEST(SoundMetrics, thumpOfTonesWholePeriodsToAFrame) {
    // 5 ms holds whole periods of 200 Hz, 400 Hz and 1 kHz: every frame's ratio is the
    // band's gain (once the filter has settled, which its first frames are spared by the
    // tone's rise over 50 ms).
    for (double hz : {200.0, 400.0, 1000.0}) {
        SCOPED_TRACE(hz);
        std::vector<float> x = sine(hz, 0.5, 1.0);
        for (size_t i = 0; i < at(0.05); ++i) x[i] = static_cast<float>(x[i] * static_cast<double>(i) / at(0.05));
        EXPECT_NEAR(sound::thump(x, kRate, 0, x.size()), bandGain(hz), bandGain(hz) * 0.03);
    }
}

TEST(SoundMetrics, thumpOfA50HzBurstUnderATone) {
    // 1 kHz at 0.5 with a 50 Hz burst of `burst` for 200 ms. Within a 5 ms frame (a
    // quarter of the burst's period) the burst's RMS depends on where the frame falls:
    // between sqrt(1/2) and sqrt(1/2 + 1/pi) of its amplitude for the frame nearest its
    // crest. The tone dominates the frame's RMS. The band-pass rings a little as the burst
    // sets in: a tenth more is allowed at the top.
    for (double burst : {0.05, 0.2}) {
        SCOPED_TRACE(burst);
        std::vector<float> x = sine(1000.0, 0.5, 1.0);
        const std::vector<float> low = sine(50.0, burst, 1.0);
        for (size_t i = at(0.4); i < at(0.6); ++i) x[i] += low[i];
        const double full = sqrt(0.125 + burst * burst * (0.5 + 1.0 / kPi)), least = sqrt(0.125);
        const double lower = bandGain(50.0) * burst * sqrt(0.5) / full;
        const double upper = 1.1 * bandGain(50.0) * burst * sqrt(0.5 + 1.0 / kPi) / least;
        const double t = sound::thump(x, kRate, 0, x.size());
        EXPECT_GT(t, lower);
        EXPECT_LT(t, upper);
        // Without the burst: the tone's own share alone.
        EXPECT_GT(t, 3.0 * sound::thump(x, kRate, 0, at(0.35)));
    }
}

TEST(SoundMetrics, thumpLeavesOutFramesFortyDbBelowTheLoudest) {
    struct Case {
        double rumbleDb; // a 50 Hz rumble alone after the tone, against the tone's level
        bool counted;
    };
    for (const Case& c : {Case{-30.0, true}, Case{-50.0, false}}) {
        SCOPED_TRACE(c.rumbleDb);
        std::vector<float> x = sine(1000.0, 0.5, 1.0);
        const std::vector<float> rumble = sine(50.0, 0.5 * pow(10.0, c.rumbleDb / 20.0), 1.0);
        for (size_t i = at(0.5); i < x.size(); ++i) x[i] = rumble[i];
        const double t = sound::thump(x, kRate, 0, x.size());
        if (c.counted)
            EXPECT_GT(t, 0.8);
        else
            EXPECT_LT(t, 0.05);
    }
}

struct StepCase {
    const char* what;
    double click; // added at `clickAfter` s past the note-off
    double clickAfter;
    bool cut; // the tone stops dead at the note-off, else it fades over 50 ms
};

TEST(SoundMetrics, stepAtTheNoteOff) {
    const double amplitude = 0.5, w = 2.0 * kPi * 440.0 / kRate;
    const double heldLargest = 2.0 * amplitude * sin(w / 2.0); // the largest change of the sampled sine
    const StepCase cases[] = {
        {"a 50 ms fade", 0.0, 0.0, false},
        {"cut dead", 0.0, 0.0, true},
        {"a fade with a click 5 ms after the note-off", 0.3, 0.005, false},
        {"a fade with a click 9 ms before it", 0.3, -0.009, false},
        {"a fade with a click 30 ms after it: too late to count", 0.3, 0.030, false},
    };
    const size_t release = at(2.0) + 25; // not on a zero crossing
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = sine(440.0, amplitude, 3.0);
        for (size_t i = release; i < x.size(); ++i) {
            const double fade = c.cut ? 0.0 : std::max(0.0, 1.0 - static_cast<double>(i - release) / at(0.05));
            x[i] = static_cast<float>(x[i] * fade);
        }
        const size_t clickAt = static_cast<size_t>(static_cast<double>(release) + c.clickAfter * kRate);
        if (c.click != 0.0) x[clickAt] += static_cast<float>(c.click);
        double expected = 1.0;
        if (c.cut) expected = fabs(x[release - 1]) / heldLargest;
        if (c.click != 0.0 && fabs(c.clickAfter) < sound::kStepAround)
            expected = std::max(fabs(static_cast<double>(x[clickAt]) - x[clickAt - 1]),
                                fabs(static_cast<double>(x[clickAt + 1]) - x[clickAt])) /
                       heldLargest;
        const double step = sound::stepAtRelease(x, kRate, release, heldFrom(), heldTo());
        EXPECT_NEAR(step, expected, expected * 0.01);
        EXPECT_EQ(step > sound::target::kStep, c.cut || (c.click != 0.0 && fabs(c.clickAfter) < sound::kStepAround));
        // Over the 300 ms after the note-off every click after it counts, the one before not.
        const double later = sound::stepRatio(x, release, release + at(0.3), heldFrom(), heldTo());
        EXPECT_EQ(later > sound::target::kStep, c.cut || (c.click != 0.0 && c.clickAfter > 0.0));
    }
}

struct DecayCase {
    const char* what;
    double fallSeconds; // the time an exponential release takes to fall 40 dB; 0: cut; < 0: none
    double swellAt;     // a burst at -20 dB for 100 ms at this time after the note-off (0: none)
    double expected;
};

TEST(SoundMetrics, releaseDecayUntilTheLevelStaysFortyDbDown) {
    const DecayCase cases[] = {
        {"cut dead", 0.0, 0.0, 0.0},
        {"falls 40 dB in 0.25 s", 0.25, 0.0, 0.25},
        {"falls 40 dB in 0.9 s", 0.9, 0.0, 0.9},
        {"falls 40 dB in 1.6 s", 1.6, 0.0, 1.6},
        {"falls in 0.3 s, then swells back to -20 dB from 1.2 to 1.3 s", 0.3, 1.2, 1.3},
        {"rings on", -1.0, 0.0, INFINITY},
    };
    const double release = 2.0;
    for (const DecayCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = sine(440.0, 0.5, 4.5);
        for (size_t i = at(release); i < x.size(); ++i) {
            const double t = static_cast<double>(i) / kRate - release;
            double gain = 1.0;
            if (c.fallSeconds == 0.0) gain = 0.0;
            if (c.fallSeconds > 0.0) gain = exp(-t * log(100.0) / c.fallSeconds);
            if (c.swellAt > 0.0 && t >= c.swellAt && t < c.swellAt + 0.1) gain = 0.1;
            x[i] = static_cast<float>(x[i] * gain);
        }
        const double decay = sound::releaseDecaySeconds(x, kRate, at(release));
        if (isinf(c.expected)) {
            EXPECT_TRUE(isinf(decay));
        } else {
            // A 10 ms frame's RMS is the level at its middle: the first quiet frame starts
            // up to 15 ms before the envelope passes 40 dB, or 5 ms after.
            EXPECT_NEAR(decay, c.expected, 0.015);
        }
    }
}

TEST(SoundMetrics, aWholeHeldNote) {
    // A saw on A4, 6 cents flat, in white noise, from 0.25 s to a release at 2.25 s that
    // falls 40 dB in 0.4 s.
    const double f0 = 440.0 * pow(2.0, -6.0 / 1200.0);
    std::vector<float> x(at(4.0), 0.0f);
    const std::vector<float> saw = partialsOf(f0, sawUpTo(f0, 15900.0), 3.75);
    Noise noise;
    for (size_t i = 0; i < saw.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double envelope = t < 0.02  ? t / 0.02
                                : t < 2.0 ? 1.0
                                          : exp(-(t - 2.0) * log(100.0) / 0.4);
        x[i + at(0.25)] = static_cast<float>(envelope * (saw[i] + 0.01 * noise.next()));
    }
    const sound::NoteFigures f = sound::measureHeldNote(x, kRate, {69, 0.25, 2.25});
    EXPECT_NEAR(f.pitch.cents, -6.0, 0.1);
    EXPECT_GT(f.hnrDb, 25.0);
    EXPECT_EQ(f.partials.within, 7);
    EXPECT_LT(f.thump, 0.1);
    EXPECT_LT(f.step, 1.5);
    EXPECT_NEAR(f.decaySeconds, 0.4, 0.015);
    // Stereo halves give the same figures.
    const std::vector<float> half = sound::mono(x.data(), nullptr, x.size());
    const std::vector<float> both = sound::mono(half.data(), half.data(), half.size());
    EXPECT_NEAR(sound::measureHeldNote(both, kRate, {69, 0.25, 2.25}).hnrDb, f.hnrDb, 1e-6);

    EXPECT_THROW(sound::measureHeldNote(x, kRate, {69, 0.25, 1.5}), std::invalid_argument); // released too soon
    EXPECT_THROW(sound::measureHeldNote(x, kRate, {69, 3.0, 5.0}), std::invalid_argument);  // past the end
    EXPECT_THROW(sound::releaseDecaySeconds(x, kRate, at(0.05)), std::invalid_argument);    // no 100 ms before
}

} // namespace
