// The LV2 side of the instrument: ports, MIDI events at their frames, the module file
// found in the plug-in's own bundle, the worker that reopens poisoned strings and loads
// tuning files, the state that keeps their paths, and the pictures for a window that the
// host lets reach the instance (watch_access.h).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "instrument/instrument.h"
#include "lv2/ports.h"
#include "lv2/watch_access.h"

// Lets an LV2 host create, connect and run one instrument. The handle that the host passes around
// is a Plugin: instantiate builds it, connectPort stores the port pointers in it and cleanup
// deletes it. In each block run passes on the controls, gathers MIDI events into batches and
// renders the audio part by part. When a string needs repair, run asks the worker for it; work
// repairs outside the audio thread, and workResponse then allows the next request.
#define VARLO_LV2_URI "urn:varlo:string"

namespace {

using namespace varlo_lv2;
using instrument::CTL_COUNT;

// Events handed to the instrument per run() call; a longer sequence is played in parts.
constexpr int kEventBatch = 256;
// A tuning file's path handed to the worker: its kind, then the path and its null.
constexpr size_t kLongestRequest = 4096;

// Worker requests: the first byte says what to do.
enum Request : char {
    REPAIR = 'r',
    SCALE = 's',
    KEYBOARD_MAP = 'k'
};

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
    LV2_URID atom_object = 0, atom_path = 0, atom_urid = 0, patch_set = 0, patch_property = 0, patch_value = 0;
    LV2_URID scale_parameter = 0, keyboard_map_parameter = 0;
    const LV2_Worker_Schedule* worker = nullptr;
    bool repair_scheduled = false; // touched by run() and work_response() only: one thread
    instrument::Event events[kEventBatch];
    char request[kLongestRequest]; // run()'s, copied by the host when it schedules the work
    // The tuning files in use ("" for none), for the state: set by the worker and by
    // restore, read by save; none of them is the audio thread.
    std::mutex files_mutex;
    std::string scale_path, keyboard_map_path;
    double rate = 0;
    varlo_watch::Camera camera; // run()'s pictures for the window, while one watches; started at activate
};

// Loads the scale and keyboard map (the instrument hands the table to the playing thread
// itself) and keeps their paths; a file it refuses leaves both as they were.
void useTuning(Plugin& p, const std::string& scale, const std::string& keyboard_map) {
    std::lock_guard<std::mutex> hold(p.files_mutex);
    std::string error;
    if (scale.empty()) p.instrument->resetTuning();
    else if (!p.instrument->loadTuning(scale, keyboard_map, error)) {
        fprintf(stderr, "varlo.lv2: %s\n", error.c_str());
        return;
    }
    p.scale_path = scale;
    p.keyboard_map_path = keyboard_map;
}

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
    plugin->atom_object = map->map(map->handle, LV2_ATOM__Object);
    plugin->atom_path = map->map(map->handle, LV2_ATOM__Path);
    plugin->atom_urid = map->map(map->handle, LV2_ATOM__URID);
    plugin->patch_set = map->map(map->handle, LV2_PATCH__Set);
    plugin->patch_property = map->map(map->handle, LV2_PATCH__property);
    plugin->patch_value = map->map(map->handle, LV2_PATCH__value);
    plugin->scale_parameter = map->map(map->handle, VARLO_LV2_URI "#tuning");
    plugin->keyboard_map_parameter = map->map(map->handle, VARLO_LV2_URI "#keyboard_map");
    plugin->worker = worker;
    plugin->rate = rate;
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

// Only stores the pointer, as its buffer need not be valid before run. Port 26 gives control 22
// and port 28 control 23; unknown ports are ignored.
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
void activate(LV2_Handle handle) {
    Plugin& p = *static_cast<Plugin*>(handle);
    p.instrument->repair();
    p.camera.start(p.rate);
}
void deactivate(LV2_Handle handle) { static_cast<Plugin*>(handle)->instrument->repair(); }

// patch:Set of a tuning file: the worker reads it. Without a worker the file cannot be
// read off the audio thread, and the message is left.
void setParameter(Plugin& p, const LV2_Atom_Object* object) {
    if (object->body.otype != p.patch_set || p.worker == nullptr) return;
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, p.patch_property, &property, p.patch_value, &value, 0);
    if (property == nullptr || property->type != p.atom_urid || value == nullptr || value->type != p.atom_path) return;
    const LV2_URID which = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
    if (which != p.scale_parameter && which != p.keyboard_map_parameter) return;
    const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    const size_t length = strnlen(path, value->size);
    if (length + 2 > kLongestRequest) return;
    p.request[0] = which == p.scale_parameter ? SCALE : KEYBOARD_MAP;
    memcpy(p.request + 1, path, length);
    p.request[length + 1] = '\0';
    p.worker->schedule_work(p.worker->handle, static_cast<uint32_t>(length + 2), p.request);
}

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
            if (ev->body.type == p.atom_object) {
                setParameter(p, reinterpret_cast<const LV2_Atom_Object*>(&ev->body));
                continue;
            }
            if (ev->body.type != p.midi_event || ev->body.size < 1) continue;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ev + 1);
            // System Exclusive (the tuning messages) is read in place, in the host's buffer.
            const bool sysex = bytes[0] == 0xF0;
            if (!sysex && ev->body.size > 3) continue;
            int frame = ev->time.frames < 0        ? 0
                        : ev->time.frames > frames ? frames
                                                   : static_cast<int>(ev->time.frames);
            if (frame < done) frame = done;
            if (batched == kEventBatch) play(frame);
            instrument::Event& e = p.events[batched++];
            e.frame = static_cast<uint32_t>(frame - done);
            e.size = sysex ? 0 : static_cast<uint8_t>(ev->body.size);
            e.sysex = sysex ? bytes : nullptr;
            e.sysex_size = sysex ? ev->body.size : 0;
            if (!sysex) memcpy(e.data, bytes, ev->body.size);
        }
    }
    play(frames);
    p.camera.afterBlock(synth, p.out, p.r_out, sample_count);

    if (p.resets != nullptr) *p.resets = static_cast<float>(synth.resets());
    if (p.worker != nullptr && !p.repair_scheduled && synth.needsRepair()) {
        const char request = REPAIR;
        p.repair_scheduled = p.worker->schedule_work(p.worker->handle, 1, &request) == LV2_WORKER_SUCCESS;
    }
}

LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle respond_handle,
                       uint32_t size, const void* data) {
    Plugin& p = *static_cast<Plugin*>(handle);
    const char* request = static_cast<const char*>(data);
    if (size >= 2 && (request[0] == SCALE || request[0] == KEYBOARD_MAP)) {
        const std::string path(request + 1, strnlen(request + 1, size - 1));
        std::string scale, keyboard_map;
        {
            std::lock_guard<std::mutex> hold(p.files_mutex);
            scale = p.scale_path;
            keyboard_map = p.keyboard_map_path;
        }
        (request[0] == SCALE ? scale : keyboard_map) = path;
        useTuning(p, scale, keyboard_map);
        return LV2_WORKER_SUCCESS;
    }
    p.instrument->repair();
    const char done = 'd';
    return respond(respond_handle, 1, &done);
}

LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t, const void*) {
    static_cast<Plugin*>(handle)->repair_scheduled = false;
    return LV2_WORKER_SUCCESS;
}

void cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

const LV2_Feature* feature(const LV2_Feature* const* features, const char* uri) {
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (strcmp(features[i]->URI, uri) == 0) return features[i];
    }
    return nullptr;
}

void freePath(const LV2_Feature* const* features, char* path) {
    const LV2_Feature* f = feature(features, LV2_STATE__freePath);
    if (f != nullptr) {
        const LV2_State_Free_Path* free_path = static_cast<const LV2_State_Free_Path*>(f->data);
        free_path->free_path(free_path->handle, path);
    } else {
        free(path);
    }
}

// The state keeps the tuning files' paths (through the host's mapPath when it gives one),
// only those in use: a state without them (a preset) leaves the tuning as it is.
LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const* features) {
    Plugin& p = *static_cast<Plugin*>(handle);
    std::lock_guard<std::mutex> hold(p.files_mutex);
    const LV2_Feature* f = feature(features, LV2_STATE__mapPath);
    const LV2_State_Map_Path* map_path = f != nullptr ? static_cast<const LV2_State_Map_Path*>(f->data) : nullptr;
    const std::pair<LV2_URID, const std::string*> files[] = {{p.scale_parameter, &p.scale_path},
                                                             {p.keyboard_map_parameter, &p.keyboard_map_path}};
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        char* abstract = map_path != nullptr ? map_path->abstract_path(map_path->handle, path->c_str()) : nullptr;
        const char* stored = abstract != nullptr ? abstract : path->c_str();
        store(state, key, stored, strlen(stored) + 1, p.atom_path, LV2_STATE_IS_POD);
        if (abstract != nullptr) freePath(features, abstract);
    }
    return LV2_STATE_SUCCESS;
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const* features) {
    Plugin& p = *static_cast<Plugin*>(handle);
    const LV2_Feature* f = feature(features, LV2_STATE__mapPath);
    const LV2_State_Map_Path* map_path = f != nullptr ? static_cast<const LV2_State_Map_Path*>(f->data) : nullptr;
    std::string paths[2];
    const LV2_URID keys[2] = {p.scale_parameter, p.keyboard_map_parameter};
    for (int i = 0; i < 2; ++i) {
        size_t size = 0;
        uint32_t type = 0, flags = 0;
        const char* value = static_cast<const char*>(retrieve(state, keys[i], &size, &type, &flags));
        if (value == nullptr || type != p.atom_path) continue;
        const std::string stored(value, strnlen(value, size));
        char* absolute = map_path != nullptr ? map_path->absolute_path(map_path->handle, stored.c_str()) : nullptr;
        paths[i] = absolute != nullptr ? absolute : stored;
        if (absolute != nullptr) freePath(features, absolute);
    }
    if (paths[0].empty() && paths[1].empty()) return LV2_STATE_SUCCESS;
    useTuning(p, paths[0], paths[1]);
    return LV2_STATE_SUCCESS;
}

varlo_watch::Watch* watchOfInstance(LV2_Handle handle) { return &static_cast<Plugin*>(handle)->camera.watch(); }

const void* extensionData(const char* uri) {
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    static const LV2_State_Interface state = {save, restore};
    static const WatchAccess watch = {watchOfInstance};
    if (strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (strcmp(uri, kWatchAccessUri) == 0) return &watch;
    return strcmp(uri, LV2_STATE__interface) == 0 ? &state : nullptr;
}

const LV2_Descriptor kDescriptor = {VARLO_LV2_URI, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};

} // namespace

// Hosts count the index up until they get null, so this library offers one plug-in.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &kDescriptor : nullptr; }
