// The VST3 plug-in in a host of our own, through the framework's own VST3 interfaces
// (travesty): the factory and its class, the controls among the parameters, and playing:
// the instrument's own samples to the bit for notes at their frames, nothing allocated
// inside process, a program that plays its preset, and a reactivation that starts afresh.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/events.h>
#include <travesty/factory.h>
#include <travesty/host.h>
#include <travesty/view.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "instrument/instrument.h"
#include "string_model/exports.h"
#include "tests/abi/digest.h"
#include "tests/plugins/allocation_count.h"
#include "tests/plugins/plugin_library.h"
#include "tests/plugins/stereo.h"
#ifdef VARLO_XVFB
#include <X11/Xlib.h>

#include "tests/support/children.h"
#include "tests/support/window_screenshot.h"
#endif
#ifdef VARLO_WINE_DISPLAY
#include "tests/plugins/win32_window.h"
#endif

namespace {

using namespace stereo;

constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 512;

std::string ascii(const int16_t* text) {
    std::string out;
    for (; *text != 0; ++text) out += static_cast<char>(*text);
    return out;
}

// The bundle's module, entered once for the program: this tree's, or the one
// VARLO_VST3_FILE names (the package's test points the same checks at the installed file).
const char* modulePath() {
    const char* chosen = getenv("VARLO_VST3_FILE");
    return chosen != nullptr && *chosen != '\0' ? chosen : VARLO_VST3_MODULE;
}

v3_plugin_factory** factory() {
    static v3_plugin_factory** found = []() -> v3_plugin_factory** {
        std::string error;
        void* library = plugin_library::open(modulePath(), error);
        if (library == nullptr) {
            ADD_FAILURE() << error;
            return nullptr;
        }
#if VARLO_COUNT_ALLOCATIONS && defined(_WIN32)
        if (count_allocations::watch(library) == 0) ADD_FAILURE() << modulePath() << ": no allocator among its imports to count";
#endif
            // A module is entered by its platform's function: InitDll on Windows, ModuleEntry
            // (given the library) on Linux.
#if defined(_WIN32)
        auto init = reinterpret_cast<bool (*)()>(plugin_library::symbol(library, "InitDll"));
        const bool entered = init != nullptr && init();
#else
        auto enter = reinterpret_cast<bool (*)(void*)>(plugin_library::symbol(library, "ModuleEntry"));
        const bool entered = enter != nullptr && enter(library);
#endif
        auto get = reinterpret_cast<v3_plugin_factory** (*)()>(plugin_library::symbol(library, "GetPluginFactory"));
        if (!entered || get == nullptr) {
            ADD_FAILURE() << modulePath() << ": no entry function or GetPluginFactory, or it does not enter";
            return nullptr;
        }
        return get();
    }();
    return found;
}

// An event list the plug-in reads, and an output parameter list that takes nothing.
struct EventList {
    const v3_event_list_cpp* table;
    const v3_event* events;
    uint32_t count;
};
v3_result V3_API noInterface(void*, const v3_tuid, void** obj) {
    *obj = nullptr;
    return V3_NO_INTERFACE;
}
uint32_t V3_API oneReference(void*) { return 1; }
uint32_t V3_API eventCount(void* self) { return static_cast<EventList*>(self)->count; }
v3_result V3_API eventAt(void* self, int32_t index, v3_event* event) {
    const EventList* list = static_cast<EventList*>(self);
    if (index < 0 || static_cast<uint32_t>(index) >= list->count) return V3_INVALID_ARG;
    *event = list->events[index];
    return V3_OK;
}
v3_result V3_API addNoEvent(void*, v3_event*) { return V3_NOT_IMPLEMENTED; }
const v3_event_list_cpp kEventListTable = {{noInterface, oneReference, oneReference}, {eventCount, eventAt, addNoEvent}};

// Parameter changes as a host sends them in process: one point a parameter, at frame 0.
struct ParamQueue {
    const v3_param_value_queue_cpp* table;
    v3_param_id id;
    double value;
};
v3_param_id V3_API queueId(void* self) { return static_cast<ParamQueue*>(self)->id; }
int32_t V3_API queuePoints(void*) { return 1; }
v3_result V3_API queuePoint(void* self, int32_t index, int32_t* offset, double* value) {
    if (index != 0) return V3_INVALID_ARG;
    *offset = 0;
    *value = static_cast<ParamQueue*>(self)->value;
    return V3_OK;
}
v3_result V3_API addNoPoint(void*, int32_t, double, int32_t*) { return V3_NOT_IMPLEMENTED; }
const v3_param_value_queue_cpp kParamQueueTable = {{noInterface, oneReference, oneReference}, {queueId, queuePoints, queuePoint, addNoPoint}};

struct ParamChanges {
    const v3_param_changes_cpp* table;
    std::vector<ParamQueue>* queues; // null: none
};
int32_t V3_API paramCount(void* self) {
    const ParamChanges* c = static_cast<ParamChanges*>(self);
    return c->queues != nullptr ? static_cast<int32_t>(c->queues->size()) : 0;
}
v3_param_value_queue** V3_API paramAt(void* self, int32_t index) {
    const ParamChanges* c = static_cast<ParamChanges*>(self);
    if (c->queues == nullptr || index < 0 || static_cast<size_t>(index) >= c->queues->size()) return nullptr;
    return reinterpret_cast<v3_param_value_queue**>(&(*c->queues)[static_cast<size_t>(index)]);
}
v3_param_value_queue** V3_API addNoParam(void*, v3_param_id*, int32_t*) { return nullptr; }
const v3_param_changes_cpp kParamChangesTable = {{noInterface, oneReference, oneReference}, {paramCount, paramAt, addNoParam}};

// A stream over bytes in memory, for a state saved and loaded.
struct StreamTable {
    v3_funknown unknown;
    v3_bstream stream;
};
struct Stream {
    const StreamTable* table;
    std::string bytes;
    size_t at = 0;
    size_t most = SIZE_MAX; // bytes a read or a write takes at most, as a host's stream may
};
v3_result V3_API streamRead(void* self, void* buffer, int32_t size, int32_t* done) {
    Stream* s = static_cast<Stream*>(self);
    const size_t n = std::min({static_cast<size_t>(std::max(size, 0)), s->bytes.size() - s->at, s->most});
    memcpy(buffer, s->bytes.data() + s->at, n);
    s->at += n;
    if (done != nullptr) *done = static_cast<int32_t>(n);
    return V3_OK;
}
v3_result V3_API streamWrite(void* self, void* buffer, int32_t size, int32_t* done) {
    Stream* s = static_cast<Stream*>(self);
    const size_t n = std::min(static_cast<size_t>(std::max(size, 0)), s->most);
    s->bytes.append(static_cast<const char*>(buffer), n);
    if (done != nullptr) *done = static_cast<int32_t>(n);
    return V3_OK;
}
v3_result V3_API streamSeek(void* self, int64_t pos, int32_t mode, int64_t* result) {
    Stream* s = static_cast<Stream*>(self);
    const int64_t base = mode == V3_SEEK_SET   ? 0
                         : mode == V3_SEEK_CUR ? static_cast<int64_t>(s->at)
                                               : static_cast<int64_t>(s->bytes.size());
    const int64_t to = std::max<int64_t>(0, std::min<int64_t>(base + pos, static_cast<int64_t>(s->bytes.size())));
    s->at = static_cast<size_t>(to);
    if (result != nullptr) *result = to;
    return V3_OK;
}
v3_result V3_API streamTell(void* self, int64_t* pos) {
    *pos = static_cast<int64_t>(static_cast<Stream*>(self)->at);
    return V3_OK;
}
const StreamTable kStreamTable = {{noInterface, oneReference, oneReference}, {streamRead, streamWrite, streamSeek, streamTell}};

v3_event noteEvent(int32_t frame, bool on, int key, int velocity) {
    v3_event e{};
    e.bus_index = 0;
    e.sample_offset = frame;
    e.type = on ? V3_EVENT_NOTE_ON : V3_EVENT_NOTE_OFF;
    // The framework truncates velocity times 127: half a step up gives the MIDI velocity.
    const float v = (static_cast<float>(velocity) + 0.5f) / 127.0f;
    if (on) e.note_on = {0, static_cast<int16_t>(key), 0.0f, v, 0, -1};
    else e.note_off = {0, static_cast<int16_t>(key), v, -1, 0.0f};
    return e;
}

// A host's frame around a view, with the run loop a view on Linux asks it for: it keeps
// the one timer the view registers, which the test runs itself (Frame::idle).
struct RunLoopTable {
    v3_funknown unknown;
    v3_run_loop loop;
};
struct FrameTable {
    v3_funknown unknown;
    v3_plugin_frame frame;
};
struct Frame;
struct RunLoop {
    const RunLoopTable* table;
    v3_timer_handler** timer = nullptr;
};
struct Frame {
    const FrameTable* table;
    RunLoop loop;
    void idle() {
        if (loop.timer != nullptr) v3_cpp_obj(loop.timer)->on_timer(loop.timer);
    }
};
v3_result V3_API frameInterface(void* self, const v3_tuid iid, void** obj) {
    Frame* f = static_cast<Frame*>(self);
    if (v3_tuid_match(iid, v3_run_loop_iid)) return *obj = &f->loop, V3_OK;
    if (v3_tuid_match(iid, v3_plugin_frame_iid) || v3_tuid_match(iid, v3_funknown_iid)) return *obj = f, V3_OK;
    return noInterface(self, iid, obj);
}
v3_result V3_API resizeView(void*, v3_plugin_view**, v3_view_rect*) { return V3_OK; }
v3_result V3_API takeHandler(void*, v3_event_handler**, int) { return V3_OK; }
v3_result V3_API dropHandler(void*, v3_event_handler**) { return V3_OK; }
v3_result V3_API takeTimer(void* self, v3_timer_handler** timer, uint64_t) {
    static_cast<RunLoop*>(self)->timer = timer;
    return V3_OK;
}
v3_result V3_API dropTimer(void* self, v3_timer_handler**) {
    static_cast<RunLoop*>(self)->timer = nullptr;
    return V3_OK;
}
// A host application that makes no messages: a view asks for one to reach its controller
// and goes on without (what it shows is not this test's).
struct HostTable {
    v3_funknown unknown;
    v3_host_application app;
};
struct Host {
    const HostTable* table;
};
v3_result V3_API hostInterface(void* self, const v3_tuid iid, void** obj) {
    if (v3_tuid_match(iid, v3_host_application_iid) || v3_tuid_match(iid, v3_funknown_iid)) return *obj = self, V3_OK;
    return noInterface(self, iid, obj);
}
v3_result V3_API hostName(void*, v3_str_128 name) {
    const char* text = "varlo test host";
    for (size_t i = 0; i <= strlen(text); ++i) name[i] = static_cast<int16_t>(text[i]);
    return V3_OK;
}
v3_result V3_API makeNothing(void*, v3_tuid, v3_tuid, void** obj) {
    *obj = nullptr;
    return V3_NOT_IMPLEMENTED;
}
const HostTable kHostTable = {{hostInterface, oneReference, oneReference}, {hostName, makeNothing}};

const FrameTable kFrameTable = {{frameInterface, oneReference, oneReference}, {resizeView}};
const RunLoopTable kRunLoopTable = {{noInterface, oneReference, oneReference}, {takeHandler, dropHandler, takeTimer, dropTimer}};

// One instance: the component, its processor and its controller (one object here).
class Plugin {
public:
    // `context`: the host application the component is initialised with (none by default).
    explicit Plugin(v3_funknown** context = nullptr) {
        v3_plugin_factory** f = factory();
        if (f == nullptr) return;
        v3_class_info info{};
        if (v3_cpp_obj(f)->get_class_info(f, 0, &info) != V3_OK) return;
        void* made = nullptr;
        if (v3_cpp_obj(f)->create_instance(f, info.class_id, v3_component_iid, &made) != V3_OK || made == nullptr) return;
        m_component = static_cast<v3_component**>(made);
        if (v3_cpp_obj_initialize(m_component, context) != V3_OK) {
            ADD_FAILURE() << "the component does not initialise";
            return;
        }
        v3_cpp_obj_query_interface(m_component, v3_audio_processor_iid, &m_processor);
        v3_cpp_obj_query_interface(m_component, v3_edit_controller_iid, &m_controller);
        if (m_processor == nullptr || m_controller == nullptr) ADD_FAILURE() << "no audio processor or controller";
    }
    ~Plugin() {
        if (m_component == nullptr) return;
        if (m_active) deactivate();
        if (m_processor != nullptr) v3_cpp_obj_unref(m_processor);
        if (m_controller != nullptr) v3_cpp_obj_unref(m_controller);
        v3_cpp_obj_terminate(m_component);
        v3_cpp_obj_unref(m_component);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool valid() const { return m_processor != nullptr && m_controller != nullptr; }
    v3_edit_controller** controller() const { return m_controller; }

    bool activate() {
        v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, kBlock, kRate};
        if (v3_cpp_obj(m_processor)->setup_processing(m_processor, &setup) != V3_OK) return false;
        v3_cpp_obj(m_component)->activate_bus(m_component, V3_AUDIO, V3_OUTPUT, 0, true);
        v3_cpp_obj(m_component)->activate_bus(m_component, V3_EVENT, V3_INPUT, 0, true);
        if (v3_cpp_obj(m_component)->set_active(m_component, true) != V3_OK) return false;
        m_active = v3_cpp_obj(m_processor)->set_processing(m_processor, true) == V3_OK;
        return m_active;
    }
    void deactivate() {
        v3_cpp_obj(m_processor)->set_processing(m_processor, false);
        v3_cpp_obj(m_component)->set_active(m_component, false);
        m_active = false;
    }

