#include "tools/sound/metrics.h"

#include <math.h>

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <mutex>
#include <stdexcept>
#include <string>

namespace sound {
namespace {

constexpr double kPi = 3.14159265358979323846;

// FFTW's planner is not thread-safe (its execution is): plans are made one at a time.
std::mutex g_planner;

size_t powerOfTwoAtLeast(size_t n) {
    size_t p = 1;
    while (p < n) p *= 2;
    return p;
}

// The power spectrum of x[from, to) under a Hann window, zero-padded to `size` (at
// least to - from): bins 0 to size / 2, each `rate / size` Hz apart.
struct Spectrum {
    std::vector<double> power;
    double binHz = 0.0;

    Spectrum(const std::vector<float>& x, double rate, size_t from, size_t to, size_t size) {
        const size_t n = to - from;
        std::vector<double> in(size, 0.0);
        for (size_t i = 0; i < n; ++i)
            in[i] = x[from + i] * (0.5 - 0.5 * cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1)));
        std::vector<std::complex<double>> out(size / 2 + 1);
        fftw_plan plan;
        {
            std::lock_guard<std::mutex> lock(g_planner);
            plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                        FFTW_ESTIMATE);
        }
        fftw_execute(plan);
        {
            std::lock_guard<std::mutex> lock(g_planner);
            fftw_destroy_plan(plan);
        }
        power.resize(out.size());
        for (size_t k = 0; k < out.size(); ++k) power[k] = std::norm(out[k]);
        binHz = rate / static_cast<double>(size);
    }

    // The bins whose frequencies lie in [low, high], held to the spectrum.
    size_t firstBin(double low) const { return static_cast<size_t>(std::max(0.0, ceil(low / binHz))); }
    size_t lastBin(double high) const {
        const double k = floor(high / binHz);
        return k < 0.0 ? 0 : std::min(power.size() - 1, static_cast<size_t>(k));
    }
};

Spectrum padded(const std::vector<float>& x, double rate, size_t from, size_t to) {
    return Spectrum(x, rate, from, to, powerOfTwoAtLeast(8 * (to - from)));
}

void checkStretch(const std::vector<float>& x, size_t from, size_t to, const char* what) {
    if (from + 3 > to || to > x.size())
        throw std::invalid_argument(std::string(what) + ": the stretch [" + std::to_string(from) + ", " +
                                    std::to_string(to) + ") is not within the signal's " + std::to_string(x.size()) +
                                    " frames");
}

// Where the vertex of the parabola through (-1, a), (0, b), (1, c) lies, in -0.5 to 0.5.
double vertexOffset(double a, double b, double c) {
    const double bend = a - 2.0 * b + c;
    return bend == 0.0 ? 0.0 : std::clamp(0.5 * (a - c) / bend, -0.5, 0.5);
}

double powerDb(double p) { return 10.0 * log10(std::max(p, 1e-300)); }

