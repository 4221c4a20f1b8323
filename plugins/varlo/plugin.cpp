// The instrument as a plug-in of every format the framework builds (VST3, CLAP, the JACK
// program): glue only. The parameters and programs are the instrument's own tables of
// controls and presets; the model is linked into this binary, so the plug-in is one file.
//
// Threads: a host may set parameters or load a program from any thread, so those only
// store the value and mark it; run() hands what changed to the instrument at the start
// of its block (where the instrument takes controls anyway). A string that turns bad is
// reopened by a thread of the plug-in's own, since the module's open allocates. While a
// window is open, run() also takes a picture of the strings for it (watch.h).
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DistrhoPlugin.hpp"
#include "host/module_file.h"
#include "instrument/instrument.h"
#include "string_model/exports.h"
#include "watch.h"

START_NAMESPACE_DISTRHO

namespace {

using instrument::CTL_COUNT;

static_assert(CTL_COUNT <= 64, "the controls that changed are kept as bits of one word");

// The framework hands over at most this many MIDI events a block.
constexpr uint32_t kMaxEvents = 512;
// How often the repair thread looks for a string to reopen.
constexpr auto kRepairPoll = std::chrono::milliseconds(20);

float heldToRange(int control, float value) {
    const instrument::ControlInfo& c = instrument::controlInfo(control);
    if (value != value) return c.fallback;
    if (!(value >= c.minimum)) return c.minimum;
    if (value > c.maximum) return c.maximum;
    return value;
}

// The value a preset gives `control`: its own, else the control's default.
float presetValue(const instrument::Preset& preset, int control) {
    for (int i = 0; i < preset.count; ++i) {
        if (preset.values[i].control == control) return preset.values[i].value;
    }
    return instrument::controlInfo(control).fallback;
}

// A name as the framework's VST3 side can carry it: it drops every byte beyond ASCII and
// leaves the rest of the name unwritten ("Détaché" would read "D"). Latin letters lose
// their accents ("Detache"), any other character becomes '?'.
String asciiName(const char* text) {
    static const char kLatin1[] = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty"; // U+00C0..U+00FF
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x80) {
            out += static_cast<char>(*p);
        } else if (*p == 0xC3 && p[1] >= 0x80 && p[1] <= 0xBF) {
            out += kLatin1[p[1] - 0x80];
            ++p;
        } else if ((*p & 0xC0) != 0x80) {
            out += '?';
        }
    }
    return String(out.c_str());
}

// The length of a MIDI message by its status byte. The framework's CLAP side hands every
// message over as three bytes (a channel pressure too).
uint8_t messageLength(uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0: return 2;
    case 0xF0:
        if (status == 0xF1 || status == 0xF3) return 2;
        return status == 0xF2 ? 3 : 1;
    default: return 3;
    }
}

} // namespace

class VarloPlugin : public Plugin {
public:
    VarloPlugin() : Plugin(CTL_COUNT, static_cast<uint32_t>(instrument::presetCount()), 0) {
        for (int c = 0; c < CTL_COUNT; ++c) m_values[c].store(instrument::controlInfo(c).fallback);
        m_repairer = std::thread([this] { repairLoop(); });
    }

    ~VarloPlugin() override {
        m_stop.store(true);
        m_repairer.join();
    }