    // `frames` samples in blocks of kBlock, each event in the block of its frame, `between`
    // (if any) after each block; counts the allocations made inside process().
    Stereo play(const std::vector<v3_event>& events, int32_t frames, std::vector<ParamQueue>* changes = nullptr,
                const std::function<void()>& between = nullptr) {
        Stereo out{std::vector<float>(static_cast<size_t>(frames)), std::vector<float>(static_cast<size_t>(frames))};
        std::vector<v3_event> inBlock;
        inBlock.reserve(events.size());
        size_t next = 0;
        for (int32_t start = 0; start < frames; start += kBlock) {
            const int32_t n = std::min(kBlock, frames - start);
            inBlock.clear();
            for (; next < events.size() && events[next].sample_offset < start + n; ++next) {
                inBlock.push_back(events[next]);
                inBlock.back().sample_offset -= start;
            }
            EventList list{&kEventListTable, inBlock.data(), static_cast<uint32_t>(inBlock.size())};
            ParamChanges in{&kParamChangesTable, start == 0 ? changes : nullptr};
            ParamChanges none{&kParamChangesTable, nullptr};
            auto* listObject = reinterpret_cast<v3_event_list**>(&list);
            auto* inObject = reinterpret_cast<v3_param_changes**>(&in);
            auto* outObject = reinterpret_cast<v3_param_changes**>(&none);
            float* channels[2] = {&out.left[static_cast<size_t>(start)], &out.right[static_cast<size_t>(start)]};
            v3_audio_bus_buffers bus{};
            bus.num_channels = 2;
            bus.channel_buffers_32 = channels;
            v3_process_data data{};
            data.process_mode = V3_REALTIME;
            data.symbolic_sample_size = V3_SAMPLE_32;
            data.nframes = n;
            data.num_output_buses = 1;
            data.outputs = &bus;
            data.input_events = listObject;
            data.input_params = inObject;
            data.output_params = outObject;
            const long before = count_allocations::calls();
            count_allocations::counting(true);
            const v3_result result = v3_cpp_obj(m_processor)->process(m_processor, &data);
            count_allocations::counting(false);
            m_allocations += count_allocations::calls() - before;
            EXPECT_EQ(result, V3_OK);
            if (between) between();
        }
        return out;
    }
    long allocations() const { return m_allocations; }

