// varlo: a bowed string as a digital waveguide.
//
// Eight circular delay lines of 8192 samples model the string (split by the bow into a
// far and a near segment, one line per direction of travel), the bridge (one line each
// way) and a resonant space of two sections joined by a two-port scattering junction.
// The bow drives the string through a friction curve of the difference between the
// bow's velocity and the string's velocity at the bow point; the string's far end
// reflects with inverted sign; its bridge end feeds the bridge, and the bridge the
// resonant space.
//
// Units: every pin carries 32-bit float samples. Lengths are in samples at the rate
// the instance was opened with. "pitch" is one unit per ten octaves: 0.5 is 440 Hz and
// each 0.1 is an octave; "b.pos" is the bow's distance from the bridge end in units of
// 50 samples; "br.len" is the bridge length in units of 100 samples; "r.len" sets the
// resonant space's base length in units of fs/190 samples, "r.ratio" (0..1) the ratio of
// its two sections.
//
// Numbers are exact by construction: every formula is evaluated in double and rounded
// to float at every store, so the output is the same to the bit on every build.
//
// Background: J. O. Smith, "Physical Modeling using Digital Waveguides", Computer
// Music Journal 16(4), 1992; M. E. McIntyre, R. T. Schumacher and J. Woodhouse, "On the
// oscillations of musical instruments", JASA 74(5), 1983 (the bow's friction curve).
#ifndef STRING_MODEL_MODULE_H
#define STRING_MODEL_MODULE_H

#include <stdint.h>

#include "se_sdk2/semodule_base.h"
#include "string_model/mapping.h"

constexpr int32_t PIN_COUNT = 18;
constexpr int32_t LINE_COUNT = 8;
constexpr int32_t LINE_LENGTH = 8192;

class Module : public SEModule_base {
public:
    Module(HostCallback callback, se_word host_handle);
    ~Module() override;

    void onPinUpdate(SEPin* pin) override;
    void open() override;
    bool describePin(int32_t index, SEPinProperties* properties) override;

    void processString(int32_t buffer_offset, int32_t sample_count);
    void clearDelayLines();

    // The control mapping, run at the start of every sample with that sample's values.
    void updateStringLengths(float pitch, float bow_pos, float string_lpf);
    void updateBridgeAndSpace(float bridge_len, float space_len, float space_ratio);

    // The fields the two checks keep, as the mapping's functions take them (the loop
    // keeps them in locals while it maps many samples at once).
    mapping::StringState stringState() const;
    void setStringState(const mapping::StringState& state);
    mapping::SpaceState spaceState() const;
    void setSpaceState(const mapping::SpaceState& state);

    // Pin variables: each holds the address of the host's sample buffer for its pin.
    float* m_pin_b_force;
    float* m_pin_b_vel;
    float* m_pin_b_grip;
    float* m_pin_b_pos;
    float* m_pin_pitch;
    float* m_pin_in;
    float* m_pin_s_feed;
    float* m_pin_s_lpf;
    float* m_pin_br_feed;
    float* m_pin_br_lpf;
    float* m_pin_r_feed;
    float* m_pin_r_lpf;
    float* m_pin_br_len;
    float* m_pin_r_len;
    float* m_pin_r_ratio;
    float* m_pin_s_imped;
    float* m_pin_out;
    float* m_pin_r_out;

    float m_open_sample_rate;
    float m_delay_lines[LINE_COUNT][LINE_LENGTH];

    // Model state: written by open, the mapping and the loop only; public so that
    // tests and tools can read it.
    float m_string_len;
    float m_far_len;
    float m_near_len;
    float m_bridge_len;
    float m_far_frac;
    float m_near_frac;
    float m_bridge_frac;
    float m_last_pitch;
    float m_last_bow_pos;
    float m_last_bridge_len;
    float m_last_space_len;
    float m_last_space_ratio;
    int32_t m_far_int;
    int32_t m_near_int;
    int32_t m_bridge_int;
    int32_t m_space1_len;
    int32_t m_space2_len;
    int32_t m_space1_len2;
    int32_t m_space2_len2;
    int32_t m_far_write;
    int32_t m_near_write;
    int32_t m_bridge_write;
    int32_t m_space1_write;
    int32_t m_space2_write;
    int32_t m_far_read_old;
    int32_t m_near_read_old;
    int32_t m_bridge_read_old;
    int32_t m_far_read;
    int32_t m_near_read;
    int32_t m_bridge_read;
    int32_t m_space1_read;
    int32_t m_space2_read;
    int32_t m_space1_read2;
    int32_t m_space2_read2;
    float m_junction;
    float m_space_coef;
    float m_space_base_len;
    float m_tap0;
    float m_tap1;
    float m_tap2;
    float m_tap3;
    float m_tap4;
    float m_tap5;
    float m_tap6;
    float m_tap7;
    float m_tap3_prev;
    float m_tap5_prev;
    float m_tap7_prev;
    float m_bow_diff;
    float m_bow_grip;
    float m_bow_force;

private:
    void resetState();
};

// The pin table: names and default texts as the host shows them.
struct PinInfo {
    const char* name;
    const char* default_text; // null for outputs
    int32_t direction;
    float* Module::*variable;
};
extern const PinInfo MODULE_PINS[PIN_COUNT];

#endif
