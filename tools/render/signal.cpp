#include "tools/render/signal.h"

#include "instrument/exact_math.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

namespace render {

double sineOfCycle(double phase) {
    // Fold the cycle onto a quarter wave, then a Taylor series to x^17 on [0, π/2]:
    // the truncation error there is below 3e-12, far under a float's spacing.
    double sign = 1.0;
    if (phase >= 0.5) {
        phase -= 0.5;
        sign = -1.0;
    }
    if (phase > 0.25) phase = 0.5 - phase;
    const double x = 6.283185307179586 * phase;
    const double x2 = x * x;
    double term = x;
    double sum = x;
    for (int k = 1; k <= 8; ++k) {
        term = -term * x2 / static_cast<double>((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sign * sum;
}

double phaseAt(double hertz, double seconds) {
    const double cycles = hertz * seconds;
    return cycles - floor(cycles);
}

double shapeValue(Shape shape, double phase) {
    switch (shape) {
    case Shape::Sine: return sineOfCycle(phase);
    case Shape::Triangle:
        if (phase < 0.25) return 4.0 * phase;
        if (phase < 0.75) return 2.0 - 4.0 * phase;
        return 4.0 * phase - 4.0;
    case Shape::Square: return phase < 0.5 ? 1.0 : -1.0;
    case Shape::Saw: return phase < 0.5 ? 2.0 * phase : 2.0 * phase - 2.0;
    }
    return 0.0;
}

double Signal::volts(double seconds) const {
    double v = 0.0;
    if (!points.empty()) {
        if (seconds < points.front().seconds) {
            v = points.front().volts;
        } else {
            // The last breakpoint at or before `seconds`: at a step the later value holds.
            size_t i = 0;
            while (i + 1 < points.size() && points[i + 1].seconds <= seconds) ++i;
            const Breakpoint& a = points[i];
            if (i + 1 == points.size()) {
                v = a.volts;
            } else {
                const Breakpoint& b = points[i + 1];
                v = a.volts + (b.volts - a.volts) * ((seconds - a.seconds) / (b.seconds - a.seconds));
            }
        }
    }
    for (const Modulation& m : modulations) {
        if (!m.at_pitch) v += m.depth_volts * shapeValue(m.shape, phaseAt(m.hertz, seconds));
    }
    return v;
}

namespace {

// The first sample n at or after `seconds`, as the renderer times samples (n / rate).
int64_t firstSampleAt(double seconds, double rate) {
    const double guess = ceil(seconds * rate);
    if (!(guess < 4e18)) return INT64_MAX;
    int64_t n = guess > 0.0 ? static_cast<int64_t>(guess) : 0;
    while (n > 0 && static_cast<double>(n - 1) / rate >= seconds) --n;
    while (static_cast<double>(n) / rate < seconds) ++n;
    return n;
}

bool sameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

} // namespace

SignalStream::SignalStream(const Signal& signal, double rate, const Signal* pitch)
    : m_signal(signal), m_rate(rate), m_phases(signal.modulations.size(), 0.0) {
    if (pitch != nullptr) m_pitch = *pitch;
    for (const Modulation& m : m_signal.modulations) {
        if (m.shape != Shape::Sine || m.at_pitch) continue;
        Sine sine;
        const double step4 = phaseAt(1.0, 4.0 * m.hertz / rate);
        sine.turn4_sin = sineOfCycle(step4);
        sine.turn4_cos = sineOfCycle(phaseAt(1.0, step4 + 0.25));
        m_sines.push_back(sine);
    }
}

void SignalStream::anchorSine(const Modulation& m, int64_t n, double* sin, double* cos) const {
    for (int k = 0; k < 4; ++k) {
        const double phase = phaseAt(m.hertz, static_cast<double>(n + k) / m_rate);
        sin[k] = sineOfCycle(phase);
        cos[k] = sineOfCycle(phaseAt(1.0, phase + 0.25));
    }
}

void SignalStream::startRun(int64_t n) {
    const std::vector<Breakpoint>& points = m_signal.points;
    const double seconds = static_cast<double>(n) / m_rate;
    m_holds = true;
    m_run_end = INT64_MAX;
    if (points.empty()) {
        m_held = 0.0;
    } else if (seconds < points.front().seconds) {
        m_held = points.front().volts;
        m_run_end = firstSampleAt(points.front().seconds, m_rate);
    } else {
        while (m_segment + 1 < points.size() && points[m_segment + 1].seconds <= seconds) ++m_segment;
        const Breakpoint& a = points[m_segment];
        if (m_segment + 1 == points.size()) {
            m_held = a.volts;
        } else {
            const Breakpoint& b = points[m_segment + 1];
            m_run_end = firstSampleAt(b.seconds, m_rate);
            // A level segment gives a + 0 × x: a, but -0 becomes +0.
            m_holds = a.volts == b.volts;
            m_held = a.volts + 0.0;
        }
    }
}

void SignalStream::fill(float* out, int64_t first, int32_t count, bool reused) {
    const bool modulated = !m_signal.modulations.empty();
    if (modulated && m_volts.size() < static_cast<size_t>(count)) m_volts.resize(static_cast<size_t>(count));
    double* volts = m_volts.data();
    // Under modulations, an envelope that holds over the whole block is not written out:
    // the first modulation starts from it.
    bool held_block = false;

    // The envelope, run by run: before the first breakpoint, between two, after the last.
    for (int32_t i = 0; i < count;) {
        const int64_t n = first + i;
        if (!m_started || n >= m_run_end) startRun(n);
        m_started = true;
        const int32_t run = static_cast<int32_t>(std::min<int64_t>(count - i, m_run_end - n));
        if (m_holds && !modulated) {
            const float value = static_cast<float>(m_held / VOLTS_PER_UNIT);
            if (run == count) {
                // The whole block holds one value: written only if the buffer lacks it.
                if (!(reused && m_constant_filled && sameBits(value, m_constant) && count <= m_constant_count)) {
                    for (int32_t k = 0; k < count; ++k) out[k] = value;
                    m_constant_count = count;
                }
                m_constant = value;
                m_constant_filled = true;
                return;
            }
            for (int32_t k = 0; k < run; ++k) out[i + k] = value;
        } else if (m_holds) {
            if (run == count) held_block = true;
            else
                for (int32_t k = 0; k < run; ++k) volts[i + k] = m_held;
        } else {
            const Breakpoint& a = m_signal.points[m_segment];
            const Breakpoint& b = m_signal.points[m_segment + 1];
            const double rate = m_rate, from = a.seconds, span = b.seconds - a.seconds, base = a.volts, rise = b.volts - a.volts;
            // n + k is exact in double (n < 2^53): the loop divides in pairs.
            const double at = static_cast<double>(n);
            if (modulated) {
                for (int32_t k = 0; k < run; ++k) volts[i + k] = base + rise * (((at + k) / rate - from) / span);
            } else {
                for (int32_t k = 0; k < run; ++k)
                    out[i + k] = static_cast<float>((base + rise * (((at + k) / rate - from) / span)) / VOLTS_PER_UNIT);
            }
        }
        i += run;
    }
    m_constant_filled = false;
    if (!modulated) return;

    // The modulations, each added over the block in the order written; the last one
    // writes the block's values.
    const double held = m_held;
    size_t sine_index = 0;
    for (size_t index = 0; index < m_signal.modulations.size(); ++index) {
        const Modulation& m = m_signal.modulations[index];
        const bool from_held = index == 0 && held_block, to_out = index + 1 == m_signal.modulations.size();
        if (m.at_pitch) {
            double phase = m_phases[index];
            for (int32_t i = 0; i < count; ++i) {
                const double seconds = static_cast<double>(first + i) / m_rate;
                const double v = (from_held ? held : volts[i]) + m.depth_volts * shapeValue(m.shape, phase);
                if (to_out) out[i] = static_cast<float>(v / VOLTS_PER_UNIT);
                else volts[i] = v;
                phase += exact::pitchVoltsToHz(m_pitch.volts(seconds)) / m_rate;
                phase -= floor(phase);
            }
            m_phases[index] = phase;
            continue;
        }
        if (m.shape != Shape::Sine) {
            for (int32_t i = 0; i < count; ++i) {
                const double seconds = static_cast<double>(first + i) / m_rate;
                const double v = (from_held ? held : volts[i]) + m.depth_volts * shapeValue(m.shape, phaseAt(m.hertz, seconds));
                if (to_out) out[i] = static_cast<float>(v / VOLTS_PER_UNIT);
                else volts[i] = v;
            }
            continue;
        }
        Sine& sine = m_sines[sine_index++];
        double sin[4], cos[4];
        for (int k = 0; k < 4; ++k) {
            sin[k] = sine.sin[k];
            cos[k] = sine.cos[k];
        }
        int64_t group = sine.group;
        const double turn_sin = sine.turn4_sin, turn_cos = sine.turn4_cos, depth = m.depth_volts;
        // Moves the four values on to the group of samples g .. g + 3.
        auto reach = [&](int64_t g) {
            if (g == group) return;
            if (group >= 0 && g == group + 4 && (g & (ANCHOR - 1)) != 0) {
                for (int k = 0; k < 4; ++k) {
                    const double s0 = sin[k], c0 = cos[k];
                    sin[k] = s0 * turn_cos + c0 * turn_sin;
                    cos[k] = c0 * turn_cos - s0 * turn_sin;
                }
            } else {
                anchorSine(m, g, sin, cos);
            }
            group = g;
        };
        // One loop for each source and destination, so that the four-sample steps stay
        // straight vector code.
        auto add = [&](auto from_held_block, auto to_out_block) {
            auto put = [&](int32_t at, double s) {
                double v;
                if constexpr (decltype(from_held_block)::value) v = held + depth * s;
                else v = volts[at] + depth * s;
                if constexpr (decltype(to_out_block)::value) out[at] = static_cast<float>(v / VOLTS_PER_UNIT);
                else volts[at] = v;
            };
            int32_t i = 0;
            for (; i < count && ((first + i) & 3) != 0; ++i) {
                reach((first + i) & ~int64_t{3});
                put(i, sin[(first + i) & 3]);
            }
            for (; i + 4 <= count; i += 4) {
                reach(first + i);
                for (int k = 0; k < 4; ++k) put(i + k, sin[k]);
            }
            for (; i < count; ++i) {
                reach((first + i) & ~int64_t{3});
                put(i, sin[(first + i) & 3]);
            }
        };
        using Yes = std::true_type;
        using No = std::false_type;
        if (from_held && to_out) add(Yes{}, Yes{});
        else if (from_held) add(Yes{}, No{});
        else if (to_out) add(No{}, Yes{});
        else add(No{}, No{});
        sine.group = group;
        for (int k = 0; k < 4; ++k) {
            sine.sin[k] = sin[k];
            sine.cos[k] = cos[k];
        }
    }
}

} // namespace render
