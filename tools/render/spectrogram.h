// The analysis behind the picture: where each channel's transforms fall, and one share
// of a channel's transforms (with its waveform's extremes), reduced to the picture's
// rows and columns as the samples come in, so that no channel's samples are kept.
#ifndef TOOLS_RENDER_SPECTROGRAM_H
#define TOOLS_RENDER_SPECTROGRAM_H

#include <stdint.h>

#include <mutex>
#include <vector>

#include <fftw3.h>

#include "tools/render/plot_layout.h"

namespace render {

// FFTW's plan of the spectrogram's transform, made once for every thread that transforms
// (each with arrays of its own): FFTW's first plan in a process takes it a few
// milliseconds, and its planner is one for the process.
class SharedPlan {
public:
    SharedPlan() = default;
    SharedPlan(const SharedPlan&) = delete;
    SharedPlan& operator=(const SharedPlan&) = delete;
    ~SharedPlan();

    // The plan of a real transform of `size` samples, made by the first thread to ask
    // (the others wait for it).
    fftwf_plan get(size_t size);

private:
    std::once_flag m_once;
    fftwf_plan m_plan = nullptr; // shared
};

// Where a channel's spectrogram takes its transforms: a Hann window of 2^k samples (at
// least 80 ms), and a transform every few pixel columns (and at the last one), as long as
// the transforms stay within an eighth of a window of each other: the window smears time
// more than that anyway. The columns between are interpolated in log power.
struct Transforms {
    Transforms(double rate, int64_t frames);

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

// Which bins make one picture row: the strongest of [first, last], or where the row is
// narrower than a bin, bin `first` and the next weighted (1 - t, t).
struct RowBins {
    size_t first, last;
    bool interpolated;
    double t;
};

// One share of a channel's spectrogram: transforms part, part + parts, part + 2 parts...
// (each share on a thread of its own), reduced to the picture's rows as soon as their
// windows are in; with `waveform`, also the waveform's extremes per pixel column.
class ChannelPlot {
public:
    ChannelPlot(double rate, int64_t frames, size_t part, size_t parts, bool waveform, SharedPlan& plan);
    ~ChannelPlot();
    ChannelPlot(const ChannelPlot&) = delete;
    ChannelPlot& operator=(const ChannelPlot&) = delete;

    void add(const float* samples, int32_t count);
    // After the last frame: the transforms whose windows reach past the end of the sound.
    void finish();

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
    void mapRows(double rate);
    void addTransform();
    void windowed(int64_t first);
    void reduceToRows(float* levels, size_t stride);
    // Pixel column x shows samples [x/W·n, (x+1)/W·n), at least one.
    int64_t pixelFirst(int x) const { return static_cast<int64_t>(static_cast<double>(x) / PLOT_WIDTH * m_transforms.frames); }
    int64_t pixelEnd(int x) const { return std::max(pixelFirst(x) + 1, pixelFirst(x + 1)); }
    void addToWaveform(const float* samples, int32_t count);

    Transforms m_transforms;
    size_t m_size, m_part, m_parts;
    size_t m_next;    // the next transform of ours
    size_t m_own = 0; // how many are ours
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

} // namespace render

#endif