// A biquad of the cookbook form (bilinear transform with the cut-off prewarped), run in
// direct form I in double.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    static Biquad butterworth(bool highPass, double hz, double rate) {
        const double w = 2.0 * kPi * hz / rate, c = cos(w), alpha = sin(w) / (2.0 * sqrt(0.5));
        const double a0 = 1.0 + alpha;
        Biquad f;
        f.b0 = (highPass ? (1.0 + c) : (1.0 - c)) / 2.0 / a0;
        f.b1 = (highPass ? -(1.0 + c) : (1.0 - c)) / a0;
        f.b2 = f.b0;
        f.a1 = -2.0 * c / a0;
        f.a2 = (1.0 - alpha) / a0;
        return f;
    }
    double tick(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

size_t framesOf(double seconds, double rate) { return static_cast<size_t>(llround(seconds * rate)); }

double meanSquare(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

double largestStep(const std::vector<float>& x, size_t from, size_t to) {
    double largest = 0.0;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
        largest = std::max(largest, fabs(static_cast<double>(x[i]) - x[i - 1]));
    return largest;
}

} // namespace

std::vector<float> mono(const float* left, const float* right, size_t frames) {
    std::vector<float> x(frames, 0.0f);
    for (size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(((left != nullptr ? left[i] : 0.0) + (right != nullptr ? right[i] : 0.0)) / 2.0);
    return x;
}

double noteFrequency(int note) { return 440.0 * pow(2.0, (note - 69) / 12.0); }

double cents(double hz, double reference) { return 1200.0 * log2(hz / reference); }

Pitch pitch(const std::vector<float>& x, double rate, size_t from, size_t to, int note) {
    checkStretch(x, from, to, "pitch");
    const Spectrum s = padded(x, rate, from, to);
    const double played = noteFrequency(note), semitone = pow(2.0, 1.0 / 12.0);
    Pitch found;
    found.cents = NAN;
    double strongest = 0.0;
    for (int k = 1; k <= kPartials; ++k) {
        const size_t low = std::max<size_t>(1, s.firstBin(k * played / semitone));
        const size_t high = std::min(s.power.size() - 2, s.lastBin(k * played * semitone));
        // Local maxima only: the skirt of a peak outside the band is no peak in it.
        for (size_t b = low; b <= high; ++b) {
            const double p = s.power[b];
            if (!(p > s.power[b - 1] && p >= s.power[b + 1] && p > strongest)) continue;
            strongest = p;
            const double offset = vertexOffset(powerDb(s.power[b - 1]), powerDb(p), powerDb(s.power[b + 1]));
            found.frequency = (static_cast<double>(b) + offset) * s.binHz / k;
            found.partial = k;
        }
    }
    if (found.partial > 0) found.cents = cents(found.frequency, played);
    return found;
}

double harmonicToNoiseDb(const std::vector<float>& x, double rate, size_t from, size_t to, double f0) {
    checkStretch(x, from, to, "harmonicToNoiseDb");
    if (!(f0 > 0.0) || !isfinite(f0)) return NAN;
    const Spectrum s(x, rate, from, to, to - from);
    const double half = kPartialBand * f0;
    double harmonic = 0.0, noise = 0.0;
    for (size_t b = s.firstBin(kHnrLowHz); b <= s.lastBin(kHnrHighHz); ++b) {
        const double f = static_cast<double>(b) * s.binHz;
        const double k = std::max(1.0, floor(f / f0 + 0.5));
        (fabs(f - k * f0) <= half ? harmonic : noise) += s.power[b];
    }
    if (!(harmonic > 0.0) || !(noise > 0.0)) return NAN;
    return 10.0 * log10(harmonic / noise);
}

Partials partials(const std::vector<float>& x, double rate, size_t from, size_t to, double f0) {
    checkStretch(x, from, to, "partials");
    Partials result;
    if (!(f0 > 0.0) || !isfinite(f0)) {
        std::fill(std::begin(result.levelDb), std::end(result.levelDb), NAN);
        return result;
    }
    const Spectrum s = padded(x, rate, from, to);
    double peak[kPartials] = {}, strongest = 0.0;
    for (int k = 1; k <= kPartials; ++k) {
        for (size_t b = s.firstBin(k * f0 - kPartialBand * f0); b <= s.lastBin(k * f0 + kPartialBand * f0); ++b)
            peak[k - 1] = std::max(peak[k - 1], s.power[b]);
        strongest = std::max(strongest, peak[k - 1]);
    }
    for (int k = 1; k <= kPartials; ++k) {
        result.levelDb[k - 1] = peak[k - 1] > 0.0 ? 10.0 * log10(peak[k - 1] / strongest) : -INFINITY;
        if (k >= 2 && result.levelDb[k - 1] >= -kPartialWithinDb) ++result.within;
    }
    return result;
}

double thump(const std::vector<float>& x, double rate, size_t from, size_t to) {
    checkStretch(x, from, to, "thump");
    Biquad highPass = Biquad::butterworth(true, kThumpLowHz, rate), lowPass = Biquad::butterworth(false, kThumpHighHz, rate);
    const size_t frame = std::max<size_t>(1, framesOf(kThumpFrame, rate));
    std::vector<double> band, full; // each frame's mean square
    double bandSum = 0.0, fullSum = 0.0;
    for (size_t i = from, in = 0; i < to; ++i) {
        const double y = lowPass.tick(highPass.tick(x[i]));
        bandSum += y * y;
        fullSum += static_cast<double>(x[i]) * x[i];
        if (++in == frame) {
            band.push_back(bandSum);
            full.push_back(fullSum);
            bandSum = fullSum = 0.0;
            in = 0;
        }
    }
    const double loudest = full.empty() ? 0.0 : *std::max_element(full.begin(), full.end());
    if (!(loudest > 0.0)) return 0.0;
    const double quiet = loudest * pow(10.0, -kThumpQuietDb / 10.0); // in mean square
    double largest = 0.0;
    for (size_t f = 0; f < full.size(); ++f)
        if (full[f] > 0.0 && full[f] >= quiet) largest = std::max(largest, sqrt(band[f] / full[f]));
    return largest;
}

double stepAtRelease(const std::vector<float>& x, double rate, size_t release, size_t from, size_t to) {
    const size_t around = framesOf(kStepAround, rate);
    return stepRatio(x, release > around ? release - around : 0, release + around + 1, from, to);
}

double stepRatio(const std::vector<float>& x, size_t stepFrom, size_t stepTo, size_t from, size_t to) {
    checkStretch(x, from, to, "stepRatio");
    const double held = largestStep(x, from, to);
    return held > 0.0 ? largestStep(x, stepFrom, std::min(x.size(), stepTo)) / held : INFINITY;
}

double releaseDecaySeconds(const std::vector<float>& x, double rate, size_t release) {
    const size_t reference = framesOf(kDecayReference, rate), frame = std::max<size_t>(1, framesOf(kDecayFrame, rate));
    if (release < reference || release > x.size())
        throw std::invalid_argument("releaseDecaySeconds: the note-off at frame " + std::to_string(release) +
                                    " leaves no 100 ms before it within the signal's " + std::to_string(x.size()) +
                                    " frames");
    const double threshold = meanSquare(x, release - reference, release) * pow(10.0, -kDecayFallDb / 10.0);
    if (!(threshold > 0.0)) return NAN; // nothing sounded to fall from
    size_t frames = (x.size() - release) / frame, quietFrom = 0;
    for (size_t f = 0; f < frames; ++f)
        if (!(meanSquare(x, release + f * frame, release + (f + 1) * frame) < threshold)) quietFrom = f + 1;
    if (frames == 0 || quietFrom == frames) return INFINITY;
    return static_cast<double>(quietFrom * frame) / rate;
}

NoteFigures measureHeldNote(const std::vector<float>& x, double rate, const HeldNote& note) {
    const size_t start = framesOf(note.start, rate), release = framesOf(note.release, rate);
    const size_t from = start + framesOf(kHeldFrom, rate), to = start + framesOf(kHeldTo, rate);
    if (!(note.start >= 0.0) || to > x.size() || release < to)
        throw std::invalid_argument("measureHeldNote: a note from " + std::to_string(note.start) + " s to " +
                                    std::to_string(note.release) + " s in " + std::to_string(x.size() / rate) +
                                    " s of signal leaves no held stretch before its release");
    NoteFigures f;
    f.pitch = pitch(x, rate, from, to, note.note);
    f.hnrDb = harmonicToNoiseDb(x, rate, from, to, f.pitch.frequency);
    f.partials = partials(x, rate, from, to, f.pitch.frequency);
    f.thump = thump(x, rate, start, std::min(x.size(), release + framesOf(kThumpAfterRelease, rate)));
    f.step = stepAtRelease(x, rate, release, from, to);
    f.decaySeconds = releaseDecaySeconds(x, rate, release);
    return f;
}

} // namespace sound
