#include "instrument/engine.h"

#include "instrument/exact_math.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace instrument {

namespace {

// The pins that every note string reads from one buffer: the patch.
bool sharedPin(int pin) {
    return pin != PIN_B_FORCE && pin != PIN_B_VEL && pin != PIN_B_POS && pin != PIN_PITCH && pin != PIN_IN &&
           pin != PIN_OUT && pin != PIN_R_OUT;
}

// The pin of each of the fifteen pin controls, in control order.
constexpr int kControlPin[CTL_MODE] = {PIN_B_FORCE, PIN_B_VEL, PIN_B_GRIP, PIN_B_POS, PIN_PITCH,
                                       PIN_S_FEED, PIN_S_LPF, PIN_BR_FEED, PIN_BR_LPF, PIN_R_FEED,
                                       PIN_R_LPF, PIN_BR_LEN, PIN_R_LEN, PIN_R_RATIO, PIN_S_IMPED};

// A string whose output leaves this band is running away (the bow's friction term grows
// with the integer part of the speed difference, and a strong bow can feed it without
// bound) or has turned NaN/infinite; either way it is replaced.
constexpr float kRunaway = 1.0e4f;
// A silent idle string stops being processed after this many samples.
constexpr int32_t kSleepAfter = 16384;
// A string counts as silent once its outputs have been below 1e-6 this long: longer than
// the longest string's period (8192 samples), since a low bowed string's wave reaches the
// bridge as pulses with exact silence between them.
constexpr int32_t kSilentAfter = 8192 + kChunk;
// All-sound-off holds the string's feedback gains at 0 long enough for every delay line
// (at most 8192 samples long) to be read out and overwritten.
constexpr int32_t kDampSamples = 8192 + kChunk;
// A bowed string's output peaks near 2.5 at velocity 127 (low notes, at full swing); this
// brings a loud note on the defaults to about -8 dBFS at its peaks, so that chords stay
// clear of the limiter.
constexpr double kMakeUp = 0.16;
constexpr double kPi = 3.14159265358979323846;
constexpr double kBodyShare = 0.70710678118654752; // the body sits in the middle of the mix
constexpr double kLimiterRelease = 0.08;           // s
// The limiter's gain returns towards 1 by a share of what is left at each sample, which in
// doubles ends a few 1e-13 short of 1 and stays there: below this it has reduced the gain.
constexpr double kLimiting = 1.0 - 1.0e-6;
// The bow's swing rides on a small steady speed, 0.12 of its size: enough for the
// string's fundamental to lead, little enough that the offset it leaves on the string
// (removed by the mix's high-pass) does not thump as the bow comes down and lifts.
constexpr double kSwingBias = 0.12;
// Expression at 0 keeps this share of the swing (and no force: silence), so that the
// tone stays a string's as the bow comes in from nothing.
constexpr double kSwingFloor = 0.6;
// Pressing into the string also speeds the bow's swing, by this share of the force's volts:
// the louder tone a player expects from pressing harder.
constexpr double kPressureSwing = 0.5;
// The bite of the attack: the bow digs in, faster and rougher, and settles.
constexpr double kBite = 4.0;        // the attack's roughness at full bite, times "bow noise"
constexpr double kAccent = 0.3;      // and its swing's share over the held note's
constexpr double kBiteTime = 0.06;   // s for the bite to fall to 1/e
constexpr double kFeedTime = 0.01;   // s for a string's loop gain to follow the finger
constexpr double kDroneEase = 0.4;   // s for the drone's bow force and speed to change
constexpr double kLegatoTime = 0.02; // s of a legato note change without portamento
constexpr double kDriftTime = 0.15;  // s for the vibrato's wander to reach a cycle's target
constexpr double kDriftRate = 0.12;  // the wander's largest share of the vibrato's rate
constexpr double kDriftDepth = 0.3;  // and of its depth
// A string's peaks fall by about 0.7 octaves of level for each octave of pitch above E3;
// half of that is made up, so that high notes are not lost and low ones keep their weight.
constexpr double kTiltFrom = 0.5 + (52 - 69) / 120.0; // E3's "pitch"
constexpr double kTilt = 0.5;
// The drone's bow has no swing, only roughness, and its string sounds far softer than a
// note's: this brings it to a note's level.
constexpr double kDroneLevel = 40.0;

double dbToGain(double db) { return exact::exp2(db * 0.16609640474436811739); } // log2(10) / 20

// The frequency of a "pitch" (sample value): 1 V per octave, 0.5 is A4 at 440 Hz.
double pitchHz(double pitch) { return exact::pitchVoltsToHz(10.0 * pitch); }

// A sawtooth from -1 to 1 over a phase in 0..1 that steps by `step` a sample, its jump
// smoothed by a polynomial band-limited step: the naive jump would fold partials above
// half the rate back as inharmonic noise. Exact arithmetic, the same bits everywhere.
double smoothSaw(double phase, double step) {
    double y = 2.0 * phase - 1.0;
    const double dt = std::min(step, 0.5);
    if (dt <= 0.0) return y;
    if (phase < dt) {
        const double t = phase / dt;
        y -= t + t - t * t - 1.0;
    } else if (phase > 1.0 - dt) {
        const double t = (phase - 1.0) / dt;
        y -= t * t + t + t + 1.0;
    }
    return y;
}

double uniformNoise(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0; // [-1, 1)
}

// The bow's roughness: white noise through a one-pole low-pass. White noise on the bow
// speed excites every harmonic alike; rolled off, the string's spectrum falls with
// frequency as a bowed string's does. It is held to -1..1: "bow noise" is then the
// largest deviation of the bow speed, and a speed of 15 V with 3 V of noise stays inside
// the band (10 V to 20 V of difference) where the friction term changes smoothly.
double roughness(Voice& v, double coefficient) {
    v.rough += (uniformNoise(v.noise) - v.rough) * coefficient;
    return std::max(-1.0, std::min(1.0, v.rough * 2.0));
}

// A sine-like wave from a phase in 0..1 (two parabolas; within 6 % of a sine, which a
// vibrato does not show).
double wave(double phase) {
    const double t = phase * 2.0 - 1.0;
    return 4.0 * t * (1.0 - fabs(t));
}

bool badSample(float x) { return !(x >= -kRunaway && x <= kRunaway); }

float** pinVariable(host::Instance& string, int pin) {
    return static_cast<float**>(string.pins()[static_cast<size_t>(pin)].variable_ptr);
}

double clampUnit(double x) { return std::max(0.0, std::min(1.0, x)); }

float clampControl(int control, float value) {
    const ControlInfo& c = controlInfo(control);
    if (value != value) return c.fallback;
    if (!(value >= c.minimum)) return c.minimum;
    if (value > c.maximum) return c.maximum;
    return value;
}

} // namespace

