// Drives one instance of a module file as a host does: rate and block size, pin
// buffers, open, then the process entry block by block, every input fed per sample.
#ifndef TOOLS_RENDER_RENDER_H
#define TOOLS_RENDER_RENDER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "tools/render/signal.h"

namespace render {

struct PinInfo {
    std::string name;
    bool output = false;
    std::string default_text; // inputs only; what the module gives through request 6
};

// The pin descriptions of the module, read through request 6 of a fresh instance.
std::vector<PinInfo> readPins(host::ModuleFile& file);

struct RenderJob {
    double rate = 44100.0;
    int32_t block = 64;
    int64_t frames = 0;
    int32_t pitch_pin = -1;         // whose signal sets the frequency of modulations at the pitch
    std::vector<Signal> inputs;     // one per pin (outputs' entries unused)
    int32_t in_pin = -1;            // where `in_samples` are added, in sample units
    std::vector<float> in_samples;  // past their end the pin's signal alone
    int32_t out_pins[2] = {-1, -1}; // the two channels, in order
    double gains[2] = {1.0, 1.0};   // factors on what each channel gives the sink
};

struct Patch;

// One signal per pin: the module's default text, then the patch, then --set.
std::vector<Signal> pinSignals(const std::vector<PinInfo>& pins, const Patch& patch, const std::string& module);
// The pin called `name`; throws Error naming `module` if there is none.
int32_t pinNamed(const std::vector<PinInfo>& pins, const std::string& name, const std::string& module);
// The job of a patch: its signals, the two outputs, its gains (rate, block and length
// left to the caller).
RenderJob patchJob(const std::vector<PinInfo>& pins, const Patch& patch, const std::string& module);

// The frames the render hands on at once (a whole number of blocks, at least one).
constexpr int32_t CHUNK_FRAMES = 4096;

// Called after each chunk of frames with the two channels' samples, gains applied.
using BlockSink = std::function<void(const float* left, const float* right, int32_t count)>;
// Called now and then with the frames done so far.
using ProgressSink = std::function<void(int64_t done)>;

void runRender(host::ModuleFile& file, const RenderJob& job, const BlockSink& sink, const ProgressSink& progress);

} // namespace render

#endif
