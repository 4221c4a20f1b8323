#include "tools/render/plot.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <complex>

#include "tools/render/error.h"
#include "tools/render/image.h"

namespace render {

namespace {

constexpr int LEFT = 70, RIGHT = 20, TOP = 16, PLOT_WIDTH = 1100;
constexpr int SPECTRUM_HEIGHT = 260, WAVE_HEIGHT = 90, GAP = 22, AXIS_HEIGHT = 40;
constexpr double FLOOR_DB = -96.0;
constexpr double LOWEST_HZ = 30.0;

const Colour BACKGROUND{16, 16, 20}, PANEL{8, 8, 12}, LABEL{200, 200, 210}, GRID{255, 255, 255};
const Colour WAVE_COLOURS[] = {{120, 200, 255}, {255, 190, 90}};

// In place, radix 2; `data.size()` a power of two.
void fft(std::vector<std::complex<double>>& data) {
    const size_t n = data.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * M_PI / static_cast<double>(len);
        const std::complex<double> step(cos(angle), sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> a = data[i + k], b = data[i + k + len / 2] * w;
                data[i + k] = a + b;
                data[i + k + len / 2] = a - b;
                w *= step;
            }
        }
    }
}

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

std::string label(double value) {
    char text[32];
    if (value >= 1000.0) snprintf(text, sizeof text, "%gk", value / 1000.0);
    else snprintf(text, sizeof text, "%g", value);
    return text;
}

// Power spectra for each column of the plot, in dB relative to the loudest bin.
class Spectrogram {
public:
    Spectrogram(const std::vector<float>& samples, double rate, int columns) : m_rate(rate) {
        m_size = 1;
        while (m_size < static_cast<size_t>(rate * 0.08)) m_size <<= 1;
        std::vector<double> window(m_size);
        for (size_t i = 0; i < m_size; ++i) window[i] = 0.5 - 0.5 * cos(2.0 * M_PI * (i + 0.5) / m_size);
        const double frames = static_cast<double>(samples.size());
        std::vector<std::complex<double>> data(m_size);
        m_power.assign(static_cast<size_t>(columns), std::vector<double>(m_size / 2 + 1));
        for (int x = 0; x < columns; ++x) {
            // Windows stay inside the sound where they can: a window cut off by the end
            // of the render would paint a broadband edge that is not in the sound.
            const long centre = static_cast<long>((x + 0.5) / columns * frames);
            const long size = static_cast<long>(m_size);
            const long first = std::max(0L, std::min(centre - size / 2, static_cast<long>(samples.size()) - size));
            for (size_t i = 0; i < m_size; ++i) {
                const long at = first + static_cast<long>(i);
                double v = at >= 0 && at < static_cast<long>(samples.size()) ? samples[static_cast<size_t>(at)] : 0.0;
                if (!isfinite(v)) v = 0.0;
                data[i] = window[i] * v;
            }
            fft(data);
            for (size_t k = 0; k <= m_size / 2; ++k) {
                const double p = std::norm(data[k]);
                m_power[x][k] = p;
                m_loudest = std::max(m_loudest, p);
            }
        }
    }

    // Level in dB of column x over [low, high] Hz: the strongest bin in the band, or the
    // bin interpolated where the band is narrower than a bin.
    double level(int x, double low, double high) const {
        const double per_bin = m_rate / static_cast<double>(m_size);
        const std::vector<double>& p = m_power[static_cast<size_t>(x)];
        const double a = low / per_bin, b = high / per_bin;
        double power = 0.0;
        if (floor(b) - ceil(a) >= 0.0) {
            for (size_t k = static_cast<size_t>(ceil(a)); k <= static_cast<size_t>(floor(b)) && k < p.size(); ++k)
                power = std::max(power, p[k]);
        } else {
            const double centre = std::min((a + b) / 2.0, static_cast<double>(p.size() - 1));
            const size_t k = static_cast<size_t>(centre);
            const double t = centre - static_cast<double>(k);
            power = p[k] * (1.0 - t) + (k + 1 < p.size() ? p[k + 1] : p[k]) * t;
        }
        if (m_loudest <= 0.0 || power <= 0.0) return FLOOR_DB;
        return std::max(FLOOR_DB, 10.0 * log10(power / m_loudest));
    }

private:
    double m_rate;
    size_t m_size;
    std::vector<std::vector<double>> m_power;
    double m_loudest = 0.0;
};

