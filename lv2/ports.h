// The plug-in's ports, in index order, with the ranges that varlo.ttl declares. The
// fifteen pin controls carry volts, as the module's default texts do (10 V is a sample
// value of 1.0 on the pin).
#ifndef LV2_PORTS_H
#define LV2_PORTS_H

namespace varlo_lv2 {

enum Port {
    PORT_MIDI_IN = 0,
    PORT_IN = 1,
    PORT_OUT = 2,
    PORT_R_OUT = 3,
    PORT_FIRST_PIN_CONTROL = 4, // b_force ... s_imped: 4 to 18
    PORT_MODE = 19,
    PORT_BEND_RANGE = 20,
    PORT_ATTACK = 21,
    PORT_RELEASE = 22,
    PORT_NOTE_FORCE = 23,
    PORT_NOTE_SPEED = 24,
    PORT_BOW_NOISE = 25,
    PORT_LEVEL = 26,
    PORT_RESETS = 27,
    PORT_COUNT = 28
};

struct ControlRange {
    const char* symbol;
    float minimum, maximum, fallback; // fallback: the default, also taken for a NaN
};

// Ports 4 to 26, in order.
constexpr ControlRange kControls[] = {
    {"b_force", 0.0f, 10.0f, 0.0f},
    {"b_vel", -30.0f, 30.0f, 10.0f},
    {"b_grip", 0.0f, 30.0f, 6.0f},
    {"b_pos", 0.0f, 20.0f, 0.1f},
    {"pitch", 0.0f, 10.0f, 3.0f},
    {"s_feed", 0.0f, 10.0f, 0.0f},
    {"s_lpf", 0.0f, 9.9f, 0.0f},
    {"br_feed", 0.0f, 10.0f, 0.0f},
    {"br_lpf", 0.0f, 9.9f, 0.0f},
    {"r_feed", 0.0f, 10.0f, 0.0f},
    {"r_lpf", 0.0f, 9.9f, 0.0f},
    {"br_len", 0.0f, 20.0f, 2.0f},
    {"r_len", 0.1f, 20.0f, 2.0f},
    {"r_ratio", 0.0f, 10.0f, 5.0f},
    {"s_imped", 0.1f, 30.0f, 6.0f},
    {"mode", 0.0f, 1.0f, 0.0f},
    {"bend_range", 0.0f, 24.0f, 2.0f},
    {"attack", 1.0f, 2000.0f, 30.0f},
    {"release", 1.0f, 5000.0f, 200.0f},
    {"note_force", 0.0f, 10.0f, 9.0f},
    {"note_speed", 10.0f, 30.0f, 15.0f},
    {"bow_noise", 0.0f, 10.0f, 3.0f},
    {"level", -60.0f, 40.0f, 0.0f},
};
constexpr int kControlCount = sizeof kControls / sizeof kControls[0];
static_assert(PORT_FIRST_PIN_CONTROL + kControlCount == PORT_RESETS, "one range per input control port");

// Holds a host's control value to its range; a NaN gives the default.
inline float clampControl(const ControlRange& range, float value) {
    if (value != value) return range.fallback;
    if (!(value >= range.minimum)) return range.minimum;
    if (value > range.maximum) return range.maximum;
    return value;
}

} // namespace varlo_lv2

#endif
