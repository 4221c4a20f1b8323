// The bowed-string instrument: the module file played by MIDI, eight note strings and a
// drone string, each one instance of the module, mixed to stereo behind a safety limiter.
// Free of any plug-in standard: the LV2 plug-in and the renderer are thin shells over it.
//
//   std::string error;
//   auto synth = instrument::Instrument::create("varlo.so", 48000.0, error);
//   synth->applyPreset(*instrument::findPreset("detache"));
//   synth->set(instrument::CTL_LEVEL, -6.0f);
//   const instrument::Event events[] = {{0, 3, {0x90, 57, 100}}, {480, 3, {0x80, 57, 0}}};
//   synth->process(events, 2, left, right, 512);
//
// Threads: one thread plays (process, set, applyPreset, the queries); process allocates
// nothing, takes no lock, makes no system call and ends in time linear in its frames and
// events. Only repair(), loadTuning() and resetTuning() may run on another thread at the
// same time (see below).
#ifndef INSTRUMENT_INSTRUMENT_H
#define INSTRUMENT_INSTRUMENT_H

#include <stdint.h>

#include <memory>
#include <string>

#include "host/module_file.h"

namespace instrument {

// One MIDI message at a frame of the block handed to process().
struct Event {
    uint32_t frame;  // 0 .. frames-1; a later frame acts at the end of the block
    uint8_t size;    // bytes in data: 1 to 3 (running status is not accepted)
    uint8_t data[3]; // status byte first
    // A longer message, System Exclusive from F0 to F7 whole (the tuning messages): used
    // instead of `data` when not null, and read only during the process() it is given to.
    const uint8_t* sysex = nullptr;
    uint32_t sysex_size = 0;
};

// The controls. The fifteen pin controls are in volts, as the module's pins are
// labelled (10 V is a sample value of 1.0 on the pin); they are the patch every string
// shares, except "b.force", "b.vel" and "pitch", which play the drone string.
// clang-format off
enum Control {
    CTL_B_FORCE, CTL_B_VEL, CTL_B_GRIP, CTL_B_POS, CTL_PITCH, CTL_S_FEED, CTL_S_LPF, CTL_BR_FEED,
    CTL_BR_LPF, CTL_R_FEED, CTL_R_LPF, CTL_BR_LEN, CTL_R_LEN, CTL_R_RATIO, CTL_S_IMPED,
    // clang-format on
    CTL_MODE,           // 0 poly, 1 mono legato
    CTL_BEND_RANGE,     // semitones of a full pitch bend (master channel in MPE)
    CTL_ATTACK,         // ms for the bow to come down
    CTL_RELEASE,        // ms for the bow to lift
    CTL_NOTE_FORCE,     // V of "b.force" at velocity 127
    CTL_NOTE_SPEED,     // V of the bow's swing on "b.vel" at velocity 127
    CTL_BOW_NOISE,      // V of roughness on the bow speed
    CTL_LEVEL,          // dB on both outputs
    CTL_STROKE,         // ms after which the bow lifts by itself; 0: while the key is held
    CTL_PRESSURE,       // V of "b.force" that full aftertouch adds
    CTL_VIBRATO,        // cents of vibrato at full mod wheel
    CTL_VIBRATO_RATE,   // Hz
    CTL_SLIDE,          // V of "b.pos" that a full slide (CC 74) moves the bow from its centre
    CTL_MPE,            // 0 off, 1 MPE lower zone (master channel 1), 2 upper zone (master 16), 3 both
    CTL_MPE_BEND_RANGE, // semitones of a full per-note bend on a member channel
    CTL_WIDTH,          // 0 every note in the middle .. 1 low notes left, high notes right
    CTL_BODY,           // share of the resonant space ("r.out") in the stereo mix
    CTL_OUTPUT,         // 0 stereo mix, 1 split: the strings ("out") left, the bodies ("r.out") right
    CTL_RING,           // s for a released note to fall 40 dB
    CTL_VELOCITY,       // 0 velocity sets the note's level, 1 only its bite
    CTL_GLIDE,          // ms of a portamento between legato notes
    CTL_PORTAMENTO,     // 0 off, 1 on (mono legato)
    CTL_VIBRATO_SOURCE, // 0 mod wheel, 1 pressure
    CTL_VIBRATO_DELAY,  // ms after the note starts before the vibrato comes in
    CTL_VIBRATO_FADE,   // ms it then takes to reach its depth
    CTL_VIBRATO_DRIFT,  // 0 a steady vibrato .. 1 rate and depth wander
    CTL_COUNT
};

struct ControlInfo {
    const char* symbol; // the plug-in port's symbol ("b_force", "level")
    const char* name;   // the label a host shows ("b.force", "level")
    float minimum, maximum;
    float fallback;      // the default, also taken for a NaN
    const char* unit;    // "V", "ms", "dB", "Hz", "semitones", "cents", "" (a number or a choice)
    const char* choices; // a choice control: its labels separated by '|', from 0 up; else null
    const char* comment; // one sentence for a host's tooltip
};
const ControlInfo& controlInfo(int control); // control in 0 .. CTL_COUNT-1
int findControl(const char* symbol);         // -1 when there is none

// A preset: every control at its default but the ones it names.
struct Preset {
    const char* symbol; // "legato": for --preset and the plug-in's preset URI
    const char* label;  // "Bowed legato": what a host lists
    const char* comment;
    struct Value {
        int control;
        float value;
    };
    const Value* values;
    int count;
};
int presetCount();
const Preset& preset(int index);
const Preset* findPreset(const char* symbol_or_label); // null when there is none

// A control assignment "SYMBOL=VALUE" as a command line gives it (--set b_pos=2).
// False, with the reason in `error`, for an unknown symbol or a value that is no number.
bool parseSetting(const char* text, int& control, float& value, std::string& error);

class Engine;

class Instrument {
public:
    // Output peaks never pass this: the limiter's threshold (-0.92 dBFS), reached with
    // instant gain reduction and let go over 80 ms.
    static constexpr float kCeiling = 0.9f;

