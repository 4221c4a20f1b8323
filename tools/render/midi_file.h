// Standard MIDI Files (type 0 and 1, tempo changes, running status) read with libsmf:
// the channel messages and System Exclusive messages in time order, each at its time in
// seconds.
#ifndef TOOLS_RENDER_MIDI_FILE_H
#define TOOLS_RENDER_MIDI_FILE_H

#include <stdint.h>

#include <string>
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

// Throws Error with one line: unreadable, not a MIDI file, truncated, or no notes.
MidiFile readMidiFile(const std::string& path);

} // namespace render

#endif