namespace {
bool rateAllowed(double sample_rate, std::string& error) {
    if (sample_rate >= kLowestRate && sample_rate <= kHighestRate) return true;
    error = "a sample rate of " + std::to_string(sample_rate) + " Hz is outside " + std::to_string(kLowestRate) +
            " to " + std::to_string(kHighestRate) + " Hz";
    return false;
}
} // namespace

std::unique_ptr<Engine> Engine::create(const std::string& module_path, double sample_rate, std::string& error) {
    if (!rateAllowed(sample_rate, error)) return nullptr;
    std::unique_ptr<host::ModuleFile> file = host::ModuleFile::load(module_path, error);
    if (!file) return nullptr;
    return create(std::move(file), sample_rate, error);
}

std::unique_ptr<Engine> Engine::create(std::unique_ptr<host::ModuleFile> file, double sample_rate, std::string& error) {
    if (!rateAllowed(sample_rate, error)) return nullptr;
    if (!file) {
        error = "no module";
        return nullptr;
    }
    const std::string module_path = file->path();
    std::unique_ptr<Engine> self(new Engine());
    self->m_file = std::move(file);
    self->m_rate = sample_rate;
    memset(self->m_shared, 0, sizeof self->m_shared);
    memset(self->m_zero, 0, sizeof self->m_zero);
    memset(self->m_mix, 0, sizeof self->m_mix);
    memset(self->m_levels, 0, sizeof self->m_levels);

    for (int c = 0; c < CTL_COUNT; ++c) self->m_values[c] = controlInfo(c).fallback;
    for (int c = 0; c < CTL_MODE; ++c) self->m_pins[kControlPin[c]].jump(self->m_values[c] / 10.0);
    self->m_gain.jump(self->outputGain());
    self->m_dc_coef = 1.0 - 2.0 * kPi * 10.0 / self->m_rate;
    self->m_rough_coef = 1.0 - exact::exp(-2.0 * kPi * 1500.0 / self->m_rate);
    self->m_limiter_release = 1.0 - exact::exp(-1.0 / (kLimiterRelease * self->m_rate));
    self->m_bite_coef = exact::exp(-1.0 / (kBiteTime * self->m_rate));
    self->m_feed_coef = 1.0 - exact::exp(-1.0 / (kFeedTime * self->m_rate));
    self->m_drift_coef = 1.0 - exact::exp(-1.0 / (kDriftTime * self->m_rate));

    for (int i = 0; i < kStrings + kSpares; ++i) {
        host::HostOptions options;
        options.record_calls = false; // the log would grow while playing
        options.buffer_size = kChunk;
        std::unique_ptr<host::Instance> string(new host::Instance(*self->m_file, options));
        if (!string->valid()) {
            error = module_path + ": the module refused to make an instance";
            return nullptr;
        }
        string->setSampleRate(static_cast<float>(self->m_rate));
        string->setBlockSize(kChunk);
        string->connectPins();
        const std::string mismatch = host::pinMismatch(string->pins());
        if (!mismatch.empty()) {
            error = module_path + ": not the bowed string's pins: " + mismatch;
            return nullptr;
        }
        string->fill(PIN_IN, 0.0f);
        string->open();
        self->m_instances[i] = std::move(string);
    }
    for (int i = 0; i < kStrings; ++i) {
        Voice& v = self->m_voices[i];
        v.string = self->m_instances[i].get();
        v.noise = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
        v.drift_noise = 0x85EBCA6Bu * static_cast<uint32_t>(i + 1);
        v.pitch.jump(self->m_pins[PIN_PITCH].value);
        v.position.jump(self->m_pins[PIN_B_POS].value);
        v.feed = self->m_pins[PIN_S_FEED].value;
        v.asleep = i != kDrone;
    }
    for (int i = 0; i < kSpares; ++i) self->m_spares[i].string = self->m_instances[kStrings + i].get();
    return self;
}

void Engine::set(int control, float value) {
    if (control < 0 || control >= CTL_COUNT) return;
    value = clampControl(control, value);
    if (value == m_values[control]) return;
    m_values[control] = value;
    const int32_t ramp = static_cast<int32_t>(m_rate * 0.01); // 10 ms: a jump in a gain clicks
    // The drone's bow comes down and lifts slowly: a quick change of its steady speed
    // would thump through the offset it leaves on the string.
    const bool drone_bow = control == CTL_B_FORCE || control == CTL_B_VEL;
    if (control < CTL_MODE) m_pins[kControlPin[control]].to(value / 10.0, drone_bow ? static_cast<int32_t>(m_rate * kDroneEase) : ramp);
    switch (control) {
    case CTL_LEVEL: m_gain.to(outputGain(), ramp); break;
    case CTL_MPE: { // a lone zone takes every other channel; two share them
        const int choice = static_cast<int>(value + 0.5f);
        const int members = choice == 3 ? 7 : 15;
        setZones(choice == 1 || choice == 3 ? members : 0, choice >= 2 ? members : 0);
        break;
    }
    case CTL_MODE: allNotesOff(); break;
    case CTL_RING:
        for (Voice& v : m_voices) v.level_pitch = -1.0; // the released strings' gain anew
        break;
    case CTL_BEND_RANGE:
    case CTL_MPE_BEND_RANGE:
        for (int i = 0; i < kNoteVoices; ++i) retune(m_voices[i], ramp);
        break;
    case CTL_B_POS:
    case CTL_SLIDE:
        for (int i = 0; i < kNoteVoices; ++i) reposition(m_voices[i], ramp);
        break;
    default: break;
    }
}

