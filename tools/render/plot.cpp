#include "tools/render/plot.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fftw3.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/render/error.h"
#include "tools/render/image.h"
#include "tools/render/interrupt.h"

namespace render {

namespace {

constexpr int LEFT = 70, RIGHT = 20, TOP = 16, PLOT_WIDTH = 1100;
constexpr int SPECTRUM_HEIGHT = 260, WAVE_HEIGHT = 90, GAP = 22, AXIS_HEIGHT = 40;
constexpr double FLOOR_DB = -96.0;
constexpr double LOWEST_HZ = 30.0;

const Colour BACKGROUND{16, 16, 20}, PANEL{8, 8, 12}, LABEL{200, 200, 210}, GRID{255, 255, 255};
const Colour WAVE_COLOURS[] = {{120, 200, 255}, {255, 190, 90}};

// A dark-to-bright ramp (black, purple, red, orange, pale yellow) for 0..1.
Colour heat(double v) {
    static const double stops[][4] = {{0.0, 0, 0, 4},        {0.15, 31, 12, 72},    {0.35, 101, 21, 110},
                                      {0.55, 170, 45, 95},   {0.72, 225, 90, 50},   {0.86, 250, 155, 20},
                                      {1.0, 252, 250, 170}};
    v = std::clamp(v, 0.0, 1.0);
    size_t i = 1;
    while (i + 1 < sizeof stops / sizeof stops[0] && stops[i][0] < v) ++i;
    const double* a = stops[i - 1];
    const double* b = stops[i];
    const double t = (v - a[0]) / (b[0] - a[0]);
    return {static_cast<uint8_t>(a[1] + (b[1] - a[1]) * t), static_cast<uint8_t>(a[2] + (b[2] - a[2]) * t),
            static_cast<uint8_t>(a[3] + (b[3] - a[3]) * t)};
}

// Level shades from the bottom of the scale (0) to the loudest (SHADES).
constexpr int SHADES = 1024;

} // namespace

// Every colour of the picture, known before anything is drawn: the picture is an
// indexed PNG, a third of the bytes of RGB to filter and deflate. Neighbouring shades of
// the ramp that differ by at most `tolerance` in every channel share one colour (the
// middle one's), and so do the shades as seen through the grid's dots; the tolerance is
// the smallest that fits 256 colours (2 of 255 for this ramp: no step shows).
struct Colours {
    std::vector<Colour> palette;
    uint8_t background, panel, label, wave[2], wave_middle;
    uint8_t shade[SHADES + 1];   // level → colour
    uint8_t under_grid[256];     // colour → that colour under a dot of the frequency grid
};

namespace {

Colour blended(Colour under, Colour over, double alpha) {
    auto mix = [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + (b - a) * alpha + 0.5); };
    return {mix(under.r, over.r), mix(under.g, over.g), mix(under.b, over.b)};
}

int difference(Colour a, Colour b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Runs of neighbouring colours within `tolerance` of a run's first, each run one entry
// (its middle colour) appended to `palette`; gives each colour's entry.
std::vector<uint8_t> shareColours(const std::vector<Colour>& colours, int tolerance, std::vector<Colour>& palette) {
    std::vector<uint8_t> entry(colours.size());
    for (size_t first = 0; first < colours.size();) {
        size_t end = first + 1;
        while (end < colours.size() && difference(colours[end], colours[first]) <= tolerance) ++end;
        const size_t index = std::min<size_t>(palette.size(), 255);
        palette.push_back(colours[(first + end - 1) / 2]);
        for (size_t i = first; i < end; ++i) entry[i] = static_cast<uint8_t>(index);
        first = end;
    }
    return entry;
}

Colours makeColours() {
    std::vector<Colour> ramp(SHADES + 1);
    for (int i = 0; i <= SHADES; ++i) ramp[static_cast<size_t>(i)] = heat(static_cast<double>(i) / SHADES);
    for (int tolerance = 1;; ++tolerance) {
        Colours c{};
        c.palette = {BACKGROUND, PANEL, LABEL, WAVE_COLOURS[0], WAVE_COLOURS[1], blended(PANEL, GRID, 0.15)};
        c.background = 0, c.panel = 1, c.label = 2, c.wave[0] = 3, c.wave[1] = 4, c.wave_middle = 5;
        const size_t first_shade = c.palette.size();
        const std::vector<uint8_t> shades = shareColours(ramp, tolerance, c.palette);
        std::vector<Colour> gridded;
        for (size_t i = first_shade; i < c.palette.size(); ++i) gridded.push_back(blended(c.palette[i], GRID, 0.25));
        const std::vector<uint8_t> under = shareColours(gridded, tolerance, c.palette);
        if (c.palette.size() > 256) continue;
        std::copy(shades.begin(), shades.end(), c.shade);
        for (int i = 0; i < 256; ++i) c.under_grid[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < under.size(); ++i) c.under_grid[first_shade + i] = under[i];
        return c;
    }
}

std::string label(double value) {
    char text[32];
    if (value >= 1000.0) snprintf(text, sizeof text, "%gk", value / 1000.0);
    else snprintf(text, sizeof text, "%g", value);
    return text;
}

double highestHz(double rate) { return std::min(20000.0, rate / 2.0); }

// The frequency at the top edge of a picture row (row 0 at the top, SPECTRUM_HEIGHT at
// the bottom).
double rowHz(double row, double rate) {
    const double span = log(highestHz(rate) / LOWEST_HZ);
    return LOWEST_HZ * exp(span * (SPECTRUM_HEIGHT - row) / SPECTRUM_HEIGHT);
}

// log10 of a power, within 1e-9 of libm's (far finer than the picture's 0.1 dB steps)
// and several times quicker: it is taken for every row of every transform.
inline double log10Quick(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    if (exponent == -1023 || exponent == 1024) return log10(x); // 0, subnormal, infinite, NaN
    bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    double m;
    memcpy(&m, &bits, sizeof m); // in [1, 2)
    if (m > M_SQRT2) {
        m *= 0.5;
        ++exponent;
    }
    // ln m = 2 atanh(s), |s| <= 0.172: the series to s^9 is within 1e-9.
    const double s = (m - 1.0) / (m + 1.0), s2 = s * s;
    const double ln_m = 2.0 * s * (1.0 + s2 * (1.0 / 3.0 + s2 * (1.0 / 5.0 + s2 * (1.0 / 7.0 + s2 * (1.0 / 9.0)))));
    return (ln_m + exponent * M_LN2) / M_LN10;
}

// The levels of `n` powers (log10, -300 for no power at all), as log10Quick gives them.
// With SSE2 (both x86 builds) two at a time, the same operations in the same order, so
// the same bits: the two divisions of each are what it costs, and they overlap.
void levelsOf(const double* power, float* level, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i exponent_bits = _mm_set1_epi64x(0x7ff0000000000000LL);
    const __m128i mantissa_bits = _mm_set1_epi64x(0x000fffffffffffffLL);
    const __m128i one_bits = _mm_set1_epi64x(0x3ff0000000000000LL);
    const __m128d one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5), sqrt2 = _mm_set1_pd(M_SQRT2);
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(power + i);
        const __m128i bits = _mm_castpd_si128(x);
        const __m128i biased = _mm_and_si128(bits, exponent_bits);
        // Zero, negative, subnormal, infinite or NaN: one at a time, below.
        alignas(16) int64_t e[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(e), _mm_srli_epi64(biased, 52));
        if (x[0] <= 0.0 || x[1] <= 0.0 || e[0] == 0 || e[1] == 0 || e[0] == 0x7ff || e[1] == 0x7ff) {
            for (size_t j = i; j < i + 2; ++j) level[j] = power[j] > 0.0 ? static_cast<float>(log10Quick(power[j])) : -300.0f;
            continue;
        }
        __m128d m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, mantissa_bits), one_bits));
        const __m128d big = _mm_cmpgt_pd(m, sqrt2);
        m = _mm_or_pd(_mm_and_pd(big, _mm_mul_pd(m, half)), _mm_andnot_pd(big, m));
        const __m128d exponent = _mm_add_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(e[1]) - 1023, static_cast<int32_t>(e[0]) - 1023)),
                                            _mm_and_pd(big, one));
        const __m128d s = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one)), s2 = _mm_mul_pd(s, s);
        __m128d series = _mm_add_pd(_mm_set1_pd(1.0 / 7.0), _mm_mul_pd(s2, _mm_set1_pd(1.0 / 9.0)));
        series = _mm_add_pd(_mm_set1_pd(1.0 / 5.0), _mm_mul_pd(s2, series));
        series = _mm_add_pd(_mm_set1_pd(1.0 / 3.0), _mm_mul_pd(s2, series));
        series = _mm_add_pd(one, _mm_mul_pd(s2, series));
        const __m128d ln_m = _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(2.0), s), series);
        const __m128d result = _mm_div_pd(_mm_add_pd(ln_m, _mm_mul_pd(exponent, _mm_set1_pd(M_LN2))), _mm_set1_pd(M_LN10));
        const __m128 narrowed = _mm_cvtpd_ps(result);
        level[i] = _mm_cvtss_f32(narrowed);
        level[i + 1] = _mm_cvtss_f32(_mm_shuffle_ps(narrowed, narrowed, 1));
    }
