// The model in its readable form (see reference.h), in the order a sample runs it, with
// nothing of the loop's layout.
#include "string_model/reference.h"

#include <math.h>
#include <string.h>

#include "string_model/numeric.h"

using numeric::clamp;
using numeric::differs;
using numeric::toInt;

namespace {

// Constants that take part with their float values.
constexpr double LPF_SHORTENING = static_cast<double>(0.04f);
constexpr double SQRT_HALF = static_cast<double>(0.70710677f);
constexpr double SPACE1_SECOND_TAP = static_cast<double>(0.7f);
constexpr double SPACE2_SECOND_TAP = static_cast<double>(0.8f);
constexpr double BRIDGE_WEIGHT = static_cast<double>(0.7f);
constexpr float EPSILON = 1e-18f;
constexpr float MAX_DELAY = 8191.0f;
constexpr int32_t MAX_INDEX = LINE_LENGTH - 1;

inline double d(float x) { return static_cast<double>(x); }
inline int32_t wrapped(int32_t position) { return position < 0 ? position + LINE_LENGTH : position; }

// The string split by the bow at "b.pos".
void split(reference::Model& m, float bow_pos) {
    m.m_far_len = m.m_string_len;
    m.m_near_len = static_cast<float>(d(bow_pos) * 50.0);
    if (!(d(m.m_far_len) - 1.0 >= d(m.m_near_len))) {
        m.m_near_len = static_cast<float>(d(m.m_far_len) - 1.0);
    } else if (!(m.m_near_len >= 1.0f)) {
        m.m_near_len = 1.0f;
    }
    m.m_far_len = static_cast<float>(d(m.m_far_len) - d(m.m_near_len));
    const int32_t far_int = toInt(m.m_far_len);
    const int32_t near_int = toInt(m.m_near_len);
    m.m_far_frac = static_cast<float>(d(m.m_far_len) - far_int);
    m.m_near_frac = static_cast<float>(d(m.m_near_len) - near_int);
    m.m_far_int = clamp(far_int, 0, MAX_INDEX);
    m.m_near_int = clamp(near_int, 0, MAX_INDEX);
}

// Linear interpolation between the sample at the read position and the one before it.
inline float interpolate(const float* line, int32_t read_old, int32_t read, float frac) {
    return static_cast<float>((d(line[read_old]) - d(line[read])) * d(frac) + d(line[read]));
}
// A one-pole low-pass filter: y = x - (x - y') c.
inline float lowPass(float x, float previous, float coefficient) {
    return static_cast<float>(d(x) - (d(x) - d(previous)) * d(coefficient));
}
// Tiny values to 0: (x + eps) - eps, two roundings to float.
inline float flushTiny(float x) {
    const float raised = static_cast<float>(d(x) + d(EPSILON));
    return static_cast<float>(d(raised) - d(EPSILON));
}

// Read positions, each wrapped once into the line.
void readPositions(reference::Model& m) {
    m.m_far_read = m.m_far_write - m.m_far_int;
    m.m_near_read = m.m_near_write - m.m_near_int;
    m.m_bridge_read = m.m_bridge_write - m.m_bridge_int;
    m.m_space1_read = wrapped(m.m_space1_write - m.m_space1_len);
    m.m_space2_read = wrapped(m.m_space2_write - m.m_space2_len);
    m.m_space1_read2 = wrapped(m.m_space1_write - m.m_space1_len2);
    m.m_space2_read2 = wrapped(m.m_space2_write - m.m_space2_len2);
    m.m_far_read_old = wrapped(m.m_far_read - 1);
    m.m_near_read_old = wrapped(m.m_near_read - 1);
    m.m_bridge_read_old = wrapped(m.m_bridge_read - 1);
    m.m_far_read = wrapped(m.m_far_read);
    m.m_near_read = wrapped(m.m_near_read);
    m.m_bridge_read = wrapped(m.m_bridge_read);
}

// The bow: the friction curve of the velocity difference, in whole units.
void bow(reference::Model& m, const reference::Inputs& in) {
    m.m_bow_diff = static_cast<float>(d(in.b_vel) - (d(m.m_tap0) + d(m.m_tap3)));
    const double grip_product = d(m.m_bow_diff) * d(in.b_grip);
    // An impedance of 0 with nothing to grip (0/0) grips 0 rather than NaN.
    m.m_bow_grip =
        (in.s_imped == 0.0f && grip_product == 0.0) ? 0.0f : static_cast<float>(grip_product / d(in.s_imped));
    const int32_t n = numeric::magnitude(m.m_bow_diff);
    const int32_t g = numeric::magnitude(m.m_bow_grip);
    if (n < g) m.m_bow_grip = m.m_bow_diff;
    m.m_bow_grip = static_cast<float>(static_cast<double>(n) * d(m.m_bow_grip));
    // At the curve's pole (grip -15) the bow adds nothing instead of an infinity.
    const double pole = d(m.m_bow_grip) + 15.0;
    m.m_bow_force = pole == 0.0 ? 0.0f : static_cast<float>(d(m.m_bow_grip) / pole);
    m.m_bow_force = static_cast<float>(static_cast<double>(n) * d(in.b_force) * d(m.m_bow_force));
}

} // namespace

