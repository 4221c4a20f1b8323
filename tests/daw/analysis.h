// Measurements on a rendered take: levels, and pitch by autocorrelation (one note) or by
// the spectral peak near a given frequency (one note of a chord).
#ifndef TESTS_DAW_ANALYSIS_H
#define TESTS_DAW_ANALYSIS_H

#include <stddef.h>

#include <string>
#include <vector>

namespace daw {

// A WAV file, one vector per channel.
struct Take {
    double rate = 0.0;
    std::vector<std::vector<float>> channels;
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Reads FILE; on failure `error` says why and the take is empty.
Take readWav(const std::string& file, std::string& error);

struct Peak {
    double value = 0.0; // largest magnitude
    size_t frame = 0;   // where it first occurs
    size_t nonFinite = 0;
    size_t firstNonFinite = 0;
};
Peak peakOf(const std::vector<float>& x);

// Root mean square of frames [from, to).
double rms(const std::vector<float>& x, size_t from, size_t to);

double dbfs(double level);

// The fundamental of frames [from, to) from their autocorrelation, in Hz between
// `lowest` and `highest`; 0 when nothing periodic is found.
double autocorrelationPitch(const std::vector<float>& x, size_t from, size_t to, double rate, double lowest,
                            double highest);

struct SpectralPeak {
    double frequency = 0.0; // of the largest peak within the searched band
    double relativeDb = 0.0; // its level against the largest peak of the whole spectrum
};
// The largest spectral peak of frames [from, to) between `around / spread` and
// `around * spread` (a Hann window, interpolated between bins).
SpectralPeak spectralPeak(const std::vector<float>& x, size_t from, size_t to, double rate, double around,
                          double spread);

} // namespace daw

#endif
