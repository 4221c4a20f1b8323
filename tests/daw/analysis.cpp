#include "tests/daw/analysis.h"

#include <math.h>

#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <complex>

namespace daw {
namespace {

size_t powerOfTwoAtLeast(size_t n) {
    size_t p = 1;
    while (p < n) p *= 2;
    return p;
}

// The power spectrum of `x` (zero-padded to `size`), bins 0 to size / 2.
std::vector<double> powerSpectrum(const std::vector<double>& x, size_t size) {
    std::vector<double> in(size, 0.0);
    std::copy(x.begin(), x.end(), in.begin());
    std::vector<std::complex<double>> out(size / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                          FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> power(out.size());
    for (size_t k = 0; k < out.size(); ++k) power[k] = std::norm(out[k]);
    return power;
}

// Where the vertex of the parabola through (-1, a), (0, b), (1, c) lies, in -0.5 to 0.5.
double vertexOffset(double a, double b, double c) {
    const double bend = a - 2.0 * b + c;
    return bend == 0.0 ? 0.0 : std::clamp(0.5 * (a - c) / bend, -0.5, 0.5);
}

} // namespace

Take readWav(const std::string& file, std::string& error) {
    Take take;
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        error = file + ": " + sf_strerror(nullptr);
        return take;
    }
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    if (got != info.frames) {
        error = file + ": read " + std::to_string(got) + " of " + std::to_string(info.frames) + " frames";
        return take;
    }
    take.rate = info.samplerate;
    take.channels.assign(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(info.frames)));
    for (size_t i = 0; i < static_cast<size_t>(info.frames); ++i)
        for (size_t c = 0; c < take.channels.size(); ++c) take.channels[c][i] = interleaved[i * take.channels.size() + c];
    return take;
}

Peak peakOf(const std::vector<float>& x) {
    Peak p;
    for (size_t i = 0; i < x.size(); ++i) {
        if (!isfinite(x[i])) {
            if (p.nonFinite++ == 0) p.firstNonFinite = i;
            continue;
        }
        if (fabs(x[i]) > p.value) {
            p.value = fabs(x[i]);
            p.frame = i;
        }
    }
    return p;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return to > from ? sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

double dbfs(double level) { return 20.0 * log10(level); }

double autocorrelationPitch(const std::vector<float>& x, size_t from, size_t to, double rate, double lowest,
                            double highest) {
    const size_t n = to - from;
    std::vector<double> part(x.begin() + static_cast<ptrdiff_t>(from), x.begin() + static_cast<ptrdiff_t>(to));
    double mean = 0.0;
    for (double v : part) mean += v;
    mean /= static_cast<double>(n);
    for (double& v : part) v -= mean;

    // The autocorrelation is the inverse transform of the power spectrum; padding to twice
    // the length keeps it from wrapping.
    const size_t size = powerOfTwoAtLeast(2 * n);
    std::vector<double> power = powerSpectrum(part, size);
    std::vector<std::complex<double>> spectrum(power.begin(), power.end());
    std::vector<double> r(size);
    fftw_plan plan = fftw_plan_dft_c2r_1d(static_cast<int>(size), reinterpret_cast<fftw_complex*>(spectrum.data()), r.data(),
                                          FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    if (!(r[0] > 0.0)) return 0.0;
    // Normalised, and unbiased for the shrinking overlap.
    const size_t shortest = static_cast<size_t>(floor(rate / highest));
    const size_t longest = std::min(static_cast<size_t>(ceil(rate / lowest)), n / 2);
    if (shortest < 1 || longest <= shortest + 1) return 0.0;
    std::vector<double> c(longest + 2);
    for (size_t lag = 0; lag < c.size(); ++lag) c[lag] = r[lag] / r[0] * static_cast<double>(n) / static_cast<double>(n - lag);

    // The shortest lag whose peak comes near the highest one: the period, not a multiple.
    double best = 0.0;
    for (size_t lag = shortest; lag <= longest; ++lag)
        if (c[lag] > c[lag - 1] && c[lag] >= c[lag + 1]) best = std::max(best, c[lag]);
    if (best < 0.3) return 0.0;
    double period = 0.0;
    for (size_t lag = shortest; lag <= longest && period == 0.0; ++lag) {
        if (c[lag] > c[lag - 1] && c[lag] >= c[lag + 1] && c[lag] >= 0.9 * best)
            period = static_cast<double>(lag) + vertexOffset(c[lag - 1], c[lag], c[lag + 1]);
    }
    if (period == 0.0) return 0.0;
    // Refined at the furthest multiple of the period in range: the interpolation's error
    // is divided by the multiple (a short period spans few samples).
    const size_t multiple = static_cast<size_t>(floor(static_cast<double>(longest - 1) / period));
    if (multiple >= 2) {
        const size_t near = static_cast<size_t>(lround(static_cast<double>(multiple) * period));
        size_t at = near;
        for (size_t lag = near - 2; lag <= std::min(near + 2, longest); ++lag)
            if (c[lag] > c[at]) at = lag;
        if (c[at] > c[at - 1] && c[at] >= c[at + 1] && c[at] >= 0.5 * best)
            period = (static_cast<double>(at) + vertexOffset(c[at - 1], c[at], c[at + 1])) / static_cast<double>(multiple);
    }
    return rate / period;
}

SpectralPeak spectralPeak(const std::vector<float>& x, size_t from, size_t to, double rate, double around,
                          double spread) {
    const size_t n = to - from;
    std::vector<double> part(n);
    for (size_t i = 0; i < n; ++i)
        part[i] = x[from + i] * (0.5 - 0.5 * cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
    const size_t size = powerOfTwoAtLeast(8 * n);
    const std::vector<double> power = powerSpectrum(part, size);
    const double binHz = rate / static_cast<double>(size);

    const size_t first = static_cast<size_t>(ceil(20.0 / binHz));
    double loudest = 0.0;
    for (size_t k = first; k < power.size(); ++k) loudest = std::max(loudest, power[k]);
    const size_t low = std::max<size_t>(1, static_cast<size_t>(floor(around / spread / binHz)));
    const size_t high = std::min(power.size() - 2, static_cast<size_t>(ceil(around * spread / binHz)));
    size_t at = low;
    for (size_t k = low; k <= high; ++k)
        if (power[k] > power[at]) at = k;
    SpectralPeak peak;
    if (!(power[at] > 0.0) || !(loudest > 0.0)) {
        peak.relativeDb = -INFINITY;
        return peak;
    }
    const auto db = [&](size_t k) { return 10.0 * log10(std::max(power[k], 1e-300)); };
    peak.frequency = (static_cast<double>(at) + vertexOffset(db(at - 1), db(at), db(at + 1))) * binHz;
    peak.relativeDb = 10.0 * log10(power[at] / loudest);
    return peak;
}

} // namespace daw
