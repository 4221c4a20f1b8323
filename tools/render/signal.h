// One input stream of a render: an envelope of breakpoints in volts, linear in between,
// with periodic modulations added on top. Evaluated in double and rounded to float
// once, with no library maths but floor, so every build gives the same bits.
#ifndef TOOLS_RENDER_SIGNAL_H
#define TOOLS_RENDER_SIGNAL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace render {

// Volts per unit sample value: the host shows 10 V for the sample value 1.0.
constexpr double VOLTS_PER_UNIT = 10.0;

struct Breakpoint {
    double volts;
    double seconds;
};

enum class Shape {
    Sine,
    Triangle,
    Square,
    Saw
};

// depth × shape(frequency × t): every shape starts at 0 (square at +1) and swings ±depth.
// One that goes at the pitch takes, at every sample, the frequency of the "pitch" pin's
// signal there (1 V per octave, 5 V at 440 Hz): its phase at sample n is the sum of
// frequency / rate over the samples before n, from 0, wrapped to 0..1.
struct Modulation {
    Shape shape;
    double hertz;
    double depth_volts;
    bool at_pitch = false; // hertz then unused
};

struct Signal {
    // Times never decrease. Before the first breakpoint the first value holds, after the
    // last the last; two breakpoints at one time make a step, the later value holding
    // from that time on. An empty list is 0 V.
    std::vector<Breakpoint> points;
    std::vector<Modulation> modulations;

    static Signal constant(double volts) { return Signal{{{volts, 0.0}}, {}}; }
    bool isConstant() const { return points.size() <= 1 && modulations.empty(); }

    // The value in volts at time `seconds`: the definition, which SignalStream follows.
    // A modulation at the pitch depends on the rate and the samples before: the stream
    // alone gives it, and it is left out here.
    double volts(double seconds) const;
};

// A signal as sample values (volts / 10) at a rate, block after block in order. The
// time of sample n is n / rate; breakpoints are found by walking forward; where the
// value holds, a buffer that has it already is left alone; a sine follows a rotation
// from one exact value every ANCHOR samples (from sample 0, so blocks do not matter)
// instead of a polynomial at every sample: within 1e-12 of it.
class SignalStream {
public:
    static constexpr int64_t ANCHOR = 1024; // a power of two

    // `pitch`: the "pitch" pin's signal, for modulations at the pitch (null: 0 V).
    SignalStream(const Signal& signal, double rate, const Signal* pitch = nullptr);
    // Fills `count` values for samples first, first + 1, ... (first is where the last
    // call ended) into `out`, which holds what the last call left there unless `reused`
    // is false.
    void fill(float* out, int64_t first, int32_t count, bool reused = true);

private:
    struct Sine {
        int64_t group = -1; // the samples group .. group + 3 that sin and cos hold
        double sin[4], cos[4];
        double turn4_sin, turn4_cos; // four samples' turn
    };
    void anchorSine(const Modulation& m, int64_t n, double* sin, double* cos) const;
    void startRun(int64_t n);

    Signal m_signal;
    double m_rate;
    // The run the current sample is in: before the first breakpoint, between two (level
    // or not), after the last.
    bool m_started = false;
    size_t m_segment = 0;  // the last breakpoint at or before the current sample
    int64_t m_run_end = 0; // the first sample of the next run
    bool m_holds = true;   // whether the envelope holds m_held over the run
    double m_held = 0.0;
    std::vector<double> m_volts;  // the block in volts before rounding
    std::vector<Sine> m_sines;    // one per sine modulation, in order
    Signal m_pitch;               // for the modulations at the pitch
    std::vector<double> m_phases; // theirs, one per modulation (others unused)
    bool m_constant_filled = false;
    float m_constant = 0.0f;      // what a holding stream last wrote
    int32_t m_constant_count = 0; // and how far
};

// The periodic shapes over one cycle, phase in [0, 1).
double shapeValue(Shape shape, double phase);
// sin(2π·phase) from a polynomial: the same bits on every platform, unlike libm's sin.
double sineOfCycle(double phase);
// The fractional part of hertz · seconds: a modulation's phase.
double phaseAt(double hertz, double seconds);

} // namespace render

#endif