#endif
    for (; i < n; ++i) level[i] = power[i] > 0.0 ? static_cast<float>(log10Quick(power[i])) : -300.0f;
}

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

// Which bins make one picture row: the strongest of [first, last], or where the row is
// narrower than a bin, bin `first` and the next weighted (1 - t, t).
struct RowBins {
    size_t first, last;
    bool interpolated;
    double t;
};

} // namespace

// FFTW's plan of the spectrogram's transform, made once for every thread that transforms
// (each with arrays of its own): FFTW's first plan in a process takes it a few
// milliseconds, and its planner is one for the process.
class SharedPlan {
public:
    SharedPlan() = default;
    SharedPlan(const SharedPlan&) = delete;
    SharedPlan& operator=(const SharedPlan&) = delete;
    ~SharedPlan() {
        if (m_plan != nullptr) fftwf_destroy_plan(m_plan);
    }

    // The plan of a real transform of `size` samples, made by the first thread to ask
    // (the others wait for it).
    fftwf_plan get(size_t size) {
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

private:
    std::once_flag m_once;
    fftwf_plan m_plan = nullptr; // shared
};

// Where a channel's spectrogram takes its transforms: a Hann window of 2^k samples (at
// least 80 ms), and a transform every few pixel columns (and at the last one), as long as
// the transforms stay within an eighth of a window of each other: the window smears time
// more than that anyway. The columns between are interpolated in log power.
struct Transforms {
    Transforms(double rate, int64_t frames) : frames(frames) {
        while (size < static_cast<size_t>(rate * 0.08)) size <<= 1;
        const double frames_per_pixel = static_cast<double>(frames) / PLOT_WIDTH;
        const int stride = static_cast<int>(std::clamp(static_cast<double>(size) / 8.0 / std::max(1.0, frames_per_pixel), 1.0, 8.0));
        for (int x = 0; x < PLOT_WIDTH; x = x + 1 >= PLOT_WIDTH ? PLOT_WIDTH : std::min(x + stride, PLOT_WIDTH - 1)) columns.push_back(x);
    }