void reference::open(Model& m, float sample_rate) {
    memset(&m, 0, sizeof m);
    m.m_open_sample_rate = sample_rate;
    m.m_far_write = m.m_near_write = m.m_bridge_write = m.m_space1_write = m.m_space2_write = LINE_LENGTH - 1;
}

void reference::updateStringLengths(Model& m, float pitch, float bow_pos, float string_lpf) {
    if (differs(pitch, m.m_last_pitch)) {
        m.m_last_pitch = pitch;
        m.m_last_bow_pos = bow_pos;
        // Half the period of 440 * 2^y Hz, shortened for the string filter's delay.
        const double y = 10.0 * d(pitch) - 5.0;
        m.m_string_len = static_cast<float>(d(m.m_open_sample_rate) / (numeric::pow2(y) * 440.0) * 0.5);
        m.m_string_len = clamp(m.m_string_len, 2.0f, MAX_DELAY);
        m.m_string_len = static_cast<float>((1.0 - d(string_lpf) * LPF_SHORTENING) * d(m.m_string_len));
        split(m, bow_pos);
    } else if (differs(bow_pos, m.m_last_bow_pos)) {
        m.m_last_bow_pos = bow_pos;
        split(m, bow_pos);
    }
}

void reference::updateBridgeAndSpace(Model& m, float bridge_len, float space_len, float space_ratio) {
    if (!(differs(bridge_len, m.m_last_bridge_len) || differs(space_len, m.m_last_space_len) ||
          differs(space_ratio, m.m_last_space_ratio))) {
        return;
    }
    m.m_last_bridge_len = bridge_len;
    m.m_last_space_len = space_len;
    m.m_last_space_ratio = space_ratio;
    m.m_bridge_len = clamp(static_cast<float>(d(bridge_len) * 100.0), 1.0f, MAX_DELAY);
    m.m_bridge_int = toInt(m.m_bridge_len);
    m.m_bridge_frac = static_cast<float>(d(m.m_bridge_len) - m.m_bridge_int);
    float ratio = clamp(static_cast<float>(d(space_ratio) + 1.0), 1.0f, 2.0f);
    ratio = static_cast<float>(SQRT_HALF * d(ratio));
    ratio = static_cast<float>(d(ratio) * d(ratio));
    m.m_space_base_len = static_cast<float>((1.0 / 190.0) * d(m.m_open_sample_rate) * d(space_len));
    const double base = m.m_space_base_len;
    const double scaled = base * d(ratio);
    m.m_space1_len = clamp(toInt(scaled), 1, MAX_INDEX);
    m.m_space2_len = clamp(toInt(base), 1, MAX_INDEX);
    if (base == 0.0 || !isfinite(base)) {
        m.m_space_coef = static_cast<float>((d(ratio) - 1.0) / (d(ratio) + 1.0));
    } else {
        m.m_space_coef = static_cast<float>((scaled - base) / (scaled + base));
    }
    m.m_space1_len2 = clamp(toInt(base * d(m.m_space_coef) * SPACE1_SECOND_TAP), 1, MAX_INDEX);
    m.m_space2_len2 = clamp(toInt(base * SPACE2_SECOND_TAP), 1, MAX_INDEX);
}

