// The instrument for the page: one instrument over the linked model, its tables, a MIDI
// file player, and the block the audio worklet asks for, as C functions that the
// WebAssembly module exports. JavaScript calls them on one thread (the worklet's, or the
// page's for the tables and the file check); nothing here is shared between threads.
//
// Strings go out as pointers to NUL-terminated UTF-8 in the module's memory; a MIDI file
// comes in through a buffer the page asks for (varlo_file_buffer).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "instrument/instrument.h"
#include "string_model/exports.h"
#include "web/midi_events.h"

#define VARLO_EXPORT(name) extern "C" __attribute__((export_name(#name), used))

namespace {

// The most frames one call renders: the worklet's render quantum is 128.
constexpr int kMostFrames = 1024;
// Live messages between two blocks: more than a MIDI cable carries in 128 frames.
constexpr int kMostLive = 256;
// After a file's last event its notes ring on this long (varlo-render's tail).
constexpr double kFileTailSeconds = 2.0;

struct Player {
    web::MidiFile file;
    bool loaded = false;
    bool playing = false;
    size_t next = 0;   // the first message not yet played
    int64_t frame = 0; // frames played since the start
};

struct State {
    std::unique_ptr<instrument::Instrument> synth;
    double rate = 0.0;
    std::string error;
    float left[kMostFrames];
    float right[kMostFrames];
    instrument::Event live[kMostLive];
    int live_count = 0;
    instrument::Event block_events[kMostLive + 4096];
    Player player;
    std::vector<uint8_t> file_bytes;
    float peak = 0.0f;
};

State& state() {
    static State* s = new State();
    return *s;
}

} // namespace

// 1 when the instrument is made at `rate`, else 0 with the reason in varlo_error().
VARLO_EXPORT(varlo_open)
int varlo_open(double rate) {
    State& s = state();
    s.synth.reset();
    std::unique_ptr<host::ModuleFile> module = host::ModuleFile::linked("varlo", getModuleProperties, makeModule, s.error);
    if (!module) return 0;
    s.synth = instrument::Instrument::create(std::move(module), rate, s.error);
    if (!s.synth) return 0;
    s.rate = rate;
    s.live_count = 0;
    s.player.playing = false;
    return 1;
}

VARLO_EXPORT(varlo_error)
const char* varlo_error() { return state().error.c_str(); }

// The controls, from the instrument's own table.
VARLO_EXPORT(varlo_control_count)
int varlo_control_count() { return instrument::CTL_COUNT; }
VARLO_EXPORT(varlo_control_symbol)
const char* varlo_control_symbol(int c) { return instrument::controlInfo(c).symbol; }
VARLO_EXPORT(varlo_control_name)
const char* varlo_control_name(int c) { return instrument::controlInfo(c).name; }
VARLO_EXPORT(varlo_control_unit)
const char* varlo_control_unit(int c) { return instrument::controlInfo(c).unit; }
VARLO_EXPORT(varlo_control_choices)
const char* varlo_control_choices(int c) {
    const char* choices = instrument::controlInfo(c).choices;
    return choices != nullptr ? choices : "";
}
VARLO_EXPORT(varlo_control_comment)
const char* varlo_control_comment(int c) { return instrument::controlInfo(c).comment; }
VARLO_EXPORT(varlo_control_minimum)
float varlo_control_minimum(int c) { return instrument::controlInfo(c).minimum; }
VARLO_EXPORT(varlo_control_maximum)
float varlo_control_maximum(int c) { return instrument::controlInfo(c).maximum; }
VARLO_EXPORT(varlo_control_group)
int varlo_control_group(int c) { return instrument::controlInfo(c).group; }
VARLO_EXPORT(varlo_group_count)
int varlo_group_count() { return instrument::GROUP_COUNT; }
VARLO_EXPORT(varlo_group_name)
const char* varlo_group_name(int group) { return instrument::groupName(group); }
VARLO_EXPORT(varlo_control_default)
float varlo_control_default(int c) { return instrument::controlInfo(c).fallback; }

// The presets, from the instrument's own table; a preset's values for the page to show.
VARLO_EXPORT(varlo_preset_count)
int varlo_preset_count() { return instrument::presetCount(); }
VARLO_EXPORT(varlo_preset_symbol)
const char* varlo_preset_symbol(int i) { return instrument::preset(i).symbol; }
VARLO_EXPORT(varlo_preset_label)
const char* varlo_preset_label(int i) { return instrument::preset(i).label; }
VARLO_EXPORT(varlo_preset_comment)
const char* varlo_preset_comment(int i) { return instrument::preset(i).comment; }

// Every control to its default, then preset `i`'s values (-1: the defaults alone).
VARLO_EXPORT(varlo_apply_preset)
void varlo_apply_preset(int i) {
    State& s = state();
    if (!s.synth) return;
    if (i >= 0 && i < instrument::presetCount()) {
        s.synth->applyPreset(instrument::preset(i));
        return;
    }
    for (int c = 0; c < instrument::CTL_COUNT; ++c) s.synth->set(c, instrument::controlInfo(c).fallback);
}

VARLO_EXPORT(varlo_set)
void varlo_set(int control, float value) {
    if (state().synth && control >= 0 && control < instrument::CTL_COUNT) state().synth->set(control, value);
}
VARLO_EXPORT(varlo_get)
float varlo_get(int control) {
    return state().synth && control >= 0 && control < instrument::CTL_COUNT ? state().synth->get(control) : 0.0f;
}

