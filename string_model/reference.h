// The model in its readable form: the control mapping and the waveguide as written, one
// sample at a time, every field stored at every step. It is what the loop computes; the
// loop (string_model/loop/) is this, laid out for speed. The loop equivalence test holds
// the module to it bit for bit, fields and lines included, and the digest program holds
// the module file to it.
#ifndef STRING_MODEL_REFERENCE_H
#define STRING_MODEL_REFERENCE_H

#include <stdint.h>

#include "string_model/module.h"

namespace reference {

// The model's memory, with the module's names (after open: all zero, every write position
// at LINE_LENGTH - 1).
struct Model {
    float m_open_sample_rate;
    // Lengths in samples, their integer parts and fractions, the junction's coefficient.
    float m_string_len, m_far_len, m_near_len, m_bridge_len, m_far_frac, m_near_frac, m_bridge_frac;
    float m_space_coef, m_space_base_len;
    int32_t m_far_int, m_near_int, m_bridge_int, m_space1_len, m_space2_len, m_space1_len2, m_space2_len2;
    // The watched pins' values at the last recompute.
    float m_last_pitch, m_last_bow_pos, m_last_bridge_len, m_last_space_len, m_last_space_ratio;
    // Positions in the lines.
    int32_t m_far_write, m_near_write, m_bridge_write, m_space1_write, m_space2_write;
    int32_t m_far_read_old, m_near_read_old, m_bridge_read_old, m_far_read, m_near_read, m_bridge_read;
    int32_t m_space1_read, m_space2_read, m_space1_read2, m_space2_read2;
    // The current sample's values, the filters' memories.
    float m_tap0, m_tap1, m_tap2, m_tap3, m_tap4, m_tap5, m_tap6, m_tap7;
    float m_tap3_prev, m_tap5_prev, m_tap7_prev;
    float m_bow_diff, m_bow_grip, m_bow_force, m_junction;
    float m_delay_lines[LINE_COUNT][LINE_LENGTH];
};

// The memory as open leaves it, at a sample rate.
void open(Model& m, float sample_rate);

// One sample of the sixteen inputs, in pin order ("b.force" to "s.imped").
struct Inputs {
    float b_force, b_vel, b_grip, b_pos, pitch, in, s_feed, s_lpf;
    float br_feed, br_lpf, r_feed, r_lpf, br_len, r_len, r_ratio, s_imped;
};

// What one sample puts on the two outputs.
struct Outputs {
    float out, r_out;
};

// The control mapping, as the module runs it at the start of every sample.
void updateStringLengths(Model& m, float pitch, float bow_pos, float string_lpf);
void updateBridgeAndSpace(Model& m, float bridge_len, float space_len, float space_ratio);

// One sample: the mapping, then the waveguide.
Outputs step(Model& m, const Inputs& in);

} // namespace reference

#endif
