// One input stream of a render: an envelope of breakpoints in volts, linear in between,
// with periodic modulations added on top. Evaluated sample by sample in double and
// rounded to float once, with no library maths, so every build gives the same bits.
#ifndef TOOLS_RENDER_SIGNAL_H
#define TOOLS_RENDER_SIGNAL_H

#include <stdint.h>

#include <vector>

namespace render {

// Volts per unit sample value: the host shows 10 V for the sample value 1.0.
constexpr double VOLTS_PER_UNIT = 10.0;

struct Breakpoint {
    double volts;
    double seconds;
};

enum class Shape { Sine, Triangle, Square, Saw };

// depth × shape(frequency × t): every shape starts at 0 (square at +1) and swings ±depth.
struct Modulation {
    Shape shape;
    double hertz;
    double depth_volts;
};

struct Signal {
    // Times never decrease. Before the first breakpoint the first value holds, after the
    // last the last; two breakpoints at one time make a step, the later value holding
    // from that time on. An empty list is 0 V.
    std::vector<Breakpoint> points;
    std::vector<Modulation> modulations;

    static Signal constant(double volts) { return Signal{{{volts, 0.0}}, {}}; }
    bool isConstant() const { return points.size() <= 1 && modulations.empty(); }

    // The value in volts at time `seconds`.
    double volts(double seconds) const;
    // Fills `count` sample values (volts / 10) for samples first, first + 1, ... at `rate`.
    void fill(float* out, int64_t first, int32_t count, double rate) const;
};

// The periodic shapes over one cycle, phase in [0, 1).
double shapeValue(Shape shape, double phase);
// sin(2π·phase) from a polynomial: the same bits on every platform, unlike libm's sin.
double sineOfCycle(double phase);

} // namespace render

#endif