    // The first sample of transform i's window. Windows stay inside the sound where they
    // can: a window cut off by the end of the render would paint a broadband edge that is
    // not in the sound.
    int64_t windowStart(size_t i) const {
        const int64_t centre = static_cast<int64_t>((columns[i] + 0.5) / PLOT_WIDTH * static_cast<double>(frames));
        const int64_t length = static_cast<int64_t>(size);
        return std::max<int64_t>(0, std::min(centre - length / 2, frames - length));
    }

    int64_t frames;
    size_t size = 1;
    std::vector<int> columns; // the pixel column of each transform, in order
};

// One share of a channel's spectrogram: transforms part, part + parts, part + 2 parts...
// (each share on a thread of its own), reduced to the picture's rows as soon as their
// windows are in; with `waveform`, also the waveform's extremes per pixel column.
class ChannelPlot {
public:
    ChannelPlot(double rate, int64_t frames, size_t part, size_t parts, bool waveform, SharedPlan& plan)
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
        const size_t count = m_transforms.columns.size();
        m_own = part < count ? (count - part + parts - 1) / parts : 0;
        m_levels.assign(m_own * SPECTRUM_HEIGHT, 0.0f);
        if (m_waveform) {
            m_low.assign(PLOT_WIDTH, 0.0);
            m_high.assign(PLOT_WIDTH, 0.0);
        }
    }

    ~ChannelPlot() {
        fftwf_free(m_in);
        fftwf_free(m_out);
    }

    ChannelPlot(const ChannelPlot&) = delete;
    ChannelPlot& operator=(const ChannelPlot&) = delete;

