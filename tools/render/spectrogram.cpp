#include "tools/render/spectrogram.h"

#include <math.h>

#include <algorithm>
#include <new>

#include "tools/render/error.h"
#include "tools/render/log10_quick.h"

namespace render {

namespace {

// The larger of two powers (the first where the second is not a number, as std::max).
inline double larger(double a, double b) { return a < b ? b : a; }

// The largest of p[0, n) and `start`, in four lanes: no maximum waits on the one before.
double strongest(const double* p, size_t n, double start) {
    double a = start, b = start, c = start, d = start;
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        a = larger(a, p[k]);
        b = larger(b, p[k + 1]);
        c = larger(c, p[k + 2]);
        d = larger(d, p[k + 3]);
    }
    for (; k < n; ++k) a = larger(a, p[k]);
    return larger(larger(a, b), larger(c, d));
}

// The lowest and highest of v[0, n) and 0, the samples that are not finite left out
// (taken as 0, which changes neither), in four lanes.
void extremes(const float* v, size_t n, float& low, float& high) {
    float l[4] = {0.0f, 0.0f, 0.0f, 0.0f}, h[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t j = 0; j < 4; ++j) {
            const float s = v[i + j] - v[i + j] == 0.0f ? v[i + j] : 0.0f; // inf - inf and NaN are not 0
            l[j] = s < l[j] ? s : l[j];
            h[j] = h[j] < s ? s : h[j];
        }
    }
    for (; i < n; ++i) {
        const float s = v[i] - v[i] == 0.0f ? v[i] : 0.0f;
        l[0] = s < l[0] ? s : l[0];
        h[0] = h[0] < s ? s : h[0];
    }
    low = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    high = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
}

} // namespace

SharedPlan::~SharedPlan() {
    if (m_plan != nullptr) fftwf_destroy_plan(m_plan);
}

fftwf_plan SharedPlan::get(size_t size) {
    std::call_once(m_once, [&] {
        float* in = fftwf_alloc_real(size);
        fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
        if (in != nullptr && out != nullptr) m_plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
        if (m_plan == nullptr) throw Error("cannot plan the spectrogram's transform");
    });
    return m_plan;
}

Transforms::Transforms(double rate, int64_t frames) : frames(frames) {
    while (size < static_cast<size_t>(rate * 0.08)) size <<= 1;
    const double frames_per_pixel = static_cast<double>(frames) / PLOT_WIDTH;
    const int stride = static_cast<int>(std::clamp(static_cast<double>(size) / 8.0 / std::max(1.0, frames_per_pixel), 1.0, 8.0));
    for (int x = 0; x < PLOT_WIDTH; x = x + 1 >= PLOT_WIDTH ? PLOT_WIDTH : std::min(x + stride, PLOT_WIDTH - 1)) columns.push_back(x);
}

ChannelPlot::ChannelPlot(double rate, int64_t frames, size_t part, size_t parts, bool waveform, SharedPlan& plan)
    : m_transforms(rate, frames), m_size(m_transforms.size), m_part(part), m_parts(parts), m_next(part),
      m_waveform(waveform) {
    m_window.resize(m_size);
    for (size_t i = 0; i < m_size; ++i) m_window[i] = static_cast<float>(0.5 - 0.5 * cos(2.0 * M_PI * (i + 0.5) / m_size));
    m_ring.assign(m_size, 0.0f);
    m_in = fftwf_alloc_real(m_size);
    m_out = fftwf_alloc_complex(m_size / 2 + 1);
    m_power.resize(m_size / 2 + 1);
    if (m_in == nullptr || m_out == nullptr) throw std::bad_alloc();
    m_plan = plan.get(m_size); // arrays from fftwf_alloc: aligned as the plan's were
    mapRows(rate);
    const size_t count = m_transforms.columns.size();
    m_own = part < count ? (count - part + parts - 1) / parts : 0;
    m_levels.assign(m_own * SPECTRUM_HEIGHT, 0.0f);
    if (m_waveform) {
        m_low.assign(PLOT_WIDTH, 0.0);
        m_high.assign(PLOT_WIDTH, 0.0);
    }
}

ChannelPlot::~ChannelPlot() {
    fftwf_free(m_in);
    fftwf_free(m_out);
}

// The bins of each picture row.
void ChannelPlot::mapRows(double rate) {
    const double per_bin = rate / static_cast<double>(m_size);
    const size_t bins = m_size / 2 + 1;
    for (int y = 0; y < SPECTRUM_HEIGHT; ++y) {
        const double a = rowHz(y + 1.0, rate) / per_bin, b = rowHz(y, rate) / per_bin;
        RowBins row{};
        if (floor(b) - ceil(a) >= 0.0) {
            row.first = static_cast<size_t>(ceil(a));
            row.last = std::min(static_cast<size_t>(floor(b)), bins - 1);
        } else {
            const double centre = std::min((a + b) / 2.0, static_cast<double>(bins - 1));
            row.first = static_cast<size_t>(centre);
            row.interpolated = true;
            row.t = centre - static_cast<double>(row.first);
        }
        m_rows.push_back(row);
    }
}