// "level" and a master channel's CC 7, as the General MIDI volume curve has it: the
// square of the controller's share.
double Engine::outputGain() const { return dbToGain(m_values[CTL_LEVEL]) * m_volume * m_volume; }

// Outside MPE every channel plays one instrument and shares channel 0's controllers.
int Engine::expressionChannel(int channel) const {
    return m_zone_members[0] > 0 || m_zone_members[1] > 0 ? channel : 0;
}

// The channel whose bend, pressure, mod wheel and pedal reach a note on `channel`: its
// zone's master channel in MPE (a channel in no zone is its own); channel 0 outside MPE,
// where every channel is channel 0.
int Engine::masterOf(int channel) const {
    if (m_zone_members[0] > 0 && channel <= m_zone_members[0]) return 0;
    if (m_zone_members[1] > 0 && channel >= kChannels - 1 - m_zone_members[1]) return kChannels - 1;
    return channel;
}

// The note's pitch: one volt per octave, 5 V (0.5 on the pin) at A4; the master bend
// over "bend range" and, on an MPE member channel, the note's own over "MPE bend range".
void Engine::retune(Voice& v, int32_t ramp) {
    if (v.note < 0 || !m_keys.mapped[v.note]) return; // a key unmapped while it sounded stays where it was
    const int master = masterOf(v.channel);
    double semitones = m_channels[master].bend * m_values[CTL_BEND_RANGE];
    if (v.channel != master) semitones += m_channels[v.channel].bend * m_values[CTL_MPE_BEND_RANGE];
    v.pitch.to(clampUnit(0.5 + (m_keys.semitones[v.note] + semitones) / 120.0), ramp);
}

// The bow's distance from the bridge: "b.pos" moved by the note's slide (its member
// channel's in MPE, else channel 0's).
void Engine::reposition(Voice& v, int32_t ramp) {
    const double slide = m_channels[v.channel].slide * m_values[CTL_SLIDE];
    v.position.to(std::max(0.0, std::min(2.0, (m_values[CTL_B_POS] + slide) / 10.0)), ramp);
}

// "b.force" at full envelope: the velocity's share of "note force", plus "pressure" times
// the strongest of the note's aftertouch, its channel's and the master channel's.
double Engine::notePressure(const Voice& v) const {
    return std::max(v.key_pressure, std::max(m_channels[v.channel].pressure, m_channels[masterOf(v.channel)].pressure));
}

double Engine::bowForce(const Voice& v) const {
    const double pressure = notePressure(v);
    const double share = m_values[CTL_VELOCITY] < 0.5f ? 0.3 + 0.7 * v.strength : 1.0;
    const double volts = m_values[CTL_NOTE_FORCE] * share + m_values[CTL_PRESSURE] * pressure;
    return std::min(10.0, volts) / 10.0 * expression(v);
}

// The swing of the bow's speed at full envelope: what makes the string sound, louder as
// it grows. Velocity (when it sets the level) and expression scale it.
double Engine::bowSwing(const Voice& v) const {
    const double share = m_values[CTL_VELOCITY] < 0.5f ? 0.75 + 0.25 * v.strength : 1.0;
    const double volts = m_values[CTL_NOTE_SPEED] * share + kPressureSwing * m_values[CTL_PRESSURE] * notePressure(v);
    return volts / 10.0 * (kSwingFloor + (1.0 - kSwingFloor) * expression(v));
}

// CC 11 and CC 2 together, the master channel's times the note's own in MPE.
double Engine::expression(const Voice& v) const {
    const int master = masterOf(v.channel);
    double e = m_channels[master].expression * m_channels[master].breath;
    if (v.channel != master) e *= m_channels[v.channel].expression * m_channels[v.channel].breath;
    return e;
}

// The loop gain that makes a released string fall 40 dB in "ring" seconds: the wave
// meets "s.feed" twice a period, so g^(2 T f) = 1/100.
double Engine::releasedFeed(double pitch) const {
    const double periods = 2.0 * m_values[CTL_RING] * pitchHz(pitch);
    return exact::exp2(-6.64385618977472469574 / periods); // log2 100
}

void Engine::startVoice(Voice& v, int channel, int note, int velocity, bool legato) {
    const bool silent = v.asleep || v.quiet >= kSilentAfter || v.damp_left > 0; // gone quiet, or silenced
    v.note = note;
    v.channel = channel;
    v.gate = true;
    v.stopped = true;
    v.asleep = false;
    v.quiet = 0;
    v.damp_left = 0;
    const double glide = m_values[CTL_PORTAMENTO] >= 0.5f ? m_values[CTL_GLIDE] * 0.001 : kLegatoTime;
    retune(v, legato ? static_cast<int32_t>(m_rate * glide) : 0);
    reposition(v, legato ? static_cast<int32_t>(m_rate * kLegatoTime) : 0);
    const float stroke = m_values[CTL_STROKE];
    v.stroke_left = stroke > 0.0f ? std::max(1, static_cast<int32_t>(stroke * 0.001 * m_rate)) : 0;
    if (legato) return; // the bow stays on the string with the force it has
    if (silent) {       // a string gone quiet starts afresh: the patch's loop gain, the swing from its start
        v.feed = m_pins[PIN_S_FEED].value;
        v.swing_phase = 0.0;
    }
    v.stamp = ++m_clock;
    v.key_pressure = 0.0;
    v.strength = velocity / 127.0;
    v.force.jump(bowForce(v));
    v.swing.jump(bowSwing(v));
    v.bite = m_values[CTL_VELOCITY] < 0.5f ? 0.5 : v.strength;
    v.age = 0.0;
    const double position = (note - 60) / 24.0 * m_values[CTL_WIDTH];
    const double pan = std::max(-1.0, std::min(1.0, position));
    v.pan_left = static_cast<float>(sqrt(0.5 * (1.0 - pan)));
    v.pan_right = static_cast<float>(sqrt(0.5 * (1.0 + pan)));
}

