// Every colour of the picture, known before anything is drawn: the picture is an
// indexed PNG, a third of the bytes of RGB to filter and deflate.
#ifndef TOOLS_RENDER_PLOT_COLOURS_H
#define TOOLS_RENDER_PLOT_COLOURS_H

#include <stdint.h>

#include <vector>

#include "tools/render/image.h"
#include "tools/render/plot_layout.h"

namespace render {

// Neighbouring shades of the heat ramp that differ by at most a tolerance in every
// channel share one colour (the middle one's), and so do the shades as seen through the
// grid's dots; the tolerance is the smallest that fits 256 colours (2 of 255 for this
// ramp: no step shows).
struct Colours {
    std::vector<Colour> palette;
    uint8_t background, panel, label, wave[2], wave_middle;
    uint8_t shade[SHADES + 1]; // level → colour
    uint8_t under_grid[256];   // colour → that colour under a dot of the frequency grid
};

Colours makeColours();

} // namespace render

#endif