void ChannelPlot::add(const float* samples, int32_t count) {
    if (m_waveform) addToWaveform(samples, count);
    const size_t mask = m_size - 1;
    const size_t transforms = m_transforms.columns.size();
    for (int32_t done = 0; done < count;) {
        // Up to the end of our next transform's window, then that transform.
        const int64_t next_end = m_next < transforms ? m_transforms.windowStart(m_next) + static_cast<int64_t>(m_size) : INT64_MAX;
        const int32_t take = static_cast<int32_t>(std::min<int64_t>(count - done, std::max<int64_t>(0, next_end - m_received)));
        for (int32_t i = 0; i < take; ++i) {
            const float v = samples[done + i];
            m_ring[static_cast<size_t>(m_received + i) & mask] = isfinite(v) ? v : 0.0f;
        }
        done += take;
        m_received += take;
        while (m_next < transforms && m_transforms.windowStart(m_next) + static_cast<int64_t>(m_size) <= m_received) addTransform();
    }
}

void ChannelPlot::finish() {
    while (m_next < m_transforms.columns.size()) addTransform();
    // Every sample is in some pixel's extremes: the largest magnitude among them.
    if (m_waveform)
        for (int x = 0; x < PLOT_WIDTH; ++x) m_peak = std::max(m_peak, std::max(m_high[x], -m_low[x]));
}

void ChannelPlot::addTransform() {
    const int64_t first = m_transforms.windowStart(m_next);
    float* levels = &m_levels[m_next / m_parts]; // row y at levels[y · m_own]
    const size_t stride = m_own;
    if (first == m_last_start) {
        // The same window as our transform before (at either end of a short sound).
        for (int y = 0; y < SPECTRUM_HEIGHT; ++y) levels[static_cast<size_t>(y) * stride] = levels[static_cast<size_t>(y) * stride - 1];
        m_next += m_parts;
        return;
    }
    windowed(first);
    fftwf_execute_dft_r2c(m_plan, m_in, m_out);
    reduceToRows(levels, stride);
    m_last_start = first;
    m_next += m_parts;
}

// The window's samples from the ring in two runs (it wraps at most once), zeros past the
// end of the sound, into the transform's input.
void ChannelPlot::windowed(int64_t first) {
    const size_t have = static_cast<size_t>(std::clamp<int64_t>(m_received - first, 0, static_cast<int64_t>(m_size)));
    const size_t start = static_cast<size_t>(first) & (m_size - 1);
    const size_t run = std::min(have, m_size - start);
    const float* window = m_window.data();
    const float* ring = m_ring.data();
    float* in = m_in;
    for (size_t i = 0; i < run; ++i) in[i] = window[i] * ring[start + i];
    for (size_t i = run; i < have; ++i) in[i] = window[i] * ring[i - run];
    for (size_t i = have; i < m_size; ++i) in[i] = 0.0f;
}

// The transform's power, row by row of the picture, as levels (log10) at levels[y · stride].
void ChannelPlot::reduceToRows(float* levels, size_t stride) {
    double* power = m_power.data();
    const fftwf_complex* out = m_out;
    const size_t bins = m_power.size();
    for (size_t k = 0; k < bins; ++k) {
        const double re = out[k][0], im = out[k][1];
        power[k] = re * re + im * im;
    }
    m_loudest = strongest(power, bins, m_loudest);
    double row_power[SPECTRUM_HEIGHT];
    for (int y = 0; y < SPECTRUM_HEIGHT; ++y) {
        const RowBins& row = m_rows[static_cast<size_t>(y)];
        if (row.interpolated) {
            const size_t next = row.first + 1 < bins ? row.first + 1 : row.first;
            row_power[y] = power[row.first] * (1.0 - row.t) + power[next] * row.t;
        } else {
            row_power[y] = strongest(power + row.first, row.last + 1 - row.first, 0.0);
        }
    }
    // Log power, all rows in one loop; silence far below the picture's floor.
    float column[SPECTRUM_HEIGHT];
    levelsOf(row_power, column, SPECTRUM_HEIGHT);
    for (int y = 0; y < SPECTRUM_HEIGHT; ++y) levels[static_cast<size_t>(y) * stride] = column[y];
}

// The waveform's extremes of each pixel column these samples fall in.
void ChannelPlot::addToWaveform(const float* samples, int32_t count) {
    const int64_t begin = m_wave_received, end = begin + count;
    // The first pixel that may still see these samples (short sounds share samples).
    while (m_pixel < PLOT_WIDTH && pixelEnd(m_pixel) <= begin) ++m_pixel;
    for (int x = m_pixel; x < PLOT_WIDTH && pixelFirst(x) < end; ++x) {
        const int64_t from = std::max(begin, pixelFirst(x)), to = std::min(end, pixelEnd(x));
        float low, high;
        extremes(samples + (from - begin), static_cast<size_t>(to - from), low, high);
        m_low[x] = std::min(m_low[x], static_cast<double>(low));
        m_high[x] = std::max(m_high[x], static_cast<double>(high));
    }
    m_wave_received = end;
}

} // namespace render
