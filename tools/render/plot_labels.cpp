#include "tools/render/plot_labels.h"

#include <stdio.h>

#include <algorithm>
#include <string>

#include "tools/render/plot_layout.h"

namespace render {

namespace {

std::string label(double value) {
    char text[32];
    if (value >= 1000.0) snprintf(text, sizeof text, "%gk", value / 1000.0);
    else snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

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

} // namespace render
