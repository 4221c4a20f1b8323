// A small LV2 host of our own on lilv: finds the bundle through LV2_PATH as any host does,
// instantiates the plug-in with a URID map, connects every port and runs it block by
// block with MIDI events at their frames.
#ifndef TESTS_LV2_LILV_HOST_H
#define TESTS_LV2_LILV_HOST_H

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lilv_host {

// The constructor connects the plug-in's ports to floats and buffers that Host owns, and render()
// then pushes events and audio through them one block at a time. Control values are written and
// read as plain floats between blocks, so presets, saved state and direct sets all end up in the
// same array. One URID table per Host serves the plug-in, the atom forge and the state calls, so
// ids agree within a Host but not between two. Work that the plug-in schedules during run() is
// parked in the Host and carried out once run() has returned. Check valid() before using the
// instance.
constexpr const char* kUri = "urn:varlo:string";

class Urids {
public:
    LV2_URID map(const char* uri) {
        auto it = m_ids.find(uri);
        if (it != m_ids.end()) return it->second;
        // Ids count up from 1: the first URI gets 1, the second 2. LV2 keeps 0 for "no id", and
        // MidiEvent::atom_type relies on that too. Entries are never removed, so an id stays
        // unique.
        const LV2_URID id = static_cast<LV2_URID>(m_ids.size() + 1);
        m_ids.emplace(uri, id);
        return id;
    }
    // LV2 takes a plain function and a handle, so this static function turns the handle back into
    // the table it was set to in Host's constructor.
    static LV2_URID mapEntry(LV2_URID_Map_Handle handle, const char* uri) { return static_cast<Urids*>(handle)->map(uri); }

private:
    std::map<std::string, LV2_URID> m_ids;
};

// The world, loaded once: LV2_PATH names the build's bundle folder and the system's.
inline LilvWorld* world() {
    // The static is initialised on the first call only, and the world is never freed, so the
    // plug-in pointers taken from it stay good until the program ends.
    static LilvWorld* w = [] {
        const std::string path = std::string(VARLO_LV2_DIR) + ":/usr/lib/lv2";
        // This has to come before lilv_world_load_all(), which reads LV2_PATH. The 1 replaces a
        // value already in the environment, so a user's own plug-in folders play no part.
        setenv("LV2_PATH", path.c_str(), 1);
        LilvWorld* made = lilv_world_new();
        lilv_world_load_all(made);
        return made;
    }();
    return w;
}

// Null when the bundle is not found. The result belongs to the world and must not be freed by the
// caller; only the node used for the lookup is.
inline const LilvPlugin* plugin() {
    LilvNode* uri = lilv_new_uri(world(), kUri);
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), uri);
    lilv_node_free(uri);
    return p;
}

// The URIs of the plug-in's presets, as a host lists them.
inline std::vector<std::string> presetUris() {
    std::vector<std::string> uris;
    LilvNode* preset_class = lilv_new_uri(world(), "http://lv2plug.in/ns/ext/presets#Preset");
    LilvNodes* related = lilv_plugin_get_related(plugin(), preset_class);
    LILV_FOREACH(nodes, i, related)
    uris.push_back(lilv_node_as_uri(lilv_nodes_get(related, i)));
    lilv_nodes_free(related);
    lilv_node_free(preset_class);
    // Sorted so that picking a preset by its position gives the same one on every run.
    std::sort(uris.begin(), uris.end());
    return uris;
}

struct MidiEvent {
    uint32_t frame; // within the whole render
    uint8_t bytes[3];
    std::vector<uint8_t> sysex{}; // instead of the three bytes when not empty: F0 .. F7
    LV2_URID atom_type = 0;       // else, when not 0: an atom of this type, its body in `sysex`
};

