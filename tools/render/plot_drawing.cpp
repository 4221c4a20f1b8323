#include "tools/render/plot_drawing.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "tools/render/log10_quick.h"
#include "tools/render/plot_layout.h"

namespace render {

namespace {

// The rows of the spectrogram's first band: the channel's name is written over them.
constexpr int NAME_ROWS = 32;
// The rows of its other bands: about a twentieth of a channel's deflating each.
constexpr int SPECTRUM_BAND_ROWS = 13;

} // namespace

void DrawnChannel::prepare() {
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

// Row y's level in every pixel column: between two transforms, the level goes from one
// to the other.
void DrawnChannel::levelsOfRow(int y, std::vector<float>& at, float* level) const {
    const std::vector<int>& columns = parts[0]->transforms().columns;
    const size_t transforms = columns.size();
    for (size_t p = 0; p < parts.size(); ++p) parts[p]->row(y, p, parts.size(), at.data());
    for (size_t i = 0; i + 1 < transforms; ++i) {
        const int a = columns[i], b = columns[i + 1];
        const float from = at[i], step = at[i + 1] - at[i];
        level[a] = from;
        for (int x = a + 1; x < b; ++x) level[x] = from + step * towards[static_cast<size_t>(x)];
    }
    level[columns.back()] = at[transforms - 1];
}

void DrawnChannel::drawSpectrum(Image& image, const Colours& colours, int first, int end, double rate) const {
    std::vector<float> at(parts[0]->transforms().columns.size());
    float level[PLOT_WIDTH];
    int32_t shade[PLOT_WIDTH];
    for (int y = first; y < end; ++y) {
        levelsOfRow(y, at, level);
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

void DrawnChannel::drawWaveform(Image& image, const Colours& colours) const {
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

std::vector<Band> layBands(size_t channels) {
    std::vector<Band> bands;
    int row = 0;
    for (size_t c = 0; c < channels; ++c) {
        const int top = channelTop(c);
        bands.push_back({row, top, Band::PLAIN, c});
        for (int first = top; first < top + SPECTRUM_HEIGHT;) {
            const int end = std::min(top + SPECTRUM_HEIGHT, first == top ? top + NAME_ROWS : first + SPECTRUM_BAND_ROWS);
            bands.push_back({first, end, Band::SPECTRUM, c});
            first = end;
        }
        bands.push_back({top + SPECTRUM_HEIGHT, top + SPECTRUM_HEIGHT + WAVE_HEIGHT, Band::WAVE, c});
        row = top + SPECTRUM_HEIGHT + WAVE_HEIGHT;
    }
    bands.push_back({row, pictureHeight(channels), Band::PLAIN, 0});
    return bands;
}

void drawBand(const Band& band, Image& image, const Colours& colours, const std::vector<DrawnChannel>& channels,
              double rate) {
    if (band.kind == Band::PLAIN) return;
    const DrawnChannel& channel = channels[band.channel];
    if (band.kind == Band::SPECTRUM) channel.drawSpectrum(image, colours, band.first - channel.top, band.end - channel.top, rate);
    else channel.drawWaveform(image, colours);
}

} // namespace render
