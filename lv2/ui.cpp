// The LV2 plug-in's window: the window of the other formats (plugins/varlo/ui.cpp) in a
// binary of its own, varlo_ui.so, so that the plug-in's binary carries no X11 or OpenGL.
// This is glue of ours on the framework's UIExporter rather than the framework's LV2 UI
// glue, whose port numbers are the framework's LV2 layout and not ours (resets at port 27
// among the controls), which demands instance access, and which sends its messages to
// what it takes for the MIDI port (docs/ui.md).
//
// The window's parameter index is the instrument's control; the host hears each change on
// that control's port (controlPort) and sends each port's value back (portControl). Notes
// played on the window's keyboard go to the MIDI input as events. The pictures of the
// strings come from the plug-in's Watch where the host gives instance and data access.

// The framework compiles its UI core into each binary with the window; ours too.
#include "src/DistrhoUI.cpp"
#include "src/DistrhoUIInternal.hpp"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <string.h>

#include <new>

#include "lv2/ports.h"
#include "lv2/watch_access.h"

namespace {

using namespace varlo_lv2;
using DISTRHO::UIExporter;

constexpr const char* kPluginUri = "urn:varlo:string";
constexpr const char* kUiUri = "urn:varlo:string#ui";

const void* featureData(const LV2_Feature* const* features, const char* uri) {
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (strcmp(features[i]->URI, uri) == 0) return features[i]->data;
    }
    return nullptr;
}

struct MidiAtom {
    LV2_Atom atom;
    uint8_t bytes[3];
};

class HostedWindow {
public:
    HostedWindow(LV2UI_Write_Function write, LV2UI_Controller controller, const LV2_URID_Map& map, const LV2_Feature* const* features)
        : m_write(write), m_controller(controller),
          m_touch(static_cast<const LV2UI_Touch*>(featureData(features, LV2_UI__touch))),
          m_resize(static_cast<const LV2UI_Resize*>(featureData(features, LV2_UI__resize))),
          m_event_transfer(map.map(map.handle, LV2_ATOM__eventTransfer)), m_midi_event(map.map(map.handle, LV2_MIDI__MidiEvent)) {}

    // After the constructor, so that the window's callbacks find everything above set.
    bool open(const char* bundle_path, uintptr_t parent, double rate, double scale, varlo_watch::Watch* watch) {
        m_own_window = parent == 0;
        m_ui = new (std::nothrow) UIExporter(this, parent, rate, editParameter, setParameter, nullptr, sendNote, setSize, nullptr,
                                             bundle_path, watch, scale);
        if (m_ui == nullptr) return false;
        if (m_own_window) m_ui->setWindowTitle(DISTRHO_PLUGIN_NAME);
        // A host that offers to follow the window's size hears it at once.
        if (m_resize != nullptr) m_resize->ui_resize(m_resize->handle, static_cast<int>(m_ui->getWidth()), static_cast<int>(m_ui->getHeight()));
        return true;
    }
    ~HostedWindow() { delete m_ui; }

    UIExporter& ui() { return *m_ui; }
    bool ownWindow() const { return m_own_window; }

    // A control port's value, from the host; the other ports (and port 27) are not the window's.
    void portEvent(uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
        const int control = portControl(port);
        if (format != 0 || size != sizeof(float) || control < 0) return;
        m_ui->parameterChanged(static_cast<uint32_t>(control), *static_cast<const float*>(buffer));
    }

private:
    static HostedWindow& of(void* self) { return *static_cast<HostedWindow*>(self); }

    static void editParameter(void* self, uint32_t index, bool started) {
        const HostedWindow& w = of(self);
        if (index >= instrument::CTL_COUNT || w.m_touch == nullptr) return;
        w.m_touch->touch(w.m_touch->handle, controlPort(static_cast<int>(index)), started);
    }

    static void setParameter(void* self, uint32_t index, float value) {
        const HostedWindow& w = of(self);
        if (index >= instrument::CTL_COUNT) return;
        w.m_write(w.m_controller, controlPort(static_cast<int>(index)), sizeof value, 0, &value);
    }

    static void sendNote(void* self, uint8_t channel, uint8_t note, uint8_t velocity) {
        const HostedWindow& w = of(self);
        if (channel > 0xF || note > 0x7F || velocity > 0x7F) return;
        MidiAtom event{{3, w.m_midi_event}, {static_cast<uint8_t>((velocity != 0 ? 0x90 : 0x80) | channel), note, velocity}};
        w.m_write(w.m_controller, PORT_MIDI_IN, sizeof(LV2_Atom) + 3, w.m_event_transfer, &event);
    }