    bool saveState(std::string& bytes, size_t most = SIZE_MAX) {
        Stream stream{&kStreamTable, {}, 0, most};
        auto* object = reinterpret_cast<v3_bstream**>(&stream);
        const bool saved = v3_cpp_obj(m_component)->get_state(m_component, object) == V3_OK;
        bytes = stream.bytes;
        return saved;
    }
    // As a host loads a state: into the component, then the same into the controller.
    bool loadState(const std::string& bytes, size_t most = SIZE_MAX) {
        Stream stream{&kStreamTable, bytes, 0, most};
        auto* object = reinterpret_cast<v3_bstream**>(&stream);
        if (v3_cpp_obj(m_component)->set_state(m_component, object) != V3_OK) return false;
        stream.at = 0;
        return v3_cpp_obj(m_controller)->set_component_state(m_controller, object) == V3_OK;
    }

private:
    v3_component** m_component = nullptr;
    v3_audio_processor** m_processor = nullptr;
    v3_edit_controller** m_controller = nullptr;
    bool m_active = false;
    long m_allocations = 0;
};

struct Note {
    int32_t on, off;
    int key, velocity;
};
const std::vector<Note> kPhrase = {{100, 20000, 57, 90}, {12000, 30000, 60, 127}, {30000, 45000, 64, 40}, {30001, 45000, 67, 70}, {35000, 47000, 71, 110}};
constexpr int32_t kFrames = 54000;

std::vector<v3_event> vst3Events() {
    std::vector<std::pair<int32_t, v3_event>> timed;
    for (const Note& n : kPhrase) {
        timed.push_back({n.on, noteEvent(n.on, true, n.key, n.velocity)});
        timed.push_back({n.off, noteEvent(n.off, false, n.key, 0)});
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<v3_event> out;
    for (const auto& t : timed) out.push_back(t.second);
    return out;
}

// The same phrase played straight into the instrument (the model linked in), on a preset
// and then `settings` (control, value).
Stereo instrumentSamples(const char* preset, const std::vector<std::pair<int, double>>* settings = nullptr) {
    std::vector<instrument::Event> all;
    for (const v3_event& e : vst3Events()) {
        const bool on = e.type == V3_EVENT_NOTE_ON;
        const int key = on ? e.note_on.pitch : e.note_off.pitch;
        const int velocity = static_cast<int>((on ? e.note_on.velocity : e.note_off.velocity) * 127);
        all.push_back({static_cast<uint32_t>(e.sample_offset), 3, {static_cast<uint8_t>(on ? 0x90 : 0x80), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)}});
    }
    return instrumentPlays(all, kFrames, kBlock, kRate, [&](instrument::Instrument& synth) {
        if (preset != nullptr) synth.applyPreset(*instrument::findPreset(preset));
        if (settings != nullptr) {
            for (const auto& setting : *settings) synth.set(setting.first, static_cast<float>(setting.second));
        }
    });
}

TEST(Vst3, TheFactoryMakesAnInstrument) {
    v3_plugin_factory** f = factory();
    ASSERT_NE(f, nullptr);
    ASSERT_GE(v3_cpp_obj(f)->num_classes(f), 1);
    v3_class_info info{};
    ASSERT_EQ(v3_cpp_obj(f)->get_class_info(f, 0, &info), V3_OK);
    EXPECT_STREQ(info.category, "Audio Module Class");
    EXPECT_STREQ(info.name, "varlo bowed string");
    v3_plugin_factory_2** f2 = nullptr;
    ASSERT_EQ(v3_cpp_obj_query_interface(f, v3_plugin_factory_2_iid, &f2), V3_OK);
    v3_class_info_2 info2{};
    ASSERT_EQ(v3_cpp_obj(f2)->get_class_info_2(f2, 0, &info2), V3_OK);
    EXPECT_STREQ(info2.sub_categories, "Instrument|Synth");
    EXPECT_STREQ(info2.version, VARLO_VERSION);
    v3_cpp_obj_unref(f2);
}

// Every control is a parameter under its name, with its default; the program list holds
// the presets.
TEST(Vst3, TheControlsAndProgramsAreParameters) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    v3_edit_controller** c = p.controller();
    std::vector<std::string> titles;
    int programs = 0;
    for (int32_t i = 0, n = v3_cpp_obj(c)->get_parameter_count(c); i < n; ++i) {
        v3_param_info info{};
        ASSERT_EQ(v3_cpp_obj(c)->get_parameter_info(c, i, &info), V3_OK);
        if (info.flags & V3_PARAM_PROGRAM_CHANGE) {
            ++programs;
            EXPECT_EQ(info.step_count, instrument::presetCount() - 1);
        }
        if (info.flags & V3_PARAM_IS_HIDDEN) continue;
        titles.push_back(ascii(info.title));
        for (int k = 0; k < instrument::CTL_COUNT; ++k) {
            const instrument::ControlInfo& want = instrument::controlInfo(k);
            if (titles.back() != want.name) continue;
            const double plain = v3_cpp_obj(c)->normalised_parameter_to_plain(c, info.param_id, info.default_normalised_value);
            EXPECT_NEAR(plain, want.fallback, 1e-5 * std::max(1.0f, fabsf(want.maximum - want.minimum))) << want.name;
        }
    }
    EXPECT_EQ(programs, 1);
    for (int k = 0; k < instrument::CTL_COUNT; ++k) {
        EXPECT_NE(std::find(titles.begin(), titles.end(), instrument::controlInfo(k).name), titles.end())
            << "no parameter " << instrument::controlInfo(k).name;
    }
}

