// The drawing: each channel's transforms put together into its spectrogram's pixels, its
// waveform, and the picture cut into bands of rows that are drawn (and deflated) each on
// its own, on whichever thread is free.
#ifndef TOOLS_RENDER_PLOT_DRAWING_H
#define TOOLS_RENDER_PLOT_DRAWING_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/render/image.h"
#include "tools/render/plot_colours.h"
#include "tools/render/spectrogram.h"

namespace render {

// A channel as drawn: its shares' transforms put together, each pixel column's level
// interpolated between the transforms on either side (in log power).
struct DrawnChannel {
    std::vector<const ChannelPlot*> parts;
    int top = 0;
    uint8_t colour = 0;
    std::string name;
    // Known once every share is finished:
    float loudest_level = 0.0f, per_level = 0.0f, top_shade = 0.0f;
    std::vector<float> towards; // each pixel column's way from its transform to the next (0 at a transform's)

    // Once every share is finished: the scale of its shades and the columns' ways.
    void prepare();
    // Spectrogram rows [first, end) (from its top), their grid dots and, over the first
    // ones, the channel's name.
    void drawSpectrum(Image& image, const Colours& colours, int first, int end, double rate) const;
    void drawWaveform(Image& image, const Colours& colours) const;

private:
    void levelsOfRow(int y, std::vector<float>& at, float* level) const;
};

struct Band {
    int first, end; // picture rows
    enum Kind {
        PLAIN,
        SPECTRUM,
        WAVE
    } kind;
    size_t channel;
};

// The bands of a picture of `channels`, in the picture's order: each channel's
// spectrogram in a few (its name over the first), its waveform in one, and the rows
// around them.
std::vector<Band> layBands(size_t channels);
// What a band shows (a plain band's background is the picture's own).
void drawBand(const Band& band, Image& image, const Colours& colours, const std::vector<DrawnChannel>& channels,
              double rate);

} // namespace render

#endif
