// A polyphonic bowed-string instrument played through MIDI, built as a host of the module
// file: every string is one instance of the module, loaded by path through its two
// exports, and every one of its pins is fed as an audio-rate stream.
//
// Strings: kNoteVoices note strings, taken by MIDI notes, and one drone string that the
// "pitch", "b.force" and "b.vel" controls play by themselves. The other twelve controls
// are the patch that every string shares. Values on pins are sample values (a control of
// 10 V gives 1.0 on its pin).
//
// Real time: everything is made in create(); process() allocates nothing, takes no lock
// and touches no file, with one rare exception that the module's own open brings (see
// reopenPoisoned in instrument.cpp).
#ifndef LV2_INSTRUMENT_H
#define LV2_INSTRUMENT_H

#include <stdint.h>

#include <memory>
#include <string>

#include "host/host.h"
#include "lv2/ports.h"

namespace varlo_lv2 {

constexpr int kNoteVoices = 8;
constexpr int kStrings = kNoteVoices + 1; // the drone is the last one
constexpr int kDrone = kNoteVoices;
constexpr int kChunk = 128;       // samples per call of a string's process routine
constexpr int kPinControls = 15;  // every input pin but "in"

// The module's pin numbers.
enum Pin {
    PIN_B_FORCE = 0, PIN_B_VEL, PIN_B_GRIP, PIN_B_POS, PIN_PITCH, PIN_IN, PIN_S_FEED, PIN_S_LPF,
    PIN_BR_FEED, PIN_BR_LPF, PIN_R_FEED, PIN_R_LPF, PIN_BR_LEN, PIN_R_LEN, PIN_R_RATIO, PIN_S_IMPED,
    PIN_OUT, PIN_R_OUT, PIN_COUNT
};

// The pin that each of the fifteen pin controls drives, in port order.
extern const int kControlPin[kPinControls];

// The instrument's own controls, in sample-free units as the ports carry them.
struct Settings {
    float pins_volts[kPinControls]; // in the order of kControlPin
    bool mono = false;              // mono/legato instead of polyphonic
    float bend_range = 2.0f;        // semitones for a full pitch-bend
    float attack_ms = 30.0f;
    float release_ms = 200.0f;
    float note_force_volts = 9.0f;  // "b.force" of a note at full velocity
    float note_speed_volts = 15.0f; // "b.vel" of a note at full velocity
    float bow_noise_volts = 3.0f;   // roughness of the bow, added to "b.vel" while it is down
    float level_db = 0.0f;
};

// A linear ramp that lands exactly on its target: a watched pin that settles stops
// triggering the model's recompute.
struct Ramp {
    double value = 0.0, target = 0.0, step = 0.0;
    int32_t left = 0;
    void jump(double v) { value = target = v; left = 0; }
    void to(double t, int32_t samples) {
        if (t == target) return;
        target = t;
        if (samples <= 0) { value = t; left = 0; return; }
        step = (t - value) / samples;
        left = samples;
    }
    double next() {
        if (left > 0) {
            if (--left == 0) value = target;
            else value += step;
        }
        return value;
    }
};

struct Voice {
    std::unique_ptr<host::Instance> string;
    int note = -1;           // the MIDI note it plays, -1 for none
    bool gate = false;       // key held
    uint32_t stamp = 0;      // when its note began: the oldest is stolen first
    double envelope = 0.0;   // 0..1, scales the bow's force and speed
    double force = 0.0;      // "b.force" at full envelope (sample value)
    double speed = 0.0;      // "b.vel" at full envelope
    Ramp pitch;              // "pitch" (sample value), bend included
    int32_t damp_left = 0;   // samples of forced silence left after all-sound-off
    int32_t quiet = 0;       // samples in a row with silent outputs while idle
    bool asleep = true;      // idle and silent: not processed
    uint32_t noise = 1;      // the bow's roughness generator
    double rough = 0.0;      // its low-passed output
};

class Instrument {
public:
    // Loads the module at `module_path`, makes every string and opens it. Gives null
    // and says why in `error` when the module cannot be loaded or refuses an instance.
    static std::unique_ptr<Instrument> create(const std::string& module_path, double sample_rate,
                                              std::string& error);

    // Takes the control values for the next block (clamped; NaN gives the default).
    void setSettings(const Settings& settings);
    // A MIDI message that takes effect at the current position.
    void midi(const uint8_t* message, uint32_t size);
    // Produces `count` samples from the current position on; `in` may be null (silence)
    // and so may either output (its samples are dropped).
    void process(const float* in, float* out, float* r_out, uint32_t count);

    uint32_t resets() const { return m_resets; }
    int activeVoices() const;

private:
    Instrument() = default;
    void noteOn(int note, int velocity);
    void noteOff(int note);
    void releaseHeld(int note);
    void allNotesOff();
    void allSoundOff();
    void startVoice(Voice& v, int note, int velocity, bool legato);
    double notePitch(int note) const;
    int chooseVoice(int note) const;
    int inputString() const;
    void runChunk(const float* in, float* out, float* r_out, int32_t count);
    void renderString(int index, Voice& v, const float* in, bool takes_input, int32_t count);
    void reopenPoisoned(Voice& v);

    std::unique_ptr<host::ModuleFile> m_file;
    Voice m_voices[kStrings];
    double m_rate = 48000.0;
    Settings m_settings{};
    Ramp m_pins[PIN_COUNT];          // control ramps, sample values
    float m_shared[PIN_COUNT][kChunk]; // buffers of the pins that every string shares
    float m_zero[kChunk];
    float m_mix[2][kChunk];
    float m_discard[2][kChunk];      // what an unconnected output receives
    Ramp m_gain;
    double m_dc_in[2] = {0, 0}, m_dc_out[2] = {0, 0}, m_dc_coef = 0.999;
    double m_rough_coef = 0.2;
    double m_bend = 0.0;             // in semitones
    uint32_t m_clock = 0;
    uint32_t m_resets = 0;
    // Held keys of the mono mode, oldest first.
    int m_held[128];
    int m_held_velocity[128];
    int m_held_count = 0;
    bool m_sustain = false;
    bool m_sustained[128] = {};
};

} // namespace varlo_lv2

#endif
