// Measurements on a rendered take: levels, and a note's pitch from the spectral peaks
// near its partials (which holds also where other strings sound along).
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

struct SpectralPeak {
    double frequency = 0.0;  // of the largest peak within the searched band
    double relativeDb = 0.0; // its level against the largest peak of the whole spectrum
};

// The power spectrum of frames [from, to) (a Hann window, zero-padded eightfold).
class Spectrum {
public:
    Spectrum(const std::vector<float>& x, size_t from, size_t to, double rate);
    // The largest peak (a local maximum) between `around / spread` and `around * spread`,
    // interpolated between bins; -inf dB where there is none.
    SpectralPeak peak(double around, double spread) const;

private:
    double m_binHz = 0.0;
    double m_loudest = 0.0;
    std::vector<double> m_power;
};

// A note's pitch from its first `partials` partials: the strongest of the peaks found
// within `spread` of h times `played` (h = 1 to `partials`), divided by its h. The higher
// partials of a bowed string are sharp lines where the fundamental is often weak or
// smeared by the bow's noise.
struct NotePitch {
    double frequency = 0.0;  // the estimate
    double relativeDb = 0.0; // of the partial it comes from, against the loudest peak
    int partial = 0;         // which one it comes from
};
NotePitch notePitch(const Spectrum& spectrum, double played, int partials, double spread);

} // namespace daw

#endif
