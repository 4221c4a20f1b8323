// Inside the instrument: the strings, the voices that play them, the keyboard state and
// the mix. Every string is one instance of the module, loaded by path through its two
// exports, and every one of its pins is fed as an audio-rate stream.
#ifndef INSTRUMENT_ENGINE_H
#define INSTRUMENT_ENGINE_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "host/host.h"
#include "host/pins.h"
#include "instrument/instrument.h"
#include "instrument/tuning.h"

namespace instrument {

constexpr int kNoteVoices = 8;
constexpr int kStrings = kNoteVoices + 1; // the drone is the last one
constexpr int kDrone = kNoteVoices;
constexpr int kSpares = 4;  // clean strings waiting to replace poisoned ones
constexpr int kChunk = 128; // samples per call of a string's process routine
constexpr int kChannels = 16;
constexpr double kLowestRate = Instrument::kLowestRate, kHighestRate = Instrument::kHighestRate;

// The module's pin numbers, from the table every program that plays it shares; create
// refuses a module whose descriptions differ from it.
using namespace host::pins;

// A linear ramp that lands exactly on its target: a watched pin that settles stops
// triggering the model's recompute.
struct Ramp {
    double value = 0.0, target = 0.0, step = 0.0;
    int32_t left = 0;
    void jump(double v) {
        value = target = v;
        left = 0;
    }
    void to(double t, int32_t samples) {
        if (t == target) return;
        target = t;
        if (samples <= 0) {
            value = t;
            left = 0;
            return;
        }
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
    host::Instance* string = nullptr;
    int note = -1;                                    // the MIDI note it plays, -1 for none
    int channel = 0;                                  // the channel it came on
    bool gate = false;                                // key held (or the pedal holds it) and the stroke not over
    bool stopped = false;                             // key held (or the pedal holds it): the finger stops the string
    uint32_t stamp = 0;                               // when its note began: the oldest is stolen first
    double envelope = 0.0;                            // 0..1, scales the bow's force and speed
    double strength = 0.0;                            // 0..1 from the velocity
    Ramp force;                                       // "b.force" at full envelope (sample value)
    Ramp swing;                                       // the bow's swing on "b.vel" at full envelope
    double key_pressure = 0.0;                        // polyphonic aftertouch, 0..1
    int32_t stroke_left = 0;                          // samples until the bow lifts by itself; 0: no limit
    Ramp pitch;                                       // "pitch" (sample value), bends included
    Ramp position;                                    // "b.pos" (sample value), slide included
    double feed = 0.0;                                // "s.feed" of its string (sample value): lowered once the finger lifts
    double swing_phase = 0.0;                         // 0..1: where the bow's swing is in the note's period
    float tuned_pitch = -1.0f;                        // the "pitch" that the two below were found for
    double swing_step = 0.0;                          // the swing's step per sample: the note's period
    double bite = 0.0;                                // the extra roughness of the bow's attack, dying away
    double age = 0.0;                                 // seconds since its note began (legato notes carry it on)
    double vibrato_phase = 0.0;                       // 0..1
    double drift_rate = 0.0, drift_depth = 0.0;       // the vibrato's wander, each -1..1
    double drift_rate_to = 0.0, drift_depth_to = 0.0; // where it wanders to this cycle
    float pan_left = 0.7071f, pan_right = 0.7071f;
    double level_pitch = -1.0;  // the note's pitch (no vibrato) that the two below were found for
    double level = 1.0;         // its gain in the mix, from its pitch
    double released_feed = 0.0; // "s.feed" once the finger lifts
    int32_t damp_left = 0;      // samples of forced silence left after all-sound-off
    int32_t quiet = 0;          // samples in a row with silent outputs while idle
    bool asleep = true;         // idle and silent: not processed
    bool broken = false;        // poisoned with no clean spare to take its place: muted
    uint32_t noise = 1;         // the bow's roughness generator
    uint32_t drift_noise = 1;   // the vibrato's wander's own, so that the two keep their order whatever the chunks
    double rough = 0.0;         // its low-passed output
};

// A string off duty. The playing thread owns it while READY (and takes it), the repairing
// thread while POISONED (and reopens it).
struct Spare {
    enum {
        READY,
        POISONED
    };
    host::Instance* string = nullptr;
    std::atomic<int> state{READY};
};

// What each MIDI channel's controllers say (only channel 0 is used outside MPE).
struct ChannelState {
    double bend = 0.0;       // -1..1
    double pressure = 0.0;   // 0..1
    double slide = 0.0;      // -1..1 around CC 74's centre (64)
    double modulation = 0.0; // 0..1 (CC 1)
    double expression = 1.0; // 0..1 (CC 11)
    double breath = 1.0;     // 0..1 (CC 2)
    bool sustain = false;
};

class Engine {
public:
    static std::unique_ptr<Engine> create(const std::string& module_path, double sample_rate, std::string& error);
    static std::unique_ptr<Engine> create(std::unique_ptr<host::ModuleFile> file, double sample_rate, std::string& error);

