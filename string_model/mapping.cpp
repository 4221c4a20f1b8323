// Control-rate mapping: geometry from "pitch", "b.pos", "br.len", "r.len", "r.ratio".
// Runs every sample but recomputes only when a watched value changed.
#include <math.h>

#include "string_model/mapping.h"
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

float mapping::stringLength(float sample_rate, float pitch, float string_lpf) {
    const double y = 10.0 * static_cast<double>(pitch) - 5.0;
    // Half the period of 440 * 2^y Hz, in samples. The length is stored (rounded to
    // float) before it is clamped and again after the filter's correction: each store is
    // a rounding the output's bits depend on, so the steps stay apart.
    float length = static_cast<float>(static_cast<double>(sample_rate) / (numeric::pow2(y) * 440.0) * 0.5);
    length = clamp(length, 2.0f, MAX_DELAY);
    // The string filter delays the wave too: shorten the line to keep the pitch.
    return static_cast<float>((1.0 - static_cast<double>(string_lpf) * LPF_SHORTENING) * static_cast<double>(length));
}

mapping::Split mapping::splitString(float string_len, float bow_pos) {
    Split split;
    split.far_len = string_len;
    split.near_len = static_cast<float>(static_cast<double>(bow_pos) * 50.0);
    // Negated comparisons, not their plain opposites: a NaN fails every comparison, so a
    // NaN bow position takes the first branch (near = length - 1) and never reaches the
    // second; "near > far - 1" would let it through unclamped.
    if (!(static_cast<double>(split.far_len) - 1.0 >= static_cast<double>(split.near_len))) {
        split.near_len = static_cast<float>(static_cast<double>(split.far_len) - 1.0);
    } else if (!(split.near_len >= 1.0f)) {
        split.near_len = 1.0f;
    }
    split.far_len = static_cast<float>(static_cast<double>(split.far_len) - static_cast<double>(split.near_len));
    const int32_t far_int = toInt(split.far_len);
    const int32_t near_int = toInt(split.near_len);
    split.far_frac = static_cast<float>(static_cast<double>(split.far_len) - far_int);
    split.near_frac = static_cast<float>(static_cast<double>(split.near_len) - near_int);
    // Segments outside 0..8191 samples (a zero-length string split before any pitch, or
    // an "s.lpf" outside 0..25) read at the nearest distance a line can hold.
    split.far_int = clamp(far_int, 0, MAX_INDEX);
    split.near_int = clamp(near_int, 0, MAX_INDEX);
    return split;
}

mapping::Candidate mapping::candidate(float sample_rate, float pitch, float bow_pos, float string_lpf) {
    const float string_len = stringLength(sample_rate, pitch, string_lpf);
    return {string_len, splitString(string_len, bow_pos)};
}

mapping::Space mapping::bridgeAndSpace(float sample_rate, float bridge_len, float space_len, float space_ratio) {
    Space g;
    g.bridge_len = clamp(static_cast<float>(static_cast<double>(bridge_len) * 100.0), 1.0f, MAX_DELAY);
    g.bridge_int = toInt(g.bridge_len);
    g.bridge_frac = static_cast<float>(static_cast<double>(g.bridge_len) - g.bridge_int);

    float ratio = clamp(static_cast<float>(static_cast<double>(space_ratio) + 1.0), 1.0f, 2.0f);
    ratio = static_cast<float>(SQRT_HALF * static_cast<double>(ratio));
    ratio = static_cast<float>(static_cast<double>(ratio) * static_cast<double>(ratio));

    // (1/190) * rate * length in that order: the product's rounding, and so the delays'
    // integer parts, depend on it.
    g.space_base_len = static_cast<float>((1.0 / 190.0) * static_cast<double>(sample_rate) *
                                          static_cast<double>(space_len));
    const double base = g.space_base_len;
    const double scaled = base * static_cast<double>(ratio);
    g.space1_len = clamp(toInt(scaled), 1, MAX_INDEX);
    g.space2_len = clamp(toInt(base), 1, MAX_INDEX);
    // A base length of 0 (the knob turned down) or one that is not finite would give
    // 0/0 or inf/inf: take the value every other base length gives.
    if (base == 0.0 || !isfinite(base)) {
        g.space_coef = static_cast<float>((static_cast<double>(ratio) - 1.0) / (static_cast<double>(ratio) + 1.0));
    } else {
        g.space_coef = static_cast<float>((scaled - base) / (scaled + base));
    }
    g.space1_len2 = clamp(toInt(base * static_cast<double>(g.space_coef) * SPACE1_SECOND_TAP), 1, MAX_INDEX);
    g.space2_len2 = clamp(toInt(base * SPACE2_SECOND_TAP), 1, MAX_INDEX);
    return g;
}

mapping::StringState Module::stringState() const {
    return {m_last_pitch, m_last_bow_pos, {m_string_len, {m_far_len, m_near_len, m_far_frac, m_near_frac, m_far_int, m_near_int}}};
}

void Module::setStringState(const mapping::StringState& state) {
    m_last_pitch = state.last_pitch;
    m_last_bow_pos = state.last_bow_pos;
    m_string_len = state.geometry.string_len;
    const mapping::Split& split = state.geometry.split;
    m_far_len = split.far_len;
    m_near_len = split.near_len;
    m_far_frac = split.far_frac;
    m_near_frac = split.near_frac;
    m_far_int = split.far_int;
    m_near_int = split.near_int;
}

mapping::SpaceState Module::spaceState() const {
    return {m_last_bridge_len,
            m_last_space_len,
            m_last_space_ratio,
            {m_bridge_len, m_bridge_frac, m_space_base_len, m_space_coef, m_bridge_int, m_space1_len, m_space2_len,
             m_space1_len2, m_space2_len2}};
}

void Module::setSpaceState(const mapping::SpaceState& state) {
    m_last_bridge_len = state.last_bridge_len;
    m_last_space_len = state.last_space_len;
    m_last_space_ratio = state.last_space_ratio;
    const mapping::Space& g = state.geometry;
    m_bridge_len = g.bridge_len;
    m_bridge_frac = g.bridge_frac;
    m_space_base_len = g.space_base_len;
    m_space_coef = g.space_coef;
    m_bridge_int = g.bridge_int;
    m_space1_len = g.space1_len;
    m_space2_len = g.space2_len;
    m_space1_len2 = g.space1_len2;
    m_space2_len2 = g.space2_len2;
}

void Module::updateStringLengths(float pitch, float bow_pos, float string_lpf) {
    mapping::StringState state = stringState();
    if (mapping::updateString(state, m_open_sample_rate, pitch, bow_pos, string_lpf, nullptr)) setStringState(state);
}

void Module::updateBridgeAndSpace(float bridge_len, float space_len, float space_ratio) {
    mapping::SpaceState state = spaceState();
    if (mapping::updateSpace(state, m_open_sample_rate, bridge_len, space_len, space_ratio, nullptr)) {
        setSpaceState(state);
    }
}
