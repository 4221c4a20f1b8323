// Measurements of rendered sound: level, finiteness, the fundamental, the energy at one
// frequency.
#ifndef TESTS_SUPPORT_SIGNAL_H
#define TESTS_SUPPORT_SIGNAL_H

#include <math.h>

#include <vector>

namespace signal_check {

inline bool allFinite(const std::vector<float>& x) {
    for (float v : x) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

inline double rms(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return to > from ? sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// The fundamental by autocorrelation: the first lag whose normalised correlation peaks
// above 0.5, refined by a parabola through its neighbours. Searches 30 Hz to 4 kHz.
inline double fundamental(const std::vector<float>& x, size_t from, size_t to, double rate) {
    const size_t n = to - from;
    const size_t min_lag = static_cast<size_t>(rate / 4000.0), max_lag = static_cast<size_t>(rate / 30.0);
    if (n <= max_lag + 2) return 0.0;
    std::vector<double> r(max_lag + 2, 0.0);
    for (size_t lag = 0; lag < r.size(); ++lag) {
        double sum = 0.0;
        for (size_t i = from; i + lag < to; ++i) sum += static_cast<double>(x[i]) * x[i + lag];
        r[lag] = sum / static_cast<double>(n - lag);
    }
    if (r[0] <= 0.0) return 0.0;
    for (size_t lag = min_lag; lag <= max_lag; ++lag) {
        if (r[lag] > r[lag - 1] && r[lag] >= r[lag + 1] && r[lag] / r[0] > 0.5) {
            const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            const double shift = 0.5 * (a - c) / (a - 2.0 * b + c);
            return rate / (static_cast<double>(lag) + shift);
        }
    }
    return 0.0;
}

// Magnitude of the signal's component at `frequency` (Goertzel, Hann window).
inline double magnitudeAt(const std::vector<float>& x, size_t from, size_t to, double frequency, double rate) {
    const double w = 2.0 * M_PI * frequency / rate;
    double re = 0.0, im = 0.0;
    const double n = static_cast<double>(to - from);
    for (size_t i = from; i < to; ++i) {
        const double k = static_cast<double>(i - from);
        const double hann = 0.5 - 0.5 * cos(2.0 * M_PI * k / n);
        re += x[i] * hann * cos(w * k);
        im -= x[i] * hann * sin(w * k);
    }
    return sqrt(re * re + im * im) / n;
}

inline double noteFrequency(int note) { return 440.0 * pow(2.0, (note - 69) / 12.0); }

} // namespace signal_check

#endif