int Engine::findVoice(int channel, int note) const {
    for (int i = 0; i < kNoteVoices; ++i) {
        if (m_voices[i].note == note && m_voices[i].channel == channel) return i;
    }
    return -1;
}

int Engine::chooseVoice(int channel, int note) const {
    const int same = findVoice(channel, note);
    if (same >= 0 && !m_voices[same].broken) return same;
    int best = -1;
    for (int i = 0; i < kNoteVoices; ++i) { // a free string: silent first, then the longest released
        const Voice& v = m_voices[i];
        if (v.gate || v.broken) continue;
        if (best < 0) {
            best = i;
            continue;
        }
        const Voice& b = m_voices[best];
        // A string whose bow has lifted may ring on for seconds: silent is what it sounds like.
        const bool v_silent = v.asleep || v.quiet >= kSilentAfter, b_silent = b.asleep || b.quiet >= kSilentAfter;
        if (v_silent != b_silent ? v_silent : v.stamp < b.stamp) best = i;
    }
    if (best >= 0) return best;
    for (int i = 0; i < kNoteVoices; ++i) { // every string is held: steal the oldest note
        if (m_voices[i].broken) continue;
        if (best < 0 || m_voices[i].stamp < m_voices[best].stamp) best = i;
    }
    return best;
}

// Takes a key out of the mono mode's list of held keys, keeping the others in order.
void Engine::releaseHeld(int channel, int note) {
    int kept = 0;
    for (int i = 0; i < m_held_count; ++i) {
        if (m_held[i].note != note || m_held[i].channel != channel) m_held[kept++] = m_held[i];
    }
    m_held_count = kept;
}

void Engine::noteOn(int channel, int note, int velocity) {
    if (!m_keys.mapped[note]) return; // the tuning leaves this key out: it plays nothing
    m_pedal_held[channel][note] = false;
    if (m_values[CTL_MODE] < 0.5f) {
        const int chosen = chooseVoice(channel, note);
        if (chosen >= 0) startVoice(m_voices[chosen], channel, note, velocity, false);
        return;
    }
    releaseHeld(channel, note);
    m_held[m_held_count++] = {channel, note, velocity};
    Voice& v = m_voices[0];
    startVoice(v, channel, note, velocity, v.gate && v.stroke_left == 0);
}

void Engine::noteOff(int channel, int note) {
    if (m_channels[masterOf(channel)].sustain) {
        m_pedal_held[channel][note] = true;
        return;
    }
    release(channel, note);
}

void Engine::release(int channel, int note) {
    if (m_values[CTL_MODE] < 0.5f) {
        const int i = findVoice(channel, note);
        if (i >= 0) m_voices[i].gate = m_voices[i].stopped = false;
        return;
    }
    releaseHeld(channel, note);
    Voice& v = m_voices[0];
    if (v.note != note || v.channel != channel || !v.gate) return;
    if (m_held_count > 0) {
        const Held& h = m_held[m_held_count - 1];
        startVoice(v, h.channel, h.note, h.velocity, true);
    } else {
        v.gate = v.stopped = false;
    }
}

void Engine::allNotesOff() {
    m_held_count = 0;
    for (ChannelState& c : m_channels) c.sustain = false;
    memset(m_pedal_held, 0, sizeof m_pedal_held);
    for (int i = 0; i < kNoteVoices; ++i) m_voices[i].gate = m_voices[i].stopped = false;
}

// The sustain pedal of a master channel lifts: every note it held is released.
void Engine::liftPedal(int master) {
    m_channels[master].sustain = false;
    for (int c = 0; c < kChannels; ++c) {
        if (masterOf(c) != master) continue;
        for (int n = 0; n < 128; ++n) {
            if (m_pedal_held[c][n]) {
                m_pedal_held[c][n] = false;
                release(c, n);
            }
        }
    }
}

void Engine::allSoundOff() {
    allNotesOff();
    // Silence now: the offset filter's memory would otherwise ring out for tens of ms.
    m_dc_in[0] = m_dc_in[1] = m_dc_out[0] = m_dc_out[1] = 0.0;
    for (int i = 0; i < kStrings; ++i) {
        Voice& v = m_voices[i];
        v.envelope = 0.0;
        v.damp_left = kDampSamples;
        v.asleep = false;
        v.quiet = 0;
        v.noise = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
        v.drift_noise = 0x85EBCA6Bu * static_cast<uint32_t>(i + 1);
        v.rough = 0.0;
        v.vibrato_phase = 0.0;
        v.drift_rate = v.drift_depth = v.drift_rate_to = v.drift_depth_to = 0.0;
        v.swing_phase = 0.0;
        v.bite = 0.0;
        v.age = 0.0;
        v.feed = m_pins[PIN_S_FEED].value;
        v.stamp = 0;
        v.note = -1;
        v.force.jump(0.0);
        v.swing.jump(0.0);
        v.key_pressure = 0.0;
        v.stroke_left = 0;
    }
    m_clock = 0;
    m_position = 0; // the chunks' grid starts here: nothing of its phase before is kept
    m_limiter_gain = 1.0;
}

