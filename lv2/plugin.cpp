// The LV2 side of the instrument: ports, MIDI events in time order, and the module file
// found in the plug-in's own bundle.
#include <stdio.h>
#include <string.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <memory>
#include <new>
#include <string>

#include "lv2/instrument.h"
#include "lv2/ports.h"

#define VARLO_LV2_URI "urn:varlo:string"

namespace {

using namespace varlo_lv2;

struct Plugin {
    std::unique_ptr<Instrument> instrument;
    const LV2_Atom_Sequence* midi_in = nullptr;
    const float* in = nullptr;
    float* out = nullptr;
    float* r_out = nullptr;
    const float* controls[kControlCount] = {};
    float* resets = nullptr;
    LV2_URID midi_event = 0;
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle_path, const LV2_Feature* const* features) {
    const LV2_URID_Map* map = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>(features[i]->data);
    }
    if (map == nullptr) {
        fprintf(stderr, "varlo.lv2: the host gives no urid:map, which this plug-in requires\n");
        return nullptr;
    }

    std::unique_ptr<Plugin> plugin(new (std::nothrow) Plugin());
    if (!plugin) return nullptr;
    plugin->midi_event = map->map(map->handle, LV2_MIDI__MidiEvent);
    std::string path = bundle_path != nullptr ? bundle_path : "";
    if (!path.empty() && path.back() != '/') path += '/';
    std::string error;
    plugin->instrument = Instrument::create(path + "varlo.so", rate, error);
    if (!plugin->instrument) {
        fprintf(stderr, "varlo.lv2: %s\n", error.c_str());
        return nullptr;
    }
    return plugin.release();
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    Plugin& p = *static_cast<Plugin*>(handle);
    switch (port) {
    case PORT_MIDI_IN: p.midi_in = static_cast<const LV2_Atom_Sequence*>(data); break;
    case PORT_IN: p.in = static_cast<const float*>(data); break;
    case PORT_OUT: p.out = static_cast<float*>(data); break;
    case PORT_R_OUT: p.r_out = static_cast<float*>(data); break;
    case PORT_RESETS: p.resets = static_cast<float*>(data); break;
    default:
        if (port >= PORT_FIRST_PIN_CONTROL && port < PORT_RESETS) {
            p.controls[port - PORT_FIRST_PIN_CONTROL] = static_cast<const float*>(data);
        }
        break;
    }
}

float control(const Plugin& p, Port port) {
    const float* value = p.controls[port - PORT_FIRST_PIN_CONTROL];
    return value != nullptr ? *value : kControls[port - PORT_FIRST_PIN_CONTROL].fallback;
}

// A port's buffer from frame `at` on; an unconnected port stays null.
template <typename T> T* offset(T* buffer, uint32_t at) { return buffer != nullptr ? buffer + at : nullptr; }

void run(LV2_Handle handle, uint32_t sample_count) {
    Plugin& p = *static_cast<Plugin*>(handle);
    Settings s;
    for (int i = 0; i < kPinControls; ++i) s.pins_volts[i] = control(p, static_cast<Port>(PORT_FIRST_PIN_CONTROL + i));
    s.mono = control(p, PORT_MODE) >= 0.5f;
    s.bend_range = control(p, PORT_BEND_RANGE);
    s.attack_ms = control(p, PORT_ATTACK);
    s.release_ms = control(p, PORT_RELEASE);
    s.note_force_volts = control(p, PORT_NOTE_FORCE);
    s.note_speed_volts = control(p, PORT_NOTE_SPEED);
    s.bow_noise_volts = control(p, PORT_BOW_NOISE);
    s.level_db = control(p, PORT_LEVEL);
    p.instrument->setSettings(s);

    // Each event takes effect at its own frame: the block is rendered in pieces between them.
    uint32_t done = 0;
    if (p.midi_in != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(p.midi_in, ev) {
            if (ev->body.type != p.midi_event) continue;
            uint32_t frame = ev->time.frames < 0 ? 0 : static_cast<uint32_t>(ev->time.frames);
            if (frame > sample_count) frame = sample_count;
            if (frame > done) {
                p.instrument->process(offset(p.in, done), offset(p.out, done), offset(p.r_out, done), frame - done);
                done = frame;
            }
            p.instrument->midi(reinterpret_cast<const uint8_t*>(ev + 1), ev->body.size);
        }
    }
    if (sample_count > done) {
        p.instrument->process(offset(p.in, done), offset(p.out, done), offset(p.r_out, done), sample_count - done);
    }
    if (p.resets != nullptr) *p.resets = static_cast<float>(p.instrument->resets());
}

void cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kDescriptor = {VARLO_LV2_URI, instantiate, connectPort, nullptr, run, nullptr, cleanup, extensionData};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &kDescriptor : nullptr; }
