// The waveguide loop's entry points: the module's process routine runs the widest lanes
// this CPU has; tests hold each width to the reference.
#ifndef STRING_MODEL_LOOP_H
#define STRING_MODEL_LOOP_H

#include <stdint.h>

#include "string_model/mapping.h"

class Module;

namespace string_model_loop {

// How many samples the loop advances at once where the read distances allow it: one
// (plain double arithmetic), two (SSE2 packed double), four (AVX2 packed double, on
// x86-64 CPUs that have it).
enum class Lanes : int32_t {
    PLAIN = 1,
    PAIRS = 2,
    QUADS = 4
};

// The widest lanes of this build on this CPU.
Lanes widestLanes();

// The process routine with lanes at most `widest` wide (narrower where this build or CPU
// has no such lanes). Every width gives the same bits.
void processString(Module& m, int32_t buffer_offset, int32_t sample_count, Lanes widest);

// The string's mapping of `count` samples at once (any count), with lanes at most
// `widest` wide: for each sample, what a change of "pitch" there maps to. The same bits as
// mapping::stringLength and mapping::splitString of each sample; the loop uses it where
// "pitch" moves at many samples.
void mapStrings(Lanes widest, float sample_rate, const float* pitch, const float* bow_pos, const float* string_lpf,
                int32_t count, mapping::Candidate* out);

} // namespace string_model_loop

#endif
