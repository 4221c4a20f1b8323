// Control-rate mapping: geometry from "pitch", "b.pos", "br.len", "r.len", "r.ratio".
// Runs every sample but recomputes only when a watched value changed.
#include <math.h>

#include "string_model/module.h"
#include "string_model/numeric.h"

using numeric::clamp;
using numeric::differs;
using numeric::toInt;

namespace {
// Constants that take part with their float values: 0.04f is not 0.04, and the bits
// of every length depend on which of the two is used.
constexpr double LPF_SHORTENING = static_cast<double>(0.04f);
constexpr double SQRT_HALF = static_cast<double>(0.70710677f);
constexpr double SPACE1_SECOND_TAP = static_cast<double>(0.7f);
constexpr double SPACE2_SECOND_TAP = static_cast<double>(0.8f);
constexpr float MAX_DELAY = 8191.0f;
constexpr int32_t MAX_INDEX = LINE_LENGTH - 1;
} // namespace

void Module::updateStringLengths(float pitch, float bow_pos, float string_lpf) {
    if (differs(pitch, m_last_pitch)) {
        m_last_pitch = pitch;
        m_last_bow_pos = bow_pos;
        const double y = 10.0 * static_cast<double>(pitch) - 5.0;
        // Half the period of 440 * 2^y Hz, in samples. The length is stored (rounded to
        // float) before it is clamped and again after the filter's correction: each
        // store is a rounding the output's bits depend on, so the steps stay apart.
        m_string_len = static_cast<float>(static_cast<double>(m_open_sample_rate) / (numeric::pow2(y) * 440.0) * 0.5);
        m_string_len = clamp(m_string_len, 2.0f, MAX_DELAY);
        // The string filter delays the wave too: shorten the line to keep the pitch.
        m_string_len = static_cast<float>((1.0 - static_cast<double>(string_lpf) * LPF_SHORTENING) *
                                          static_cast<double>(m_string_len));
        splitString(bow_pos);
    } else if (differs(bow_pos, m_last_bow_pos)) {
        m_last_bow_pos = bow_pos;
        splitString(bow_pos);
    }
}

void Module::splitString(float bow_pos) {
    m_far_len = m_string_len;
    m_near_len = static_cast<float>(static_cast<double>(bow_pos) * 50.0);
    // Negated comparisons, not their plain opposites: a NaN fails every comparison, so
    // a NaN bow position takes the first branch (near = length - 1) and never reaches
    // the second; "near > far - 1" would let it through unclamped.
    if (!(static_cast<double>(m_far_len) - 1.0 >= static_cast<double>(m_near_len))) {
        m_near_len = static_cast<float>(static_cast<double>(m_far_len) - 1.0);
    } else if (!(m_near_len >= 1.0f)) {
        m_near_len = 1.0f;
    }
    m_far_len = static_cast<float>(static_cast<double>(m_far_len) - static_cast<double>(m_near_len));
    const int32_t far_int = toInt(m_far_len);
    const int32_t near_int = toInt(m_near_len);
    m_far_frac = static_cast<float>(static_cast<double>(m_far_len) - far_int);
    m_near_frac = static_cast<float>(static_cast<double>(m_near_len) - near_int);
    // Segments outside 0..8191 samples (a zero-length string split before any pitch, or
    // an "s.lpf" outside 0..25) read at the nearest distance a line can hold.
    m_far_int = clamp(far_int, 0, MAX_INDEX);
    m_near_int = clamp(near_int, 0, MAX_INDEX);
}

void Module::updateBridgeAndSpace(float bridge_len, float space_len, float space_ratio) {
    if (!(differs(bridge_len, m_last_bridge_len) || differs(space_len, m_last_space_len) ||
          differs(space_ratio, m_last_space_ratio))) {
        return;
    }
    m_last_bridge_len = bridge_len;
    m_last_space_len = space_len;
    m_last_space_ratio = space_ratio;

    m_bridge_len = clamp(static_cast<float>(static_cast<double>(bridge_len) * 100.0), 1.0f, MAX_DELAY);
    m_bridge_int = toInt(m_bridge_len);
    m_bridge_frac = static_cast<float>(static_cast<double>(m_bridge_len) - m_bridge_int);

    // Each step stored as a float, as the design rounds it; the square is of the rounded
    // product, not of the exact one.
    float ratio = clamp(static_cast<float>(static_cast<double>(space_ratio) + 1.0), 1.0f, 2.0f);
    ratio = static_cast<float>(SQRT_HALF * static_cast<double>(ratio));
    ratio = static_cast<float>(static_cast<double>(ratio) * static_cast<double>(ratio));

    // In this order: 1/190 rounded to double, times the rate, times "r.len". The same
    // product grouped otherwise (rate * len / 190) can round differently.
    m_space_base_len = static_cast<float>((1.0 / 190.0) * static_cast<double>(m_open_sample_rate) *
                                          static_cast<double>(space_len));
    const double base = m_space_base_len;
    const double scaled = base * static_cast<double>(ratio);
    m_space1_len = clamp(toInt(scaled), 1, MAX_INDEX);
    m_space2_len = clamp(toInt(base), 1, MAX_INDEX);
    // A base length of 0 (the knob turned down) or one that is not finite would give
    // 0/0 or inf/inf: take the value every other base length gives.
    if (base == 0.0 || !isfinite(base)) {
        m_space_coef = static_cast<float>((static_cast<double>(ratio) - 1.0) / (static_cast<double>(ratio) + 1.0));
    } else {
        m_space_coef = static_cast<float>((scaled - base) / (scaled + base));
    }
    m_space1_len2 = clamp(toInt(base * static_cast<double>(m_space_coef) * SPACE1_SECOND_TAP), 1, MAX_INDEX);
    m_space2_len2 = clamp(toInt(base * SPACE2_SECOND_TAP), 1, MAX_INDEX);
}