    void set(int control, float value);
    float get(int control) const { return m_values[control]; }
    void midi(const uint8_t* message, int size);
    // `count` samples from the current position on; any pointer may be null.
    void render(const float* in, float* left, float* right, int count);

    bool needsRepair() const;
    int repair();
    // From any thread but the playing one; the playing thread takes it at takeTuning().
    void offerTuning(const KeyTable& keys) { m_tuning_offer.offer(keys); }
    void takeTuning();
    uint32_t resets() const { return m_resets; }
    uint64_t limitedFrames() const { return m_limited; }
    int activeVoices() const;

private:
    Engine() = default;
    void noteOn(int channel, int note, int velocity);
    void noteOff(int channel, int note);
    void release(int channel, int note);
    void releaseHeld(int channel, int note);
    void allNotesOff();
    void allSoundOff();
    void resetControllers(int channel);
    void controller(int channel, int number, int value);
    void parameter(int channel, int number, int value);
    void dataEntry(int channel, bool msb, int value);
    void configureZone(bool upper, int members);
    void setZones(int lower, int upper);
    int masterOf(int channel) const;
    void startVoice(Voice& v, int channel, int note, int velocity, bool legato);
    void retune(Voice& v, int32_t ramp);
    void reposition(Voice& v, int32_t ramp);
    double notePressure(const Voice& v) const; // the strongest aftertouch on the note, 0..1
    double bowForce(const Voice& v) const;
    double bowSwing(const Voice& v) const;
    double expression(const Voice& v) const;
    double releasedFeed(double pitch) const;
    void liftPedal(int master);
    int expressionChannel(int channel) const;
    int findVoice(int channel, int note) const;
    int chooseVoice(int channel, int note) const;
    int inputString() const;
    void runChunk(const float* in, float* left, float* right, int32_t count);
    void renderString(int index, Voice& v, const float* in, bool takes_input, int32_t count);
    void bowDrone(Voice& v, int32_t count);
    void bowNote(Voice& v, int32_t count);
    struct VibratoChunk {
        double depth, step, delay, fade, drift, tick;
    };
    double vibrato(Voice& v, const VibratoChunk& chunk);
    bool runString(Voice& v, int32_t count, bool note);
    void mixString(const Voice& v, int32_t count);
    void replacePoisoned(Voice& v);
    void connectShared(host::Instance& string, bool damping, bool own_feed);
    double outputGain() const;
    void tuningChanged();

    std::unique_ptr<host::ModuleFile> m_file;
    std::unique_ptr<host::Instance> m_instances[kStrings + kSpares];
    Voice m_voices[kStrings];
    Spare m_spares[kSpares];
    double m_rate = 48000.0;
    float m_values[CTL_COUNT] = {};
    Ramp m_pins[PIN_COUNT];            // control ramps, sample values
    float m_shared[PIN_COUNT][kChunk]; // buffers of the pins that every string shares
    float m_zero[kChunk];
    float m_mix[4][kChunk]; // strings left, right; bodies; drone
    float m_discard[kChunk];
    float m_levels[kChunk];  // the gain of the note string being mixed
    bool m_idle[kChunk];     // whether its bow was off at each sample
    uint64_t m_position = 0; // samples rendered since the instrument was made
    Ramp m_gain;             // "level" and CC 7 volume
    double m_volume = 1.0;   // 0..1: CC 7 of a master channel
    double m_dc_in[2] = {0, 0}, m_dc_out[2] = {0, 0}, m_dc_coef = 0.999;
    double m_rough_coef = 0.2;
    double m_bite_coef = 0.999;   // per-sample decay of the bow's bite
    double m_feed_coef = 0.002;   // per-sample step of a string's loop gain to its target
    double m_drift_coef = 0.0005; // per-sample step of the vibrato's wander
    double m_limiter_gain = 1.0, m_limiter_release = 0.0;
    uint64_t m_limited = 0;
    uint32_t m_clock = 0;
    uint32_t m_resets = 0;
    ChannelState m_channels[kChannels];
    // Held keys of the mono mode, oldest first.
    struct Held {
        int channel, note, velocity;
    };
    Held m_held[kChannels * 128];
    int m_held_count = 0;
    bool m_pedal_held[kChannels][128] = {}; // released while the pedal was down
    KeyTable m_keys = KeyTable::equal();    // each key's pitch; the playing thread's own
    TuningMailbox m_tuning_offer;           // a table loaded on another thread, until taken
    // MPE: member channels of the lower zone (master channel 0, members 1 up) and of the
    // upper zone (master 15, members 14 down); 0 where a zone is off.
    int m_zone_members[2] = {0, 0};
    // The registered parameter each channel's data entry sets (CC 101, CC 100), as MIDI
    // numbers it; 127/127 is none (the null parameter, or a non-registered one chosen).
    struct Parameter {
        int msb = 127, lsb = 127;
    };
    Parameter m_parameters[kChannels];
};

} // namespace instrument

#endif