// CC 121 resets the channel's bend, pressure, slide and modulation, and on a master
// channel (every channel outside MPE) lifts the sustain pedal.
void Engine::resetControllers(int channel) {
    // Volume and breath are left as they are, as the recommended practice for this
    // message has it for controllers it does not name.
    const ChannelState was = m_channels[channel];
    m_channels[channel] = ChannelState();
    m_channels[channel].breath = was.breath;
    if (was.sustain) liftPedal(channel);
    const int32_t ramp = static_cast<int32_t>(m_rate * 0.002);
    for (int i = 0; i < kNoteVoices; ++i) {
        Voice& v = m_voices[i];
        if (masterOf(v.channel) != channel && v.channel != channel) continue;
        v.key_pressure = 0.0;
        retune(v, ramp);
        reposition(v, ramp);
    }
}

void Engine::controller(int channel, int number, int value) {
    ChannelState& state = m_channels[channel];
    const int32_t ramp = static_cast<int32_t>(m_rate * 0.002);
    switch (number) {
    case 1: state.modulation = value / 127.0; break;
    case 2: state.breath = value / 127.0; break;
    case 5: set(CTL_GLIDE, static_cast<float>(2000.0 * value * value / (127.0 * 127.0))); break;
    case 7:
        if (masterOf(channel) != channel) break; // the volume is a master channel's
        m_volume = value / 127.0;
        m_gain.to(outputGain(), ramp);
        break;
    case 11: state.expression = value / 127.0; break;
    case 64:
        if (masterOf(channel) != channel) break; // the pedal is the master channel's
        if (state.sustain && value < 64) liftPedal(channel);
        state.sustain = value >= 64;
        break;
    case 65: set(CTL_PORTAMENTO, value >= 64 ? 1.0f : 0.0f); break;
    case 74:
        state.slide = (value - 64) / (value >= 64 ? 63.0 : 64.0);
        for (int i = 0; i < kNoteVoices; ++i) {
            if (m_voices[i].channel == channel) reposition(m_voices[i], ramp);
        }
        break;
    case 120: allSoundOff(); break;
    case 121: resetControllers(channel); break;
    case 123: allNotesOff(); break;
    default: break;
    }
}

// Registered parameters: CC 101 and 100 choose one, CC 6 and 38 (data entry) set it;
// CC 99 and 98 choose a non-registered one, of which this instrument has none. A channel's
// choice stays until another is made or its controllers are reset (CC 121).
void Engine::parameter(int channel, int number, int value) {
    Parameter& p = m_parameters[channel];
    switch (number) {
    case 101: p.msb = value; break;
    case 100: p.lsb = value; break;
    case 99:
    case 98: p = Parameter(); break;
    case 6: dataEntry(channel, true, value); break;
    case 38: dataEntry(channel, false, value); break;
    case 121: p = Parameter(); break;
    default: break;
    }
}

// RPN 0, pitch-bend sensitivity: the MSB in semitones (the cents back to 0), the LSB in
// cents (up to 99). It sets the range of the channel's role: a member channel's sets the
// members' range, any other channel's the master range. RPN 6, the MPE configuration
// message, is read on channel 1 (the lower zone) and 16 (the upper) only.
void Engine::dataEntry(int channel, bool msb, int value) {
    const Parameter& p = m_parameters[channel];
    if (p.msb != 0) return;
    if (p.lsb == 0) {
        const int mapped = expressionChannel(channel);
        const int control = masterOf(mapped) != mapped ? CTL_MPE_BEND_RANGE : CTL_BEND_RANGE;
        const double semitones = msb ? value : floor(m_values[control]) + std::min(value, 99) / 100.0;
        set(control, static_cast<float>(semitones));
    } else if (p.lsb == 6 && msb && (channel == 0 || channel == kChannels - 1)) {
        configureZone(channel == kChannels - 1, value);
    }
}

// The MPE configuration message: `members` channels for the zone whose master channel
// sent it, 0 turning the zone off. Where the zone would overlap the other zone, the
// other one shrinks (and is off when nothing is left of it). Both bend ranges go back to
// the defaults MPE gives them: 2 semitones on the master channels, 48 on the members.
void Engine::configureZone(bool upper, int members) {
    members = std::min(members, kChannels - 1);
    int zone[2] = {m_zone_members[0], m_zone_members[1]};
    zone[upper] = members;
    if (zone[0] + zone[1] > kChannels - 2) zone[!upper] = std::max(0, kChannels - 2 - members);
    if (zone[0] != m_zone_members[0] || zone[1] != m_zone_members[1]) setZones(zone[0], zone[1]);
    set(CTL_BEND_RANGE, 2.0f);
    set(CTL_MPE_BEND_RANGE, 48.0f);
}

// A new layout of the channels: every note released, every channel's controllers at
// rest, and the "mpe" control showing which zones are on.
void Engine::setZones(int lower, int upper) {
    m_zone_members[0] = lower;
    m_zone_members[1] = upper;
    m_values[CTL_MPE] = static_cast<float>((lower > 0 ? 1 : 0) + (upper > 0 ? 2 : 0));
    for (int c = 0; c < kChannels; ++c) m_channels[c] = ChannelState();
    allNotesOff();
}

