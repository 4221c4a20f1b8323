/*
 * Reads a WAV take into per-channel samples and measures peak, rms level and pitch. For pitch, a
 * Spectrum is computed once from a range of frames and then only read, so one can serve several
 * notes; notePitch searches it one band per partial and keeps the strongest answer. Levels there
 * are relative to the loudest bin from 20 Hz up, and a band without a peak yields -infinity dB.
 */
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
    // FFTW_ESTIMATE plans without trial transforms, so the samples already copied into `in`
    // survive; a measuring plan would overwrite them.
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
    // The offset leans towards the higher neighbour: (1, 3, 2) bends by -3 and gives 0.5 * -1 / -3
    // = 0.17. Three points in line have no vertex and give 0.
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
    // A short read fails before `take` is filled, so the caller never gets a partial one.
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
        // The strict comparison keeps the earliest of equal peaks; an infinity would win here had
        // it not been skipped above.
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

Spectrum::Spectrum(const std::vector<float>& x, size_t from, size_t to, double rate) {
    const size_t n = to - from;
    std::vector<double> part(n);
    for (size_t i = 0; i < n; ++i)
        part[i] = x[from + i] * (0.5 - 0.5 * cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
    // For 28800 frames, 230400 rounds up to 262144, which at 48 kHz puts bins 0.18 Hz apart.
    const size_t size = powerOfTwoAtLeast(8 * n);
    m_power = powerSpectrum(part, size);
    m_binHz = rate / static_cast<double>(size);
    // Bins below 20 Hz are left out, so that a DC offset cannot become the reference level.
    for (size_t k = static_cast<size_t>(ceil(20.0 / m_binHz)); k < m_power.size(); ++k)
        m_loudest = std::max(m_loudest, m_power[k]);
}

SpectralPeak Spectrum::peak(double around, double spread) const {
    // Clamping to 1 and size - 2 keeps both neighbours of each bin readable, and frees 0 to mean
    // "none found" below.
    const size_t low = std::max<size_t>(1, static_cast<size_t>(floor(around / spread / m_binHz)));
    const size_t high = std::min(m_power.size() - 2, static_cast<size_t>(ceil(around * spread / m_binHz)));
    SpectralPeak found;
    found.relativeDb = -INFINITY;
    if (low > high) return found;
    // Local maxima only: the skirt of a peak outside the band is no peak in it.
    size_t at = 0;
    for (size_t k = low; k <= high; ++k)
        if (m_power[k] > m_power[k - 1] && m_power[k] >= m_power[k + 1] && (at == 0 || m_power[k] > m_power[at])) at = k;
    if (at == 0 || !(m_power[at] > 0.0) || !(m_loudest > 0.0)) return found;
    // The floor keeps the logarithm finite when a neighbouring bin is zero.
    const auto db = [&](size_t k) { return 10.0 * log10(std::max(m_power[k], 1e-300)); };
    found.frequency = (static_cast<double>(at) + vertexOffset(db(at - 1), db(at), db(at + 1))) * m_binHz;
    found.relativeDb = 10.0 * log10(m_power[at] / m_loudest);
    return found;
}

NotePitch notePitch(const Spectrum& spectrum, double played, int partials, double spread) {
    NotePitch pitch;
    pitch.relativeDb = -INFINITY;
    for (int h = 1; h <= partials; ++h) {
        const SpectralPeak found = spectrum.peak(h * played, spread);
        // Dividing by h brings a partial back to the fundamental: 660 Hz at h = 3 gives 220. Ties
        // keep the lower partial, and without any peak `partial` stays 0.
        if (found.relativeDb > pitch.relativeDb) pitch = {found.frequency / h, found.relativeDb, h};
    }
    return pitch;
}

} // namespace daw