TEST(Vst3, PlaysTheInstrumentsOwnSamplesWithoutAllocating) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    ASSERT_TRUE(p.activate());
    const Stereo got = p.play(vst3Events(), kFrames);
    EXPECT_EQ(p.allocations(), 0) << "allocations inside process()";
    EXPECT_GT(peak(got.left), 0.01);
    EXPECT_GT(peak(got.right), 0.01);
    EXPECT_LE(peak(got.left), 1.0);
    EXPECT_LE(peak(got.right), 1.0);
    expectSameBits(got, instrumentSamples(nullptr), "the plug-in against the instrument");
}

#if VARLO_COUNT_ALLOCATIONS
// The count sees what the plug-in allocates (making an instance does), so that its zeros
// inside process mean something.
TEST(Vst3, TheAllocationCountSeesThePluginAllocate) {
    const long before = count_allocations::calls();
    count_allocations::counting(true);
    bool made = false;
    {
        Plugin p;
        made = p.valid();
    }
    count_allocations::counting(false);
    ASSERT_TRUE(made);
    EXPECT_GT(count_allocations::calls() - before, 0);
}
#endif

#if defined(VARLO_XVFB) || defined(VARLO_WINE_DISPLAY)
// The controller's view of `p`, `frame` its host frame, attached inside `parent` (a window
// of the host's on `platform`), and the size it gives (at least 640 x 360); null, the
// failure the test's, where a step refuses.
v3_plugin_view** attachedView(Plugin& p, Frame& frame, void* parent, const char* platform, v3_view_rect& rect) {
    v3_edit_controller** controller = p.controller();
    v3_plugin_view** view = v3_cpp_obj(controller)->create_view(controller, "editor");
    if (view == nullptr) {
        ADD_FAILURE() << "the controller makes no view";
        return nullptr;
    }
    const char* refused = nullptr;
    if (v3_cpp_obj(view)->is_platform_type_supported(view, platform) != V3_OK) refused = "the platform";
    else if (v3_cpp_obj(view)->set_frame(view, reinterpret_cast<v3_plugin_frame**>(&frame)) != V3_OK) refused = "its frame";
    else if (v3_cpp_obj(view)->attached(view, parent, platform) != V3_OK) refused = "to be attached";
    if (refused != nullptr) {
        ADD_FAILURE() << "the view refuses " << refused << " (" << platform << ")";
        v3_cpp_obj_unref(view);
        return nullptr;
    }
    EXPECT_EQ(v3_cpp_obj(view)->get_size(view, &rect), V3_OK);
    EXPECT_GE(rect.right - rect.left, 640);
    EXPECT_GE(rect.bottom - rect.top, 360);
    return view;
}
#endif

