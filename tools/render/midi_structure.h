// The structure of a Standard MIDI File checked before anything reads its events: every
// chunk and every event's length, so that a reader sees only whole files. No library
// behind it, so that the page's WebAssembly build checks files exactly as the renderer does.
#ifndef TOOLS_RENDER_MIDI_STRUCTURE_H
#define TOOLS_RENDER_MIDI_STRUCTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace render {

// "" when the file is whole (types 0 and 1, every track ending in its End of Track);
// else why not, in a few words ("truncated (a chunk runs past the end of the file)").
std::string midiFileDamage(const uint8_t* bytes, size_t size);

} // namespace render

#endif
