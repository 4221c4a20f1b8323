// The LV2 side of the instrument: ports, MIDI events at their frames, the module file
// found in the plug-in's own bundle, and the worker that reopens poisoned strings.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <memory>
#include <new>
#include <string>

#include "instrument/instrument.h"
#include "lv2/ports.h"

#define VARLO_LV2_URI "urn:varlo:string"

namespace {

using namespace varlo_lv2;
using instrument::CTL_COUNT;

// Events handed to the instrument per run() call; a longer sequence is played in parts.
constexpr int kEventBatch = 256;

struct Plugin {
    std::unique_ptr<instrument::Instrument> instrument;
    const LV2_Atom_Sequence* midi_in = nullptr;
    const float* in = nullptr;
    float* out = nullptr;
    float* r_out = nullptr;
    const float* controls[CTL_COUNT] = {};
    // Each port's value as last handed to the instrument: a port is read only when it
    // changes, so that what MIDI sets (RPN 0's bend ranges, the MPE configuration
    // message's zones) is not put back by the port's unchanged value in the next block.
    float applied[CTL_COUNT];
    float* resets = nullptr;
    LV2_URID midi_event = 0;
    const LV2_Worker_Schedule* worker = nullptr;
    bool repair_scheduled = false; // touched by run() and work_response() only: one thread
    instrument::Event events[kEventBatch];
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle_path, const LV2_Feature* const* features) {
    const LV2_URID_Map* map = nullptr;
    const LV2_Worker_Schedule* worker = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>(features[i]->data);
        if (strcmp(features[i]->URI, LV2_WORKER__schedule) == 0) worker = static_cast<const LV2_Worker_Schedule*>(features[i]->data);
    }
    if (map == nullptr) {
        fprintf(stderr, "varlo.lv2: the host gives no urid:map, which this plug-in requires\n");
        return nullptr;
    }

    std::unique_ptr<Plugin> plugin(new (std::nothrow) Plugin());
    if (!plugin) return nullptr;
    for (float& a : plugin->applied) a = NAN;
    plugin->midi_event = map->map(map->handle, LV2_MIDI__MidiEvent);
    plugin->worker = worker;
    std::string path = bundle_path != nullptr ? bundle_path : "";
    if (!path.empty() && path.back() != '/') path += '/';
    std::string error;
    plugin->instrument = instrument::Instrument::create(path + "varlo.so", rate, error);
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
    default: {
        const int control = portControl(port);
        if (control >= 0) p.controls[control] = static_cast<const float*>(data);
        break;
    }
    }
}

// Without a worker, poisoned strings are reopened here, where a host allows work that
// is not real-time; spares cover the time in between.
void activate(LV2_Handle handle) { static_cast<Plugin*>(handle)->instrument->repair(); }
void deactivate(LV2_Handle handle) { static_cast<Plugin*>(handle)->instrument->repair(); }

void run(LV2_Handle handle, uint32_t sample_count) {
    Plugin& p = *static_cast<Plugin*>(handle);
    instrument::Instrument& synth = *p.instrument;
    for (int c = 0; c < CTL_COUNT; ++c) {
        if (p.controls[c] == nullptr || *p.controls[c] == p.applied[c]) continue;
        p.applied[c] = *p.controls[c];
        synth.set(c, p.applied[c]);
    }

    const int frames = static_cast<int>(sample_count);
    int done = 0, batched = 0;
    auto play = [&](int until) { // renders up to `until` with the batched events
        synth.process(p.events, batched, p.out != nullptr ? p.out + done : nullptr, p.r_out != nullptr ? p.r_out + done : nullptr,
                      until - done, p.in != nullptr ? p.in + done : nullptr);
        done = until;
        batched = 0;
    };
    if (p.midi_in != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(p.midi_in, ev) {
            if (ev->body.type != p.midi_event || ev->body.size < 1 || ev->body.size > 3) continue;
            int frame = ev->time.frames < 0 ? 0 : ev->time.frames > frames ? frames : static_cast<int>(ev->time.frames);
            if (frame < done) frame = done;
            if (batched == kEventBatch) play(frame);
            instrument::Event& e = p.events[batched++];
            e.frame = static_cast<uint32_t>(frame - done);
            e.size = static_cast<uint8_t>(ev->body.size);
            memcpy(e.data, ev + 1, ev->body.size);
        }
    }
    play(frames);

    if (p.resets != nullptr) *p.resets = static_cast<float>(synth.resets());
    if (p.worker != nullptr && !p.repair_scheduled && synth.needsRepair()) {
        const char request = 'r';
        p.repair_scheduled = p.worker->schedule_work(p.worker->handle, 1, &request) == LV2_WORKER_SUCCESS;
    }
}

LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle respond_handle,
                       uint32_t, const void*) {
    static_cast<Plugin*>(handle)->instrument->repair();
    const char done = 'd';
    return respond(respond_handle, 1, &done);
}

LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t, const void*) {
    static_cast<Plugin*>(handle)->repair_scheduled = false;
    return LV2_WORKER_SUCCESS;
}

void cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

const void* extensionData(const char* uri) {
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    return strcmp(uri, LV2_WORKER__interface) == 0 ? &worker : nullptr;
}

const LV2_Descriptor kDescriptor = {VARLO_LV2_URI, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &kDescriptor : nullptr; }