#ifdef VARLO_XVFB
// With its window open (the controller's view embedded in a window of the host's on a
// virtual display, idling on the host's timer between blocks), the plug-in takes a picture
// for it after its blocks: still the instrument's own samples, nothing allocated in
// process. Before that, the view is a child of the host's window, shown at its size, drawn
// as the layout puts it.
TEST(Vst3, WithItsWindowOpenPlaysTheSameSamplesWithoutAllocating) {
    children::VirtualDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(VARLO_XVFB, VARLO_VST3_WORK "/xvfb.log", error)) << error;
    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    const ::Window parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1000, 700, 0, 0, 0);
    XMapWindow(x, parent);
    XSync(x, False);
    Host host{&kHostTable};
    Plugin p(reinterpret_cast<v3_funknown**>(&host));
    ASSERT_TRUE(p.valid());
    Frame frame{&kFrameTable, {&kRunLoopTable}};
    v3_view_rect rect{};
    v3_plugin_view** view = attachedView(p, frame, reinterpret_cast<void*>(parent), V3_VIEW_PLATFORM_TYPE_X11, rect);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(frame.loop.timer, nullptr) << "the view registers no timer";
    EXPECT_EQ(v3_cpp_obj(view)->can_resize(view), V3_TRUE);
    // Shown and drawn before it plays (its strings at rest, as the layout's check wants them).
    for (int i = 0; i < 30; ++i) {
        frame.idle();
        children::sleepFor(0.02);
    }
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(XQueryTree(x, parent, &root, &up, &children, &count));
    const ::Window window = count == 1 ? children[0] : 0;
    if (children != nullptr) XFree(children);
    ASSERT_NE(window, 0u) << "the host's window holds " << count << " windows, not the view's one";
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(x, window, &a));
    EXPECT_EQ(a.map_state, IsViewable) << "the view's window is not shown";
    EXPECT_EQ(a.width, rect.right - rect.left);
    EXPECT_EQ(a.height, rect.bottom - rect.top);
    const window_screenshot::Image image =
        window_screenshot::screenshot(VARLO_XWD, std::to_string(window), VARLO_VST3_WORK "/embedded.xwd");
    ASSERT_EQ(image.width, a.width);
    window_screenshot::expectEveryGroupWhereTheLayoutPutsIt(image);

    ASSERT_TRUE(p.activate());
    const Stereo got = p.play(vst3Events(), kFrames, nullptr, [&] { frame.idle(); });
    EXPECT_EQ(p.allocations(), 0) << "allocations inside process()";
    expectSameBits(got, instrumentSamples(nullptr), "the plug-in with its window against the instrument");

    EXPECT_EQ(v3_cpp_obj(view)->removed(view), V3_OK);
    v3_cpp_obj_unref(view);
    XDestroyWindow(x, parent);
    XCloseDisplay(x);
}
#endif

