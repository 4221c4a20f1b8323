// The plug-in as an LV2 host sees it: found through LV2_PATH, instantiated by lilv, played
// with MIDI notes. Every string inside it is the module file, loaded through its exports.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/host.h"
#include "tests/lv2/lilv_host.h"
#include "tests/support/signal.h"

namespace {

using lilv_host::Host;
using lilv_host::noteOff;
using lilv_host::noteOn;
using namespace signal_check;

// The fundamental of a held note lies within 1 % (17 cents) of its equal-tempered pitch.
// The string's loop is a fractional delay read with linear interpolation, plus the
// one-sample steps of its filters and bow; measured on these settings the notes from
// A2 to A5 land within 0.5 %, and the autocorrelation estimate over 0.5 s adds less than
// 0.05 %. A wrong note is at least a semitone (5.9 %) away.
constexpr double kPitchTolerance = 0.01;

TEST(Bundle, TheHostFindsTheInstrumentWithItsPorts) {
    const LilvPlugin* p = lilv_host::plugin();
    ASSERT_NE(p, nullptr) << "urn:varlo:string is not on LV2_PATH " << VARLO_LV2_DIR;
    LilvNode* instrument = lilv_new_uri(lilv_host::world(), LV2_CORE__InstrumentPlugin);
    const LilvPluginClass* cls = lilv_plugin_get_class(p);
    EXPECT_TRUE(lilv_node_equals(lilv_plugin_class_get_uri(cls), instrument));
    lilv_node_free(instrument);
    EXPECT_EQ(lilv_plugin_get_num_ports(p), 46u); // MIDI, in, two outputs, 41 controls, resets
}

// Every input pin but "in" has a control port named after it. The drone's controls and
// the patch keep the pin's default text (volts), read from the module file itself, but
// for "s.feed" and "b.pos", whose texts leave the string dead.
TEST(Bundle, PinControlsCarryThePinsNamesAndDefaults) {
    std::string error;
    auto file = host::ModuleFile::load(std::string(VARLO_LV2_DIR) + "/varlo.lv2/varlo.so", error);
    ASSERT_TRUE(file) << error;
    host::HostOptions options;
    options.record_calls = false;
    host::Instance module(*file, options);
    ASSERT_TRUE(module.valid());
    const LilvPlugin* p = lilv_host::plugin();
    ASSERT_NE(p, nullptr);
    const uint32_t ports = lilv_plugin_get_num_ports(p);
    std::vector<float> minimum(ports), maximum(ports), fallback(ports);
    lilv_plugin_get_port_ranges_float(p, minimum.data(), maximum.data(), fallback.data());
    int matched = 0;
    for (int32_t pin = 0; pin < 16; ++pin) {
        SEPinProperties properties;
        ASSERT_TRUE(module.describePin(pin, properties));
        std::string symbol = properties.pin_name;
        for (char& c : symbol) c = c == '.' ? '_' : c;
        LilvNode* node = lilv_new_string(lilv_host::world(), symbol.c_str());
        const LilvPort* port = lilv_plugin_get_port_by_symbol(p, node);
        lilv_node_free(node);
        ASSERT_NE(port, nullptr) << symbol;
        if (symbol == "in") continue;
        const uint32_t index = lilv_port_get_index(p, port);
        LilvNode* name = lilv_port_get_name(p, port); // a copy the caller frees
        EXPECT_STREQ(lilv_node_as_string(name), properties.pin_name);
        lilv_node_free(name);
        if (symbol != "s_feed" && symbol != "b_pos") {
            EXPECT_FLOAT_EQ(fallback[index], strtof(properties.default_text, nullptr)) << symbol;
        }
        ++matched;
    }
    EXPECT_EQ(matched, 15);
}

// Every control port has a finite range that holds its default.
TEST(Bundle, EveryControlPortHasARangeHoldingItsDefault) {
    const LilvPlugin* p = lilv_host::plugin();
    ASSERT_NE(p, nullptr);
    const uint32_t ports = lilv_plugin_get_num_ports(p);
    std::vector<float> minimum(ports), maximum(ports), fallback(ports);
    lilv_plugin_get_port_ranges_float(p, minimum.data(), maximum.data(), fallback.data());
    Host host;
    ASSERT_TRUE(host.valid());
    const std::vector<std::string> symbols = host.controlSymbols();
    EXPECT_EQ(symbols.size(), 41u);
    for (const std::string& symbol : symbols) {
        LilvNode* node = lilv_new_string(lilv_host::world(), symbol.c_str());
        const uint32_t index = lilv_port_get_index(p, lilv_plugin_get_port_by_symbol(p, node));
        lilv_node_free(node);
        EXPECT_TRUE(std::isfinite(minimum[index]) && std::isfinite(maximum[index])) << symbol;
        EXPECT_LE(minimum[index], fallback[index]) << symbol;
        EXPECT_GE(maximum[index], fallback[index]) << symbol;
    }
}

TEST(Instrument, DefaultsWithoutNotesAreSilentAndFinite) {
    Host host;
    ASSERT_TRUE(host.valid());
    host.render(host.seconds(1.0));
    EXPECT_TRUE(allFinite(host.out) && allFinite(host.r_out));
    EXPECT_EQ(rms(host.out, 0, host.out.size()), 0.0);
    EXPECT_EQ(rms(host.r_out, 0, host.r_out.size()), 0.0);
}

// RPN 0 through the MIDI port holds from block to block (the port's unchanged value does
// not put the range back); moving the port then sets it again.
TEST(Instrument, ABendRangeSetByMidiHoldsUntilThePortMoves) {
    Host host;
    ASSERT_TRUE(host.valid());
    const lilv_host::MidiEvent bendUp = {0, {0xE0, 0x7F, 0x7F}};
    using lilv_host::controller;
    host.render(host.seconds(1.0), {controller(0, 101, 0), controller(0, 100, 0), controller(0, 6, 12), noteOn(0, 57), bendUp});
    const double f12 = fundamental(host.out, host.seconds(0.5), host.seconds(1.0), host.rate());
    EXPECT_NEAR(f12 / noteFrequency(69), 1.0, kPitchTolerance) << f12 << " Hz";
    host.set("bend_range", 7.0f);
    host.render(host.seconds(1.0));
    const double f7 = fundamental(host.out, host.seconds(1.5), host.seconds(2.0), host.rate());
    EXPECT_NEAR(f7 / noteFrequency(64), 1.0, kPitchTolerance) << f7 << " Hz";
}

class NotePitch : public testing::TestWithParam<int> {};

TEST_P(NotePitch, AHeldNoteSoundsAtItsPitch) {
    const int note = GetParam();
    Host host;
    ASSERT_TRUE(host.valid());
    host.render(host.seconds(1.0), {noteOn(0, note)});
    ASSERT_TRUE(allFinite(host.out));
    const size_t from = host.seconds(0.5), to = host.seconds(1.0);
    const double level = rms(host.out, from, to);
    EXPECT_GT(level, 0.01) << "note " << note;
    const double f0 = fundamental(host.out, from, to, host.rate());
    EXPECT_NEAR(f0 / noteFrequency(note), 1.0, kPitchTolerance) << "note " << note << ": " << f0 << " Hz";
}

// A2, E3, A3, E4, A4, E5, A5.
INSTANTIATE_TEST_SUITE_P(AcrossTheRange, NotePitch, testing::Values(45, 52, 57, 64, 69, 76, 81));

// The tuning files: a scratch folder with a 19-tone scale (its step above middle C is
// 63.2 cents where equal temperament has 100) and a keyboard map that puts its 1/1 on A3
// at 200 Hz.
class TuningFiles {
public:
    TuningFiles() {
        char pattern[] = "/tmp/varlo-lv2-tuning-XXXXXX";
        if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "no scratch folder";
        dir = pattern;
        FILE* f = fopen(scale().c_str(), "w");
        fputs("19-tone equal temperament\n19\n", f);
        for (int i = 1; i < 19; ++i) fprintf(f, "%.9f\n", 1200.0 * i / 19);
        fputs("2/1\n", f);
        fclose(f);
        f = fopen(keyboardMap().c_str(), "w");
        fputs("0\n0\n127\n57\n57\n200.0\n0\n", f);
        fclose(f);
    }
    ~TuningFiles() {
        remove(scale().c_str());
        remove(keyboardMap().c_str());
        remove(dir.c_str());
    }
    std::string scale() const { return dir + "/19.scl"; }
    std::string keyboardMap() const { return dir + "/a3.kbm"; }
    std::string dir;
};

const char* const kTuning = "urn:varlo:string#tuning";
const char* const kKeyboardMap = "urn:varlo:string#keyboard_map";

// A note held for a second, measured over its second half, then let go and rung out.
double heldPitch(Host& host, int note) {
    const size_t start = host.out.size();
    host.render(host.seconds(1.0), {noteOn(0, note)});
    host.render(host.seconds(2.0), {noteOff(0, note)});
    return fundamental(host.out, start + host.seconds(0.5), start + host.seconds(1.0), host.rate());
}

// The host's file chooser sets the parameters (patch:Set); the worker reads the files, and
// the next notes play the tuning. Its state keeps the paths: restored into a new instance,
// the tuning comes with it; a preset leaves it alone.
TEST(Instrument, TuningFilesAreSetLoadedAndKeptInTheState) {
    TuningFiles files;
    Host host(48000.0, 256, {}, true);
    ASSERT_TRUE(host.valid());
    host.render(256, {host.setPath(0, kTuning, files.scale())});
    const double nineteen = noteFrequency(60) * pow(2.0, 1.0 / 19.0);
    EXPECT_NEAR(heldPitch(host, 61) / nineteen, 1.0, kPitchTolerance);
    host.render(256, {host.setPath(0, kKeyboardMap, files.keyboardMap())});
    EXPECT_NEAR(heldPitch(host, 57) / 200.0, 1.0, kPitchTolerance);

    LilvState* state = host.saveState();
    ASSERT_NE(state, nullptr);
    Host restored(48000.0, 256, {}, true);
    ASSERT_TRUE(restored.valid());
    restored.restoreState(state);
    lilv_state_free(state);
    EXPECT_NEAR(heldPitch(restored, 60) / (200.0 * pow(2.0, 3.0 / 19.0)), 1.0, kPitchTolerance);
    restored.preset("urn:varlo:string#detache");
    EXPECT_NEAR(heldPitch(restored, 60) / (200.0 * pow(2.0, 3.0 / 19.0)), 1.0, kPitchTolerance);

    // A file the instrument refuses changes nothing; without a worker the message is left.
    host.render(256, {host.setPath(0, kTuning, files.dir + "/none.scl")});
    EXPECT_NEAR(heldPitch(host, 57) / 200.0, 1.0, kPitchTolerance);
    Host no_worker;
    ASSERT_TRUE(no_worker.valid());
    no_worker.render(256, {no_worker.setPath(0, kTuning, files.scale())});
    EXPECT_NEAR(heldPitch(no_worker, 61) / noteFrequency(61), 1.0, kPitchTolerance);
}

// System Exclusive reaches the instrument: a scale/octave tuning (one byte a pitch class,
// real-time, every channel) puts every A 40 cents up.
TEST(Instrument, TuningMessagesRetuneTheKeys) {
    Host host;
    ASSERT_TRUE(host.valid());
    lilv_host::MidiEvent tuning{0, {0, 0, 0}, {0xF0, 0x7F, 0x7F, 0x08, 0x08, 0x03, 0x7F, 0x7F}};
    for (int c = 0; c < 12; ++c) tuning.sysex.push_back(c == 9 ? 64 + 40 : 64);
    tuning.sysex.push_back(0xF7);
    host.render(host.seconds(1.0), {tuning, noteOn(0, 57)});
    const double f0 = fundamental(host.out, host.seconds(0.5), host.seconds(1.0), host.rate());
    EXPECT_NEAR(f0 / (noteFrequency(57) * pow(2.0, 40.0 / 1200.0)), 1.0, 0.005) << f0 << " Hz";
}

TEST(Instrument, NoteOffLiftsTheBowAndTheStringDecays) {
    Host host;
    ASSERT_TRUE(host.valid());
    host.render(host.seconds(2.0), {noteOn(0, 57), noteOff(host.seconds(0.6), 57)});
    ASSERT_TRUE(allFinite(host.out));
    const double held = rms(host.out, host.seconds(0.3), host.seconds(0.6));
    const double ringing = rms(host.out, host.seconds(0.7), host.seconds(0.9));
    const double late = rms(host.out, host.seconds(1.7), host.seconds(2.0));
    EXPECT_GT(held, 0.01);
    EXPECT_LT(ringing, held);
    EXPECT_LT(late, 0.1 * held) << held << " " << ringing << " " << late;
}

// Eight keys within one octave: no note's harmonic falls on another's fundamental, so
// each fundamental stands out of the mix on its own. The bow's roughness gives the mix a
// noise floor; the quarter tones between the keys measure it.
TEST(Instrument, EightNotesSoundTogether) {
    Host host;
    ASSERT_TRUE(host.valid());
    const int notes[] = {60, 61, 62, 63, 64, 65, 66, 67};
    std::vector<lilv_host::MidiEvent> events;
    for (int n : notes) events.push_back(noteOn(0, n));
    host.render(host.seconds(1.5), events);
    ASSERT_TRUE(allFinite(host.out));
    const size_t from = host.seconds(0.5), to = host.seconds(1.5);
    std::vector<double> floor;
    for (int n = 59; n <= 67; ++n) floor.push_back(magnitudeAt(host.out, from, to, noteFrequency(n) * pow(2.0, 0.5 / 12.0), host.rate()));
    std::sort(floor.begin(), floor.end());
    const double median = floor[floor.size() / 2];
    for (int n : notes) {
        EXPECT_GT(magnitudeAt(host.out, from, to, noteFrequency(n), host.rate()), 2.5 * median) << "note " << n;
    }
    EXPECT_EQ(host.get("resets"), 0.0f);
}

TEST(Instrument, ANinthNoteStealsTheOldestString) {
    Host host;
    ASSERT_TRUE(host.valid());
    std::vector<lilv_host::MidiEvent> events;
    for (int i = 0; i < 8; ++i) events.push_back(noteOn(host.seconds(0.01) * i, 60 + i));
    events.push_back(noteOn(host.seconds(0.5), 69)); // takes the string of note 60, the oldest
    host.render(host.seconds(1.5), events);
    ASSERT_TRUE(allFinite(host.out));
    const size_t from = host.seconds(0.9), to = host.seconds(1.5);
    const double stolen = magnitudeAt(host.out, from, to, noteFrequency(60), host.rate());
    const double kept = magnitudeAt(host.out, from, to, noteFrequency(61), host.rate());
    const double added = magnitudeAt(host.out, from, to, noteFrequency(69), host.rate());
    EXPECT_LT(stolen, 0.2 * kept);
    EXPECT_GT(added, 0.5 * kept);
}

// The newest held note's string takes the "in" port. A NaN there poisons that string
// alone; it is reset and kept out of the mix, the older note sounds on, and a later note
// is clean.
TEST(Instrument, ANaNOnTheInputResetsOneStringAndSpoilsNothingElse) {
    Host host;
    ASSERT_TRUE(host.valid());
    std::vector<float> input(host.seconds(2.0), 0.0f);
    input[host.seconds(0.8)] = NAN;
    host.render(host.seconds(2.0),
                {noteOn(0, 57), noteOn(host.seconds(0.2), 64), noteOff(host.seconds(1.2), 64), noteOff(host.seconds(1.2), 57),
                 noteOn(host.seconds(1.4), 69)},
                &input);
    ASSERT_TRUE(allFinite(host.out) && allFinite(host.r_out));
    EXPECT_EQ(host.get("resets"), 1.0f);
    const double older_before = magnitudeAt(host.out, host.seconds(0.4), host.seconds(0.8), noteFrequency(57), host.rate());
    const double older_after = magnitudeAt(host.out, host.seconds(0.8), host.seconds(1.2), noteFrequency(57), host.rate());
    EXPECT_GT(older_after, 0.5 * older_before) << older_before << " " << older_after;
    const double later = fundamental(host.out, host.seconds(1.7), host.seconds(2.0), host.rate());
    EXPECT_NEAR(later / noteFrequency(69), 1.0, kPitchTolerance) << later;
}

TEST(Instrument, AllNotesOffReleasesAndAllSoundOffSilences) {
    Host notes_off;
    ASSERT_TRUE(notes_off.valid());
    notes_off.render(notes_off.seconds(2.0), {noteOn(0, 57), noteOn(0, 64), lilv_host::controller(notes_off.seconds(0.6), 123, 0)});
    const double held = rms(notes_off.out, notes_off.seconds(0.3), notes_off.seconds(0.6));
    EXPECT_GT(held, 0.01);
    EXPECT_LT(rms(notes_off.out, notes_off.seconds(1.7), notes_off.seconds(2.0)), 0.1 * held);

    Host sound_off;
    ASSERT_TRUE(sound_off.valid());
    const uint32_t at = sound_off.seconds(0.6);
    sound_off.render(sound_off.seconds(1.0), {noteOn(0, 57), noteOn(0, 64), lilv_host::controller(at, 120, 0)});
    EXPECT_GT(rms(sound_off.out, sound_off.seconds(0.3), at), 0.01);
    // Silent from the string chunk after the message on (at most 128 samples later).
    EXPECT_EQ(rms(sound_off.out, at + 128, sound_off.out.size()), 0.0);
}

// Mono legato: the second key takes over the sounding string without a new attack, and
// letting it go returns to the key still held.
TEST(Instrument, MonoLegatoKeepsTheBowOnTheString) {
    Host host;
    ASSERT_TRUE(host.valid());
    host.set("mode", 1.0f);
    host.set("attack", 300.0f); // a slow attack: a new stroke would show as a dip
    host.render(host.seconds(2.1), {noteOn(0, 57), noteOn(host.seconds(0.7), 64), noteOff(host.seconds(1.4), 64)});
    ASSERT_TRUE(allFinite(host.out));
    const double rate = host.rate();
    EXPECT_NEAR(fundamental(host.out, host.seconds(0.4), host.seconds(0.7), rate) / noteFrequency(57), 1.0, kPitchTolerance);
    EXPECT_NEAR(fundamental(host.out, host.seconds(1.0), host.seconds(1.4), rate) / noteFrequency(64), 1.0, kPitchTolerance);
    EXPECT_NEAR(fundamental(host.out, host.seconds(1.7), host.seconds(2.1), rate) / noteFrequency(57), 1.0, kPitchTolerance);
    const double steady = rms(host.out, host.seconds(0.4), host.seconds(0.7));
    for (double t = 0.7; t < 1.0; t += 0.02) {
        EXPECT_GT(rms(host.out, host.seconds(t), host.seconds(t + 0.02)), 0.3 * steady) << "at " << t << " s";
    }
    // One string only: the first note does not ring on under the second.
    EXPECT_LT(magnitudeAt(host.out, host.seconds(1.0), host.seconds(1.4), noteFrequency(57), rate),
              0.33 * magnitudeAt(host.out, host.seconds(1.0), host.seconds(1.4), noteFrequency(64), rate));
}

// Without a keyboard: the controls alone bow the drone string at "pitch".
TEST(Instrument, TheControlsAloneBowADrone) {
    Host host;
    ASSERT_TRUE(host.valid());
    host.set("b_force", 5.0f);
    host.set("b_vel", 15.0f);
    host.set("pitch", 4.0f); // one volt below A4: A3, 220 Hz
    host.render(host.seconds(1.0));
    ASSERT_TRUE(allFinite(host.out));
    EXPECT_GT(rms(host.out, host.seconds(0.5), host.seconds(1.0)), 0.01);
    EXPECT_NEAR(fundamental(host.out, host.seconds(0.5), host.seconds(1.0), host.rate()) / 220.0, 1.0, kPitchTolerance);
}

} // namespace

