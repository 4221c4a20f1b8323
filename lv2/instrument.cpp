#include "lv2/instrument.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace varlo_lv2 {

const int kControlPin[kPinControls] = {PIN_B_FORCE, PIN_B_VEL,  PIN_B_GRIP, PIN_B_POS,   PIN_PITCH,
                                       PIN_S_FEED,  PIN_S_LPF,  PIN_BR_FEED, PIN_BR_LPF, PIN_R_FEED,
                                       PIN_R_LPF,   PIN_BR_LEN, PIN_R_LEN,  PIN_R_RATIO, PIN_S_IMPED};

namespace {

// The pins that every string reads from one buffer: the patch.
bool sharedPin(int pin) {
    return pin != PIN_B_FORCE && pin != PIN_B_VEL && pin != PIN_PITCH && pin != PIN_IN && pin != PIN_OUT &&
           pin != PIN_R_OUT;
}

// A string whose output leaves this band is running away (the bow's friction term grows
// with the integer part of the speed difference, and a strong bow can feed it without
// bound) or has turned NaN/infinite; either way it is reset.
constexpr float kRunaway = 1.0e4f;
// A silent idle string stops being processed after this many samples.
constexpr int32_t kSleepAfter = 16384;
// All-sound-off holds the string's feedback gains at 0 long enough for every delay line
// (at most 8192 samples long) to be read out and overwritten.
constexpr int32_t kDampSamples = 8192 + kChunk;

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

bool badSample(float x) { return !(x >= -kRunaway && x <= kRunaway); }

float** pinVariable(host::Instance& string, int pin) {
    return static_cast<float**>(string.pins()[static_cast<size_t>(pin)].variable_ptr);
}

} // namespace

std::unique_ptr<Instrument> Instrument::create(const std::string& module_path, double sample_rate,
                                               std::string& error) {
    std::unique_ptr<Instrument> self(new Instrument());
    self->m_file = host::ModuleFile::load(module_path, error);
    if (!self->m_file) return nullptr;
    self->m_rate = sample_rate > 0.0 ? sample_rate : 48000.0;
    memset(self->m_shared, 0, sizeof self->m_shared);
    memset(self->m_zero, 0, sizeof self->m_zero);

    for (int i = 0; i < kPinControls; ++i) self->m_settings.pins_volts[i] = kControls[i].fallback;
    for (int i = 0; i < kPinControls; ++i) {
        self->m_pins[kControlPin[i]].jump(self->m_settings.pins_volts[i] / 10.0);
    }
    self->m_gain.jump(1.0);
    self->m_dc_coef = 1.0 - 2.0 * M_PI * 10.0 / self->m_rate;
    self->m_rough_coef = 1.0 - exp(-2.0 * M_PI * 1500.0 / self->m_rate);

    for (int i = 0; i < kStrings; ++i) {
        Voice& v = self->m_voices[i];
        host::HostOptions options;
        options.record_calls = false; // the log would grow in process()
        options.buffer_size = kChunk;
        v.string.reset(new host::Instance(*self->m_file, options));
        if (!v.string->valid()) {
            error = module_path + ": the module refused to make an instance";
            return nullptr;
        }
        v.string->setSampleRate(static_cast<float>(self->m_rate));
        v.string->setBlockSize(kChunk);
        if (v.string->connectPins() != PIN_COUNT) {
            error = module_path + ": the module does not have the 18 pins of the bowed string";
            return nullptr;
        }
        for (int pin = 0; pin < PIN_COUNT; ++pin) {
            if (sharedPin(pin)) *pinVariable(*v.string, pin) = self->m_shared[pin];
        }
        v.string->fill(PIN_IN, 0.0f);
        v.string->open();
        v.noise = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
        v.pitch.jump(self->m_pins[PIN_PITCH].value);
        v.asleep = i != kDrone;
    }
    return self;
}

void Instrument::setSettings(const Settings& settings) {
    const bool mono_changed = settings.mono != m_settings.mono;
    m_settings = settings;
    const int32_t ramp = static_cast<int32_t>(m_rate * 0.01); // 10 ms: a jump in a gain clicks
    for (int i = 0; i < kPinControls; ++i) {
        const float volts = clampControl(kControls[i], settings.pins_volts[i]);
        m_settings.pins_volts[i] = volts;
        m_pins[kControlPin[i]].to(volts / 10.0, ramp);
    }
    auto own = [](Port port, float value) { return clampControl(kControls[port - PORT_FIRST_PIN_CONTROL], value); };
    m_settings.bend_range = own(PORT_BEND_RANGE, settings.bend_range);
    m_settings.attack_ms = own(PORT_ATTACK, settings.attack_ms);
    m_settings.release_ms = own(PORT_RELEASE, settings.release_ms);
    m_settings.note_force_volts = own(PORT_NOTE_FORCE, settings.note_force_volts);
    m_settings.note_speed_volts = own(PORT_NOTE_SPEED, settings.note_speed_volts);
    m_settings.bow_noise_volts = own(PORT_BOW_NOISE, settings.bow_noise_volts);
    m_settings.level_db = own(PORT_LEVEL, settings.level_db);
    m_gain.to(pow(10.0, m_settings.level_db / 20.0), ramp);
    if (mono_changed) allNotesOff();
}