reference::Outputs reference::step(Model& m, const Inputs& in) {
    // The eight lines, by what they carry.
    float* const far_to_bow = m.m_delay_lines[0];      // the string's far segment, from the far end to the bow
    float* const bow_to_bridge = m.m_delay_lines[1];   // the near segment, from the bow to the bridge end
    float* const bow_to_far = m.m_delay_lines[2];      // the far segment, from the bow to the far end
    float* const bridge_to_bow = m.m_delay_lines[3];   // the near segment, from the bridge end to the bow
    float* const string_to_space = m.m_delay_lines[4]; // the bridge, from the string into the resonant space
    float* const space_to_string = m.m_delay_lines[5]; // the bridge, from the resonant space to the string
    float* const first_section = m.m_delay_lines[6];   // the resonant space's first section
    float* const second_section = m.m_delay_lines[7];  // its second section

    updateStringLengths(m, in.pitch, in.b_pos, in.s_lpf);
    updateBridgeAndSpace(m, in.br_len, in.r_len, in.r_ratio);

    readPositions(m);

    // The waves as they arrive; each section's output is the negated mean of two taps.
    m.m_tap0 = interpolate(far_to_bow, m.m_far_read_old, m.m_far_read, m.m_far_frac);
    m.m_tap1 = interpolate(bow_to_bridge, m.m_near_read_old, m.m_near_read, m.m_near_frac);
    m.m_tap2 = interpolate(bow_to_far, m.m_far_read_old, m.m_far_read, m.m_far_frac);
    m.m_tap3 = interpolate(bridge_to_bow, m.m_near_read_old, m.m_near_read, m.m_near_frac);
    m.m_tap4 = interpolate(string_to_space, m.m_bridge_read_old, m.m_bridge_read, m.m_bridge_frac);
    m.m_tap5 = interpolate(space_to_string, m.m_bridge_read_old, m.m_bridge_read, m.m_bridge_frac);
    m.m_tap6 = static_cast<float>((d(first_section[m.m_space1_read]) + d(first_section[m.m_space1_read2])) * -0.5);
    m.m_tap7 = static_cast<float>((d(second_section[m.m_space2_read]) + d(second_section[m.m_space2_read2])) * -0.5);

    // The bridge passes at most unit amplitude.
    m.m_tap4 = clamp(m.m_tap4, -1.0f, 1.0f);

    // The string's, the bridge's and the second section's filters, then the flush.
    m.m_tap3 = lowPass(m.m_tap3, m.m_tap3_prev, in.s_lpf);
    m.m_tap5 = lowPass(m.m_tap5, m.m_tap5_prev, in.br_lpf);
    m.m_tap7 = lowPass(m.m_tap7, m.m_tap7_prev, in.r_lpf);
    m.m_tap3_prev = m.m_tap3;
    m.m_tap5_prev = m.m_tap5;
    m.m_tap7_prev = m.m_tap7;
    m.m_tap0 = flushTiny(m.m_tap0);
    m.m_tap5 = flushTiny(m.m_tap5);
    m.m_tap7 = flushTiny(m.m_tap7);

    // Losses.
    m.m_tap1 = static_cast<float>(d(in.s_feed) * d(m.m_tap1));
    m.m_tap2 = static_cast<float>(d(in.s_feed) * d(m.m_tap2));
    m.m_tap4 = static_cast<float>(d(in.br_feed) * d(m.m_tap4));
    m.m_tap6 = static_cast<float>(d(in.r_feed) * d(m.m_tap6));

    bow(m, in);

    // The writes: the bow and "in" into both waves that leave the bow point; the far end
    // reflects inverted; the bridge end sends the wave back with half the bridge's return
    // and into the bridge less it; the bridge drives both sections, which the junction
    // couples.
    bow_to_bridge[m.m_near_write] = static_cast<float>(d(m.m_tap0) + d(m.m_bow_force) + d(in.in));
    bow_to_far[m.m_far_write] = static_cast<float>(d(m.m_tap3) + d(m.m_bow_force) + d(in.in));
    far_to_bow[m.m_far_write] = -m.m_tap2;
    bridge_to_bow[m.m_near_write] = static_cast<float>(d(m.m_tap5) * -0.5 - d(m.m_tap1));
    string_to_space[m.m_bridge_write] = static_cast<float>(d(m.m_tap1) - d(m.m_tap5));
    space_to_string[m.m_bridge_write] = static_cast<float>((d(m.m_tap6) + d(m.m_tap7)) * BRIDGE_WEIGHT - d(m.m_tap4));
    m.m_junction = static_cast<float>((d(m.m_tap6) - d(m.m_tap7)) * d(m.m_space_coef));
    first_section[m.m_space1_write] = static_cast<float>(d(m.m_tap4) * BRIDGE_WEIGHT + d(m.m_tap7) + d(m.m_junction));
    second_section[m.m_space2_write] = static_cast<float>(d(m.m_tap4) * BRIDGE_WEIGHT + d(m.m_tap6) + d(m.m_junction));

    m.m_far_write = (m.m_far_write + 1) % LINE_LENGTH;
    m.m_near_write = (m.m_near_write + 1) % LINE_LENGTH;
    m.m_bridge_write = (m.m_bridge_write + 1) % LINE_LENGTH;
    m.m_space1_write = (m.m_space1_write + 1) % LINE_LENGTH;
    m.m_space2_write = (m.m_space2_write + 1) % LINE_LENGTH;
    return {m.m_tap1, m.m_tap7};
}