namespace {

// A note, a chord and a release, the same frames at every block size; "in" is left
// unconnected, as a host that offers the instrument no audio input does.
std::vector<float> playedWithBlock(uint32_t block, std::set<std::string> unconnected = {"in"}) {
    Host host(48000.0, block, unconnected);
    EXPECT_TRUE(host.valid());
    if (!host.valid()) return {};
    host.render(host.seconds(0.6), {noteOn(0, 57), noteOn(5000, 60, 90), noteOn(5001, 64, 127), noteOff(20000, 57)});
    return host.out;
}

} // namespace

// The rendered samples do not depend on how the host cuts the blocks: odd sizes, one
// frame, a frame either side of the strings' 128-sample chunk, and the largest block.
TEST(Instrument, AnyBlockSizeWithoutAnInputPlaysTheSameSamples) {
    const std::vector<float> reference = playedWithBlock(256, {});
    ASSERT_GT(rms(reference, 10000, reference.size()), 0.01);
    for (uint32_t block : {1u, 2u, 3u, 7u, 127u, 128u, 129u, 1000u, 4097u, 8192u}) {
        EXPECT_EQ(playedWithBlock(block), reference) << "block of " << block;
    }
}

// Every port a host may leave unconnected, alone and all at once: nothing crashes and
// what is connected still plays (controls fall back to their defaults).
TEST(Instrument, UnconnectedPortsAreSafe) {
    const std::vector<float> reference = playedWithBlock(512, {});
    EXPECT_EQ(playedWithBlock(512, {"in", "r_out", "resets"}), reference);
    const std::vector<float> no_midi = playedWithBlock(512, {"in", "midi_in"});
    EXPECT_EQ(rms(no_midi, 0, no_midi.size()), 0.0);
    std::set<std::string> everything = {"in", "midi_in", "out", "r_out", "resets"};
    for (const char* control : {"b_force", "s_feed", "b_pos", "level", "mode", "bend_range", "attack"}) everything.insert(control);
    Host host(48000.0, 300, everything);
    ASSERT_TRUE(host.valid());
    host.render(48000, {noteOn(0, 57)});
}