    void add(const float* samples, int32_t count) {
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

    // After the last frame: the transforms whose windows reach past the end of the sound.
    void finish() {
        while (m_next < m_transforms.columns.size()) addTransform();
        // Every sample is in some pixel's extremes: the largest magnitude among them.
        if (m_waveform)
            for (int x = 0; x < PLOT_WIDTH; ++x) m_peak = std::max(m_peak, std::max(m_high[x], -m_low[x]));
    }

    const Transforms& transforms() const { return m_transforms; }
    double loudest() const { return m_loudest; }
    // Row y of our transforms, into at[i] for each transform i of ours.
    void row(int y, size_t part, size_t parts, float* at) const {
        const float* levels = &m_levels[static_cast<size_t>(y) * m_own];
        for (size_t j = 0; j < m_own; ++j) at[part + j * parts] = levels[j];
    }
    double low(int x) const { return m_low[static_cast<size_t>(x)]; }
    double high(int x) const { return m_high[static_cast<size_t>(x)]; }
    double peak() const { return m_peak; }

private:
    void addTransform() {
        const int64_t first = m_transforms.windowStart(m_next);
        float* levels = &m_levels[m_next / m_parts]; // row y at levels[y · m_own]
        const size_t stride = m_own;
        if (first == m_last_start) {
            // The same window as our transform before (at either end of a short sound).
            for (int y = 0; y < SPECTRUM_HEIGHT; ++y) levels[static_cast<size_t>(y) * stride] = levels[static_cast<size_t>(y) * stride - 1];
            m_next += m_parts;
            return;
        }
        // The window's samples from the ring in two runs (it wraps at most once), zeros
        // past the end of the sound.
        const size_t have = static_cast<size_t>(std::clamp<int64_t>(m_received - first, 0, static_cast<int64_t>(m_size)));
        const size_t start = static_cast<size_t>(first) & (m_size - 1);
        const size_t run = std::min(have, m_size - start);
        const float* window = m_window.data();
        const float* ring = m_ring.data();
        float* in = m_in;
        for (size_t i = 0; i < run; ++i) in[i] = window[i] * ring[start + i];
        for (size_t i = run; i < have; ++i) in[i] = window[i] * ring[i - run];
        for (size_t i = have; i < m_size; ++i) in[i] = 0.0f;
        fftwf_execute_dft_r2c(m_plan, m_in, m_out);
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
        m_last_start = first;
        m_next += m_parts;
    }

    // Pixel column x shows samples [x/W·n, (x+1)/W·n), at least one.
    int64_t pixelFirst(int x) const { return static_cast<int64_t>(static_cast<double>(x) / PLOT_WIDTH * m_transforms.frames); }
    int64_t pixelEnd(int x) const { return std::max(pixelFirst(x) + 1, pixelFirst(x + 1)); }

    void addToWaveform(const float* samples, int32_t count) {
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

    // The lowest and highest of v[0, n) and 0, the samples that are not finite left out
    // (taken as 0, which changes neither), in four lanes.
    static void extremes(const float* v, size_t n, float& low, float& high) {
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

    Transforms m_transforms;
    size_t m_size, m_part, m_parts;
    size_t m_next;     // the next transform of ours
    size_t m_own = 0;  // how many are ours
    std::vector<float> m_window, m_ring;
    float* m_in = nullptr;
    fftwf_complex* m_out = nullptr;
    fftwf_plan m_plan = nullptr;
    std::vector<double> m_power;
    std::vector<RowBins> m_rows;
    std::vector<float> m_levels; // log10 of the power: SPECTRUM_HEIGHT rows of our transforms
    double m_loudest = 0.0;
    int64_t m_received = 0, m_last_start = -1;

    bool m_waveform;
    std::vector<double> m_low, m_high;
    double m_peak = 0.0;
    int64_t m_wave_received = 0;
    int m_pixel = 0;
};

namespace {

// The frequency grid's rows, counted from the spectrogram's top, with their frequencies.
// No tick at the very top: the unit goes there.
std::vector<std::pair<int, double>> gridRows(double rate) {
    static const double ticks[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000};
    const double highest = highestHz(rate);
    const double span = log(highest / LOWEST_HZ);
    std::vector<std::pair<int, double>> rows;
    for (double hz : ticks) {
        if (hz > highest * 0.8) break;
        rows.push_back({static_cast<int>(SPECTRUM_HEIGHT - log(hz / LOWEST_HZ) / span * SPECTRUM_HEIGHT), hz});
    }
    return rows;
}

// The spectrogram's labels in the margin beside it: known before any sound is.
void drawFrequencyLabels(Image& image, const Colours& colours, int top, double rate) {
    for (const auto& [row, hz] : gridRows(rate)) {
        const std::string text = label(hz);
        image.text(LEFT - 10 - Image::textWidth(text, 2), top + row - 7, text, colours.label, 2);
    }
    image.text(LEFT - 10 - Image::textWidth("Hz", 2), top + 2, "Hz", colours.label, 2);
}

void drawTimeAxis(Image& image, uint8_t colour, int top, double seconds) {
    static const double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600};
    double step = steps[0];
    for (double s : steps) {
        step = s;
        if (seconds / s <= 12.0) break;
    }
    for (int i = 0; static_cast<double>(i) * step <= seconds * 1.0000001; ++i) {
        const double t = static_cast<double>(i) * step;
        const int x = LEFT + std::min(PLOT_WIDTH - 1, static_cast<int>(t / seconds * PLOT_WIDTH));
        image.fill(x, top, 1, 6, colour);
        char text[32];
        snprintf(text, sizeof text, "%g", t);
        image.text(std::max(0, x - Image::textWidth(text, 2) / 2), top + 10, text, colour, 2);
    }
    image.text(LEFT - 30 - Image::textWidth("s", 2), top + 10, "s", colour, 2);
}

int pictureHeight(size_t channels) {
    return TOP + static_cast<int>(channels) * (SPECTRUM_HEIGHT + WAVE_HEIGHT + GAP) - GAP + AXIS_HEIGHT;
}

// The rows of the spectrogram's first band: the channel's name is written over them.
constexpr int NAME_ROWS = 32;
// The rows of its other bands: about a twentieth of a channel's deflating each.
constexpr int SPECTRUM_BAND_ROWS = 13;

} // namespace

// A channel as drawn: its shares' transforms put together, each pixel column's level
// interpolated between the transforms on either side (in log power).
struct Plot::Channel {
    std::vector<const ChannelPlot*> parts;
    int top = 0;
    uint8_t colour = 0;
    std::string name;
    // Known once every share is finished:
    float loudest_level = 0.0f, per_level = 0.0f, top_shade = 0.0f;
    std::vector<float> towards; // each pixel column's way from its transform to the next (0 at a transform's)

    void prepare() {
        double loudest = 0.0;
        for (const ChannelPlot* part : parts) loudest = std::max(loudest, part->loudest());
        // The shade of level l: (1 - dB / FLOOR_DB) · SHADES rounded, dB = 10 (l - loudest)
        // and not below the floor; 0 throughout for silence.
        loudest_level = loudest > 0.0 ? static_cast<float>(log10Quick(loudest)) : 0.0f;
        per_level = loudest > 0.0 ? static_cast<float>(10.0 * SHADES / -FLOOR_DB) : 0.0f;
        top_shade = loudest > 0.0 ? SHADES + 0.5f : 0.5f;
        const std::vector<int>& columns = parts[0]->transforms().columns;
        towards.assign(PLOT_WIDTH, 0.0f);
        for (size_t i = 0; i + 1 < columns.size(); ++i) {
            const int a = columns[i], b = columns[i + 1];
            for (int x = a + 1; x < b; ++x) towards[static_cast<size_t>(x)] = static_cast<float>(x - a) / static_cast<float>(b - a);
        }
    }

    // Spectrogram rows [first, end) (from its top), their grid dots and, over the first
    // ones, the channel's name.
    void drawSpectrum(Image& image, const Colours& colours, int first, int end, double rate) const {
        const std::vector<int>& columns = parts[0]->transforms().columns;
        const size_t transforms = columns.size();
        std::vector<float> at(transforms);
        float level[PLOT_WIDTH];
        int32_t shade[PLOT_WIDTH];
        for (int y = first; y < end; ++y) {
            for (size_t p = 0; p < parts.size(); ++p) parts[p]->row(y, p, parts.size(), at.data());
            // Between two transforms, the level goes from one to the other.
            for (size_t i = 0; i + 1 < transforms; ++i) {
                const int a = columns[i], b = columns[i + 1];
                const float from = at[i], step = at[i + 1] - at[i];
                level[a] = from;
                for (int x = a + 1; x < b; ++x) level[x] = from + step * towards[static_cast<size_t>(x)];
            }
            level[columns.back()] = at[transforms - 1];
            for (int x = 0; x < PLOT_WIDTH; ++x)
                shade[x] = std::min(SHADES, static_cast<int32_t>(std::max(0.5f, top_shade + (level[x] - loudest_level) * per_level)));
            uint8_t* pixel = image.row(top + y) + LEFT;
            for (int x = 0; x < PLOT_WIDTH; ++x) pixel[x] = colours.shade[shade[x]];
        }
        for (const auto& grid : gridRows(rate)) {
            const int y = grid.first;
            if (y < first || y >= end) continue;
            for (int x = 0; x < PLOT_WIDTH; x += 3) image.set(LEFT + x, top + y, colours.under_grid[image.at(LEFT + x, top + y)]);
        }
        if (first == 0) {
            image.fill(LEFT + 4, top + 4, Image::textWidth(name, 2) + 10, 22, colours.panel);
            image.text(LEFT + 9, top + 8, name, colour, 2);
        }
    }

    void drawWaveform(Image& image, const Colours& colours) const {
        const ChannelPlot& wave = *parts[0];
        const int wave_top = top + SPECTRUM_HEIGHT;
        image.fill(LEFT, wave_top, PLOT_WIDTH, WAVE_HEIGHT, colours.panel);
        const int middle = wave_top + WAVE_HEIGHT / 2;
        image.fill(LEFT, middle, PLOT_WIDTH, 1, colours.wave_middle);
        const double peak = wave.peak();
        const double scale = peak > 0.0 ? (WAVE_HEIGHT / 2 - 4) / peak : 0.0;
        for (int x = 0; x < PLOT_WIDTH && wave.transforms().frames > 0; ++x) {
            const int y0 = middle - static_cast<int>(lround(wave.high(x) * scale));
            const int y1 = middle - static_cast<int>(lround(wave.low(x) * scale));
            for (int y = y0; y <= y1; ++y) image.set(LEFT + x, y, colour);
        }
        // The waveform is scaled to its own peak, written in the margin beside it.
        char text[48];
        snprintf(text, sizeof text, "%.3g", peak);
        image.text(LEFT - 10 - Image::textWidth("peak", 2), wave_top + WAVE_HEIGHT / 2 - 18, "peak", colours.label, 2);
        image.text(std::max(2, LEFT - 10 - Image::textWidth(text, 2)), wave_top + WAVE_HEIGHT / 2 + 4, text, colours.label, 2);
    }
};

// The picture's bands of rows, each drawn where it is the sound's and deflated on its
// own, by every thread that has nothing else to do once the sound is in: the channels'
// threads, a few more waiting from the start, and the one that asked for the picture.
struct Plot::Bands {
    struct Band {
        int first, end;
        enum Kind { PLAIN, SPECTRUM, WAVE } kind;
        size_t channel;
    };
    std::vector<Band> bands;         // in the picture's order
    std::vector<size_t> order;       // the order they are taken in: the costly ones first
    std::vector<Image::DeflatedRows> deflated;
    std::vector<uint8_t> deflater_memory;                // made ahead (on m_prepare),
    std::vector<std::unique_ptr<RowDeflater>> deflaters; // one for each thread, in it
    std::atomic<size_t> next_band{0}, next_deflater{0};

    std::mutex mutex;
    std::condition_variable changed;
    enum State { WAITING, DRAWING, STOPPED } state = WAITING;
    size_t finished = 0; // bands drawn and deflated
    std::exception_ptr failure;

    // What is drawn on, once the state is DRAWING.
    Image* image = nullptr;
    const Colours* colours = nullptr;
    const std::vector<Channel>* channels = nullptr;
    double rate = 0.0;

    // Waits until the bands may be drawn (or are not wanted), then takes them one by one.
    void work() {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return state != WAITING; });
            if (state == STOPPED) return;
        }
        const size_t d = next_deflater.fetch_add(1);
        RowDeflater* deflater = d < deflaters.size() ? deflaters[d].get() : nullptr;
        std::unique_ptr<RowDeflater> own;
        for (size_t n; (n = next_band.fetch_add(1)) < order.size();) {
            const size_t b = order[n];
            try {
                if (deflater == nullptr) deflater = (own = std::make_unique<RowDeflater>()).get();
                const Band& band = bands[b];
                const Channel* channel = band.kind == Band::PLAIN ? nullptr : &(*channels)[band.channel];
                if (band.kind == Band::SPECTRUM)
                    channel->drawSpectrum(*image, *colours, band.first - channel->top, band.end - channel->top, rate);
                else if (band.kind == Band::WAVE)
                    channel->drawWaveform(*image, *colours);
                deflated[b].first = band.first;
                deflated[b].end = band.end;
                deflater->deflate(*image, deflated[b]);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
            }
            bool all = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                all = ++finished == bands.size();
            }
            if (all) changed.notify_all();
        }
    }

    // Until every band is done (the threads themselves end meanwhile).
    void waitDone() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished == bands.size() || state == STOPPED; });
    }

    void start(State how) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state != WAITING) return;
            state = how;
        }
        changed.notify_all();
    }
};