    // Loads the module file at `module_path` and makes every string (and the spares that
    // replace a poisoned one) at `sample_rate` (22050 to 192000 are tested). Null, with
    // the reason in `error`, when the module cannot be loaded or refuses an instance, or
    // the rate is outside kLowestRate to kHighestRate.
    static constexpr double kLowestRate = 8000.0, kHighestRate = 768000.0;
    static std::unique_ptr<Instrument> create(const std::string& module_path, double sample_rate, std::string& error);
    // The same over a module at hand: host::ModuleFile::linked, for a plug-in that carries
    // the model in its own binary; the same samples as the module file gives.
    static std::unique_ptr<Instrument> create(std::unique_ptr<host::ModuleFile> module, double sample_rate,
                                              std::string& error);
    ~Instrument();

    // Controls take effect at the start of the next process(); pin controls and the
    // level are eased over 10 ms. Values are held to the control's range; a NaN gives
    // the default. Changing "mode" or "mpe" releases every note.
    void set(int control, float value);
    float get(int control) const;
    // Every control to its default, then the preset's values.
    void applyPreset(const Preset& preset);

    // Renders `frames` samples to `left` and `right` (either may be null: dropped),
    // adding `in` (null: silence) at the bow point of the newest held note's string
    // (of the drone's when no key is held). `events` are in time order; each acts at
    // its own frame. Any frames from 0 up; no allocation, lock or system call.
    void process(const Event* events, int count, float* left, float* right, int frames, const float* in = nullptr);

    // A string whose output turns NaN, infinite or runs away is replaced at once by a
    // clean spare and kept out of the mix meanwhile. The poisoned one waits until
    // repair() reopens it (the module's open allocates, so this belongs off the audio
    // thread: a plug-in's worker, or the renderer between blocks). repair() may run on
    // another thread while process() runs; it gives how many strings it reopened.
    bool needsRepair() const;
    int repair();

    // Microtuning: every key's pitch from the Scala scale at `scl_path` and, unless
    // `kbm_path` is "", its keyboard mapping (without one, degree 0 is middle C at 261.63 Hz).
    // Reads and checks the files here, on the calling thread (not the playing one; it
    // allocates); the playing thread takes the new table at the start of its next
    // process(), where sounding notes glide to it over 2 ms. False, with the reason (the
    // file and line) in `error`, leaves the tuning as it was. A key the mapping leaves out
    // plays nothing. MIDI Tuning Standard messages (Event::sysex) retune keys while playing.
    bool loadTuning(const std::string& scl_path, const std::string& kbm_path, std::string& error);
    // Back to twelve-tone equal temperament (A4 at 440 Hz), as loadTuning hands it over.
    void resetTuning();

    uint32_t resets() const;        // strings found poisoned so far
    uint64_t limitedFrames() const; // frames at which the limiter reduced the gain
    int activeVoices() const;       // note strings held or still bowed

private:
    Instrument() = default;
    std::unique_ptr<Engine> m_engine;
};

} // namespace instrument

#endif