void Engine::midi(const uint8_t* message, int size) {
    if (size < 1) return;
    if (message[0] == 0xF0) {
        if (applyTuningMessage(message, size, m_keys)) tuningChanged();
        return;
    }
    const uint8_t status = message[0] & 0xF0;
    if (status == 0xB0 && size >= 3) parameter(message[0] & 0x0F, message[1] & 0x7F, message[2] & 0x7F);
    const int channel = expressionChannel(message[0] & 0x0F);
    const int a = size > 1 ? message[1] & 0x7F : 0;
    const int b = size > 2 ? message[2] & 0x7F : 0;
    switch (status) {
    case 0x90:
        if (size < 3) return;
        if (b == 0) noteOff(channel, a);
        else noteOn(channel, a, b);
        break;
    case 0x80:
        if (size >= 2) noteOff(channel, a);
        break;
    case 0xA0: { // polyphonic aftertouch
        if (size < 3) return;
        const int i = findVoice(channel, a);
        if (i >= 0) m_voices[i].key_pressure = b / 127.0;
        break;
    }
    case 0xB0:
        if (size >= 3) controller(channel, a, b);
        break;
    case 0xD0:
        if (size >= 2) m_channels[channel].pressure = a / 127.0;
        break;
    case 0xE0: {
        if (size < 3) return;
        const int value = a | (b << 7);
        m_channels[channel].bend = (value - 8192) / (value >= 8192 ? 8191.0 : 8192.0);
        const int32_t ramp = static_cast<int32_t>(m_rate * 0.002);
        for (int i = 0; i < kNoteVoices; ++i) {
            if (masterOf(m_voices[i].channel) == channel || m_voices[i].channel == channel) retune(m_voices[i], ramp);
        }
        break;
    }
    default: break;
    }
}

// A new tuning reaches the sounding notes as a bend does, over 2 ms; a held key that it
// leaves out is released, as if let go (the pedal does not hold it).
void Engine::tuningChanged() {
    const int32_t ramp = static_cast<int32_t>(m_rate * 0.002);
    int kept = 0;
    for (int i = 0; i < m_held_count; ++i) {
        if (m_keys.mapped[m_held[i].note]) m_held[kept++] = m_held[i];
    }
    m_held_count = kept;
    for (int i = 0; i < kNoteVoices; ++i) {
        Voice& v = m_voices[i];
        if (v.note < 0) continue;
        if (!m_keys.mapped[v.note] && v.gate) {
            m_pedal_held[v.channel][v.note] = false;
            release(v.channel, v.note); // in mono, back to the newest key still held
        }
        retune(v, ramp);
    }
}

void Engine::takeTuning() {
    if (m_tuning_offer.take(m_keys)) tuningChanged();
}

int Engine::inputString() const {
    int newest = kDrone;
    for (int i = 0; i < kNoteVoices; ++i) {
        const Voice& v = m_voices[i];
        if (v.gate && !v.broken && (newest == kDrone || v.stamp > m_voices[newest].stamp)) newest = i;
    }
    return newest;
}

int Engine::activeVoices() const {
    int n = 0;
    for (int i = 0; i < kNoteVoices; ++i) n += m_voices[i].gate || m_voices[i].envelope > 0.0;
    return n;
}

void Engine::watch(Instrument::StringView* strings) const {
    for (int i = 0; i < kStrings; ++i) {
        const Voice& v = m_voices[i];
        Instrument::StringView& view = strings[i];
        view.note = v.note;
        view.held = v.gate;
        view.bow = static_cast<float>(v.envelope);
        view.pitch = static_cast<float>(v.pitch.value * 10.0);
        view.peak = 0.0f;
        // The string's last chunk is still in its output buffer (a sleeping string's is stale).
        if (v.asleep || v.broken) continue;
        const float* out = v.string->buffer(PIN_OUT);
        for (int s = 0; s < kChunk; ++s) view.peak = std::max(view.peak, static_cast<float>(fabs(out[s])));
    }
    // The drone's bow is its own b.force, not an envelope.
    strings[kDrone].note = -1;
    strings[kDrone].held = m_values[CTL_B_FORCE] > 0.0f;
    strings[kDrone].bow = m_values[CTL_B_FORCE] / 10.0f;
    strings[kDrone].pitch = m_values[CTL_PITCH];
}

bool Engine::needsRepair() const {
    for (const Spare& s : m_spares) {
        if (s.state.load(std::memory_order_acquire) == Spare::POISONED) return true;
    }
    return false;
}

int Engine::repair() {
    int reopened = 0;
    for (Spare& s : m_spares) {
        if (s.state.load(std::memory_order_acquire) != Spare::POISONED) continue;
        // Request 0 clears the string's delay lines and state, the only way to get a NaN
        // out of its feedback loops; the module's open builds its pin table anew.
        s.string->open();
        s.state.store(Spare::READY, std::memory_order_release);
        ++reopened;
    }
    return reopened;
}

// The voice's string has gone bad: a clean spare takes its place at once, and the bad one
// waits for repair(). With no spare ready the voice stays muted until one is.
void Engine::replacePoisoned(Voice& v) {
    for (Spare& s : m_spares) {
        if (s.state.load(std::memory_order_acquire) != Spare::READY) continue;
        host::Instance* poisoned = v.string;
        // The repairing thread must find nothing of ours in it: its pins get their own buffers.
        for (int pin = 0; pin < PIN_COUNT; ++pin) *pinVariable(*poisoned, pin) = poisoned->buffer(pin);
        v.string = s.string;
        s.string = poisoned;
        s.state.store(Spare::POISONED, std::memory_order_release);
        v.broken = false;
        return;
    }
    v.broken = true;
}

// A note string reads its own "s.feed" (lowered once its finger lifts); the drone the
// patch's.
void Engine::connectShared(host::Instance& string, bool damping, bool own_feed) {
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        if (!sharedPin(pin)) continue;
        const bool feed = pin == PIN_S_FEED || pin == PIN_BR_FEED || pin == PIN_R_FEED;
        if (damping && feed) *pinVariable(string, pin) = m_zero;
        else if (own_feed && pin == PIN_S_FEED) *pinVariable(string, pin) = string.buffer(pin);
        else *pinVariable(string, pin) = m_shared[pin];
    }
}

