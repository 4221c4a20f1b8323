#include "instrument/engine.h"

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
constexpr int kControlPin[CTL_MODE] = {PIN_B_FORCE, PIN_B_VEL,  PIN_B_GRIP,  PIN_B_POS,  PIN_PITCH,
                                       PIN_S_FEED,  PIN_S_LPF,  PIN_BR_FEED, PIN_BR_LPF, PIN_R_FEED,
                                       PIN_R_LPF,   PIN_BR_LEN, PIN_R_LEN,   PIN_R_RATIO, PIN_S_IMPED};

// A string whose output leaves this band is running away (the bow's friction term grows
// with the integer part of the speed difference, and a strong bow can feed it without
// bound) or has turned NaN/infinite; either way it is replaced.
constexpr float kRunaway = 1.0e4f;
// A silent idle string stops being processed after this many samples.
constexpr int32_t kSleepAfter = 16384;
// All-sound-off holds the string's feedback gains at 0 long enough for every delay line
// (at most 8192 samples long) to be read out and overwritten.
constexpr int32_t kDampSamples = 8192 + kChunk;
// The strings' outputs are small (a bowed note's peaks near 0.1); this brings a loud note
// on the defaults to about -8 dBFS at its peaks, so that chords stay clear of the limiter.
constexpr double kMakeUp = 4.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kBodyShare = 0.70710678118654752; // the body sits in the middle of the mix
constexpr double kLimiterRelease = 0.08;           // s

// e^x from its series after reducing x by multiples of ln 2: the same bits from every
// build (the libraries' exp differs between them), for the few coefficients below.
double seriesExp(double x) {
    constexpr double kLn2 = 0.69314718055994530942;
    const double k = floor(x / kLn2 + 0.5);
    const double r = x - k * kLn2;
    double term = 1.0, sum = 1.0;
    for (int n = 1; n < 24; ++n) {
        term = term * r / n;
        sum += term;
    }
    return ldexp(sum, static_cast<int>(k));
}

double dbToGain(double db) { return seriesExp(db * 0.11512925464970228420); } // ln(10) / 20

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

