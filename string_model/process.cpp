// The per-sample waveguide: taps, bridge clip, filters, flush, gains, bow, writes.
#include "string_model/module.h"
#include "string_model/numeric.h"

using numeric::magnitude;

namespace {

constexpr int32_t WRAP = LINE_LENGTH;
constexpr double BRIDGE_WEIGHT = static_cast<double>(0.7f);
constexpr float EPSILON = 1e-18f; // 1.000000045813705e-18

inline double d(float x) { return static_cast<double>(x); }

inline int32_t wrapped(int32_t position) { return position < 0 ? position + WRAP : position; }

// Linear interpolation between the sample at `read` and the one written before it.
inline float interpolate(const float* line, int32_t read_old, int32_t read, float frac) {
    return static_cast<float>((d(line[read_old]) - d(line[read])) * d(frac) + d(line[read]));
}

// One-pole low-pass: y = x - (x - y_prev) * coefficient.
inline float lowPass(float x, float previous, float coefficient) {
    return static_cast<float>(d(x) - (d(x) - d(previous)) * d(coefficient));
}

// Sends every value below 2^-84 in magnitude to exactly 0, subnormals included. The two
// roundings to float are what does it: (x + eps) - eps must not be simplified to x, and
// must not be evaluated as one expression.
inline float flushTiny(float x) {
    const float raised = static_cast<float>(d(x) + d(EPSILON));
    return static_cast<float>(d(raised) - d(EPSILON));
}

} // namespace