// The drone reads the control ramps; they advance here, once per sample.
void Engine::bowDrone(Voice& v, int32_t count) {
    host::Instance& string = *v.string;
    float* force = string.buffer(PIN_B_FORCE);
    float* speed = string.buffer(PIN_B_VEL);
    float* pitch = string.buffer(PIN_PITCH);
    float* position = string.buffer(PIN_B_POS);
    const double noise = m_values[CTL_BOW_NOISE] / 10.0;
    for (int32_t s = 0; s < count; ++s) {
        force[s] = static_cast<float>(m_pins[PIN_B_FORCE].next());
        speed[s] = static_cast<float>(m_pins[PIN_B_VEL].next() + noise * roughness(v, m_rough_coef));
        pitch[s] = static_cast<float>(m_pins[PIN_PITCH].next());
        position[s] = static_cast<float>(m_pins[PIN_B_POS].next());
    }
    if (v.damp_left > 0) std::fill(force, force + count, 0.0f);
}

// One sample of the note's vibrato (pin units): it waits "vibrato delay" after the note
// starts, grows over "vibrato fade", and each cycle wanders a little in rate and depth.
double Engine::vibrato(Voice& v, const VibratoChunk& c) {
    const double since = v.age - c.delay;
    v.age += c.tick;
    if (c.depth <= 0.0 || since < 0.0) return 0.0;
    const double onset = since < c.fade ? since / c.fade : 1.0;
    v.drift_rate += (v.drift_rate_to - v.drift_rate) * m_drift_coef;
    v.drift_depth += (v.drift_depth_to - v.drift_depth) * m_drift_coef;
    v.vibrato_phase += c.step * (1.0 + c.drift * kDriftRate * v.drift_rate);
    if (v.vibrato_phase >= 1.0) {
        v.vibrato_phase -= 1.0;
        v.drift_rate_to = uniformNoise(v.drift_noise);
        v.drift_depth_to = uniformNoise(v.drift_noise);
    }
    return c.depth * onset * (1.0 + c.drift * kDriftDepth * v.drift_depth) * wave(v.vibrato_phase);
}

// A note's bow: its force and its speed, which swings in step with the note's period on a
// small steady speed, with the bow's roughness (more of it in the bite of the attack), all
// under the bow's envelope; the pitch with its vibrato, the bow's place, and the string's
// loop gain, lowered once the finger lifts.
void Engine::bowNote(Voice& v, int32_t count) {
    host::Instance& string = *v.string;
    float* force = string.buffer(PIN_B_FORCE);
    float* speed = string.buffer(PIN_B_VEL);
    float* pitch = string.buffer(PIN_PITCH);
    float* position = string.buffer(PIN_B_POS);
    float* feed = string.buffer(PIN_S_FEED);
    float* levels = m_levels;

    VibratoChunk vibe;
    const bool by_pressure = m_values[CTL_VIBRATO_SOURCE] >= 0.5f;
    const double amount =
        by_pressure ? notePressure(v) : std::max(m_channels[masterOf(v.channel)].modulation, m_channels[v.channel].modulation);
    vibe.depth = m_values[CTL_VIBRATO] * amount / 12000.0; // cents to pin units
    vibe.step = m_values[CTL_VIBRATO_RATE] / m_rate;
    vibe.delay = m_values[CTL_VIBRATO_DELAY] * 0.001;
    vibe.fade = m_values[CTL_VIBRATO_FADE] * 0.001;
    vibe.drift = m_values[CTL_VIBRATO_DRIFT];
    vibe.tick = 1.0 / m_rate;
    double note_pitch[kChunk]; // without the vibrato: what the mix's gain and the release follow
    for (int32_t s = 0; s < count; ++s) {
        note_pitch[s] = v.pitch.next();
        pitch[s] = static_cast<float>(clampUnit(note_pitch[s] + vibrato(v, vibe)));
        position[s] = static_cast<float>(v.position.next());
    }

    const double rise = 1.0 / std::max(1.0, m_values[CTL_ATTACK] * 0.001 * m_rate);
    const double fall = 1.0 / std::max(1.0, m_values[CTL_RELEASE] * 0.001 * m_rate);
    const double noise = m_values[CTL_BOW_NOISE] / 10.0;
    // Pressure and expression reach the bow over a chunk's time, so that a stream of
    // controller values does not step (the same whatever the block sizes).
    v.force.to(bowForce(v), kChunk);
    v.swing.to(bowSwing(v), kChunk);
    const float* patch_feed = m_shared[PIN_S_FEED];
    for (int32_t s = 0; s < count; ++s) {
        if (pitch[s] != v.tuned_pitch) {
            v.tuned_pitch = pitch[s];
            v.swing_step = pitchHz(pitch[s]) / m_rate;
        }
        if (note_pitch[s] != v.level_pitch) {
            v.level_pitch = note_pitch[s];
            v.level = exact::exp2(kTilt * 10.0 * std::max(0.0, note_pitch[s] - kTiltFrom));
            v.released_feed = releasedFeed(note_pitch[s]);
        }
        if (v.stroke_left > 0 && --v.stroke_left == 0) v.gate = false;
        v.envelope = v.gate ? std::min(1.0, v.envelope + rise) : std::max(0.0, v.envelope - fall);
        v.swing_phase += v.swing_step;
        if (v.swing_phase >= 1.0) v.swing_phase -= floor(v.swing_phase);
        const double swing =
            v.swing.next() * (1.0 + kAccent * v.bite) * (kSwingBias + smoothSaw(v.swing_phase, v.swing_step));
        const double rough = noise * (1.0 + kBite * v.bite) * roughness(v, m_rough_coef);
        v.bite *= m_bite_coef;
        force[s] = static_cast<float>(v.envelope * v.force.next());
        speed[s] = static_cast<float>(v.envelope * (swing + rough));
        // Silenced by all-sound-off, the string keeps the patch's gain for its next note.
        const bool lowered = !v.stopped && v.damp_left == 0;
        const double target = lowered ? std::min(static_cast<double>(patch_feed[s]), v.released_feed) : patch_feed[s];
        v.feed += (target - v.feed) * m_feed_coef;
        feed[s] = static_cast<float>(v.feed);
        levels[s] = static_cast<float>(v.level);
        m_idle[s] = !v.gate && v.envelope == 0.0;
    }
}