#ifdef VARLO_WINE_DISPLAY
// The same under Wine, through Win32 and WGL, on the virtual display that this test's
// command starts (plugins.vst3_window_under_wine), the view made inside a window of the
// host's as Windows hosts make it: besides, it opens there at the view's size. (What a
// child window shows through OpenGL cannot be read back under Wine: the CLAP's floating
// window's picture is.) There the view idles on a Win32 timer of its own, not on the
// host's run loop: the host hands it its messages between the blocks.
TEST(Vst3Window, OpensInTheHostsWindowAtItsSizeAndPlaysTheSameSamplesWithoutAllocating) {
    Host host{&kHostTable};
    Plugin p(reinterpret_cast<v3_funknown**>(&host));
    ASSERT_TRUE(p.valid());
    const win32_window::HostWindow parent;
    ASSERT_NE(parent.get(), nullptr);
    Frame frame{&kFrameTable, {&kRunLoopTable}};
    v3_view_rect rect{};
    v3_plugin_view** view = attachedView(p, frame, parent.get(), V3_VIEW_PLATFORM_TYPE_HWND, rect);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(p.activate());
    const Stereo got = p.play(vst3Events(), kFrames, nullptr, win32_window::dispatch);
    EXPECT_EQ(p.allocations(), 0) << "allocations inside process()";
    expectSameBits(got, instrumentSamples(nullptr), "the plug-in with its window against the instrument");
    win32_window::dispatchFor(500);
    const HWND window = parent.plugin();
    EXPECT_NE(window, nullptr) << "no window of the plug-in's in the host's";
    if (window != nullptr) {
        EXPECT_TRUE(IsWindowVisible(window));
        const SIZE size = win32_window::clientSize(window);
        EXPECT_EQ(size.cx, rect.right - rect.left);
        EXPECT_EQ(size.cy, rect.bottom - rect.top);
    }
    EXPECT_EQ(v3_cpp_obj(view)->removed(view), V3_OK);
    v3_cpp_obj_unref(view);
}
#endif