void Module::processString(int32_t buffer_offset, int32_t sample_count) {
    if (sample_count <= 0) return;

    const float* __restrict b_force = m_pin_b_force + buffer_offset;
    const float* __restrict b_vel = m_pin_b_vel + buffer_offset;
    const float* __restrict b_grip = m_pin_b_grip + buffer_offset;
    const float* __restrict b_pos = m_pin_b_pos + buffer_offset;
    const float* __restrict pitch = m_pin_pitch + buffer_offset;
    const float* __restrict in = m_pin_in + buffer_offset;
    const float* __restrict s_feed = m_pin_s_feed + buffer_offset;
    const float* __restrict s_lpf = m_pin_s_lpf + buffer_offset;
    const float* __restrict br_feed = m_pin_br_feed + buffer_offset;
    const float* __restrict br_lpf = m_pin_br_lpf + buffer_offset;
    const float* __restrict r_feed = m_pin_r_feed + buffer_offset;
    const float* __restrict r_lpf = m_pin_r_lpf + buffer_offset;
    const float* __restrict br_len = m_pin_br_len + buffer_offset;
    const float* __restrict r_len = m_pin_r_len + buffer_offset;
    const float* __restrict r_ratio = m_pin_r_ratio + buffer_offset;
    const float* __restrict s_imped = m_pin_s_imped + buffer_offset;
    float* __restrict out = m_pin_out + buffer_offset;
    float* __restrict r_out = m_pin_r_out + buffer_offset;

    float* const line0 = m_delay_lines[0];
    float* const line1 = m_delay_lines[1];
    float* const line2 = m_delay_lines[2];
    float* const line3 = m_delay_lines[3];
    float* const line4 = m_delay_lines[4];
    float* const line5 = m_delay_lines[5];
    float* const line6 = m_delay_lines[6];
    float* const line7 = m_delay_lines[7];

    for (int32_t s = 0; s < sample_count; ++s) {
        updateStringLengths(pitch[s], b_pos[s], s_lpf[s]);
        updateBridgeAndSpace(br_len[s], r_len[s], r_ratio[s]);

        // Read positions, each taken before its wrap.
        m_far_read = m_far_write - m_far_int;
        m_near_read = m_near_write - m_near_int;
        m_bridge_read = m_bridge_write - m_bridge_int;
        m_space1_read = wrapped(m_space1_write - m_space1_len);
        m_space2_read = wrapped(m_space2_write - m_space2_len);
        m_space1_read2 = wrapped(m_space1_write - m_space1_len2);
        m_space2_read2 = wrapped(m_space2_write - m_space2_len2);
        m_far_read_old = wrapped(m_far_read - 1);
        m_near_read_old = wrapped(m_near_read - 1);
        m_bridge_read_old = wrapped(m_bridge_read - 1);
        m_far_read = wrapped(m_far_read);
        m_near_read = wrapped(m_near_read);
        m_bridge_read = wrapped(m_bridge_read);

        // Taps: string and bridge interpolate, the resonant space takes the negated mean
        // of two taps of each section.
        m_tap0 = interpolate(line0, m_far_read_old, m_far_read, m_far_frac);
        m_tap1 = interpolate(line1, m_near_read_old, m_near_read, m_near_frac);
        m_tap2 = interpolate(line2, m_far_read_old, m_far_read, m_far_frac);
        m_tap3 = interpolate(line3, m_near_read_old, m_near_read, m_near_frac);
        m_tap4 = interpolate(line4, m_bridge_read_old, m_bridge_read, m_bridge_frac);
        m_tap5 = interpolate(line5, m_bridge_read_old, m_bridge_read, m_bridge_frac);
        m_tap6 = static_cast<float>((d(line6[m_space1_read]) + d(line6[m_space1_read2])) * -0.5);
        m_tap7 = static_cast<float>((d(line7[m_space2_read]) + d(line7[m_space2_read2])) * -0.5);

        // The bridge passes at most unit amplitude; a NaN ends at -1.
        m_tap4 = numeric::clamp(m_tap4, -1.0f, 1.0f);

        m_tap3 = lowPass(m_tap3, m_tap3_prev, s_lpf[s]);
        m_tap5 = lowPass(m_tap5, m_tap5_prev, br_lpf[s]);
        m_tap7 = lowPass(m_tap7, m_tap7_prev, r_lpf[s]);
        m_tap3_prev = m_tap3;
        m_tap5_prev = m_tap5;
        m_tap7_prev = m_tap7;

        // Keeps the decaying feedback loops out of subnormal arithmetic.
        m_tap0 = flushTiny(m_tap0);
        m_tap5 = flushTiny(m_tap5);
        m_tap7 = flushTiny(m_tap7);

        m_tap1 = static_cast<float>(d(s_feed[s]) * d(m_tap1));
        m_tap2 = static_cast<float>(d(s_feed[s]) * d(m_tap2));
        m_tap4 = static_cast<float>(d(br_feed[s]) * d(m_tap4));
        m_tap6 = static_cast<float>(d(r_feed[s]) * d(m_tap6));

        // Bow: the friction term works on the integer magnitudes of the velocity
        // difference and of the grip.
        m_bow_diff = static_cast<float>(d(b_vel[s]) - (d(m_tap0) + d(m_tap3)));
        const double grip_product = d(m_bow_diff) * d(b_grip[s]);
        // A string impedance of 0 makes the grip infinite for a moving bow; with nothing
        // to grip (0/0) the grip is 0 rather than NaN.
        m_bow_grip = (s_imped[s] == 0.0f && grip_product == 0.0)
                         ? 0.0f
                         : static_cast<float>(grip_product / d(s_imped[s]));
        const int32_t n = magnitude(m_bow_diff);
        const int32_t g = magnitude(m_bow_grip);
        if (n < g) m_bow_grip = m_bow_diff;
        m_bow_grip = static_cast<float>(static_cast<double>(n) * d(m_bow_grip));
        // At the curve's pole (grip -15) the bow adds nothing instead of an infinity.
        const double pole = d(m_bow_grip) + 15.0;
        m_bow_force = pole == 0.0 ? 0.0f : static_cast<float>(d(m_bow_grip) / pole);
        m_bow_force = static_cast<float>(static_cast<double>(n) * d(b_force[s]) * d(m_bow_force));

        // Writes: bow point, far end (inverted), bridge end, bridge, resonant space.
        line1[m_near_write] = static_cast<float>(d(m_tap0) + d(m_bow_force) + d(in[s]));
        line2[m_far_write] = static_cast<float>(d(m_tap3) + d(m_bow_force) + d(in[s]));
        line0[m_far_write] = -m_tap2;
        line3[m_near_write] = static_cast<float>(d(m_tap5) * -0.5 - d(m_tap1));
        line4[m_bridge_write] = static_cast<float>(d(m_tap1) - d(m_tap5));
        line5[m_bridge_write] = static_cast<float>((d(m_tap6) + d(m_tap7)) * BRIDGE_WEIGHT - d(m_tap4));
        m_junction = static_cast<float>((d(m_tap6) - d(m_tap7)) * d(m_space_coef));
        line6[m_space1_write] = static_cast<float>(d(m_tap4) * BRIDGE_WEIGHT + d(m_tap7) + d(m_junction));
        line7[m_space2_write] = static_cast<float>(d(m_tap4) * BRIDGE_WEIGHT + d(m_tap6) + d(m_junction));

        out[s] = m_tap1;
        r_out[s] = m_tap7;

        m_far_write = (m_far_write + 1) % WRAP;
        m_near_write = (m_near_write + 1) % WRAP;
        m_bridge_write = (m_bridge_write + 1) % WRAP;
        m_space1_write = (m_space1_write + 1) % WRAP;
        m_space2_write = (m_space2_write + 1) % WRAP;
    }
}
