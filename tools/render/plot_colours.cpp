#include "tools/render/plot_colours.h"

#include <stdlib.h>

#include <algorithm>

namespace render {

namespace {

const Colour BACKGROUND{16, 16, 20}, PANEL{8, 8, 12}, LABEL{200, 200, 210}, GRID{255, 255, 255};
const Colour WAVE_COLOURS[] = {{120, 200, 255}, {255, 190, 90}};

// A dark-to-bright ramp (black, purple, red, orange, pale yellow) for 0..1.
Colour heat(double v) {
    static const double stops[][4] = {{0.0, 0, 0, 4}, {0.15, 31, 12, 72}, {0.35, 101, 21, 110}, {0.55, 170, 45, 95}, {0.72, 225, 90, 50}, {0.86, 250, 155, 20}, {1.0, 252, 250, 170}};
    v = std::clamp(v, 0.0, 1.0);
    size_t i = 1;
    while (i + 1 < sizeof stops / sizeof stops[0] && stops[i][0] < v) ++i;
    const double* a = stops[i - 1];
    const double* b = stops[i];
    const double t = (v - a[0]) / (b[0] - a[0]);
    return {static_cast<uint8_t>(a[1] + (b[1] - a[1]) * t), static_cast<uint8_t>(a[2] + (b[2] - a[2]) * t),
            static_cast<uint8_t>(a[3] + (b[3] - a[3]) * t)};
}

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

} // namespace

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

} // namespace render
