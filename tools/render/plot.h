// The picture of a render: for each channel a spectrogram (log frequency) with its
// waveform under it, on one time axis, as the bytes of a PNG file.
#ifndef TOOLS_RENDER_PLOT_H
#define TOOLS_RENDER_PLOT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace render {

struct PlotChannel {
    std::string name;
    const std::vector<float>* samples;
};

std::vector<uint8_t> plotPng(const std::vector<PlotChannel>& channels, double rate);

} // namespace render

#endif
