// The mapping driver: the control mapping of a chunk of a block, run ahead of the loop,
// each sample's geometry into the chunk's table.
#ifndef STRING_MODEL_LOOP_MAP_CHUNK_H
#define STRING_MODEL_LOOP_MAP_CHUNK_H

#include <stdint.h>

#include "string_model/loop.h"
#include "string_model/loop/records.h"
#include "string_model/mapping.h"

namespace string_model_loop {

// The mapping's state while the loop maps a block: the two checks' states, the bits of
// their last-seen values, and the integer distances, fractions and coefficient the loop
// reads from them (the names are the module's fields').
struct Mapping {
    mapping::StringState string;
    mapping::SpaceState space;
    uint32_t pitch, bow_pos, bridge_len, space_len, space_ratio; // the last-seen values' bits
    int32_t far_int, near_int, bridge_int, space1_len, space2_len, space1_len2, space2_len2;
    double far_frac, near_frac, bridge_frac, space_coef;
    uint8_t apart; // the flags of the geometry (see chunk.h)
    bool same;     // the last change left the integer distances as they were
};

// The mapping at a block's start, from the checks' states the module keeps.
Mapping mappingFrom(const mapping::StringState& string, const mapping::SpaceState& space);

// The mapping for stream samples s to s + count - 1 (at most a chunk), each sample's
// geometry into g, with candidates in lanes at most `lanes` wide.
void mapChunk(const Streams& in, int32_t s, int32_t count, Lanes lanes, float sample_rate, Mapping& mapped,
              ChunkGeometry& g);

} // namespace string_model_loop

#endif
