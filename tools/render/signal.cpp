#include "tools/render/signal.h"

#include <math.h>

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
        const double cycles = m.hertz * seconds;
        v += m.depth_volts * shapeValue(m.shape, cycles - floor(cycles));
    }
    return v;
}

void Signal::fill(float* out, int64_t first, int32_t count, double rate) const {
    if (isConstant()) {
        const float value = static_cast<float>(volts(0.0) / VOLTS_PER_UNIT);
        for (int32_t i = 0; i < count; ++i) out[i] = value;
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const double seconds = static_cast<double>(first + i) / rate;
        out[i] = static_cast<float>(volts(seconds) / VOLTS_PER_UNIT);
    }
}

} // namespace render
