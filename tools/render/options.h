// The command line of varlo-render, read with CLI11.
#ifndef TOOLS_RENDER_OPTIONS_H
#define TOOLS_RENDER_OPTIONS_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/render/audio_file.h"

namespace render {

constexpr double MAX_SECONDS = 3600.0;

struct Options {
    std::string patch, output, in, plot, module;
    std::string midi, preset; // --midi plays a MIDI file through the instrument instead of a patch
    std::string tuning, kbm;  // with --midi: a Scala scale and its keyboard mapping
    std::vector<std::string> sets;
    std::optional<double> seconds;
    double rate = 44100.0;
    int32_t block = 64;
    SampleFormat format = SampleFormat::Float;
    bool list_pins = false;
};

// Prints the help for -h or --help and exits with 0; anything it cannot take throws
// Error with one line.
Options parseOptions(int argc, char** argv);

} // namespace render

#endif
