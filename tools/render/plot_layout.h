// Where everything of the picture goes: its margins, each channel's spectrogram and
// waveform, the time axis, and the spectrogram's log frequency scale. The analysis
// reduces its transforms to these rows and columns; the drawing puts them in place.
#ifndef TOOLS_RENDER_PLOT_LAYOUT_H
#define TOOLS_RENDER_PLOT_LAYOUT_H

#include <math.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace render {

constexpr int LEFT = 70, RIGHT = 20, TOP = 16, PLOT_WIDTH = 1100;
constexpr int SPECTRUM_HEIGHT = 260, WAVE_HEIGHT = 90, GAP = 22, AXIS_HEIGHT = 40;
constexpr double FLOOR_DB = -96.0;
constexpr double LOWEST_HZ = 30.0;
// Level shades from the bottom of the scale (0) to the loudest (SHADES).
constexpr int SHADES = 1024;

// The top row of channel c's spectrogram; its waveform follows it.
inline int channelTop(size_t c) { return TOP + static_cast<int>(c) * (SPECTRUM_HEIGHT + WAVE_HEIGHT + GAP); }

inline int pictureHeight(size_t channels) {
    return TOP + static_cast<int>(channels) * (SPECTRUM_HEIGHT + WAVE_HEIGHT + GAP) - GAP + AXIS_HEIGHT;
}

inline double highestHz(double rate) { return std::min(20000.0, rate / 2.0); }

// The frequency at the top edge of a picture row (row 0 at the top, SPECTRUM_HEIGHT at
// the bottom).
inline double rowHz(double row, double rate) {
    const double span = log(highestHz(rate) / LOWEST_HZ);
    return LOWEST_HZ * exp(span * (SPECTRUM_HEIGHT - row) / SPECTRUM_HEIGHT);
}

// The frequency grid's rows, counted from the spectrogram's top, with their frequencies.
// No tick at the very top: the unit goes there.
inline std::vector<std::pair<int, double>> gridRows(double rate) {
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

} // namespace render

#endif