void drawSpectrogram(Image& image, int top, const std::vector<float>& samples, double rate) {
    const double highest = std::min(20000.0, rate / 2.0);
    const Spectrogram spectrogram(samples, rate, PLOT_WIDTH);
    const double span = log(highest / LOWEST_HZ);
    auto rowHz = [&](double row) { return LOWEST_HZ * exp(span * (SPECTRUM_HEIGHT - row) / SPECTRUM_HEIGHT); };
    for (int x = 0; x < PLOT_WIDTH; ++x) {
        for (int y = 0; y < SPECTRUM_HEIGHT; ++y) {
            const double db = spectrogram.level(x, rowHz(y + 1.0), rowHz(y));
            image.set(LEFT + x, top + y, heat(1.0 - db / FLOOR_DB));
        }
    }
    // No tick at the very top: the unit goes there.
    static const double ticks[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000};
    for (double hz : ticks) {
        if (hz > highest * 0.8) break;
        const int y = top + static_cast<int>(SPECTRUM_HEIGHT - log(hz / LOWEST_HZ) / span * SPECTRUM_HEIGHT);
        for (int x = 0; x < PLOT_WIDTH; x += 3) image.blend(LEFT + x, y, GRID, 0.25);
        const std::string text = label(hz);
        image.text(LEFT - 10 - Image::textWidth(text, 2), y - 7, text, LABEL, 2);
    }
    image.text(LEFT - 10 - Image::textWidth("Hz", 2), top + 2, "Hz", LABEL, 2);
}

void drawWaveform(Image& image, int top, const std::vector<float>& samples, Colour colour) {
    image.fill(LEFT, top, PLOT_WIDTH, WAVE_HEIGHT, PANEL);
    double peak = 0.0;
    for (float v : samples)
        if (isfinite(v)) peak = std::max(peak, fabs(static_cast<double>(v)));
    const int middle = top + WAVE_HEIGHT / 2;
    for (int x = 0; x < PLOT_WIDTH; ++x) image.blend(LEFT + x, middle, GRID, 0.15);
    const double scale = peak > 0.0 ? (WAVE_HEIGHT / 2 - 4) / peak : 0.0;
    const size_t n = samples.size();
    for (int x = 0; x < PLOT_WIDTH && n > 0; ++x) {
        const size_t first = static_cast<size_t>(static_cast<double>(x) / PLOT_WIDTH * n);
        const size_t last = std::max(first + 1, static_cast<size_t>(static_cast<double>(x + 1) / PLOT_WIDTH * n));
        double low = 0.0, high = 0.0;
        for (size_t i = first; i < last && i < n; ++i) {
            const double v = isfinite(samples[i]) ? samples[i] : 0.0;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        const int y0 = middle - static_cast<int>(lround(high * scale));
        const int y1 = middle - static_cast<int>(lround(low * scale));
        for (int y = y0; y <= y1; ++y) image.set(LEFT + x, y, colour);
    }
    // The waveform is scaled to its own peak, written in the margin beside it.
    char text[48];
    snprintf(text, sizeof text, "%.3g", peak);
    image.text(LEFT - 10 - Image::textWidth("peak", 2), top + WAVE_HEIGHT / 2 - 18, "peak", LABEL, 2);
    image.text(std::max(2, LEFT - 10 - Image::textWidth(text, 2)), top + WAVE_HEIGHT / 2 + 4, text, LABEL, 2);
}

void drawTimeAxis(Image& image, int top, double seconds) {
    static const double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600};
    double step = steps[0];
    for (double s : steps) {
        step = s;
        if (seconds / s <= 12.0) break;
    }
    for (int i = 0; static_cast<double>(i) * step <= seconds * 1.0000001; ++i) {
        const double t = static_cast<double>(i) * step;
        const int x = LEFT + std::min(PLOT_WIDTH - 1, static_cast<int>(t / seconds * PLOT_WIDTH));
        image.fill(x, top, 1, 6, LABEL);
        char text[32];
        snprintf(text, sizeof text, "%g", t);
        image.text(std::max(0, x - Image::textWidth(text, 2) / 2), top + 10, text, LABEL, 2);
    }
    image.text(LEFT - 30 - Image::textWidth("s", 2), top + 10, "s", LABEL, 2);
}

} // namespace

std::vector<uint8_t> plotPng(const std::vector<PlotChannel>& channels, double rate) {
    const int group = SPECTRUM_HEIGHT + WAVE_HEIGHT + GAP;
    const int height = TOP + static_cast<int>(channels.size()) * group - GAP + AXIS_HEIGHT;
    Image image(LEFT + PLOT_WIDTH + RIGHT, height, BACKGROUND);
    size_t frames = 0;
    for (size_t c = 0; c < channels.size(); ++c) {
        const int top = TOP + static_cast<int>(c) * group;
        const std::vector<float>& samples = *channels[c].samples;
        frames = std::max(frames, samples.size());
        drawSpectrogram(image, top, samples, rate);
        drawWaveform(image, top + SPECTRUM_HEIGHT, samples, WAVE_COLOURS[c % 2]);
        const std::string& name = channels[c].name;
        image.fill(LEFT + 4, top + 4, Image::textWidth(name, 2) + 10, 22, PANEL);
        image.text(LEFT + 9, top + 8, name, WAVE_COLOURS[c % 2], 2);
    }
    drawTimeAxis(image, height - AXIS_HEIGHT + 4, static_cast<double>(frames) / rate);
    return image.png();
}

} // namespace render
