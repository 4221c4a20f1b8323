// Standard MIDI Files (type 0 and 1, tempo changes, running status) read with libsmf:
// the channel messages and System Exclusive messages in time order, each at its time in
// seconds.
#ifndef TOOLS_RENDER_MIDI_FILE_H
#define TOOLS_RENDER_MIDI_FILE_H

#include <string>

#include "tools/render/midi_messages.h"

namespace render {

// Throws Error with one line: unreadable, not a MIDI file, truncated, or no notes.
MidiFile readMidiFile(const std::string& path);

} // namespace render

#endif
