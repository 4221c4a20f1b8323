// A Standard MIDI File's channel and System Exclusive messages in time order, each at its
// time in seconds, from the file's bytes: the page's reader, which has no file system and
// no libsmf. The structure is checked by the renderer's own check (midi_structure.h); the
// times follow libsmf's tempo map to the bit (the same sums in the same order), so that a
// file played here and by varlo-render --midi puts every event at the same frame.
#ifndef WEB_MIDI_EVENTS_H
#define WEB_MIDI_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace web {

struct TimedMessage {
    double seconds;
    uint8_t size;               // 1 to 3; 0 for System Exclusive
    uint8_t data[3];            // status byte first
    std::vector<uint8_t> sysex; // a whole System Exclusive message, F0 to F7
};

struct MidiFile {
    std::vector<TimedMessage> messages;
    double seconds = 0.0; // the time of the last event, meta events included
};

// False, with one line in `error` (the renderer's words), for a damaged file, a timing
// it cannot read, or a file without notes.
bool readMidiFile(const uint8_t* bytes, size_t size, MidiFile& midi, std::string& error);

} // namespace web

#endif