// A program chosen through the controller plays its preset, as the instrument does.
TEST(Vst3, AProgramPlaysItsPreset) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    v3_edit_controller** c = p.controller();
    int index = -1;
    for (int i = 0; i < instrument::presetCount(); ++i)
        if (strcmp(instrument::preset(i).symbol, "detache") == 0) index = i;
    ASSERT_GE(index, 0);
    bool chosen = false;
    for (int32_t i = 0, n = v3_cpp_obj(c)->get_parameter_count(c); i < n && !chosen; ++i) {
        v3_param_info info{};
        ASSERT_EQ(v3_cpp_obj(c)->get_parameter_info(c, i, &info), V3_OK);
        if (!(info.flags & V3_PARAM_PROGRAM_CHANGE)) continue;
        ASSERT_EQ(v3_cpp_obj(c)->set_parameter_normalised(c, info.param_id, static_cast<double>(index) / info.step_count), V3_OK);
        chosen = true;
    }
    ASSERT_TRUE(chosen) << "no program parameter";
    ASSERT_TRUE(p.activate());
    const Stereo got = p.play(vst3Events(), kFrames);
    EXPECT_EQ(p.allocations(), 0);
    expectSameBits(got, instrumentSamples("detache"), "the program against the preset");
}

// Parameters a host sends in process are saved with the component's state; a fresh
// instance that loads it has the same values and plays what the instrument plays with them.
TEST(Vst3, AStateLoadedElsewherePlaysTheSame) {
    Plugin a, b;
    ASSERT_TRUE(a.valid() && b.valid());
    v3_edit_controller** c = a.controller();
    const std::vector<std::pair<int, double>> settings = {
        {instrument::CTL_LEVEL, -7.25}, {instrument::CTL_B_POS, 2.5}, {instrument::CTL_MODE, 1.0}};
    std::vector<ParamQueue> changes;
    for (const auto& setting : settings) {
        const char* name = instrument::controlInfo(setting.first).name;
        for (int32_t i = 0, n = v3_cpp_obj(c)->get_parameter_count(c); i < n; ++i) {
            v3_param_info info{};
            ASSERT_EQ(v3_cpp_obj(c)->get_parameter_info(c, i, &info), V3_OK);
            if (ascii(info.title) == name)
                changes.push_back({&kParamQueueTable, info.param_id,
                                   v3_cpp_obj(c)->plain_parameter_to_normalised(c, info.param_id, setting.second)});
        }
    }
    ASSERT_EQ(changes.size(), settings.size());
    ASSERT_TRUE(a.activate());
    a.play({}, 64, &changes);
    std::string state;
    ASSERT_TRUE(a.saveState(state));
    EXPECT_NE(state.find(std::string("level\0-7.25\0", 12)), std::string::npos) << "the state does not hold the level";

    ASSERT_TRUE(b.loadState(state));
    v3_edit_controller** d = b.controller();
    for (size_t i = 0; i < changes.size(); ++i) {
        const double plain = v3_cpp_obj(d)->normalised_parameter_to_plain(d, changes[i].id, v3_cpp_obj(d)->get_parameter_normalised(d, changes[i].id));
        EXPECT_NEAR(plain, settings[i].second, 1e-4) << instrument::controlInfo(settings[i].first).name;
    }
    ASSERT_TRUE(b.activate());
    const Stereo got = b.play(vst3Events(), kFrames);
    EXPECT_GT(peak(got.left), 0.01);
    expectSameBits(got, instrumentSamples(nullptr, &settings), "the loaded state against the instrument");
}