// The chunks on their way to the channels' threads: a ring of slots, each one chunk of
// every channel, used over and over. A slot is reused only once every share is done
// with it: a share's queue holds at most QUEUE chunks and it works on one more, so
// QUEUE + 2 slots suffice. Their pages are touched ahead of the render by the thread that
// starts the others, so that the render does not stop for a page fault on every few
// kilobytes it hands over; a slot the render reaches first it touches itself.
struct Plot::Ring {
    Ring(size_t slots, size_t channels)
        : slots(slots), slot_size(channels * CHUNK), samples(new float[slots * channels * CHUNK]),
          ready(new std::atomic<bool>[slots]) {
        for (size_t k = 0; k < slots; ++k) ready[k] = false;
    }

    // Takes the next slot not yet claimed and touches it; false when there is none.
    bool touchNext() {
        size_t k = claimed.load();
        while (k < slots && !claimed.compare_exchange_weak(k, k + 1)) {}
        if (k >= slots) return false;
        touch(k);
        return true;
    }

    // Slot k % slots, its pages touched.
    float* slot(size_t k) {
        k %= slots;
        if (!ready[k].load(std::memory_order_acquire)) {
            size_t first = claimed.load();
            while (first <= k && !claimed.compare_exchange_weak(first, k + 1)) {}
            if (first <= k)
                for (size_t j = first; j <= k; ++j) touch(j); // ours to touch
            else
                while (!ready[k].load(std::memory_order_acquire)) std::this_thread::yield(); // being touched
        }
        return samples.get() + k * slot_size;
    }

