// The control mapping as plain functions of the pins' values and of what the samples
// before left (the last-seen values and the geometry), for the module's checks and for
// the loop, which maps many samples at once.
#ifndef STRING_MODEL_MAPPING_H
#define STRING_MODEL_MAPPING_H

#include <stdint.h>

#include "string_model/numeric.h"

namespace mapping {

// The length of the whole string in samples for "pitch" and "s.lpf", at a sample rate.
float stringLength(float sample_rate, float pitch, float string_lpf);

// The string split by the bow at "b.pos": the far and the near segment, their integer
// parts (held to 0..8191) and fractions.
struct Split {
    float far_len, near_len, far_frac, near_frac;
    int32_t far_int, near_int;
};
Split splitString(float string_len, float bow_pos);

// Both, as a change of "pitch" makes them: stringLength, then splitString of that length.
struct Candidate {
    float string_len;
    Split split;
};
Candidate candidate(float sample_rate, float pitch, float bow_pos, float string_lpf);

// The bridge and the resonant space for "br.len", "r.len" and "r.ratio".
struct Space {
    float bridge_len, bridge_frac, space_base_len, space_coef;
    int32_t bridge_int, space1_len, space2_len, space1_len2, space2_len2;
};
Space bridgeAndSpace(float sample_rate, float bridge_len, float space_len, float space_ratio);

// What the string's check keeps from sample to sample.
struct StringState {
    float last_pitch, last_bow_pos;
    Candidate geometry;
};

// The string's check for one sample: a change of "pitch" maps everything anew (to
// `known`, when that is given: what this sample's values map to, worked out beforehand),
// a change of "b.pos" alone splits the string again. A value differs from the last-seen
// one when both are numbers and unequal. True when the geometry was mapped.
inline bool updateString(StringState& state, float sample_rate, float pitch, float bow_pos, float string_lpf,
                         const Candidate* known) {
    if (numeric::differs(pitch, state.last_pitch)) {
        state.last_pitch = pitch;
        state.last_bow_pos = bow_pos;
        state.geometry = known != nullptr ? *known : candidate(sample_rate, pitch, bow_pos, string_lpf);
        return true;
    }
    if (numeric::differs(bow_pos, state.last_bow_pos)) {
        state.last_bow_pos = bow_pos;
        state.geometry.split = splitString(state.geometry.string_len, bow_pos);
        return true;
    }
    return false;
}

// What the bridge's check keeps.
struct SpaceState {
    float last_bridge_len, last_space_len, last_space_ratio;
    Space geometry;
};

// The bridge's and the resonant space's check: a change of any of the three maps all
// anew (to `known`, when given). True when the geometry was mapped.
inline bool updateSpace(SpaceState& state, float sample_rate, float bridge_len, float space_len, float space_ratio,
                        const Space* known) {
    if (!(numeric::differs(bridge_len, state.last_bridge_len) || numeric::differs(space_len, state.last_space_len) ||
          numeric::differs(space_ratio, state.last_space_ratio))) {
        return false;
    }
    state.last_bridge_len = bridge_len;
    state.last_space_len = space_len;
    state.last_space_ratio = space_ratio;
    state.geometry = known != nullptr ? *known : bridgeAndSpace(sample_rate, bridge_len, space_len, space_ratio);
    return true;
}

} // namespace mapping

#endif
