// The string's part of the control mapping as plain functions of the pins' values, for
// the module's checks and for the loop, which maps many samples at once.
#ifndef STRING_MODEL_MAPPING_H
#define STRING_MODEL_MAPPING_H

#include <stdint.h>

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

} // namespace mapping

#endif