    void touch(size_t k) {
        memset(samples.get() + k * slot_size, 0, slot_size * sizeof(float));
        ready[k].store(true, std::memory_order_release);
    }

    const size_t slots, slot_size;
    std::unique_ptr<float[]> samples;
    std::unique_ptr<std::atomic<bool>[]> ready;
    std::atomic<size_t> claimed{0};
};

// A share of a channel's spectrogram, made and fed on a thread of its own while the
// render goes on (the transform's planning and the first touch of its memory are not the
// render's to wait for): chunks of samples handed over through a short queue (the render
// waits when it is full, so the memory stays bounded). Once the sound is in, the thread
// finishes its transforms, then draws and deflates bands of the picture with the others.
struct Plot::Worker {
    static constexpr size_t QUEUE = 16;
    struct Chunk {
        const float* samples;
        int32_t count;
    };

    Worker(double rate, int64_t frames, size_t part, size_t parts, Plot& owner)
        : rate(rate), frames(frames), part(part), parts(parts), owner(owner) {}

    void run() {
        try {
            plot = std::make_unique<ChannelPlot>(rate, frames, part, parts, part == 0, *owner.m_fft);
            bool finish = false;
            for (;;) {
                Chunk chunk;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return !queue.empty() || closing; });
                    if (queue.empty()) {
                        finish = wanted;
                        break;
                    }
                    chunk = queue.front();
                    queue.pop_front();
                }
                changed.notify_all();
                plot->add(chunk.samples, chunk.count);
            }
            if (finish) plot->finish();
        } catch (...) {
            failure = std::current_exception();
            std::lock_guard<std::mutex> lock(mutex);
            queue.clear();
            broken = true;
        }
        changed.notify_all();
        owner.shareDone();
        owner.m_bands->work();
    }

    // Where its thread could not be started: the render does not wait for it.
    void notStarted(std::exception_ptr why) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            failure = why;
            queue.clear();
            broken = true;
        }
        changed.notify_all();
        owner.shareDone();
    }

    void handOver(Chunk chunk) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return queue.size() < QUEUE || broken; });
            if (!broken) queue.push_back(chunk);
        }
        changed.notify_all();
    }

    // Once it has every chunk: lets the thread finish its transforms, or with `finish`
    // false (the picture is not wanted) only stop.
    void close(bool finish) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            wanted = finish;
        }
        changed.notify_all();
    }

    double rate;
    int64_t frames;
    size_t part, parts;
    Plot& owner;
    std::unique_ptr<ChannelPlot> plot; // made on the thread
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    bool closing = false, broken = false, wanted = false;
    std::exception_ptr failure; // read once the thread is done with the sound
};