    // The window changed its own size (a new scale factor).
    static void setSize(void* self, uint width, uint height) {
        const HostedWindow& w = of(self);
        if (w.m_resize != nullptr) w.m_resize->ui_resize(w.m_resize->handle, static_cast<int>(width), static_cast<int>(height));
    }

    LV2UI_Write_Function m_write;
    LV2UI_Controller m_controller;
    const LV2UI_Touch* m_touch;
    const LV2UI_Resize* m_resize;
    LV2_URID m_event_transfer, m_midi_event;
    bool m_own_window = false; // no ui:parent: the host shows and hides it (ui:showInterface)
    UIExporter* m_ui = nullptr;
};

// The plug-in's Watch, where the host lets the window reach the instance.
varlo_watch::Watch* watchFrom(const LV2_Feature* const* features) {
    const LV2_Handle instance = const_cast<void*>(featureData(features, LV2_INSTANCE_ACCESS_URI));
    const auto* data = static_cast<const LV2_Extension_Data_Feature*>(featureData(features, LV2_DATA_ACCESS_URI));
    if (instance == nullptr || data == nullptr || data->data_access == nullptr) return nullptr;
    const auto* access = static_cast<const WatchAccess*>(data->data_access(kWatchAccessUri));
    return access != nullptr && access->watch != nullptr ? access->watch(instance) : nullptr;
}

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* plugin_uri, const char* bundle_path, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
    const auto* map = static_cast<const LV2_URID_Map*>(featureData(features, LV2_URID__map));
    if (plugin_uri == nullptr || strcmp(plugin_uri, kPluginUri) != 0 || write == nullptr) return nullptr;
    if (map == nullptr) {
        fprintf(stderr, "varlo.lv2: the host gives the window no urid:map, which it requires\n");
        return nullptr;
    }
    // The rate does not change what the window shows; the scale factor sizes it (0: the
    // desktop's).
    double rate = 48000, scale = 0;
    const LV2_URID float_type = map->map(map->handle, LV2_ATOM__Float);
    const LV2_URID rate_key = map->map(map->handle, LV2_PARAMETERS__sampleRate);
    const LV2_URID scale_key = map->map(map->handle, LV2_UI__scaleFactor);
    if (const auto* options = static_cast<const LV2_Options_Option*>(featureData(features, LV2_OPTIONS__options))) {
        for (const LV2_Options_Option* o = options; o->key != 0; ++o) {
            if (o->type != float_type || o->size != sizeof(float) || o->value == nullptr) continue;
            const float value = *static_cast<const float*>(o->value);
            if (o->key == rate_key && value > 0) rate = value;
            if (o->key == scale_key && value >= 1 && value <= 8) scale = value;
        }
    }
    HostedWindow* window = new (std::nothrow) HostedWindow(write, controller, *map, features);
    if (window == nullptr) return nullptr;
    const uintptr_t parent = reinterpret_cast<uintptr_t>(featureData(features, LV2_UI__parent));
    if (!window->open(bundle_path, parent, rate, scale, watchFrom(features))) {
        delete window;
        return nullptr;
    }
    if (widget != nullptr) *widget = reinterpret_cast<LV2UI_Widget>(window->ui().getNativeWindowHandle());
    return window;
}

void cleanup(LV2UI_Handle handle) { delete static_cast<HostedWindow*>(handle); }

void portEvent(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
    static_cast<HostedWindow*>(handle)->portEvent(port, size, format, buffer);
}

// Not 0 once the window is closed (a window of its own, closed by its user).
int idle(LV2UI_Handle handle) {
    HostedWindow& w = *static_cast<HostedWindow*>(handle);
    const bool open = w.ui().plugin_idle();
    return open && (!w.ownWindow() || w.ui().isVisible()) ? 0 : 1;
}
int show(LV2UI_Handle handle) { return static_cast<HostedWindow*>(handle)->ui().setWindowVisible(true) ? 0 : 1; }
int hide(LV2UI_Handle handle) { return static_cast<HostedWindow*>(handle)->ui().setWindowVisible(false) ? 0 : 1; }

const void* extensionData(const char* uri) {
    static const LV2UI_Idle_Interface idle_interface = {idle};
    static const LV2UI_Show_Interface show_interface = {show, hide};
    if (strcmp(uri, LV2_UI__idleInterface) == 0) return &idle_interface;
    return strcmp(uri, LV2_UI__showInterface) == 0 ? &show_interface : nullptr;
}

const LV2UI_Descriptor kDescriptor = {kUiUri, instantiate, cleanup, portEvent, extensionData};

} // namespace

varlo_watch::Watch* varlo_watch::watchOf(void* plugin_instance) { return static_cast<Watch*>(plugin_instance); }

#define DISTRHO_IS_STANDALONE 0
#include "src/DistrhoUtils.cpp"

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) { return index == 0 ? &kDescriptor : nullptr; }