// The plug-in keeps the addresses of the port buffers and feature structs held here, so a
// connected vector must not be resized after the constructor.
class Host {
public:
    // `block`: frames per run() call; ports named in `unconnected` are left null;
    // `worker`: offer the worker feature, whose work runs after each run() call.
    explicit Host(double rate = 48000.0, uint32_t block = 256, std::set<std::string> unconnected = {}, bool worker = false)
        : m_rate(rate), m_block(block) {
        m_map.handle = &m_urids;
        m_map.map = &Urids::mapEntry;
        m_map_feature.URI = LV2_URID__map;
        m_map_feature.data = &m_map;
        m_schedule.handle = this;
        m_schedule.schedule_work = &Host::scheduleWork;
        m_schedule_feature.URI = LV2_WORKER__schedule;
        m_schedule_feature.data = &m_schedule;
        // The list ends at its first null: with the worker it is map, schedule, null; without it
        // the null in the second slot ends it after map.
        m_features[0] = &m_map_feature;
        m_features[1] = worker ? &m_schedule_feature : nullptr;
        m_features[2] = nullptr;
        m_midi_event = m_urids.map(LV2_MIDI__MidiEvent);
        m_sequence_type = m_urids.map(LV2_ATOM__Sequence);

        const LilvPlugin* p = plugin();
        // An early return here or after instantiation leaves m_instance null, which is what
        // valid() reports and the destructor tests.
        if (p == nullptr) return;
        const uint32_t ports = lilv_plugin_get_num_ports(p);
        m_controls.assign(ports, 0.0f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(p, nullptr, nullptr, defaults.data());
        // lilv gives NaN for a port without a default. NaN is not equal to itself, so the
        // comparison fails and such a port starts at 0.
        for (uint32_t i = 0; i < ports; ++i) m_controls[i] = defaults[i] == defaults[i] ? defaults[i] : 0.0f;
        m_instance = lilv_plugin_instantiate(p, rate, m_features);
        if (m_instance == nullptr) return;
        m_in.assign(block, 0.0f);
        m_out.assign(block, 0.0f);
        m_r_out.assign(block, 0.0f);
        // 512 words of 8 bytes make a 4096-byte buffer; uint64_t elements give it the 8-byte
        // alignment atoms need.
        m_atoms.assign(4096 / 8, 0);
        m_unconnected = unconnected;
        for (uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(p, port));
            m_index[symbol] = i;
            // A port not named below gets its own float. That includes control outputs such as
            // "resets", which the plug-in writes and get() reads back.
            void* data = &m_controls[i];
            if (symbol == "midi_in") data = m_atoms.data();
            else if (symbol == "in") data = m_in.data();
            else if (symbol == "out") data = m_out.data();
            else if (symbol == "r_out") data = m_r_out.data();
            // Comes after the choice above so that null wins for a port of any kind.
            if (unconnected.count(symbol) != 0) data = nullptr;
            lilv_instance_connect_port(m_instance, i, data);
        }
        lilv_instance_activate(m_instance);
        // Null when the plug-in has no worker interface; doWork() tests for that.
        m_worker = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(m_instance, LV2_WORKER__interface));
    }
    ~Host() {
        if (m_instance != nullptr) {
            // Runs before the members are destroyed, so the connected buffers still exist while
            // the plug-in shuts down.
            lilv_instance_deactivate(m_instance);
            lilv_instance_free(m_instance);
        }
    }
    // A copy's features would still point into the first Host, and both destructors would free the
    // same instance.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool valid() const { return m_instance != nullptr; }
    // What a window in this process is handed: the instance (instance access) and its
    // extension_data (data access).
    LV2_Handle handle() const { return lilv_instance_get_handle(m_instance); }
    const void* extensionData(const char* uri) const { return lilv_instance_get_extension_data(m_instance, uri); }
    // A method that returns a function pointer: the descriptor's own extension_data, the form in
    // which LV2 data access hands it to a window.
    const void* (*extensionDataFunction() const)(const char*) { return lilv_instance_get_descriptor(m_instance)->extension_data; }
    const LV2_Feature* mapFeature() const { return &m_map_feature; }
    LV2_URID map(const char* uri) { return m_urids.map(uri); }
    // An unknown symbol makes at() throw std::out_of_range instead of adding an entry.
    uint32_t portIndex(const std::string& symbol) const { return m_index.at(symbol); }
    // Nothing is sent: the plug-in sees the new value through its connected port at the next
    // run(). The audio and MIDI ports also have a float here, but it is not connected to them.
    void setPort(uint32_t index, float value) { m_controls.at(index) = value; }
    float port(uint32_t index) const { return m_controls.at(index); }
    double rate() const { return m_rate; }
    void set(const std::string& symbol, float value) { m_controls.at(m_index.at(symbol)) = value; }
    float get(const std::string& symbol) const { return m_controls.at(m_index.at(symbol)); }
    // Every input control port's symbol.
    std::vector<std::string> controlSymbols() const {
        std::vector<std::string> symbols;
        const LilvPlugin* p = plugin();
        LilvNode* input = lilv_new_uri(world(), LV2_CORE__InputPort);
        LilvNode* control = lilv_new_uri(world(), LV2_CORE__ControlPort);
        // m_index is ordered by symbol, so the result is alphabetical and not in port order.
        for (const auto& entry : m_index) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, entry.second);
            // Both classes are needed: input alone would let in the audio and MIDI inputs, control
            // alone the control outputs.
            if (lilv_port_is_a(p, port, input) && lilv_port_is_a(p, port, control)) symbols.push_back(entry.first);
        }
        lilv_node_free(input);
        lilv_node_free(control);
        return symbols;
    }
    // Applies the bundle's preset `uri` (urn:varlo:string#SYMBOL), read from the bundle
    // as a host reads it.
    bool preset(const std::string& preset_uri) {
        LilvNode* uri = lilv_new_uri(world(), preset_uri.c_str());
        // Loads the preset's own data into the world, where the next call looks for it.
        lilv_world_load_resource(world(), uri);
        LilvState* state = lilv_state_new_from_world(world(), &m_map, uri);
        lilv_node_free(uri);
        if (state == nullptr) {
            ADD_FAILURE() << "no preset " << preset_uri;
            return false;
        }
        // Port values arrive through setFromState(), which copies them into m_controls, so the
        // state can be freed straight after.
        lilv_state_restore(state, m_instance, &Host::setFromState, this, 0, m_features);
        lilv_state_free(state);
        return true;
    }

    // Renders `frames` samples; events are at frames counted from the start of this
    // call; `input` (optional) feeds the "in" port. Appends to out and r_out.
    void render(uint32_t frames, std::vector<MidiEvent> events = {}, const std::vector<float>* input = nullptr) {
        // With a block of 256, 600 frames run as 256, 256 and 88. An event at frame 300 falls in
        // the second block, at offset 44.
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(m_block, frames - done);
            writeEvents(events, done, n);
            // A given input must hold at least `frames` samples; without one the port gets
            // silence.
            for (uint32_t s = 0; s < n; ++s) m_in[s] = input != nullptr ? (*input)[done + s] : 0.0f;
            // The hook encloses run() alone. The worker's turn and the appends to out and r_out
            // may allocate, so they stay outside what a counting hook measures.
            if (around_run != nullptr) around_run(true);
            lilv_instance_run(m_instance, n);
            if (around_run != nullptr) around_run(false);
            doWork();
            // Only the first n samples belong to this block, as the last may be short. An
            // unconnected output is not appended, so its vector stays empty.
            if (m_unconnected.count("out") == 0) out.insert(out.end(), m_out.begin(), m_out.begin() + n);
            if (m_unconnected.count("r_out") == 0) r_out.insert(r_out.end(), m_r_out.begin(), m_r_out.begin() + n);
            done += n;
        }
    }
    uint32_t seconds(double s) const { return static_cast<uint32_t>(s * m_rate); }

    // patch:Set of the parameter `property` (a URI) to the file `path`, as a host's file
    // chooser sends it.
    MidiEvent setPath(uint32_t frame, const std::string& property, const std::string& path) {
        uint8_t buffer[4096];
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &m_map);
        lv2_atom_forge_set_buffer(&forge, buffer, sizeof buffer);
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object(&forge, &object, 0, m_urids.map(LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, m_urids.map(LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, m_urids.map(property.c_str()));
        lv2_atom_forge_key(&forge, m_urids.map(LV2_PATCH__value));
        lv2_atom_forge_path(&forge, path.c_str(), static_cast<uint32_t>(path.size() + 1));
        lv2_atom_forge_pop(&forge, &object);
        // The forge writes the object at the start of the buffer, so its head gives the type and
        // size. Only the body is kept, because writeEvents() writes a head of its own from
        // atom_type and the body's length.
        const LV2_Atom* atom = reinterpret_cast<const LV2_Atom*>(buffer);
        const uint8_t* body = buffer + sizeof(LV2_Atom);
        return {frame, {0, 0, 0}, std::vector<uint8_t>(body, body + atom->size), atom->type};
    }

    // The plug-in's state as a host saves it (files referred to, not copied), and that
    // state restored into this instance.
    LilvState* saveState() {
        // The caller owns the result and frees it with lilv_state_free(). Control values are
        // fetched through portValue().
        return lilv_state_new_from_instance(plugin(), m_instance, &m_map, nullptr, nullptr, nullptr, nullptr,
                                            &Host::portValue, this, LV2_STATE_IS_POD, m_features);
    }
    void restoreState(const LilvState* state) { lilv_state_restore(state, m_instance, &Host::setFromState, this, 0, m_features); }

    std::vector<float> out, r_out;
    void (*around_run)(bool entering) = nullptr; // called just before and just after each run()
    int work_done = 0;                           // worker requests carried out

private:
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
        Host* host = static_cast<Host*>(handle);
        // There is one slot: a second request before doWork() has emptied it, or one over 4096
        // bytes, is refused. Copying into a fixed array also keeps this call, made from inside
        // run(), free of allocation.
        if (host->m_request_size != 0 || size > sizeof host->m_request) return LV2_WORKER_ERR_NO_SPACE;
        memcpy(host->m_request, data, size);
        host->m_request_size = size;
        return LV2_WORKER_SUCCESS;
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
        Host* host = static_cast<Host*>(handle);
        if (size > sizeof host->m_response) return LV2_WORKER_ERR_NO_SPACE;
        memcpy(host->m_response, data, size);
        host->m_response_size = size;
        return LV2_WORKER_SUCCESS;
    }
    // The worker's turn, between two run() calls, as a host's worker thread would take it.
    void doWork() {
        if (m_request_size == 0 || m_worker == nullptr) return;
        LV2_Handle handle = lilv_instance_get_handle(m_instance);
        const uint32_t size = m_request_size;
        // Emptied before the calls below, so that a request scheduled from work_response() stays
        // in the slot for the next turn. Clearing it afterwards would lose that request.
        m_request_size = 0;
        m_worker->work(handle, &Host::respond, this, size, m_request);
        ++work_done;
        if (m_response_size != 0) {
            m_worker->work_response(handle, m_response_size, m_response);
            // Without this, a later request that sends no response would deliver the old one
            // again.
            m_response_size = 0;
        }
    }

    static const void* portValue(const char* symbol, void* self, uint32_t* size, uint32_t* type) {
        Host* host = static_cast<Host*>(self);
        auto it = host->m_index.find(symbol);
        if (it == host->m_index.end()) return nullptr;
        *size = sizeof(float);
        *type = host->m_urids.map(LV2_ATOM__Float);
        // Points straight at the live port value, so it is only good while this Host exists.
        return &host->m_controls[it->second];
    }
    static void setFromState(const char* symbol, void* self, const void* value, uint32_t size, uint32_t type) {
        Host* host = static_cast<Host*>(self);
        // Values of another type or size are passed over, leaving the port as it was.
        if (type == host->m_urids.map(LV2_ATOM__Float) && size == sizeof(float)) {
            host->set(symbol, *static_cast<const float*>(value));
        }
    }
    // Builds the sequence afresh for each block, so nothing from the block before remains. Events
    // are written in list order, and LV2 wants times that do not go backwards, so callers pass
    // them sorted by frame.
    void writeEvents(const std::vector<MidiEvent>& events, uint32_t from, uint32_t n) {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(m_atoms.data());
        sequence->atom.type = m_sequence_type;
        // An atom's size leaves out its own 8-byte head, so an empty sequence has size 8, for the
        // unit and pad fields.
        sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
        sequence->body.unit = 0;
        sequence->body.pad = 0;
        uint8_t* end = reinterpret_cast<uint8_t*>(&sequence->body) + sequence->atom.size;
        for (const MidiEvent& e : events) {
            // The range is half open: with blocks of 256, an event at frame 256 is left out of the
            // first block and lands at offset 0 of the second, so it is sent once.
            if (e.frame < from || e.frame >= from + n) continue;
            auto* event = reinterpret_cast<LV2_Atom_Event*>(end);
            event->time.frames = e.frame - from;
            event->body.type = m_midi_event;
            const uint32_t body = e.sysex.empty() ? 3 : static_cast<uint32_t>(e.sysex.size());
            if (e.atom_type != 0) event->body.type = e.atom_type;
            event->body.size = body;
            memcpy(event + 1, e.sysex.empty() ? e.bytes : e.sysex.data(), body);
            // A 3-byte message takes 16 bytes of event header plus 8 of padded body, 24 in all; a
            // 9-byte body would take 16. body.size keeps the true length, while the padding keeps
            // the next event aligned.
            const uint32_t size = static_cast<uint32_t>(sizeof(LV2_Atom_Event) + (body + 7) / 8 * 8); // padded to 8
            sequence->atom.size += size;
            end += size;
        }
    }

    double m_rate;
    uint32_t m_block;
    std::set<std::string> m_unconnected;
    Urids m_urids;
    LV2_URID_Map m_map{};
    LV2_Feature m_map_feature{};
    LV2_Worker_Schedule m_schedule{};
    LV2_Feature m_schedule_feature{};
    const LV2_Feature* m_features[3];
    const LV2_Worker_Interface* m_worker = nullptr;
    char m_request[4096], m_response[64];
    // A size of 0 marks the slot as empty.
    uint32_t m_request_size = 0, m_response_size = 0;
    LV2_URID m_midi_event = 0, m_sequence_type = 0;
    LilvInstance* m_instance = nullptr;
    // m_controls has one float per port, at the port's index.
    std::vector<float> m_controls, m_in, m_out, m_r_out;
    std::vector<uint64_t> m_atoms;
    std::map<std::string, uint32_t> m_index;
};

// Status 0x90 is a note on for the first MIDI channel. Note and velocity should be 0 to 127, and a
// velocity of 0 counts as a note off in MIDI.
inline MidiEvent noteOn(uint32_t frame, int note, int velocity = 100) {
    return {frame, {0x90, static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)}};
}
inline MidiEvent noteOff(uint32_t frame, int note) { return {frame, {0x80, static_cast<uint8_t>(note), 0}}; }
inline MidiEvent controller(uint32_t frame, int number, int value) {
    return {frame, {0xB0, static_cast<uint8_t>(number), static_cast<uint8_t>(value)}};
}

} // namespace lilv_host

#endif