    varlo_watch::Watch& watch() { return m_camera.watch(); }

protected:
    const char* getLabel() const override { return "varlo"; }
    const char* getDescription() const override {
        return "A bowed string: a digital waveguide model played by MIDI and MPE, eight strings and a drone.";
    }
    const char* getMaker() const override { return "varlo"; }
    const char* getLicense() const override { return "unspecified"; }
    uint32_t getVersion() const override { return d_version(VARLO_VERSION_MAJOR, VARLO_VERSION_MINOR, VARLO_VERSION_PATCH); }
    int64_t getUniqueId() const override { return d_cconst('v', 'r', 'l', 'o'); }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
        port.groupId = kPortGroupStereo;
        Plugin::initAudioPort(input, index, port);
    }

    void initParameter(uint32_t index, Parameter& parameter) override {
        const instrument::ControlInfo& c = instrument::controlInfo(static_cast<int>(index));
        parameter.hints = kParameterIsAutomatable;
        parameter.name = asciiName(c.name);
        parameter.symbol = c.symbol;
        parameter.unit = asciiName(c.unit);
        parameter.description = c.comment;
        parameter.ranges.def = c.fallback;
        parameter.ranges.min = c.minimum;
        parameter.ranges.max = c.maximum;
        if (c.choices != nullptr) {
            parameter.hints |= kParameterIsInteger;
            uint32_t count = 1;
            for (const char* p = c.choices; *p != '\0'; ++p) count += *p == '|';
            ParameterEnumerationValue* values = new ParameterEnumerationValue[count];
            const char* label = c.choices;
            for (uint32_t i = 0; i < count; ++i) {
                const char* end = strchr(label, '|');
                const size_t length = end != nullptr ? static_cast<size_t>(end - label) : strlen(label);
                values[i].value = static_cast<float>(i);
                values[i].label = asciiName(std::string(label, length).c_str());
                label += length + (end != nullptr ? 1 : 0);
            }
            parameter.enumValues.count = static_cast<uint8_t>(count);
            parameter.enumValues.restrictedMode = true;
            parameter.enumValues.values = values;
        }
    }

    void initProgramName(uint32_t index, String& name) override {
        name = asciiName(instrument::preset(static_cast<int>(index)).label);
    }

    float getParameterValue(uint32_t index) const override {
        return index < CTL_COUNT ? m_values[index].load(std::memory_order_relaxed) : 0.0f;
    }

    void setParameterValue(uint32_t index, float value) override {
        if (index >= CTL_COUNT) return;
        m_values[index].store(heldToRange(static_cast<int>(index), value), std::memory_order_relaxed);
        m_changed.fetch_or(uint64_t(1) << index, std::memory_order_release);
    }

    // Every control to its default, then the preset's values, as the instrument does.
    void loadProgram(uint32_t index) override {
        if (index >= static_cast<uint32_t>(instrument::presetCount())) return;
        const instrument::Preset& preset = instrument::preset(static_cast<int>(index));
        for (uint32_t c = 0; c < CTL_COUNT; ++c) setParameterValue(c, presetValue(preset, static_cast<int>(c)));
    }

    // A fresh instrument at every activation: deactivating and activating again gives the
    // same samples for the same input.
    void activate() override {
        std::string error;
        std::unique_ptr<instrument::Instrument> synth;
        std::unique_ptr<host::ModuleFile> module =
            host::ModuleFile::linked("varlo (linked in)", &getModuleProperties, &makeModule, error);
        if (module) synth = instrument::Instrument::create(std::move(module), getSampleRate(), error);
        if (!synth) d_stderr2("varlo: %s", error.c_str());
        if (synth) {
            for (int c = 0; c < CTL_COUNT; ++c) synth->set(c, m_values[c].load(std::memory_order_relaxed));
        }
        std::lock_guard<std::mutex> lock(m_lifecycle);
        m_synth = std::move(synth);
        m_camera.start(getSampleRate());
    }

    void deactivate() override {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        m_synth.reset();
    }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent* midi, uint32_t count) override {
        instrument::Instrument* synth = m_synth.get();
        if (synth == nullptr) {
            memset(outputs[0], 0, sizeof(float) * frames);
            memset(outputs[1], 0, sizeof(float) * frames);
            return;
        }
        for (uint64_t changed = m_changed.exchange(0, std::memory_order_acquire); changed != 0; changed &= changed - 1) {
            const int c = __builtin_ctzll(changed);
            synth->set(c, m_values[c].load(std::memory_order_relaxed));
        }
        // System exclusive and longer messages are not the instrument's.
        uint32_t used = 0;
        for (uint32_t i = 0; i < count && used < kMaxEvents; ++i) {
            if (midi[i].size < 1 || midi[i].size > 3) continue;
            const uint8_t length = messageLength(midi[i].data[0]);
            if (length > midi[i].size) continue;
            instrument::Event& e = m_events[used++];
            e.frame = midi[i].frame;
            e.size = length;
            memcpy(e.data, midi[i].data, 3);
        }
        synth->process(m_events, static_cast<int>(used), outputs[0], outputs[1], static_cast<int>(frames));
        if (synth->needsRepair()) m_repair_wanted.store(true, std::memory_order_release);
        m_camera.afterBlock(*synth, outputs[0], outputs[1], frames);
    }

private:
    void repairLoop() {
        while (!m_stop.load()) {
            std::this_thread::sleep_for(kRepairPoll);
            if (!m_repair_wanted.exchange(false, std::memory_order_acquire)) continue;
            std::lock_guard<std::mutex> lock(m_lifecycle);
            if (m_synth) m_synth->repair();
        }
    }

    std::atomic<float> m_values[CTL_COUNT];
    std::atomic<uint64_t> m_changed{0};
    std::unique_ptr<instrument::Instrument> m_synth; // replaced only while the host does not run()
    instrument::Event m_events[kMaxEvents];
    std::mutex m_lifecycle; // the repair thread against activate and deactivate, never run()
    std::atomic<bool> m_repair_wanted{false}, m_stop{false};
    std::thread m_repairer;
    varlo_watch::Camera m_camera; // the window's pictures (watch.h)

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VarloPlugin)
};

Plugin* createPlugin() { return new VarloPlugin(); }

END_NAMESPACE_DISTRHO

varlo_watch::Watch* varlo_watch::watchOf(void* plugin_instance) {
    return &static_cast<DISTRHO::VarloPlugin*>(static_cast<DISTRHO::Plugin*>(plugin_instance))->watch();
}
