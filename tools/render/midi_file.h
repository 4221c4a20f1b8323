// Standard MIDI Files (type 0 and 1, tempo changes, running status) read with libsmf:
// the channel messages in time order, each at its time in seconds.
#ifndef TOOLS_RENDER_MIDI_FILE_H
#define TOOLS_RENDER_MIDI_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace render {

struct TimedMessage {
    double seconds;
    uint8_t size;     // 1 to 3
    uint8_t data[3];  // status byte first
};

struct MidiFile {
    std::vector<TimedMessage> messages; // channel messages only (no meta events, no SysEx)
    double seconds = 0.0;               // the time of the last event, meta events included
};

// Throws Error with one line: unreadable, not a MIDI file, truncated, or no notes.
MidiFile readMidiFile(const std::string& path);

} // namespace render

#endif
