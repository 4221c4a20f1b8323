// Control-rate mapping: geometry from "pitch", "b.pos", "br.len", "r.len", "r.ratio".
// Runs every sample but recomputes only when a watched value changed.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "string_model/module.h"
#include "string_model/numeric.h"
#include "string_model/pow2_table.h"

using numeric::clamp;
using numeric::differs;
using numeric::toInt;

namespace {
// Constants that take part with their float values.
constexpr double LPF_SHORTENING = static_cast<double>(0.04f);
constexpr double SQRT_HALF = static_cast<double>(0.70710677f);
constexpr double SPACE1_SECOND_TAP = static_cast<double>(0.7f);
constexpr double SPACE2_SECOND_TAP = static_cast<double>(0.8f);
constexpr float MAX_DELAY = 8191.0f;
constexpr int32_t MAX_INDEX = LINE_LENGTH - 1;
} // namespace

// ---- 2^y from IEEE basic operations only ----
// The C libraries' pow differ in the last bit between platforms (glibc on i386 and on
// x86-64, msvcrt), and one bit of 2^y can move a string length across a float rounding
// boundary. This one gives the same bits everywhere and is correctly rounded in
// practice: y = k + j/64 + r exactly, 2^(j/64) from a table and 2^r from its Taylor
// series, both carried in double-double (about 100 bits), then one rounding.
namespace {

struct Wide {
    double hi, lo; // value hi + lo, |lo| <= ulp(hi)/2
};

// a + b exactly, given |a| >= |b| or a == 0.
Wide quickSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

Wide exactSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a * b exactly (Dekker's product: no fused multiply-add needed).
Wide exactProduct(double a, double b) {
    constexpr double SPLIT = 134217729.0; // 2^27 + 1
    const double p = a * b;
    const double ca = SPLIT * a, cb = SPLIT * b;
    const double ah = ca - (ca - a), bh = cb - (cb - b);
    const double al = a - ah, bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

Wide times(Wide a, Wide b) {
    Wide p = exactProduct(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quickSum(p.hi, p.lo);
}

Wide times(Wide a, double b) {
    Wide p = exactProduct(a.hi, b);
    p.lo += a.lo * b;
    return quickSum(p.hi, p.lo);
}

Wide plus(Wide a, Wide b) {
    Wide s = exactSum(a.hi, b.hi);
    s.lo += a.lo + b.lo;
    return quickSum(s.hi, s.lo);
}

// 2^k for k in -1022..1023, built from its bits.
double twoTo(int32_t k) {
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// The nearest integer (ties to even) of |x| < 2^51 in the default rounding mode.
double nearestInteger(double x) {
    constexpr double SHIFTER = 0x1.8p52;
    return (x + SHIFTER) - SHIFTER;
}

} // namespace

double numeric::pow2(double y) {
    if (isinf(y) || y >= 1024.0) return HUGE_VAL;
    if (y <= -1024.0) return 0.0;
    if (!(y == y)) return y;

    // y = k + f, |f| <= 1/2; f = j/64 + r, |r| <= 1/128. Every step is exact.
    const double k_value = nearestInteger(y);
    const double f = y - k_value;
    const double j_value = nearestInteger(f * pow2_table::STEPS);
    const double r = (f * pow2_table::STEPS - j_value) / pow2_table::STEPS;
    const int32_t k = static_cast<int32_t>(k_value);
    const int32_t j = static_cast<int32_t>(j_value);

    // 2^r - 1 by Horner: the small high terms in double, the rest in double-double.
    double tail = pow2_table::TAIL[4];
    for (int n = 3; n >= 0; --n) tail = tail * r + pow2_table::TAIL[n];
    Wide series{tail, 0.0};
    for (int n = 4; n >= 0; --n) {
        const pow2_table::Pair c = pow2_table::HEAD[n];
        series = plus(times(series, r), Wide{c.hi, c.lo});
    }
    series = times(series, r);
    const pow2_table::Pair step = pow2_table::STEP[j + 32];
    const Wide step_value{step.hi, step.lo};
    // 2^f = 2^(j/64) + 2^(j/64) * (2^r - 1)
    const Wide value = plus(step_value, times(step_value, series));

    if (k >= -1021) {
        // A normal result: one rounding, then an exact scaling (in two steps for k = 1024).
        const double rounded = value.hi + value.lo;
        return k > 1023 ? rounded * twoTo(1023) * 2.0 : rounded * twoTo(k);
    }
    // Near or below 2^-1022: scale into [2^-3, 2) first (exact), then round once at the
    // spacing of subnormals by adding 1, whose ulp is 2^-52 = 2^-1074 / 2^-1022.
    const double scale = twoTo(k + 1022);
    const Wide scaled{value.hi * scale, value.lo * scale};
    if (scaled.hi >= 1.0) return (scaled.hi + scaled.lo) * twoTo(-1022);
    const Wide shifted = exactSum(1.0, scaled.hi);
    const double rounded = shifted.hi + (shifted.lo + scaled.lo);
    return (rounded - 1.0) * twoTo(-1022);
}

void Module::updateStringLengths(float pitch, float bow_pos, float string_lpf) {
    if (differs(pitch, m_last_pitch)) {
        m_last_pitch = pitch;
        m_last_bow_pos = bow_pos;
        const double y = 10.0 * static_cast<double>(pitch) - 5.0;
        // Half the period of 440 * 2^y Hz, in samples.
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

    float ratio = clamp(static_cast<float>(static_cast<double>(space_ratio) + 1.0), 1.0f, 2.0f);
    ratio = static_cast<float>(SQRT_HALF * static_cast<double>(ratio));
    ratio = static_cast<float>(static_cast<double>(ratio) * static_cast<double>(ratio));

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