// A host's stream may take or give a few bytes a call: the state saved and loaded through
// such streams is the same, and plays the same; one that is not whole, or not ours, is
// refused and changes nothing.
TEST(Vst3, AStateSurvivesStreamsThatTakeAFewBytesACall) {
    Plugin a;
    ASSERT_TRUE(a.valid());
    v3_edit_controller** c = a.controller();
    std::vector<ParamQueue> changes;
    for (int32_t i = 0, n = v3_cpp_obj(c)->get_parameter_count(c); i < n; ++i) {
        v3_param_info info{};
        ASSERT_EQ(v3_cpp_obj(c)->get_parameter_info(c, i, &info), V3_OK);
        if (ascii(info.title) == instrument::controlInfo(instrument::CTL_B_POS).name)
            changes.push_back({&kParamQueueTable, info.param_id, v3_cpp_obj(c)->plain_parameter_to_normalised(c, info.param_id, 2.5)});
    }
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_TRUE(a.activate());
    a.play({}, 64, &changes);
    std::string whole;
    ASSERT_TRUE(a.saveState(whole));
    for (size_t most : {1u, 3u, 64u}) {
        std::string bytes;
        ASSERT_TRUE(a.saveState(bytes, most)) << most;
        EXPECT_EQ(bytes, whole) << "saved " << most << " bytes a call";
        Plugin b;
        ASSERT_TRUE(b.valid());
        ASSERT_TRUE(b.loadState(whole, most)) << most;
        std::string again;
        ASSERT_TRUE(b.saveState(again));
        EXPECT_EQ(again, whole) << "loaded " << most << " bytes a call";
    }
    for (const std::string& bad : {std::string(), whole.substr(0, whole.size() / 2), std::string("not a state of this plug-in\xfe", 29)}) {
        Plugin b;
        ASSERT_TRUE(b.valid());
        std::string before, after;
        ASSERT_TRUE(b.saveState(before));
        EXPECT_FALSE(b.loadState(bad)) << bad.size() << " bytes";
        ASSERT_TRUE(b.saveState(after));
        EXPECT_EQ(after, before) << bad.size() << " bytes";
    }
}

TEST(Vst3, ReactivationGivesTheSameSamplesAgain) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    ASSERT_TRUE(p.activate());
    const Stereo first = p.play(vst3Events(), kFrames);
    p.deactivate();
    ASSERT_TRUE(p.activate());
    expectSameBits(first, p.play(vst3Events(), kFrames), "after reactivation");
}

} // namespace

// With --digest: the digest of the plug-in's samples for the phrase, which a Windows tree
// compares with the Linux tree's (compare_plugin_digests.sh). Otherwise the tests.
int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--digest") == 0) {
        Plugin p;
        if (!p.valid() || !p.activate()) return 1;
        const Stereo got = p.play(vst3Events(), kFrames);
        Digest left, right;
        for (size_t i = 0; i < got.left.size(); ++i) {
            left.add(got.left[i]);
            right.add(got.right[i]);
        }
        printf("vst3 defaults: %016llx %016llx, %lld %lld non-zero\n", static_cast<unsigned long long>(left.hash),
               static_cast<unsigned long long>(right.hash), static_cast<long long>(left.nonzero), static_cast<long long>(right.nonzero));
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
