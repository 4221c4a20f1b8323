// The picture's words and numbers around the plots: the frequency labels beside each
// spectrogram and the time axis under them, all known before any sound is.
#ifndef TOOLS_RENDER_PLOT_LABELS_H
#define TOOLS_RENDER_PLOT_LABELS_H

#include <stdint.h>

#include "tools/render/image.h"
#include "tools/render/plot_colours.h"

namespace render {

// Beside the spectrogram whose top row is `top`.
void drawFrequencyLabels(Image& image, const Colours& colours, int top, double rate);
// Ticks and seconds along the row `top`, over a render of `seconds`.
void drawTimeAxis(Image& image, uint8_t colour, int top, double seconds);

} // namespace render

#endif
