// What a Standard MIDI File plays, as its readers hand it on: the channel messages and whole
// System Exclusive messages in time order, each at its time in seconds. No library behind
// it: the renderer's reader (libsmf) and the page's own give the same records.
#ifndef TOOLS_RENDER_MIDI_MESSAGES_H
#define TOOLS_RENDER_MIDI_MESSAGES_H

#include <stdint.h>

#include <vector>

namespace render {

struct TimedMessage {
    double seconds;
    uint8_t size;               // 1 to 3; 0 for System Exclusive
    uint8_t data[3];            // status byte first
    std::vector<uint8_t> sysex; // a whole System Exclusive message, F0 to F7
};

struct MidiFile {
    std::vector<TimedMessage> messages; // channel messages and whole SysEx (no meta events)
    double seconds = 0.0;               // the time of the last event, meta events included
};

} // namespace render

#endif