namespace {
// The threads that draw and deflate the picture at the end, and the shares of each
// channel's transforms (two where there are cores for them).
int bandThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }
size_t sharesPerChannel(size_t channels) { return std::thread::hardware_concurrency() >= 4 * channels ? 2 : 1; }
} // namespace

Plot::Plot(const std::vector<std::string>& names, double rate, int64_t frames)
    : m_names(names), m_rate(rate), m_frames(frames), m_fft(std::make_unique<SharedPlan>()), m_bands(std::make_unique<Bands>()) {
    const size_t shares = sharesPerChannel(names.size());
    for (size_t c = 0; c < names.size(); ++c)
        for (size_t part = 0; part < shares; ++part) m_workers.push_back(std::make_unique<Worker>(rate, frames, part, shares, *this));
    m_ring = std::make_unique<Ring>(Worker::QUEUE + 2, names.size());

    // The bands: each channel's spectrogram in a few (its name over the first), its
    // waveform in one, and the rows around them.
    const int group = SPECTRUM_HEIGHT + WAVE_HEIGHT + GAP;
    const int height = pictureHeight(names.size());
    using Band = Bands::Band;
    std::vector<Band>& bands = m_bands->bands;
    int row = 0;
    for (size_t c = 0; c < names.size(); ++c) {
        const int top = TOP + static_cast<int>(c) * group;
        bands.push_back({row, top, Band::PLAIN, c});
        for (int first = top; first < top + SPECTRUM_HEIGHT;) {
            const int end = std::min(top + SPECTRUM_HEIGHT, first == top ? top + NAME_ROWS : first + SPECTRUM_BAND_ROWS);
            bands.push_back({first, end, Band::SPECTRUM, c});
            first = end;
        }
        bands.push_back({top + SPECTRUM_HEIGHT, top + SPECTRUM_HEIGHT + WAVE_HEIGHT, Band::WAVE, c});
        row = top + SPECTRUM_HEIGHT + WAVE_HEIGHT;
    }
    bands.push_back({row, height, Band::PLAIN, 0});
    for (Band::Kind kind : {Band::WAVE, Band::SPECTRUM, Band::PLAIN})
        for (size_t b = 0; b < bands.size(); ++b)
            if (bands[b].kind == kind) m_bands->order.push_back(b);
    m_bands->deflated.resize(bands.size());

    const int helpers = std::max(0, bandThreads() - 1 - static_cast<int>(m_workers.size()));
    const size_t deflaters = m_workers.size() + static_cast<size_t>(helpers) + 1;
    // One thread, started with SIGINT and SIGTERM held (the render's thread takes them, and
    // the threads it starts inherit the mask), starts the others (a thread takes a while
    // to start on a virtual machine: not the render's to wait for), then makes the
    // picture's colours, background, labels and time axis, and zlib's memory for each
    // thread that deflates, touched ahead of time (on a busy machine, threads that touch
    // fresh pages at once wait on each other), in one block.
    SignalsHeld held;
    m_prepare = std::thread([this, height, helpers, deflaters] {
        for (auto& worker : m_workers) {
            try {
                worker->thread = std::thread(&Worker::run, worker.get());
            } catch (...) {
                worker->notStarted(std::current_exception());
            }
        }
        while (m_ring->touchNext()) {}
        try {
            for (int h = 0; h < helpers; ++h) m_helpers.emplace_back(&Bands::work, m_bands.get());
        } catch (const std::system_error&) {
            // Fewer helpers, then.
        }
        try {
            m_colours = std::make_unique<Colours>(makeColours());
            m_image = std::make_unique<Image>(LEFT + PLOT_WIDTH + RIGHT, height, m_colours->palette, m_colours->background);
            for (size_t c = 0; c < m_names.size(); ++c)
                drawFrequencyLabels(*m_image, *m_colours, TOP + static_cast<int>(c) * (SPECTRUM_HEIGHT + WAVE_HEIGHT + GAP), m_rate);
            drawTimeAxis(*m_image, m_colours->label, height - AXIS_HEIGHT + 4, static_cast<double>(m_frames) / m_rate);
            m_bands->deflater_memory.assign(deflaters * RowDeflater::MEMORY, 0);
            for (size_t d = 0; d < deflaters; ++d)
                m_bands->deflaters.push_back(std::make_unique<RowDeflater>(m_bands->deflater_memory.data() + d * RowDeflater::MEMORY));
        } catch (...) {
            m_prepare_failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(m_done_mutex);
            m_prepared = true;
        }
        m_done_changed.notify_all();
    });
}