double Instrument::notePitch(int note) const { return 0.5 + (note - 69) / 120.0 + m_bend / 120.0; }

void Instrument::startVoice(Voice& v, int note, int velocity, bool legato) {
    const double glide = legato ? m_rate * 0.02 : 0.0;
    v.note = note;
    v.gate = true;
    v.asleep = false;
    v.quiet = 0;
    v.damp_left = 0;
    v.pitch.to(notePitch(note), static_cast<int32_t>(glide));
    if (legato) return; // the bow stays on the string with the force it has
    v.stamp = ++m_clock;
    const double strength = velocity / 127.0;
    v.force = m_settings.note_force_volts / 10.0 * strength;
    v.speed = m_settings.note_speed_volts / 10.0 * (0.9 + 0.1 * strength);
}

int Instrument::chooseVoice(int note) const {
    for (int i = 0; i < kNoteVoices; ++i) {
        if (m_voices[i].note == note) return i;
    }
    int best = -1;
    for (int i = 0; i < kNoteVoices; ++i) { // a free string: silent first, then the longest released
        const Voice& v = m_voices[i];
        if (v.gate) continue;
        if (best < 0) { best = i; continue; }
        const Voice& b = m_voices[best];
        const bool v_silent = v.envelope == 0.0, b_silent = b.envelope == 0.0;
        if (v_silent != b_silent ? v_silent : v.stamp < b.stamp) best = i;
    }
    if (best >= 0) return best;
    best = 0; // every string is held: steal the oldest note
    for (int i = 1; i < kNoteVoices; ++i) {
        if (m_voices[i].stamp < m_voices[best].stamp) best = i;
    }
    return best;
}

// Takes `note` out of the mono mode's list of held keys, keeping the others in order.
void Instrument::releaseHeld(int note) {
    int kept = 0;
    for (int i = 0; i < m_held_count; ++i) {
        if (m_held[i] != note) {
            m_held_velocity[kept] = m_held_velocity[i];
            m_held[kept++] = m_held[i];
        }
    }
    m_held_count = kept;
}

void Instrument::noteOn(int note, int velocity) {
    m_sustained[note] = false;
    if (!m_settings.mono) {
        startVoice(m_voices[chooseVoice(note)], note, velocity, false);
        return;
    }
    releaseHeld(note);
    m_held[m_held_count] = note;
    m_held_velocity[m_held_count++] = velocity;
    Voice& v = m_voices[0];
    startVoice(v, note, velocity, v.gate);
}

void Instrument::noteOff(int note) {
    if (m_sustain) {
        m_sustained[note] = true;
        return;
    }
    if (!m_settings.mono) {
        for (int i = 0; i < kNoteVoices; ++i) {
            if (m_voices[i].note == note) m_voices[i].gate = false;
        }
        return;
    }
    releaseHeld(note);
    Voice& v = m_voices[0];
    if (v.note != note || !v.gate) return;
    if (m_held_count > 0) startVoice(v, m_held[m_held_count - 1], m_held_velocity[m_held_count - 1], true);
    else v.gate = false;
}

void Instrument::allNotesOff() {
    m_held_count = 0;
    m_sustain = false;
    memset(m_sustained, 0, sizeof m_sustained);
    for (Voice& v : m_voices) v.gate = false;
}