// A MIDI message of 1 to 3 bytes for the start of the next block (keys, Web MIDI). 0 when
// it is not one (System Exclusive, a data byte first, a wrong length) or the queue is full.
VARLO_EXPORT(varlo_midi)
int varlo_midi(int size, int b0, int b1, int b2) {
    State& s = state();
    if (b0 < 0x80 || b0 >= 0xF0) return 0; // channel messages only
    const int expected = (b0 & 0xF0) == 0xC0 || (b0 & 0xF0) == 0xD0 ? 2 : 3;
    if (size != expected || (b1 & 0x80) != 0 || (b2 & 0x80) != 0 || s.live_count == kMostLive) return 0;
    s.live[s.live_count++] = instrument::Event{0, static_cast<uint8_t>(size), {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), static_cast<uint8_t>(b2)}};
    return 1;
}

// A buffer of `size` bytes for a MIDI file (the page writes the file into it).
VARLO_EXPORT(varlo_file_buffer)
uint8_t* varlo_file_buffer(int size) {
    State& s = state();
    if (size < 0 || size > (1 << 30)) return nullptr;
    s.file_bytes.assign(static_cast<size_t>(size), 0);
    return s.file_bytes.data();
}

// Reads the file in the buffer: 1, ready to play from its start; else 0 with the reason
// in varlo_error(), the file played before left as it was.
VARLO_EXPORT(varlo_file_load)
int varlo_file_load() {
    State& s = state();
    web::MidiFile file;
    std::string why;
    if (!web::readMidiFile(s.file_bytes.data(), s.file_bytes.size(), file, why)) {
        s.error = "not a MIDI file that can be played: " + why;
        return 0;
    }
    s.player.file = std::move(file);
    s.player.loaded = true;
    s.player.playing = false;
    s.player.next = 0;
    s.player.frame = 0;
    return 1;
}

// The loaded file's length with its tail, as varlo-render renders it by default.
VARLO_EXPORT(varlo_file_seconds)
double varlo_file_seconds() {
    return state().player.loaded ? state().player.file.seconds + kFileTailSeconds : 0.0;
}
VARLO_EXPORT(varlo_file_messages)
int varlo_file_messages() {
    return static_cast<int>(state().player.file.messages.size());
}

// Plays the loaded file from its start (1) or stops it there (0; its notes are let go).
VARLO_EXPORT(varlo_file_play)
void varlo_file_play(int on) {
    State& s = state();
    if (!s.player.loaded) return;
    if (!on && s.player.playing) {
        for (int channel = 0; channel < 16; ++channel) varlo_midi(3, 0xB0 | channel, 123, 0);
    }
    s.player.playing = on != 0;
    s.player.next = 0;
    s.player.frame = 0;
}
VARLO_EXPORT(varlo_file_playing)
int varlo_file_playing() { return state().player.playing ? 1 : 0; }
VARLO_EXPORT(varlo_file_position)
double varlo_file_position() {
    const State& s = state();
    return s.rate > 0.0 ? static_cast<double>(s.player.frame) / s.rate : 0.0;
}

// Renders `frames` (1 to 1024) into varlo_left() and varlo_right(): the live messages at
// its start, the file's messages each at its frame (the nearest sample to its time, as
// varlo-render places them). A string the instrument took out of the mix is reopened
// after the block: the worklet has one thread, so the repair runs there, between blocks.
VARLO_EXPORT(varlo_process)
int varlo_process(int frames) {
    State& s = state();
    if (!s.synth || frames < 1 || frames > kMostFrames) return 0;
    int count = 0;
    for (int i = 0; i < s.live_count; ++i) s.block_events[count++] = s.live[i];
    s.live_count = 0;
    Player& p = s.player;
    const size_t most = sizeof s.block_events / sizeof s.block_events[0];
    if (p.playing) {
        const std::vector<web::TimedMessage>& m = p.file.messages;
        for (; p.next < m.size() && static_cast<size_t>(count) < most; ++p.next) {
            const double at = m[p.next].seconds * s.rate;
            const int64_t frame = at < 9e18 ? llround(at) : INT64_MAX;
            if (frame >= p.frame + frames) break;
            instrument::Event e{static_cast<uint32_t>(std::max<int64_t>(0, frame - p.frame)), m[p.next].size, {0, 0, 0}};
            std::copy(m[p.next].data, m[p.next].data + m[p.next].size, e.data);
            if (!m[p.next].sysex.empty()) {
                e.sysex = m[p.next].sysex.data();
                e.sysex_size = static_cast<uint32_t>(m[p.next].sysex.size());
            }
            s.block_events[count++] = e;
        }
        p.frame += frames;
        if (p.next == m.size() && static_cast<double>(p.frame) >= (p.file.seconds + kFileTailSeconds) * s.rate) {
            p.playing = false;
        }
    }
    // Live messages come first at frame 0; the file's are in time order after them.
    s.synth->process(s.block_events, count, s.left, s.right, frames);
    if (s.synth->needsRepair()) s.synth->repair();
    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) peak = std::max(peak, std::max(fabsf(s.left[i]), fabsf(s.right[i])));
    s.peak = peak;
    return frames;
}

VARLO_EXPORT(varlo_left)
float* varlo_left() { return state().left; }
VARLO_EXPORT(varlo_right)
float* varlo_right() { return state().right; }
VARLO_EXPORT(varlo_peak)
float varlo_peak() { return state().peak; }
VARLO_EXPORT(varlo_active_voices)
int varlo_active_voices() { return state().synth ? state().synth->activeVoices() : 0; }
VARLO_EXPORT(varlo_resets)
int varlo_resets() { return state().synth ? static_cast<int>(state().synth->resets()) : 0; }