// Runs the voice's string over the chunk. False when its output went bad: a spare has
// taken its place and it is silent for this chunk.
bool Engine::runString(Voice& v, int32_t count, bool note) {
    host::Instance& string = *v.string;
    const bool damping = v.damp_left > 0;
    connectShared(string, damping, note);
    string.process(0, count);
    if (damping) v.damp_left = std::max(0, v.damp_left - count);

    const float* out = string.buffer(PIN_OUT);
    const float* r_out = string.buffer(PIN_R_OUT);
    bool bad = false;
    for (int32_t s = 0; s < count; ++s) bad |= badSample(out[s]) || badSample(r_out[s]);
    if (bad) {
        ++m_resets;
        replacePoisoned(v);
        return false;
    }
    if (note) {
        // Samples in a row of an idle string below 1e-6, counted one by one; it sleeps
        // only at the end of a chunk of the grid.
        for (int32_t s = 0; s < count; ++s) {
            const bool quiet = m_idle[s] && !damping && fabsf(out[s]) < 1.0e-6f && fabsf(r_out[s]) < 1.0e-6f;
            v.quiet = quiet ? v.quiet + 1 : 0;
        }
        if (v.quiet >= kSleepAfter && m_position % kChunk == 0) {
            v.asleep = true;
            v.note = -1;
        }
    }
    return !damping;
}

void Engine::mixString(const Voice& v, int32_t count) {
    const float* out = v.string->buffer(PIN_OUT);
    const float* r_out = v.string->buffer(PIN_R_OUT);
    for (int32_t s = 0; s < count; ++s) {
        const double o = out[s] * static_cast<double>(m_levels[s]), r = r_out[s] * static_cast<double>(m_levels[s]);
        m_mix[0][s] += static_cast<float>(o * v.pan_left);
        m_mix[1][s] += static_cast<float>(o * v.pan_right);
        m_mix[2][s] += static_cast<float>(o);
        m_mix[3][s] += static_cast<float>(r);
    }
}

void Engine::renderString(int index, Voice& v, const float* in, bool takes_input, int32_t count) {
    const bool note = index != kDrone;
    if (note) {
        bowNote(v, count);
    } else {
        bowDrone(v, count);
        std::fill(m_levels, m_levels + count, static_cast<float>(kDroneLevel));
    }
    float* input = v.string->buffer(PIN_IN);
    if (takes_input && in != nullptr) std::copy(in, in + count, input);
    else std::fill(input, input + count, 0.0f);
    if (runString(v, count, note)) mixString(v, count);
}

void Engine::runChunk(const float* in, float* left, float* right, int32_t count) {
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        if (!sharedPin(pin)) continue;
        for (int32_t s = 0; s < count; ++s) m_shared[pin][s] = static_cast<float>(m_pins[pin].next());
    }
    std::fill(&m_mix[0][0], &m_mix[0][0] + 4 * kChunk, 0.0f);
    const int takes_input = inputString();
    for (int i = 0; i < kStrings; ++i) {
        Voice& v = m_voices[i];
        if (v.broken) replacePoisoned(v);
        if (v.asleep || v.broken) continue;
        renderString(i, v, in, i == takes_input, count);
    }
    const bool split = m_values[CTL_OUTPUT] >= 0.5f;
    const double body = m_values[CTL_BODY] * kBodyShare;
    for (int32_t s = 0; s < count; ++s) {
        double x[2];
        if (split) {
            x[0] = m_mix[2][s];
            x[1] = m_mix[3][s];
        } else {
            x[0] = m_mix[0][s] + body * m_mix[3][s];
            x[1] = m_mix[1][s] + body * m_mix[3][s];
        }
        // The strings carry a steady offset while bowed; a 10 Hz high-pass keeps it out.
        for (int c = 0; c < 2; ++c) {
            const double y = x[c] - m_dc_in[c] + m_dc_coef * m_dc_out[c];
            m_dc_in[c] = x[c];
            m_dc_out[c] = y;
            x[c] = y * kMakeUp;
        }
        const double gain = m_gain.next();
        x[0] *= gain;
        x[1] *= gain;
        // The safety limiter: inactive while both channels stay within the ceiling; above
        // it the gain drops at once to what keeps the louder one at the ceiling, and
        // returns over kLimiterRelease.
        const double peak = std::max(fabs(x[0]), fabs(x[1]));
        if (!(peak < 1.0e30)) { // cannot happen with the strings checked; nothing passes if it did
            x[0] = x[1] = m_dc_in[0] = m_dc_in[1] = m_dc_out[0] = m_dc_out[1] = 0.0;
        }
        const double wanted = peak > Instrument::kCeiling ? Instrument::kCeiling / peak : 1.0;
        m_limiter_gain = std::min(wanted, m_limiter_gain + (1.0 - m_limiter_gain) * m_limiter_release);
        if (m_limiter_gain < kLimiting) ++m_limited;
        float* outputs[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            const float y = static_cast<float>(x[c] * m_limiter_gain);
            outputs[c][s] = std::max(-Instrument::kCeiling, std::min(Instrument::kCeiling, y));
        }
    }
}

// Chunks keep to a grid of kChunk samples from the instrument's start, whatever the blocks:
// what is decided once a chunk (a string falling asleep) happens at the same sample.
void Engine::render(const float* in, float* left, float* right, int count) {
    for (int done = 0; done < count;) {
        const int n = std::min(kChunk - static_cast<int>(m_position % kChunk), count - done);
        m_position += static_cast<uint64_t>(n);
        runChunk(in != nullptr ? in + done : nullptr, left != nullptr ? left + done : m_discard,
                 right != nullptr ? right + done : m_discard, n);
        done += n;
    }
}

} // namespace instrument
