// The instrument's controls with their musical defaults, and its presets, as data.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "instrument/instrument.h"

namespace instrument {

namespace {

// In the order of the Control enum. The pin controls keep the module's own default texts
// where those make a playable string; "s.feed" (0 V leaves the string dead) and "b.pos"
// (0.1 V bows at the bridge end itself) take values that sound.
const ControlInfo kControls[CTL_COUNT] = {
    {"b_force", "b.force", 0.0f, 10.0f, 0.0f, "V", nullptr, "Bow force of the drone string; the notes take theirs from their velocity."},
    {"b_vel", "b.vel", -30.0f, 30.0f, 10.0f, "V", nullptr, "Bow speed of the drone string; the bow acts only while it differs from the string's by 10 V or more."},
    {"b_grip", "b.grip", 0.0f, 30.0f, 6.0f, "V", nullptr, "Grip of the bow: the slope of the friction curve, against s.imped."},
    {"b_pos", "b.pos", 0.0f, 20.0f, 1.0f, "V", nullptr, "Distance of the bow from the bridge end, 1 V per 5 samples."},
    {"pitch", "pitch", 0.0f, 10.0f, 3.0f, "V", nullptr, "Pitch of the drone string, 1 V per octave; 5 V is A4 at 440 Hz."},
    {"s_feed", "s.feed", 0.0f, 10.0f, 9.95f, "V", nullptr, "Loop gain of the string; near 10 V it rings long."},
    {"s_lpf", "s.lpf", 0.0f, 9.9f, 0.0f, "V", nullptr, "Low-pass of the string: darker and softer as it rises."},
    {"br_feed", "br.feed", 0.0f, 10.0f, 0.0f, "V", nullptr, "Gain from the bridge into the resonant space; above 0 with s.feed near 10 V string and bridge can ring on by themselves."},
    {"br_lpf", "br.lpf", 0.0f, 9.9f, 0.0f, "V", nullptr, "Low-pass of the wave the bridge returns to the string."},
    {"r_feed", "r.feed", 0.0f, 10.0f, 0.0f, "V", nullptr, "Feedback of the resonant space's first section."},
    {"r_lpf", "r.lpf", 0.0f, 9.9f, 0.0f, "V", nullptr, "Low-pass of the resonant space's output (r.out)."},
    {"br_len", "br.len", 0.0f, 20.0f, 2.0f, "V", nullptr, "Length of the bridge, 1 V per 10 samples."},
    {"r_len", "r.len", 0.1f, 20.0f, 2.0f, "V", nullptr, "Size of the resonant space."},
    {"r_ratio", "r.ratio", 0.0f, 10.0f, 5.0f, "V", nullptr, "Ratio of the resonant space's two sections."},
    {"s_imped", "s.imped", 0.1f, 30.0f, 6.0f, "V", nullptr, "Impedance of the string, against b.grip."},
    {"mode", "polyphony", 0.0f, 1.0f, 0.0f, "", "poly|mono legato", "Eight strings with voice stealing, or one string on which a new note keeps the bow down (legato)."},
    {"bend_range", "bend range", 0.0f, 24.0f, 2.0f, "semitones", nullptr, "Semitones of a full pitch bend (on the master channel in MPE)."},
    {"attack", "attack", 1.0f, 2000.0f, 30.0f, "ms", nullptr, "Time a note's bow takes to reach its force and speed."},
    {"release", "release", 1.0f, 5000.0f, 200.0f, "ms", nullptr, "Time the bow takes to lift after note-off; the string then rings on."},
    {"note_force", "note force", 0.0f, 10.0f, 9.0f, "V", nullptr, "b.force of a note at velocity 127; softer notes press less."},
    {"note_speed", "note speed", 10.0f, 30.0f, 18.0f, "V", nullptr, "Swing of the bow's speed (b.vel) at velocity 127, in step with the note: louder and darker as it rises; the bow sounds from 10 V up."},
    {"bow_noise", "bow noise", 0.0f, 10.0f, 1.0f, "V", nullptr, "Roughness of the bow: noise on b.vel while the bow is down, the rasp under the tone."},
    {"level", "level", -60.0f, 20.0f, 0.0f, "dB", nullptr, "Gain on both outputs, before the safety limiter."},
    {"stroke", "stroke", 0.0f, 2000.0f, 0.0f, "ms", nullptr, "The bow lifts by itself this long after the note starts (short: plucked); 0 keeps it down while the key is held."},
    {"pressure", "pressure", 0.0f, 10.0f, 4.0f, "V", nullptr, "b.force that full aftertouch (channel or polyphonic, per note in MPE) adds to a note; the bow's swing grows by half as many volts."},
    {"vibrato", "vibrato", 0.0f, 100.0f, 30.0f, "cents", nullptr, "Depth of vibrato at full mod wheel (CC 1)."},
    {"vibrato_rate", "vibrato rate", 0.5f, 12.0f, 5.5f, "Hz", nullptr, "Speed of the vibrato."},
    {"slide", "slide", 0.0f, 10.0f, 3.0f, "V", nullptr, "How far a full slide (CC 74, per note in MPE) moves the bow from b.pos: up towards the fingerboard, down towards the bridge."},
    {"mpe", "MPE", 0.0f, 3.0f, 0.0f, "", "off|lower zone|upper zone|both zones", "MPE zones: the lower one's master channel is 1, the upper one's 16; member channels carry one note each with its own bend, pressure and slide. Also set by the MPE configuration message."},
    {"mpe_bend_range", "MPE bend range", 0.0f, 96.0f, 48.0f, "semitones", nullptr, "Semitones of a full per-note pitch bend on an MPE member channel."},
    {"width", "width", 0.0f, 1.0f, 0.5f, "", nullptr, "Stereo spread of the notes: 0 all in the middle, 1 low notes left and high notes right."},
    {"body", "body", 0.0f, 1.0f, 0.5f, "", nullptr, "Share of the resonant space (r.out) in both channels of the stereo mix."},
    {"output", "output", 0.0f, 1.0f, 0.0f, "", "stereo mix|split: out left, r.out right", "The stereo mix, or the strings (out) on the left and the resonant spaces (r.out) on the right."},
    {"ring", "ring", 0.05f, 20.0f, 0.5f, "s", nullptr, "Time a released note takes to fall 40 dB, as a stopped string whose finger lifts; longer lets it ring like an open string."},
    {"velocity", "velocity", 0.0f, 1.0f, 0.0f, "", "level|accent", "What velocity does: the level of the whole note, or only the bite at its start (the level then comes from expression, CC 11 and CC 2)."},
    {"glide", "glide", 0.0f, 2000.0f, 80.0f, "ms", nullptr, "Portamento time between legato notes in mono legato (CC 5 sets it)."},
    {"portamento", "portamento", 0.0f, 1.0f, 0.0f, "", "off|on", "Glide between legato notes in mono legato (CC 65 switches it)."},
    {"vibrato_source", "vibrato source", 0.0f, 1.0f, 0.0f, "", "mod wheel|pressure", "What brings the vibrato in: the mod wheel (CC 1) or pressure (aftertouch)."},
    {"vibrato_delay", "vibrato delay", 0.0f, 2000.0f, 250.0f, "ms", nullptr, "Time after a note starts before its vibrato comes in."},
    {"vibrato_fade", "vibrato fade", 0.0f, 3000.0f, 500.0f, "ms", nullptr, "Time the vibrato then takes to grow to its depth."},
    {"vibrato_drift", "vibrato drift", 0.0f, 1.0f, 0.3f, "", nullptr, "How much the vibrato's rate and depth wander from cycle to cycle: 0 steady, 1 loose."},
};

// clang-format off
constexpr Preset::Value kLegato[] = {
    {CTL_MODE, 1.0f}, {CTL_ATTACK, 120.0f}, {CTL_RELEASE, 400.0f}, {CTL_NOTE_FORCE, 8.0f}, {CTL_BOW_NOISE, 2.5f},
    {CTL_LEVEL, 6.0f},
};
constexpr Preset::Value kDetache[] = {
    {CTL_ATTACK, 6.0f}, {CTL_RELEASE, 50.0f}, {CTL_NOTE_FORCE, 8.0f}, {CTL_BOW_NOISE, 3.5f}, {CTL_S_FEED, 9.9f},
};
constexpr Preset::Value kSulTasto[] = {
    {CTL_B_POS, 4.0f}, {CTL_S_LPF, 1.5f}, {CTL_NOTE_FORCE, 5.0f}, {CTL_BOW_NOISE, 2.0f}, {CTL_ATTACK, 200.0f},
    {CTL_RELEASE, 500.0f}, {CTL_LEVEL, 5.0f},
};
constexpr Preset::Value kPizzicato[] = {
    {CTL_STROKE, 15.0f}, {CTL_ATTACK, 2.0f}, {CTL_RELEASE, 5.0f}, {CTL_S_FEED, 9.97f}, {CTL_NOTE_FORCE, 8.0f},
    {CTL_BOW_NOISE, 3.0f}, {CTL_B_POS, 2.0f}, {CTL_LEVEL, 12.0f},
};
constexpr Preset::Value kDrone[] = {
    {CTL_ATTACK, 1500.0f}, {CTL_RELEASE, 3000.0f}, {CTL_S_LPF, 2.0f}, {CTL_B_POS, 2.0f}, {CTL_BOW_NOISE, 2.0f},
    {CTL_NOTE_FORCE, 6.0f}, {CTL_WIDTH, 1.0f}, {CTL_B_FORCE, 4.0f}, {CTL_B_VEL, 15.0f}, {CTL_PITCH, 3.0f},
    {CTL_VIBRATO, 15.0f},
};
// clang-format on

#define VALUES(table) table, static_cast<int>(sizeof table / sizeof table[0])
const Preset kPresets[] = {
    {"legato", "Bowed legato", "One string, the bow kept down from note to note; a slow, smooth stroke.", VALUES(kLegato)},
    {"detache", "Détaché", "Separate strokes: a quick bite, a firm bow and a short lift.", VALUES(kDetache)},
    {"sul_tasto", "Soft sul tasto", "Bowed far from the bridge with a light bow: soft and dark.", VALUES(kSulTasto)},
    {"pizzicato", "Pizzicato-like", "A short stroke that leaves the string ringing, like a plucked note.", VALUES(kPizzicato)},
    {"drone", "Drone pad", "Slow swells spread wide, over the drone string on A2.", VALUES(kDrone)},
};
#undef VALUES

} // namespace

const ControlInfo& controlInfo(int control) { return kControls[control]; }

int findControl(const char* symbol) {
    for (int i = 0; i < CTL_COUNT; ++i) {
        if (strcmp(kControls[i].symbol, symbol) == 0) return i;
    }
    return -1;
}

int presetCount() { return static_cast<int>(sizeof kPresets / sizeof kPresets[0]); }
const Preset& preset(int index) { return kPresets[index]; }

const Preset* findPreset(const char* symbol_or_label) {
    for (const Preset& p : kPresets) {
        if (strcmp(p.symbol, symbol_or_label) == 0 || strcmp(p.label, symbol_or_label) == 0) return &p;
    }
    return nullptr;
}

bool parseSetting(const char* text, int& control, float& value, std::string& error) {
    const char* equals = strchr(text, '=');
    if (equals == nullptr) {
        error = std::string("\"") + text + "\" is not CONTROL=VALUE";
        return false;
    }
    const std::string symbol(text, equals);
    control = findControl(symbol.c_str());
    if (control < 0) {
        error = "no control \"" + symbol + "\"";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double parsed = strtod(equals + 1, &end);
    if (end == equals + 1 || *end != '\0' || errno == ERANGE || !isfinite(parsed)) {
        error = std::string("\"") + (equals + 1) + "\" is not a number for " + symbol;
        return false;
    }
    value = static_cast<float>(parsed);
    return true;
}

} // namespace instrument
