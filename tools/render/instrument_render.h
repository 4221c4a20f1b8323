// A MIDI file played through the instrument library (the LV2 instrument's voice logic,
// presets and controls): its stereo mix, block by block.
#ifndef TOOLS_RENDER_INSTRUMENT_RENDER_H
#define TOOLS_RENDER_INSTRUMENT_RENDER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/render/midi_file.h"
#include "tools/render/render.h"

namespace render {

// After the last event the instrument rings on this long: bows lift, bodies ring out.
constexpr double MIDI_TAIL_SECONDS = 2.0;

struct InstrumentJob {
    std::string module;
    double rate = 44100.0;
    int32_t block = 64;
    int64_t frames = 0;
    std::string preset;            // "" for the defaults
    std::vector<std::string> sets; // CONTROL=VALUE, after the preset
    std::string tuning, kbm;       // a Scala scale and its keyboard mapping, "" for none
    std::vector<TimedMessage> messages;
};

// Checks the preset and the settings (throws Error with one line) before anything is
// rendered; then renders.
class InstrumentRender {
public:
    explicit InstrumentRender(const InstrumentJob& job);
    ~InstrumentRender();
    void run(const BlockSink& sink, const ProgressSink& progress);

private:
    struct State;
    const InstrumentJob& m_job;
    std::unique_ptr<State> m_state;
};

} // namespace render

#endif