class SampleRate : public testing::TestWithParam<double> {};

// From 22.05 kHz to 192 kHz a note sounds in tune and finite.
TEST_P(SampleRate, ANoteSoundsInTune) {
    Host host(GetParam(), 333);
    ASSERT_TRUE(host.valid());
    host.render(host.seconds(1.0), {noteOn(0, 57)});
    ASSERT_TRUE(allFinite(host.out) && allFinite(host.r_out));
    const size_t from = host.seconds(0.5), to = host.seconds(1.0);
    EXPECT_GT(rms(host.out, from, to), 0.01);
    EXPECT_NEAR(fundamental(host.out, from, to, host.rate()) / noteFrequency(57), 1.0, kPitchTolerance);
}

INSTANTIATE_TEST_SUITE_P(Rates, SampleRate, testing::Values(22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0));

TEST(Bundle, ListsFivePresets) { EXPECT_EQ(lilv_host::presetUris().size(), 5u); }

class BundlePreset : public testing::TestWithParam<std::string> {};

// Each preset as a host loads it from presets.ttl: it sets every control port (a value
// left over from before would stay otherwise) within its range, and then an A3 and a
// chord sound on both channels within full scale.
TEST_P(BundlePreset, SetsEveryControlAndPlaysOnBothChannels) {
    const std::string& uri = GetParam();
    Host host;
    ASSERT_TRUE(host.valid());
    constexpr float kLeftOver = -1.0e6f;
    for (const std::string& symbol : host.controlSymbols()) host.set(symbol, kLeftOver);
    ASSERT_TRUE(host.preset(uri));
    for (const std::string& symbol : host.controlSymbols()) EXPECT_NE(host.get(symbol), kLeftOver) << uri << " " << symbol;
    host.render(host.seconds(3.0), {noteOn(0, 57, 90), noteOn(host.seconds(1.0), 60, 90), noteOn(host.seconds(1.0), 64, 90)});
    ASSERT_TRUE(allFinite(host.out) && allFinite(host.r_out));
    EXPECT_GT(rms(host.out, host.seconds(1.5), host.seconds(3.0)), 0.005) << uri;
    EXPECT_GT(rms(host.r_out, host.seconds(1.5), host.seconds(3.0)), 0.005) << uri;
    for (const std::vector<float>* channel : {&host.out, &host.r_out}) {
        for (float x : *channel) ASSERT_LE(fabsf(x), 1.0f) << uri;
    }
}

INSTANTIATE_TEST_SUITE_P(Every, BundlePreset, testing::ValuesIn(lilv_host::presetUris()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param.substr(info.param.find('#') + 1); });
