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

#include "tools/render/midi_messages.h"

namespace web {

using render::MidiFile;
using render::TimedMessage;

// False, with one line in `error` (the renderer's words), for a damaged file, a timing
// it cannot read, or a file without notes.
bool readMidiFile(const uint8_t* bytes, size_t size, MidiFile& midi, std::string& error);

} // namespace web

#endif