std::unique_ptr<Engine> Engine::create(const std::string& module_path, double sample_rate, std::string& error) {
    if (!(sample_rate >= kLowestRate && sample_rate <= kHighestRate)) {
        error = "a sample rate of " + std::to_string(sample_rate) + " Hz is outside " + std::to_string(kLowestRate) +
                " to " + std::to_string(kHighestRate) + " Hz";
        return nullptr;
    }
    std::unique_ptr<Engine> self(new Engine());
    self->m_file = host::ModuleFile::load(module_path, error);
    if (!self->m_file) return nullptr;
    self->m_rate = sample_rate;
    memset(self->m_shared, 0, sizeof self->m_shared);
    memset(self->m_zero, 0, sizeof self->m_zero);
    memset(self->m_mix, 0, sizeof self->m_mix);

    for (int c = 0; c < CTL_COUNT; ++c) self->m_values[c] = controlInfo(c).fallback;
    for (int c = 0; c < CTL_MODE; ++c) self->m_pins[kControlPin[c]].jump(self->m_values[c] / 10.0);
    self->m_gain.jump(dbToGain(self->m_values[CTL_LEVEL]));
    self->m_dc_coef = 1.0 - 2.0 * kPi * 10.0 / self->m_rate;
    self->m_rough_coef = 1.0 - seriesExp(-2.0 * kPi * 1500.0 / self->m_rate);
    self->m_limiter_release = 1.0 - seriesExp(-1.0 / (kLimiterRelease * self->m_rate));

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
        v.pitch.jump(self->m_pins[PIN_PITCH].value);
        v.position.jump(self->m_pins[PIN_B_POS].value);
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
    if (control < CTL_MODE) m_pins[kControlPin[control]].to(value / 10.0, ramp);
    switch (control) {
    case CTL_LEVEL: m_gain.to(dbToGain(value), ramp); break;
    case CTL_MPE:
        for (int c = 0; c < kChannels; ++c) m_channels[c] = ChannelState();
        allNotesOff();
        break;
    case CTL_MODE: allNotesOff(); break;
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

// Outside MPE every channel plays one instrument and shares channel 0's controllers.
int Engine::expressionChannel(int channel) const { return m_values[CTL_MPE] >= 0.5f ? channel : 0; }

// The note's pitch: one volt per octave, 5 V (0.5 on the pin) at A4; the master bend
// over "bend range" and, on an MPE member channel, the note's own over "MPE bend range".
void Engine::retune(Voice& v, int32_t ramp) {
    if (v.note < 0) return;
    double semitones = m_channels[0].bend * m_values[CTL_BEND_RANGE];
    if (v.channel != 0) semitones += m_channels[v.channel].bend * m_values[CTL_MPE_BEND_RANGE];
    v.pitch.to(clampUnit(0.5 + (v.note - 69 + semitones) / 120.0), ramp);
}

// The bow's distance from the bridge: "b.pos" moved by the note's slide (its member
// channel's in MPE, else channel 0's).
void Engine::reposition(Voice& v, int32_t ramp) {
    const double slide = m_channels[v.channel].slide * m_values[CTL_SLIDE];
    v.position.to(std::max(0.0, std::min(2.0, (m_values[CTL_B_POS] + slide) / 10.0)), ramp);
}

// "b.force" at full envelope: the velocity's share of "note force", plus "pressure" times
// the strongest of the note's aftertouch, its channel's and the master channel's.
double Engine::bowForce(const Voice& v) const {
    const double pressure = std::max(v.key_pressure, std::max(m_channels[v.channel].pressure, m_channels[0].pressure));
    const double volts = m_values[CTL_NOTE_FORCE] * (0.3 + 0.7 * v.strength) + m_values[CTL_PRESSURE] * pressure;
    return std::min(10.0, volts) / 10.0;
}

void Engine::startVoice(Voice& v, int channel, int note, int velocity, bool legato) {
    v.note = note;
    v.channel = channel;
    v.gate = true;
    v.asleep = false;
    v.quiet = 0;
    v.damp_left = 0;
    retune(v, legato ? static_cast<int32_t>(m_rate * 0.02) : 0);
    reposition(v, legato ? static_cast<int32_t>(m_rate * 0.02) : 0);
    const float stroke = m_values[CTL_STROKE];
    v.stroke_left = stroke > 0.0f ? std::max(1, static_cast<int32_t>(stroke * 0.001 * m_rate)) : 0;
    if (legato) return; // the bow stays on the string with the force it has
    v.stamp = ++m_clock;
    v.key_pressure = 0.0;
    v.strength = velocity / 127.0;
    v.speed = m_values[CTL_NOTE_SPEED] / 10.0 * (0.9 + 0.1 * v.strength);
    v.force = bowForce(v);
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
        if (best < 0) { best = i; continue; }
        const Voice& b = m_voices[best];
        const bool v_silent = v.envelope == 0.0, b_silent = b.envelope == 0.0;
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
    if (m_channels[0].sustain) {
        m_pedal_held[channel][note] = true;
        return;
    }
    release(channel, note);
}

void Engine::release(int channel, int note) {
    if (m_values[CTL_MODE] < 0.5f) {
        const int i = findVoice(channel, note);
        if (i >= 0) m_voices[i].gate = false;
        return;
    }
    releaseHeld(channel, note);
    Voice& v = m_voices[0];
    if (v.note != note || v.channel != channel || !v.gate) return;
    if (m_held_count > 0) {
        const Held& h = m_held[m_held_count - 1];
        startVoice(v, h.channel, h.note, h.velocity, true);
    } else {
        v.gate = false;
    }
}

void Engine::allNotesOff() {
    m_held_count = 0;
    m_channels[0].sustain = false;
    memset(m_pedal_held, 0, sizeof m_pedal_held);
    for (int i = 0; i < kNoteVoices; ++i) m_voices[i].gate = false;
}

void Engine::allSoundOff() {
    allNotesOff();
    // Silence now: the offset filter's memory would otherwise ring out for tens of ms.
    m_dc_in[0] = m_dc_in[1] = m_dc_out[0] = m_dc_out[1] = 0.0;
    for (Voice& v : m_voices) {
        v.envelope = 0.0;
        v.damp_left = kDampSamples;
        v.asleep = false;
        v.quiet = 0;
    }
}

// CC 121 resets the channel's bend, pressure, slide and modulation, and on the master
// channel (every channel outside MPE) lifts the sustain pedal.
void Engine::resetControllers(int channel) {
    const bool pedal = m_channels[channel].sustain;
    m_channels[channel] = ChannelState();
    if (channel == 0 && pedal) {
        for (int c = 0; c < kChannels; ++c) {
            for (int n = 0; n < 128; ++n) {
                if (m_pedal_held[c][n]) { m_pedal_held[c][n] = false; release(c, n); }
            }
        }
    }
    const int32_t ramp = static_cast<int32_t>(m_rate * 0.002);
    for (int i = 0; i < kNoteVoices; ++i) {
        Voice& v = m_voices[i];
        if (channel != 0 && v.channel != channel) continue;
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
    case 64:
        if (channel != 0) break; // the pedal is the master channel's
        if (state.sustain && value < 64) {
            state.sustain = false;
            for (int c = 0; c < kChannels; ++c) {
                for (int n = 0; n < 128; ++n) {
                    if (m_pedal_held[c][n]) { m_pedal_held[c][n] = false; release(c, n); }
                }
            }
        }
        state.sustain = value >= 64;
        break;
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

void Engine::midi(const uint8_t* message, int size) {
    if (size < 1) return;
    const uint8_t status = message[0] & 0xF0;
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
            if (channel == 0 || m_voices[i].channel == channel) retune(m_voices[i], ramp);
        }
        break;
    }
    default: break;
    }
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

void Engine::connectShared(host::Instance& string, bool damping) {
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        if (!sharedPin(pin)) continue;
        const bool feed = pin == PIN_S_FEED || pin == PIN_BR_FEED || pin == PIN_R_FEED;
        *pinVariable(string, pin) = damping && feed ? m_zero : m_shared[pin];
    }
}

void Engine::renderString(int index, Voice& v, const float* in, bool takes_input, int32_t count) {
    host::Instance& string = *v.string;
    float* force = string.buffer(PIN_B_FORCE);
    float* speed = string.buffer(PIN_B_VEL);
    float* pitch = string.buffer(PIN_PITCH);
    float* position = string.buffer(PIN_B_POS);
    float* input = string.buffer(PIN_IN);
    const double noise = m_values[CTL_BOW_NOISE] / 10.0;

    if (index == kDrone) {
        // The drone reads the control ramps; they advance here, once per sample.
        for (int32_t s = 0; s < count; ++s) {
            force[s] = static_cast<float>(m_pins[PIN_B_FORCE].next());
            speed[s] = static_cast<float>(m_pins[PIN_B_VEL].next() + noise * roughness(v, m_rough_coef));
            pitch[s] = static_cast<float>(m_pins[PIN_PITCH].next());
            position[s] = static_cast<float>(m_pins[PIN_B_POS].next());
        }
        if (v.damp_left > 0) std::fill(force, force + count, 0.0f);
    } else {
        const double rise = 1.0 / std::max(1.0, m_values[CTL_ATTACK] * 0.001 * m_rate);
        const double fall = 1.0 / std::max(1.0, m_values[CTL_RELEASE] * 0.001 * m_rate);
        const double modulation = std::max(m_channels[0].modulation, m_channels[v.channel].modulation);
        const double depth = m_values[CTL_VIBRATO] * modulation / 12000.0; // cents to pin units
        const double step = m_values[CTL_VIBRATO_RATE] / m_rate;
        // Pressure reaches the bow over one chunk, so that a stream of aftertouch does not step.
        const double force_from = v.force, force_to = bowForce(v);
        v.force = force_to;
        for (int32_t s = 0; s < count; ++s) {
            if (v.stroke_left > 0 && --v.stroke_left == 0) v.gate = false;
            v.envelope = v.gate ? std::min(1.0, v.envelope + rise) : std::max(0.0, v.envelope - fall);
            force[s] = static_cast<float>(v.envelope * (force_from + (force_to - force_from) * (s + 1) / count));
            speed[s] = static_cast<float>(v.envelope * (v.speed + noise * roughness(v, m_rough_coef)));
            double vibrato = 0.0;
            if (depth > 0.0) {
                vibrato = depth * wave(v.vibrato_phase);
                v.vibrato_phase += step;
                if (v.vibrato_phase >= 1.0) v.vibrato_phase -= 1.0;
            }
            pitch[s] = static_cast<float>(clampUnit(v.pitch.next() + vibrato));
            position[s] = static_cast<float>(v.position.next());
        }
    }
    if (takes_input && in != nullptr) std::copy(in, in + count, input);
    else std::fill(input, input + count, 0.0f);

    const bool damping = v.damp_left > 0;
    connectShared(string, damping);
    string.process(0, count);
    if (damping) v.damp_left = std::max(0, v.damp_left - count);

    const float* out = string.buffer(PIN_OUT);
    const float* r_out = string.buffer(PIN_R_OUT);
    float peak = 0.0f;
    bool bad = false;
    for (int32_t s = 0; s < count; ++s) {
        bad |= badSample(out[s]) || badSample(r_out[s]);
        peak = std::max(peak, std::max(fabsf(out[s]), fabsf(r_out[s])));
    }
    if (bad) {
        ++m_resets;
        replacePoisoned(v);
        return; // silent for this chunk
    }
    if (index != kDrone) {
        const bool idle = !v.gate && v.envelope == 0.0 && !damping;
        v.quiet = idle && peak < 1.0e-6f ? v.quiet + count : 0;
        if (v.quiet >= kSleepAfter) {
            v.asleep = true;
            v.note = -1;
        }
    }
    if (damping) return;
    for (int32_t s = 0; s < count; ++s) {
        m_mix[0][s] += out[s] * v.pan_left;
        m_mix[1][s] += out[s] * v.pan_right;
        m_mix[2][s] += out[s];
        m_mix[3][s] += r_out[s];
    }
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
        if (m_limiter_gain < 1.0) ++m_limited;
        float* outputs[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            const float y = static_cast<float>(x[c] * m_limiter_gain);
            outputs[c][s] = std::max(-Instrument::kCeiling, std::min(Instrument::kCeiling, y));
        }
    }
}

void Engine::render(const float* in, float* left, float* right, int count) {
    for (int done = 0; done < count;) {
        const int n = std::min(kChunk, count - done);
        runChunk(in != nullptr ? in + done : nullptr, left != nullptr ? left + done : m_discard,
                 right != nullptr ? right + done : m_discard, n);
        done += n;
    }
}

} // namespace instrument