void Instrument::allSoundOff() {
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

void Instrument::midi(const uint8_t* message, uint32_t size) {
    if (size < 1) return;
    const uint8_t status = message[0] & 0xF0;
    const int a = size > 1 ? message[1] & 0x7F : 0;
    const int b = size > 2 ? message[2] & 0x7F : 0;
    switch (status) {
    case 0x90:
        if (size < 3) return;
        if (b == 0) noteOff(a);
        else noteOn(a, b);
        break;
    case 0x80:
        if (size >= 2) noteOff(a);
        break;
    case 0xE0: {
        if (size < 3) return;
        const int value = a | (b << 7);
        m_bend = (value - 8192) / 8192.0 * m_settings.bend_range;
        const int32_t ramp = static_cast<int32_t>(m_rate * 0.002);
        for (int i = 0; i < kNoteVoices; ++i) {
            if (m_voices[i].note >= 0) m_voices[i].pitch.to(notePitch(m_voices[i].note), ramp);
        }
        break;
    }
    case 0xB0:
        if (size < 3) return;
        if (a == 64) { // sustain pedal
            const bool down = b >= 64;
            if (m_sustain && !down) {
                m_sustain = false;
                for (int n = 0; n < 128; ++n) {
                    if (m_sustained[n]) { m_sustained[n] = false; noteOff(n); }
                }
            }
            m_sustain = down;
        } else if (a == 120) {
            allSoundOff();
        } else if (a == 121) { // reset all controllers
            m_bend = 0.0;
            if (m_sustain) midi(reinterpret_cast<const uint8_t*>("\xB0\x40\x00"), 3);
        } else if (a == 123) {
            allNotesOff();
        }
        break;
    default: break;
    }
}

int Instrument::inputString() const {
    int newest = kDrone;
    for (int i = 0; i < kNoteVoices; ++i) {
        const Voice& v = m_voices[i];
        if (v.gate && (newest == kDrone || v.stamp > m_voices[newest].stamp)) newest = i;
    }
    return newest;
}

int Instrument::activeVoices() const {
    int n = 0;
    for (int i = 0; i < kNoteVoices; ++i) n += m_voices[i].gate || m_voices[i].envelope > 0.0;
    return n;
}

void Instrument::reopenPoisoned(Voice& v) {
    // Request 0 clears the string's delay lines and state, the only way to get a NaN out
    // of its feedback loops. The module's open builds its pin table anew, so this one
    // path allocates (a few hundred bytes, inside the module); it runs only when a
    // string has gone bad.
    v.string->open();
    ++m_resets;
}

void Instrument::renderString(int index, Voice& v, const float* in, bool takes_input, int32_t count) {
    host::Instance& string = *v.string;
    float* force = string.buffer(PIN_B_FORCE);
    float* speed = string.buffer(PIN_B_VEL);
    float* pitch = string.buffer(PIN_PITCH);
    float* input = string.buffer(PIN_IN);
    const double noise = m_settings.bow_noise_volts / 10.0;

    if (index == kDrone) {
        // The drone reads the control ramps; they advance here, once per sample.
        for (int32_t s = 0; s < count; ++s) {
            force[s] = static_cast<float>(m_pins[PIN_B_FORCE].next());
            speed[s] = static_cast<float>(m_pins[PIN_B_VEL].next() + noise * roughness(v, m_rough_coef));
            pitch[s] = static_cast<float>(m_pins[PIN_PITCH].next());
        }
        if (v.damp_left > 0) std::fill(force, force + count, 0.0f);
    } else {
        const double rise = 1.0 / std::max(1.0, m_settings.attack_ms * 0.001 * m_rate);
        const double fall = 1.0 / std::max(1.0, m_settings.release_ms * 0.001 * m_rate);
        for (int32_t s = 0; s < count; ++s) {
            v.envelope = v.gate ? std::min(1.0, v.envelope + rise) : std::max(0.0, v.envelope - fall);
            force[s] = static_cast<float>(v.envelope * v.force);
            speed[s] = static_cast<float>(v.envelope * (v.speed + noise * roughness(v, m_rough_coef)));
            pitch[s] = static_cast<float>(v.pitch.next());
        }
    }
    if (takes_input && in != nullptr) std::copy(in, in + count, input);
    else std::fill(input, input + count, 0.0f);

    const bool damping = v.damp_left > 0;
    for (int pin : {PIN_S_FEED, PIN_BR_FEED, PIN_R_FEED}) *pinVariable(string, pin) = damping ? m_zero : m_shared[pin];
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
        reopenPoisoned(v);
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
        m_mix[0][s] += out[s];
        m_mix[1][s] += r_out[s];
    }
}

void Instrument::runChunk(const float* in, float* out, float* r_out, int32_t count) {
    for (int pin = 0; pin < PIN_COUNT; ++pin) {
        if (!sharedPin(pin)) continue;
        for (int32_t s = 0; s < count; ++s) m_shared[pin][s] = static_cast<float>(m_pins[pin].next());
    }
    std::fill(&m_mix[0][0], &m_mix[0][0] + 2 * kChunk, 0.0f);
    const int takes_input = inputString();
    for (int i = 0; i < kStrings; ++i) {
        Voice& v = m_voices[i];
        if (v.asleep) continue;
        renderString(i, v, in, i == takes_input, count);
    }
    // The strings carry a steady offset while bowed; a 10 Hz high-pass keeps it out of the mix.
    for (int c = 0; c < 2; ++c) {
        double x1 = m_dc_in[c], y1 = m_dc_out[c];
        for (int32_t s = 0; s < count; ++s) {
            const double x = m_mix[c][s];
            y1 = x - x1 + m_dc_coef * y1;
            x1 = x;
            m_mix[c][s] = static_cast<float>(y1);
        }
        m_dc_in[c] = x1;
        m_dc_out[c] = y1;
    }
    for (int32_t s = 0; s < count; ++s) {
        const double gain = m_gain.next();
        out[s] = static_cast<float>(m_mix[0][s] * gain);
        r_out[s] = static_cast<float>(m_mix[1][s] * gain);
    }
}

void Instrument::process(const float* in, float* out, float* r_out, uint32_t count) {
    for (uint32_t done = 0; done < count;) {
        const int32_t n = static_cast<int32_t>(std::min<uint32_t>(kChunk, count - done));
        runChunk(in != nullptr ? in + done : nullptr, out != nullptr ? out + done : m_discard[0],
                 r_out != nullptr ? r_out + done : m_discard[1], n);
        done += static_cast<uint32_t>(n);
    }
}

} // namespace varlo_lv2