Plot::~Plot() {
    for (auto& worker : m_workers) worker->close(false);
    m_bands->start(Bands::STOPPED);
    if (m_prepare.joinable()) m_prepare.join(); // every thread is started then
    for (auto& worker : m_workers)
        if (worker->thread.joinable()) worker->thread.join();
    for (std::thread& helper : m_helpers)
        if (helper.joinable()) helper.join();
}

// The last share to finish (or close(), if every share finished before it) starts the
// bands, so that they do not wait for the render's thread to complete the WAV.
void Plot::shareDone() {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        ++m_shares_done;
        start = m_closed && m_shares_done == m_workers.size();
    }
    m_done_changed.notify_all();
    if (start) startBands();
}

// Once every share is finished (or failed): the channels as drawn, and the bands begin.
void Plot::startBands() {
    {
        std::unique_lock<std::mutex> lock(m_done_mutex);
        m_done_changed.wait(lock, [&] { return m_prepared; });
    }
    std::exception_ptr failure = m_prepare_failure;
    for (auto& worker : m_workers)
        if (!failure) failure = worker->failure;
    try {
        if (!failure) {
            const size_t shares = m_workers.size() / m_names.size();
            m_drawn.resize(m_names.size());
            for (size_t c = 0; c < m_names.size(); ++c) {
                Channel& channel = m_drawn[c];
                for (size_t part = 0; part < shares; ++part) channel.parts.push_back(m_workers[c * shares + part]->plot.get());
                channel.top = TOP + static_cast<int>(c) * (SPECTRUM_HEIGHT + WAVE_HEIGHT + GAP);
                channel.colour = m_colours->wave[c % 2];
                channel.name = m_names[c];
                channel.prepare();
            }
            m_bands->image = m_image.get();
            m_bands->colours = m_colours.get();
            m_bands->channels = &m_drawn;
            m_bands->rate = m_rate;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        m_failure = failure;
    }
    m_bands->start(failure ? Bands::STOPPED : Bands::DRAWING);
}

void Plot::handOver() {
    const float* slot = m_ring->slot(m_chunk);
    const size_t shares = m_workers.size() / m_names.size();
    for (size_t c = 0; c < m_names.size(); ++c)
        for (size_t part = 0; part < shares; ++part)
            m_workers[c * shares + part]->handOver({slot + c * CHUNK, static_cast<int32_t>(m_filled)});
    ++m_chunk;
    m_filled = 0;
}

void Plot::add(const float* const* channels, int32_t count) {
    for (int32_t done = 0; done < count;) {
        const size_t take = std::min<size_t>(static_cast<size_t>(count - done), CHUNK - m_filled);
        float* slot = m_ring->slot(m_chunk);
        for (size_t c = 0; c < m_names.size(); ++c) memcpy(slot + c * CHUNK + m_filled, channels[c] + done, take * sizeof(float));
        m_filled += take;
        done += static_cast<int32_t>(take);
        if (m_filled == CHUNK) handOver();
    }
}

void Plot::close() {
    if (m_closed) return;
    if (m_filled > 0) handOver();
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        m_closed = true;
        start = m_shares_done == m_workers.size(); // every share has failed already
    }
    for (auto& worker : m_workers) worker->close(true);
    if (start) startBands();
}

std::vector<uint8_t> Plot::png() {
    close();
    m_bands->work();
    m_bands->waitDone();
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        if (m_failure) std::rethrow_exception(m_failure);
    }
    if (m_bands->failure) std::rethrow_exception(m_bands->failure);
    return m_image->png(m_bands->deflated);
}

} // namespace render
