// The CLAP plug-in in a host of our own: the file's entry and factory, the descriptor, the
// ports and parameters against the instrument's own tables, and playing: notes at their
// frames, nothing allocated while processing, the instrument's own samples, the same
// samples again after a reactivation and after a state is saved and loaded elsewhere, and
// with the plug-in's window open (on a virtual display).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin-features.h>

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "instrument/instrument.h"
#include "string_model/exports.h"
#include "plugins/varlo/layout.h"
#include "tests/abi/digest.h"
#include "tests/plugins/allocation_count.h"
#include "tests/plugins/plugin_library.h"
#include "tests/plugins/stereo.h"
#ifdef VARLO_XVFB
#include "tests/support/children.h"
#endif
#ifdef VARLO_WINE_DISPLAY
#include "tests/plugins/win32_window.h"
#endif

namespace {

using namespace stereo;

constexpr double kRate = 48000.0;
constexpr uint32_t kMaxBlock = 512;
constexpr const char* kId = "varlo.bowed-string";

// The plug-in file, opened once for the program: this tree's, or the one VARLO_CLAP_FILE
// names (the package's test points the same checks at the installed file).
const char* clapPath() {
    const char* chosen = getenv("VARLO_CLAP_FILE");
    return chosen != nullptr && *chosen != '\0' ? chosen : VARLO_CLAP_PATH;
}

const clap_plugin_entry_t* entry() {
    static const clap_plugin_entry_t* found = []() -> const clap_plugin_entry_t* {
        std::string error;
        void* library = plugin_library::open(clapPath(), error);
        if (library == nullptr) {
            ADD_FAILURE() << error;
            return nullptr;
        }
#if VARLO_COUNT_ALLOCATIONS && defined(_WIN32)
        if (count_allocations::watch(library) == 0) ADD_FAILURE() << clapPath() << ": no allocator among its imports to count";
#endif
        auto* e = static_cast<const clap_plugin_entry_t*>(plugin_library::symbol(library, "clap_entry"));
        if (e == nullptr || !e->init(clapPath())) {
            ADD_FAILURE() << clapPath() << ": no clap_entry, or it does not initialise";
            return nullptr;
        }
        return e;
    }();
    return found;
}

const clap_plugin_factory_t* factory() {
    const clap_plugin_entry_t* e = entry();
    return e != nullptr ? static_cast<const clap_plugin_factory_t*>(e->get_factory(CLAP_PLUGIN_FACTORY_ID)) : nullptr;
}

// A host's side of a floating window: it takes every request, and its one timer is
// run by the test itself (Plugin::idle).
void CLAP_ABI guiChanged(const clap_host_t*) {}
bool CLAP_ABI guiResize(const clap_host_t*, uint32_t, uint32_t) { return true; }
bool CLAP_ABI guiRequest(const clap_host_t*) { return true; }
void CLAP_ABI guiClosed(const clap_host_t*, bool) {}
const clap_host_gui_t kHostGui = {guiChanged, guiResize, guiRequest, guiRequest, guiClosed};
constexpr clap_id kTimer = 1;
bool CLAP_ABI registerTimer(const clap_host_t*, uint32_t, clap_id* id) { return *id = kTimer, true; }
bool CLAP_ABI unregisterTimer(const clap_host_t*, clap_id) { return true; }
const clap_host_timer_support_t kHostTimer = {registerTimer, unregisterTimer};

const void* CLAP_ABI hostExtension(const clap_host_t*, const char* id) {
    if (strcmp(id, CLAP_EXT_GUI) == 0) return &kHostGui;
    if (strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &kHostTimer;
    return nullptr;
}
void CLAP_ABI hostRequest(const clap_host_t*) {}
const clap_host_t kHost = {CLAP_VERSION, nullptr, "varlo test host", "varlo", "", "1", hostExtension,
                           hostRequest, hostRequest, hostRequest};

// One event of any kind this host sends, in a list the plug-in reads.
union AnyEvent {
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_midi_t midi;
    clap_event_param_value_t param;
};

AnyEvent midi(uint32_t frame, uint8_t status, uint8_t a, uint8_t b) {
    AnyEvent e{};
    e.midi.header = {sizeof(clap_event_midi_t), frame, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    e.midi.port_index = 0;
    e.midi.data[0] = status;
    e.midi.data[1] = a;
    e.midi.data[2] = b;
    return e;
}
AnyEvent note(uint32_t frame, uint16_t type, int key, double velocity) {
    AnyEvent e{};
    e.note.header = {sizeof(clap_event_note_t), frame, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    e.note.note_id = -1;
    e.note.port_index = 0;
    e.note.channel = 0;
    e.note.key = static_cast<int16_t>(key);
    e.note.velocity = velocity;
    return e;
}
AnyEvent param(uint32_t frame, clap_id id, double value) {
    AnyEvent e{};
    e.param.header = {sizeof(clap_event_param_value_t), frame, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param.param_id = id;
    e.param.cookie = nullptr;
    e.param.note_id = -1;
    e.param.port_index = -1;
    e.param.channel = -1;
    e.param.key = -1;
    e.param.value = value;
    return e;
}

struct EventList {
    const AnyEvent* events;
    uint32_t count;
};
uint32_t CLAP_ABI listSize(const clap_input_events_t* list) { return static_cast<const EventList*>(list->ctx)->count; }
const clap_event_header_t* CLAP_ABI listGet(const clap_input_events_t* list, uint32_t index) {
    const EventList* l = static_cast<const EventList*>(list->ctx);
    return index < l->count ? &l->events[index].header : nullptr;
}
bool CLAP_ABI pushNothing(const clap_output_events_t*, const clap_event_header_t*) { return true; }

// One instance of the plug-in and what a host keeps for it.
class Plugin {
public:
    Plugin() {
        const clap_plugin_factory_t* f = factory();
        if (f == nullptr) return;
        m_plugin = f->create_plugin(f, &kHost, kId);
        if (m_plugin == nullptr || !m_plugin->init(m_plugin)) {
            ADD_FAILURE() << "the factory makes no working " << kId;
            m_plugin = nullptr;
        }
    }
    ~Plugin() {
        if (m_plugin == nullptr) return;
        if (m_active) deactivate();
        m_plugin->destroy(m_plugin);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool valid() const { return m_plugin != nullptr; }
    const clap_plugin_t* get() const { return m_plugin; }
    template <typename T>
    const T* extension(const char* id) const {
        return static_cast<const T*>(m_plugin->get_extension(m_plugin, id));
    }

    bool activate(double rate = kRate) {
        m_active = m_plugin->activate(m_plugin, rate, 1, kMaxBlock) && m_plugin->start_processing(m_plugin);
        return m_active;
    }
    void deactivate() {
        m_plugin->stop_processing(m_plugin);
        m_plugin->deactivate(m_plugin);
        m_active = false;
    }

    // `frames` samples in blocks of `block` (the last one shorter), each event in the
    // block of its frame, `between` (if any) after each block, what the plug-in sends into
    // `sent` (if any). Counts the allocations made inside process().
    Stereo play(std::vector<AnyEvent> events, uint32_t frames, uint32_t block = kMaxBlock,
                const std::function<void()>& between = nullptr, const clap_output_events_t* sent = nullptr) {
        return play(events, frames, std::vector<uint32_t>{block}, 0.0f, between, sent);
    }
    // The same in blocks of the sizes given, in turn, into output buffers that hold `fill`
    // before each block (a host's buffers hold anything).
    Stereo play(std::vector<AnyEvent> events, uint32_t frames, const std::vector<uint32_t>& blocks, float fill = 0.0f,
                const std::function<void()>& between = nullptr, const clap_output_events_t* sent = nullptr) {
        Stereo out{std::vector<float>(frames, fill), std::vector<float>(frames, fill)};
        std::vector<AnyEvent> inBlock;
        inBlock.reserve(events.size());
        size_t next = 0;
        size_t turn = 0;
        for (uint32_t start = 0, n = 0; start < frames; start += n) {
            n = std::min(blocks[turn++ % blocks.size()], frames - start);
            inBlock.clear();
            for (; next < events.size() && events[next].header.time < start + n; ++next) {
                inBlock.push_back(events[next]);
                inBlock.back().header.time -= start;
            }
            EventList list{inBlock.data(), static_cast<uint32_t>(inBlock.size())};
            const clap_input_events_t in{&list, listSize, listGet};
            const clap_output_events_t outEvents{nullptr, pushNothing};
            float* channels[2] = {&out.left[start], &out.right[start]};
            clap_audio_buffer_t buffer{};
            buffer.data32 = channels;
            buffer.channel_count = 2;
            clap_process_t process{};
            process.steady_time = m_clock;
            process.frames_count = n;
            process.audio_outputs = &buffer;
            process.audio_outputs_count = 1;
            process.in_events = &in;
            process.out_events = sent != nullptr ? sent : &outEvents;
            const long before = count_allocations::calls();
            count_allocations::counting(true);
            const clap_process_status status = m_plugin->process(m_plugin, &process);
            count_allocations::counting(false);
            m_allocations += count_allocations::calls() - before;
            EXPECT_NE(status, CLAP_PROCESS_ERROR);
            m_clock += n;
            if (between) between();
        }
        return out;
    }
    long allocations() const { return m_allocations; }

private:
    const clap_plugin_t* m_plugin = nullptr;
    bool m_active = false;
    int64_t m_clock = 0;
    long m_allocations = 0;
};

// A phrase in raw MIDI: notes apart and together, the mod wheel, a bend, pressure.
std::vector<AnyEvent> phrase() {
    return {midi(100, 0x90, 57, 90), midi(12000, 0x90, 60, 127), midi(12010, 0x80, 57, 0),
            midi(15000, 0xB0, 1, 100), midi(20000, 0xE0, 0, 80), midi(24000, 0x80, 60, 0),
            midi(30000, 0x90, 64, 40), midi(30000, 0x90, 67, 70), midi(30001, 0x90, 71, 110),
            midi(35000, 0xD0, 90, 0), midi(45000, 0x80, 64, 0), midi(45000, 0x80, 67, 0),
            midi(47000, 0x80, 71, 0)};
}
constexpr uint32_t kPhraseFrames = 54000;

TEST(Clap, TheFileHoldsOneInstrumentWithItsDescriptor) {
    const clap_plugin_factory_t* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(clap_version_is_compatible(entry()->clap_version));
    ASSERT_EQ(f->get_plugin_count(f), 1u);
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(clap_version_is_compatible(d->clap_version));
    EXPECT_STREQ(d->id, kId);
    EXPECT_STREQ(d->name, "varlo bowed string");
    std::vector<std::string> features;
    for (const char* const* p = d->features; p != nullptr && *p != nullptr; ++p) features.push_back(*p);
    for (const char* wanted : {CLAP_PLUGIN_FEATURE_INSTRUMENT, CLAP_PLUGIN_FEATURE_SYNTHESIZER, CLAP_PLUGIN_FEATURE_STEREO}) {
        EXPECT_NE(std::find(features.begin(), features.end(), wanted), features.end()) << "no feature " << wanted;
    }
    Plugin p;
    ASSERT_TRUE(p.valid());
    EXPECT_EQ(p.get()->desc, d) << "an instance describes itself as the factory does";
}

TEST(Clap, TakesNotesAndGivesStereo) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    auto* audio = p.extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->count(p.get(), true), 0u);
    ASSERT_EQ(audio->count(p.get(), false), 1u);
    clap_audio_port_info_t port{};
    ASSERT_TRUE(audio->get(p.get(), 0, false, &port));
    EXPECT_EQ(port.channel_count, 2u);
    EXPECT_TRUE(port.flags & CLAP_AUDIO_PORT_IS_MAIN);
    auto* notes = p.extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->count(p.get(), false), 0u);
    ASSERT_EQ(notes->count(p.get(), true), 1u);
    clap_note_port_info_t noteport{};
    ASSERT_TRUE(notes->get(p.get(), 0, true, &noteport));
    EXPECT_TRUE(noteport.supported_dialects & CLAP_NOTE_DIALECT_MIDI);
}

// Every control is a parameter with the instrument's name, range and default; a choice
// reads as its label.
TEST(Clap, EveryControlIsAParameter) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(params->count(p.get()), static_cast<uint32_t>(instrument::CTL_COUNT));
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        const instrument::ControlInfo& want = instrument::controlInfo(c);
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(p.get(), static_cast<uint32_t>(c), &info)) << want.symbol;
        EXPECT_STREQ(info.name, want.name);
        EXPECT_EQ(info.min_value, want.minimum) << want.symbol;
        EXPECT_EQ(info.max_value, want.maximum) << want.symbol;
        EXPECT_EQ(info.default_value, want.fallback) << want.symbol;
        EXPECT_TRUE(info.flags & CLAP_PARAM_IS_AUTOMATABLE) << want.symbol;
        EXPECT_EQ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, want.choices != nullptr) << want.symbol;
        double value = -1.0;
        ASSERT_TRUE(params->get_value(p.get(), info.id, &value));
        EXPECT_EQ(value, want.fallback) << want.symbol;
        if (want.choices != nullptr) {
            char text[CLAP_NAME_SIZE] = {};
            ASSERT_TRUE(params->value_to_text(p.get(), info.id, 1.0, text, sizeof text));
            const char* second = strchr(want.choices, '|') + 1;
            EXPECT_EQ(std::string(text), std::string(second, strcspn(second, "|"))) << want.symbol;
        }
    }
}

// The plug-in gives the instrument's own samples (the model linked in, the same MIDI).
// The instrument itself, playing the phrase in the plug-in's blocks.
Stereo instrumentPlays(const std::vector<AnyEvent>& events) {
    std::vector<instrument::Event> all;
    for (const AnyEvent& e : events) {
        const uint8_t size = e.midi.data[0] >= 0xD0 && e.midi.data[0] < 0xE0 ? 2 : 3;
        all.push_back({e.header.time, size, {e.midi.data[0], e.midi.data[1], e.midi.data[2]}});
    }
    return stereo::instrumentPlays(all, kPhraseFrames, kMaxBlock, kRate);
}

TEST(Clap, PlaysTheInstrumentsOwnSamplesWithoutAllocating) {
    const std::vector<AnyEvent> events = phrase();
    const Stereo want = instrumentPlays(events);
    Plugin p;
    ASSERT_TRUE(p.valid());
    ASSERT_TRUE(p.activate());
    const Stereo got = p.play(events, kPhraseFrames);
    EXPECT_EQ(p.allocations(), 0) << "allocations inside process()";
    EXPECT_GT(peak(got.left), 0.01);
    EXPECT_GT(peak(got.right), 0.01);
    EXPECT_LE(peak(got.left), 1.0);
    EXPECT_LE(peak(got.right), 1.0);
    expectSameBits(got, want, "the plug-in against the instrument");
}

#if VARLO_COUNT_ALLOCATIONS
// The count sees what the plug-in allocates (making an instance does), so that its zeros
// inside process mean something.
TEST(Clap, TheAllocationCountSeesThePluginAllocate) {
    const clap_plugin_factory_t* f = factory();
    ASSERT_NE(f, nullptr);
    const long before = count_allocations::calls();
    count_allocations::counting(true);
    const clap_plugin_t* made = f->create_plugin(f, &kHost, kId);
    const bool initialised = made != nullptr && made->init(made);
    count_allocations::counting(false);
    ASSERT_TRUE(initialised);
    made->destroy(made);
    EXPECT_GT(count_allocations::calls() - before, 0);
}
#endif

#ifdef VARLO_XVFB
// With its window open, the plug-in takes a picture for it after its blocks: still the
// instrument's own samples, and still nothing allocated inside process(). The window
// idles on the host's timer between the blocks, as a host's main thread runs it.
TEST(Clap, WithItsWindowOpenPlaysTheSameSamplesWithoutAllocating) {
    children::VirtualDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(VARLO_XVFB, VARLO_CLAP_WORK "/xvfb.log", error)) << error;
    const std::vector<AnyEvent> events = phrase();
    const Stereo want = instrumentPlays(events);
    Plugin p;
    ASSERT_TRUE(p.valid());
    const auto* gui = p.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    const auto* timer = p.extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
    ASSERT_NE(gui, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(gui->is_api_supported(p.get(), CLAP_WINDOW_API_X11, true));
    ASSERT_TRUE(gui->create(p.get(), CLAP_WINDOW_API_X11, true));
    ASSERT_TRUE(gui->show(p.get()));
    uint32_t width = 0, height = 0;
    EXPECT_TRUE(gui->get_size(p.get(), &width, &height));
    EXPECT_GE(width, 640u);
    EXPECT_GE(height, 360u);
    EXPECT_TRUE(gui->can_resize(p.get()));
    ASSERT_TRUE(p.activate());
    const Stereo got = p.play(events, kPhraseFrames, kMaxBlock, [&] { timer->on_timer(p.get(), kTimer); });
    EXPECT_EQ(p.allocations(), 0) << "allocations inside process()";
    expectSameBits(got, want, "the plug-in with its window against the instrument");
    gui->hide(p.get());
    gui->destroy(p.get());
}
#endif

#ifdef VARLO_WINE_DISPLAY
// The same under Wine, through Win32 and WGL, on the virtual display that this test's
// command starts (plugins.clap_window_under_wine): besides, the window opens at the size
// the plug-in gives and shows its picture. The framework's window idles on a Win32 timer
// there: the host hands it its messages between the blocks, as a host's main thread does.
TEST(ClapWindow, OpensAtItsSizeShowsItsPictureAndPlaysTheSameSamplesWithoutAllocating) {
    const std::vector<AnyEvent> events = phrase();
    const Stereo want = instrumentPlays(events);
    Plugin p;
    ASSERT_TRUE(p.valid());
    const auto* gui = p.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr);
    ASSERT_TRUE(gui->is_api_supported(p.get(), CLAP_WINDOW_API_WIN32, true));
    ASSERT_TRUE(gui->create(p.get(), CLAP_WINDOW_API_WIN32, true));
    ASSERT_TRUE(gui->show(p.get()));
    uint32_t width = 0, height = 0;
    EXPECT_TRUE(gui->get_size(p.get(), &width, &height));
    EXPECT_GE(width, 640u);
    EXPECT_GE(height, 360u);
    ASSERT_TRUE(p.activate());
    const Stereo got = p.play(events, kPhraseFrames, kMaxBlock, win32_window::dispatch);
    EXPECT_EQ(p.allocations(), 0) << "allocations inside process()";
    expectSameBits(got, want, "the plug-in with its window against the instrument");
    win32_window::dispatchFor(500);
    const HWND window = win32_window::ofThisProgram();
    EXPECT_NE(window, nullptr) << "not one visible window of this program's";
    if (window != nullptr) {
        const SIZE size = win32_window::clientSize(window);
        EXPECT_EQ(size.cx, static_cast<LONG>(width));
        EXPECT_EQ(size.cy, static_cast<LONG>(height));
        EXPECT_GE(win32_window::coloursShown(window), win32_window::kDrawnColours);
    }
    gui->hide(p.get());
    gui->destroy(p.get());
}
#endif

#if defined(VARLO_XVFB) && defined(VARLO_XDOTOOL)
// What the plug-in sends the host: each event's type, parameter and value.
struct Sent {
    struct Event {
        uint16_t type;
        clap_id param;
        double value;
    };
    std::vector<Event> events;
};
bool CLAP_ABI keep(const clap_output_events_t* list, const clap_event_header_t* e) {
    Sent& sent = *static_cast<Sent*>(list->ctx);
    if (e->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
        sent.events.push_back({e->type, v->param_id, v->value});
    } else if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) {
        sent.events.push_back({e->type, reinterpret_cast<const clap_event_param_gesture_t*>(e)->param_id, 0.0});
    }
    return true;
}

// The level dragged with the mouse in the plug-in's window to its left end reaches the host
// as a gesture around the new values, and the plug-in then has -60 dB.
TEST(Clap, AControlDraggedInItsWindowReachesTheHostInAGesture) {
    children::VirtualDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(VARLO_XVFB, VARLO_CLAP_WORK "/xvfb.log", error)) << error;
    Plugin p;
    ASSERT_TRUE(p.valid());
    const auto* gui = p.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    const auto* timer = p.extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
    ASSERT_TRUE(gui != nullptr && timer != nullptr);
    ASSERT_TRUE(gui->create(p.get(), CLAP_WINDOW_API_X11, true));
    gui->suggest_title(p.get(), "varlo (a floating window)");
    ASSERT_TRUE(gui->show(p.get()));
    ASSERT_TRUE(p.activate());
    const auto idle = [&] {
        for (int i = 0; i < 10; ++i) {
            timer->on_timer(p.get(), kTimer);
            children::sleepFor(0.01);
        }
    };
    std::string window;
    for (int i = 0; i < 50 && window.empty(); ++i) {
        idle();
        std::istringstream found(children::output(std::string(VARLO_XDOTOOL) + " search --onlyvisible --name '^varlo' 2>/dev/null"));
        found >> window;
    }
    ASSERT_FALSE(window.empty()) << "no window named varlo";
    const varlo_layout::Box level = varlo_layout::layoutFor(varlo_layout::kDefaultWidth, varlo_layout::kDefaultHeight)
                                        .rows[instrument::CTL_LEVEL];
    const auto move = [&](double x, const char* then) {
        children::output(std::string(VARLO_XDOTOOL) + " mousemove --window " + window + " " +
                         std::to_string(static_cast<int>(x)) + " " + std::to_string(static_cast<int>(level.y + level.h / 2)) +
                         " " + then);
        idle();
    };
    move(level.x + level.w / 2, "mousedown 1");
    move(level.x - level.w, "");
    move(level.x - level.w, "mouseup 1");
    Sent sent;
    const clap_output_events_t out{&sent, keep};
    p.play({}, kMaxBlock, kMaxBlock, nullptr, &out);
    ASSERT_GE(sent.events.size(), 3u);
    EXPECT_EQ(sent.events.front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(sent.events.back().type, CLAP_EVENT_PARAM_GESTURE_END);
    for (const Sent::Event& e : sent.events) EXPECT_EQ(e.param, static_cast<clap_id>(instrument::CTL_LEVEL));
    for (size_t i = 1; i + 1 < sent.events.size(); ++i) EXPECT_EQ(sent.events[i].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(sent.events[sent.events.size() - 2].value, instrument::controlInfo(instrument::CTL_LEVEL).minimum);
    double value = 0;
    const auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_TRUE(params->get_value(p.get(), instrument::CTL_LEVEL, &value));
    EXPECT_EQ(value, instrument::controlInfo(instrument::CTL_LEVEL).minimum);
    gui->hide(p.get());
    gui->destroy(p.get());
}
#endif

// CLAP's own note events act at their frame: the same as the note at the start of a block
// that begins there.
TEST(Clap, ANoteActsAtItsFrame) {
    const std::vector<AnyEvent> events = {note(300, CLAP_EVENT_NOTE_ON, 62, 0.8), note(20300, CLAP_EVENT_NOTE_OFF, 62, 0.0)};
    Plugin a, b;
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(a.activate() && b.activate());
    const Stereo one = a.play(events, 30000, 512);
    const Stereo other = b.play(events, 30000, 300);
    EXPECT_GT(peak(one.left), 0.01);
    EXPECT_EQ(peak(std::vector<float>(one.left.begin(), one.left.begin() + 300)), 0.0) << "sound before the note";
    expectSameBits(one, other, "the note inside a block against the note at a block's start");
    EXPECT_EQ(a.allocations() + b.allocations(), 0);
}

// Deactivating and activating again starts the instrument afresh.
TEST(Clap, ReactivationGivesTheSameSamplesAgain) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    ASSERT_TRUE(p.activate());
    const Stereo first = p.play(phrase(), kPhraseFrames);
    p.deactivate();
    ASSERT_TRUE(p.activate());
    const Stereo again = p.play(phrase(), kPhraseFrames);
    expectSameBits(first, again, "after reactivation");
}

// Any block size from 1 to the most it announced: it plays, on both channels, within full
// scale, allocating nothing. (The same bits at every size: RandomBlockSizesGiveTheSameSamples.)
TEST(Clap, PlaysInAnyBlockSize) {
    std::vector<uint32_t> sizes = {1, 7, 64, 333, 512};
    for (uint32_t block : sizes) {
        Plugin p;
        ASSERT_TRUE(p.valid() && p.activate());
        const Stereo got = p.play(phrase(), kPhraseFrames, block);
        for (const std::vector<float>* x : {&got.left, &got.right}) {
            size_t bad = 0;
            for (float v : *x) bad += !std::isfinite(v);
            EXPECT_EQ(bad, 0u) << "blocks of " << block;
            EXPECT_GT(peak(*x), 0.01) << "blocks of " << block;
            EXPECT_LE(peak(*x), 1.0) << "blocks of " << block;
        }
        EXPECT_EQ(p.allocations(), 0) << "blocks of " << block;
    }
}

// At every rate a host may choose: it sounds on both channels, within full scale, and
// allocates nothing.
TEST(Clap, PlaysAtEveryRate) {
    for (double rate : {22050.0, 44100.0, 88200.0, 96000.0, 192000.0}) {
        Plugin p;
        ASSERT_TRUE(p.valid());
        ASSERT_TRUE(p.activate(rate)) << rate;
        const Stereo got = p.play({note(0, CLAP_EVENT_NOTE_ON, 57, 0.8)}, static_cast<uint32_t>(rate * 0.5));
        EXPECT_GT(peak(got.left), 0.01) << rate;
        EXPECT_GT(peak(got.right), 0.01) << rate;
        EXPECT_LE(peak(got.left), 1.0) << rate;
        EXPECT_LE(peak(got.right), 1.0) << rate;
        EXPECT_EQ(p.allocations(), 0) << rate;
    }
}

// A value's text reads back as the value, for every parameter across its range.
TEST(Clap, ParameterTextReadsBack) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        const instrument::ControlInfo& info = instrument::controlInfo(c);
        for (double share : {0.0, 0.37, 1.0}) {
            double value = info.minimum + share * (info.maximum - info.minimum);
            if (info.choices != nullptr) value = floor(value + 0.5);
            char text[CLAP_NAME_SIZE] = {};
            ASSERT_TRUE(params->value_to_text(p.get(), static_cast<clap_id>(c), value, text, sizeof text)) << info.symbol;
            double back = -1.0;
            ASSERT_TRUE(params->text_to_value(p.get(), static_cast<clap_id>(c), text, &back)) << info.symbol << " \"" << text << "\"";
            EXPECT_NEAR(back, value, 1e-3 * std::max(1.0, fabs(value))) << info.symbol << " \"" << text << "\"";
        }
    }
}

int64_t CLAP_ABI writeTo(const clap_ostream_t* stream, const void* data, uint64_t size) {
    auto* bytes = static_cast<std::string*>(stream->ctx);
    bytes->append(static_cast<const char*>(data), size);
    return static_cast<int64_t>(size);
}
struct Reader {
    std::string bytes;
    size_t at = 0;
    // The most it hands over a call: all that is asked for, unless a check says otherwise.
    size_t chunk = SIZE_MAX;
};
int64_t CLAP_ABI readFrom(const clap_istream_t* stream, void* data, uint64_t size) {
    auto* r = static_cast<Reader*>(stream->ctx);
    const size_t n = std::min<size_t>({static_cast<size_t>(size), r->chunk, r->bytes.size() - r->at});
    memcpy(data, r->bytes.data() + r->at, n);
    r->at += n;
    return static_cast<int64_t>(n);
}

// A state that is empty, or not one of ours, changes no parameter.
TEST(Clap, AnEmptyOrForeignStateChangesNothing) {
    for (const std::string& bytes : {std::string(), std::string("not a state of this plug-in\xfe", 29),
                                     std::string("\x01\x02\x03\xff\xff\x00\x00", 7)}) {
        Plugin p;
        ASSERT_TRUE(p.valid());
        Reader r;
        r.bytes = bytes;
        const clap_istream_t in{&r, readFrom};
        p.extension<clap_plugin_state_t>(CLAP_EXT_STATE)->load(p.get(), &in);
        auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
        for (int c = 0; c < instrument::CTL_COUNT; ++c) {
            double value = 0.0;
            ASSERT_TRUE(params->get_value(p.get(), c, &value));
            EXPECT_EQ(value, instrument::controlInfo(c).fallback) << instrument::controlInfo(c).symbol << " after " << bytes.size() << " bytes";
        }
    }
}

// Parameters set through events are saved; a fresh instance that loads the state has the
// same values and plays the same samples.
TEST(Clap, AStateLoadedElsewherePlaysTheSame) {
    const int level = instrument::CTL_LEVEL, pos = instrument::CTL_B_POS, mode = instrument::CTL_MODE;
    Plugin a;
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(a.activate());
    // "b.pos" past its top is held to it.
    a.play({param(0, level, -7.25), param(0, pos, 1.0e6), param(0, mode, 1.0)}, 64);
    auto* params = a.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    double value = 0.0;
    ASSERT_TRUE(params->get_value(a.get(), pos, &value));
    EXPECT_EQ(value, instrument::controlInfo(pos).maximum);
    auto* state = a.extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    ASSERT_NE(state, nullptr);
    Reader saved;
    const clap_ostream_t out{&saved.bytes, writeTo};
    ASSERT_TRUE(state->save(a.get(), &out));

    Plugin b;
    ASSERT_TRUE(b.valid());
    const clap_istream_t in{&saved, readFrom};
    ASSERT_TRUE(b.extension<clap_plugin_state_t>(CLAP_EXT_STATE)->load(b.get(), &in));
    auto* loaded = b.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        double x = 0.0, y = 0.0;
        ASSERT_TRUE(params->get_value(a.get(), c, &x));
        ASSERT_TRUE(loaded->get_value(b.get(), c, &y));
        EXPECT_EQ(x, y) << instrument::controlInfo(c).symbol;
    }
    a.deactivate();
    ASSERT_TRUE(a.activate());
    ASSERT_TRUE(b.activate());
    expectSameBits(a.play(phrase(), kPhraseFrames), b.play(phrase(), kPhraseFrames), "the loaded state");
}


// ---- What the CLAP validator checks, in this host: the descriptor, processing, notes,
// parameters and states.

std::vector<double> values(const Plugin& p) {
    auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    std::vector<double> out(instrument::CTL_COUNT, -1.0);
    for (int c = 0; c < instrument::CTL_COUNT; ++c) EXPECT_TRUE(params->get_value(p.get(), c, &out[c]));
    return out;
}

// Parameter events handed to flush, as a host sets values while the plug-in is inactive.
void flush(const Plugin& p, const std::vector<AnyEvent>& events) {
    EventList list{events.data(), static_cast<uint32_t>(events.size())};
    const clap_input_events_t in{&list, listSize, listGet};
    const clap_output_events_t out{nullptr, pushNothing};
    p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS)->flush(p.get(), &in, &out);
}

struct Writer {
    std::string bytes;
    size_t chunk = SIZE_MAX; // the most it takes a call
};
int64_t CLAP_ABI writeSome(const clap_ostream_t* stream, const void* data, uint64_t size) {
    auto* w = static_cast<Writer*>(stream->ctx);
    const size_t n = std::min<size_t>(static_cast<size_t>(size), w->chunk);
    w->bytes.append(static_cast<const char*>(data), n);
    return static_cast<int64_t>(n);
}
bool save(const Plugin& p, std::string& bytes, size_t chunk = SIZE_MAX) {
    Writer w;
    w.chunk = chunk;
    const clap_ostream_t out{&w, writeSome};
    const bool saved = p.extension<clap_plugin_state_t>(CLAP_EXT_STATE)->save(p.get(), &out);
    bytes = w.bytes;
    return saved;
}
bool load(const Plugin& p, const std::string& bytes, size_t chunk = SIZE_MAX) {
    Reader r;
    r.bytes = bytes;
    r.chunk = chunk;
    const clap_istream_t in{&r, readFrom};
    return p.extension<clap_plugin_state_t>(CLAP_EXT_STATE)->load(p.get(), &in);
}

// A few values away from the defaults, one of them a choice.
std::vector<AnyEvent> someSettings() {
    return {param(0, instrument::CTL_LEVEL, -7.25), param(0, instrument::CTL_B_POS, 2.5), param(0, instrument::CTL_MODE, 1.0)};
}

// Every text of the descriptor is there, the version is the project's, the features are
// named once each with a main category; the factory describes one plug-in and makes no
// other.
TEST(ClapChecks, TheDescriptorAndFactoryAreConsistent) {
    const clap_plugin_factory_t* f = factory();
    ASSERT_NE(f, nullptr);
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    for (const char* text : {d->id, d->name, d->vendor, d->version}) {
        ASSERT_NE(text, nullptr);
        EXPECT_NE(text[0], '\0');
    }
    for (const char* text : {d->url, d->manual_url, d->support_url, d->description}) EXPECT_NE(text, nullptr);
    EXPECT_STREQ(d->version, VARLO_VERSION);
    ASSERT_NE(d->features, nullptr);
    std::vector<std::string> features;
    for (const char* const* p = d->features; *p != nullptr; ++p) {
        EXPECT_NE((*p)[0], '\0') << "an empty feature";
        EXPECT_EQ(std::find(features.begin(), features.end(), *p), features.end()) << "feature " << *p << " twice";
        features.push_back(*p);
    }
    int main = 0;
    for (const char* category : {CLAP_PLUGIN_FEATURE_INSTRUMENT, CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_NOTE_EFFECT,
                                 CLAP_PLUGIN_FEATURE_ANALYZER}) {
        main += std::find(features.begin(), features.end(), category) != features.end();
    }
    EXPECT_EQ(main, 1) << "main categories";
    EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
    for (const char* other : {"", "varlo", "varlo.bowed-string.", "VARLO.BOWED-STRING", "org.example.other"}) {
        const clap_plugin_t* made = f->create_plugin(f, &kHost, other);
        EXPECT_EQ(made, nullptr) << "an instance for the id \"" << other << "\"";
        if (made != nullptr) made->destroy(made);
    }
}

// Output buffers that hold anything before a block (a host reuses them, or shares one
// with an input: with no audio input, processing in place comes to this) give the same
// bits as zeroed ones: every sample of every block is written.
TEST(ClapChecks, WritesEveryOutputSampleWhateverTheBuffersHeld) {
    Plugin clean;
    ASSERT_TRUE(clean.valid() && clean.activate());
    const Stereo want = clean.play(phrase(), kPhraseFrames, std::vector<uint32_t>{kMaxBlock, 100}, 0.0f);
    for (float fill : {std::numeric_limits<float>::quiet_NaN(), 1.0e30f, -1.0f}) {
        Plugin p;
        ASSERT_TRUE(p.valid() && p.activate());
        expectSameBits(p.play(phrase(), kPhraseFrames, std::vector<uint32_t>{kMaxBlock, 100}, fill), want, "buffers that held a value");
    }
}

// Blocks whose size changes from block to block, from 1 to the most announced (random,
// as the validator's check), at several rates: the same bits as blocks of one size, and
// nothing allocated.
TEST(ClapChecks, RandomBlockSizesGiveTheSameSamples) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        std::mt19937 random(static_cast<uint32_t>(rate));
        std::vector<uint32_t> sizes(997);
        for (uint32_t& n : sizes) n = 1 + random() % kMaxBlock;
        Plugin a, b;
        ASSERT_TRUE(a.valid() && b.valid() && a.activate(rate) && b.activate(rate));
        const Stereo got = a.play(phrase(), kPhraseFrames, sizes);
        EXPECT_GT(peak(got.left), 0.01) << rate;
        expectSameBits(got, b.play(phrase(), kPhraseFrames), "random block sizes against blocks of 512");
        EXPECT_EQ(a.allocations(), 0) << rate;
    }
}

// reset, as a host calls it on a transport jump, silences at once what played before:
// the next blocks are silent to the bit, and what plays after them does not depend on what
// came before (two instances with other histories give the same bits). (Not the samples of
// a fresh instance: the instrument keeps the state that deactivating drops.)
TEST(ClapChecks, ResetLeavesNothingOfWhatPlayedBefore) {
    auto afterReset = [](const std::vector<AnyEvent>& history, uint32_t frames) {
        Plugin p;
        EXPECT_TRUE(p.valid() && p.activate());
        const Stereo before = p.play(history, frames);
        EXPECT_GT(peak(std::vector<float>(before.left.end() - 512, before.left.end())), 0.01) << "nothing sounds before reset";
        p.get()->reset(p.get());
        const Stereo after = p.play({}, 24000, std::vector<uint32_t>{kMaxBlock, 77});
        EXPECT_EQ(peak(after.left), 0.0) << "sound after reset";
        EXPECT_EQ(peak(after.right), 0.0) << "sound after reset";
        const Stereo again = p.play(phrase(), kPhraseFrames);
        EXPECT_EQ(p.allocations(), 0);
        return again;
    };
    const Stereo a = afterReset({note(0, CLAP_EVENT_NOTE_ON, 50, 1.0), note(0, CLAP_EVENT_NOTE_ON, 69, 0.7), midi(900, 0xB0, 1, 127),
                                 midi(1000, 0xE0, 0, 100), midi(1000, 0xB0, 64, 127)},
                                20000);
    const Stereo b = afterReset({note(0, CLAP_EVENT_NOTE_ON, 40, 0.4), midi(3000, 0xB0, 11, 30), midi(5000, 0xD0, 100, 0)}, 33333);
    EXPECT_GT(peak(a.left), 0.01) << "no sound after reset";
    EXPECT_LE(peak(a.left), 1.0);
    expectSameBits(a, b, "the same phrase after a reset, from two histories");
}

// How a held note is ended: by its key and channel, by its note id, by the wildcards
// (key, channel or both -1), or choked. Each ends it as the plain note-off does.
TEST(ClapChecks, EveryWayOfEndingANoteEndsIt) {
    struct Case {
        const char* what;
        uint16_t type;
        int32_t id;
        int16_t channel, key;
    };
    const Case cases[] = {
        {"its note id only", CLAP_EVENT_NOTE_OFF, 7, -1, -1},
        {"every key of its channel", CLAP_EVENT_NOTE_OFF, -1, 0, -1},
        {"every key of every channel", CLAP_EVENT_NOTE_OFF, -1, -1, -1},
        {"its key on every channel", CLAP_EVENT_NOTE_OFF, -1, -1, 57},
        {"its note id, key and channel", CLAP_EVENT_NOTE_OFF, 7, 0, 57},
        {"a choke of its key", CLAP_EVENT_NOTE_CHOKE, -1, 0, 57},
        {"a choke of every key", CLAP_EVENT_NOTE_CHOKE, -1, -1, -1},
    };
    const auto held = [] {
        AnyEvent on = note(100, CLAP_EVENT_NOTE_ON, 57, 0.8);
        on.note.note_id = 7;
        return on;
    };
    const auto off = [](const Case& c) {
        AnyEvent e = note(12000, c.type, c.key, 0.0);
        e.note.note_id = c.id;
        e.note.channel = c.channel;
        return e;
    };
    Plugin plain, never;
    ASSERT_TRUE(plain.valid() && never.valid() && plain.activate() && never.activate());
    const Stereo ended = plain.play({held(), note(12000, CLAP_EVENT_NOTE_OFF, 57, 0.0)}, 60000);
    const Stereo sounding = never.play({held()}, 60000);
    const auto tail = [](const Stereo& s) { return peak(std::vector<float>(s.left.end() - 4800, s.left.end())); };
    ASSERT_GT(tail(sounding), 10.0 * tail(ended)) << "the plain note-off does not end the note";
    for (const Case& c : cases) {
        Plugin p;
        ASSERT_TRUE(p.valid() && p.activate());
        const Stereo got = p.play({held(), off(c)}, 60000);
        EXPECT_LT(tail(got), 0.1 * tail(sounding)) << c.what << ": the note sounds on";
        if (c.type == CLAP_EVENT_NOTE_OFF) expectSameBits(got, ended, c.what);
    }
}

// Notes that do not fit: a note-off of a key not held and a note-on of key -1 change
// nothing; velocities past 0..1 are held to it, and one that is not a number plays no
// bad sample.
TEST(ClapChecks, NotesThatDoNotFitChangeNothingOrAreHeldToTheirRange) {
    Plugin a;
    ASSERT_TRUE(a.valid() && a.activate());
    const Stereo want = a.play(phrase(), kPhraseFrames);
    std::vector<AnyEvent> stray = phrase();
    stray.insert(stray.begin() + 1, note(5000, CLAP_EVENT_NOTE_OFF, 80, 0.5));
    stray.insert(stray.begin() + 1, note(3000, CLAP_EVENT_NOTE_ON, -1, 0.5));
    Plugin b;
    ASSERT_TRUE(b.valid() && b.activate());
    expectSameBits(b.play(stray, kPhraseFrames), want, "with a stray note-off and a note-on of key -1");

    const struct {
        double velocity, same_as;
    } held[] = {{2.0, 1.0}, {1.0e300, 1.0}, {-0.5, 0.0}, {-1.0e300, 0.0}};
    for (const auto& c : held) {
        Plugin p, q;
        ASSERT_TRUE(p.valid() && q.valid() && p.activate() && q.activate());
        expectSameBits(p.play({note(0, CLAP_EVENT_NOTE_ON, 57, c.velocity)}, 20000),
                       q.play({note(0, CLAP_EVENT_NOTE_ON, 57, c.same_as)}, 20000), "a velocity past its range");
    }
    Plugin n;
    ASSERT_TRUE(n.valid() && n.activate());
    const Stereo got = n.play({note(0, CLAP_EVENT_NOTE_ON, 57, std::numeric_limits<double>::quiet_NaN())}, 20000);
    size_t bad = 0;
    for (size_t i = 0; i < got.left.size(); ++i) bad += !std::isfinite(got.left[i]) || !std::isfinite(got.right[i]);
    EXPECT_EQ(bad, 0u) << "samples that are not numbers after a velocity that is not one";
}

// Every parameter's description holds together: a range around its default, an id of its
// own, a cookie-free info for indices past the last, no value for an id that does not exist.
TEST(ClapChecks, ParameterInfoHoldsTogether) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    std::vector<clap_id> ids;
    for (uint32_t i = 0; i < params->count(p.get()); ++i) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(p.get(), i, &info));
        EXPECT_LT(info.min_value, info.max_value) << info.name;
        EXPECT_GE(info.default_value, info.min_value) << info.name;
        EXPECT_LE(info.default_value, info.max_value) << info.name;
        EXPECT_NE(info.name[0], '\0');
        EXPECT_NE(memchr(info.name, '\0', sizeof info.name), nullptr);
        EXPECT_NE(memchr(info.module, '\0', sizeof info.module), nullptr);
        EXPECT_EQ(std::find(ids.begin(), ids.end(), info.id), ids.end()) << "id " << info.id << " twice";
        ids.push_back(info.id);
        if (info.flags & CLAP_PARAM_IS_STEPPED) {
            EXPECT_EQ(info.min_value, floor(info.min_value)) << info.name;
            EXPECT_EQ(info.max_value, floor(info.max_value)) << info.name;
        }
    }
}

// No answer for a parameter that does not exist: no info past the last index, no value,
// text or value from text for an id past the last or the invalid id.
TEST(ClapChecks, NothingIsAnsweredForAParameterThatDoesNotExist) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    std::string answered;
    clap_param_info_t past{};
    if (params->get_info(p.get(), params->count(p.get()), &past)) answered += " get_info(count)";
    for (clap_id id : {static_cast<clap_id>(instrument::CTL_COUNT), clap_id{1000}, CLAP_INVALID_ID}) {
        const std::string which = "(" + std::to_string(id) + ")";
        double value = 0.0;
        if (params->get_value(p.get(), id, &value)) answered += " get_value" + which;
        char text[CLAP_NAME_SIZE];
        if (params->value_to_text(p.get(), id, 0.0, text, sizeof text)) answered += " value_to_text" + which;
        if (params->text_to_value(p.get(), id, "0", &value)) answered += " text_to_value" + which;
    }
    EXPECT_EQ(answered, "") << "answered for no parameter";
}

// An event for a parameter that does not exist (an id past the last, or the invalid id)
// changes nothing: not a value, not a sample, in process and in flush.
TEST(ClapChecks, AnEventForNoParameterChangesNothing) {
    Plugin a;
    ASSERT_TRUE(a.valid() && a.activate());
    const Stereo want = a.play(phrase(), kPhraseFrames);
    const std::vector<double> defaults = values(a);
    for (clap_id id : {static_cast<clap_id>(instrument::CTL_COUNT), static_cast<clap_id>(instrument::CTL_COUNT + 1), clap_id{4096},
                       clap_id{0x7FFFFFFF}, CLAP_INVALID_ID}) {
        Plugin p;
        ASSERT_TRUE(p.valid());
        flush(p, {param(0, id, 1.0e9)});
        ASSERT_TRUE(p.activate());
        std::vector<AnyEvent> events = phrase();
        events.insert(events.begin(), param(0, id, -1.0e9));
        events.insert(events.begin() + 3, param(12000, id, 0.5));
        expectSameBits(p.play(events, kPhraseFrames), want, "with events for no parameter");
        EXPECT_EQ(values(p), defaults) << "id " << id;
    }
}

// Random values in and out of range (and not numbers) for random parameters, some of
// them not there, at random frames, through process and flush: every value stays a number
// within its range, every sample a number within full scale, nothing is allocated.
TEST(ClapChecks, ParameterFuzzKeepsEveryValueInItsRange) {
    std::mt19937 random(20270101);
    const auto anyValue = [&random](const instrument::ControlInfo& info) {
        const double span = info.maximum - info.minimum;
        switch (random() % 8) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return (random() % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
        case 2: return info.minimum - span * (1 + random() % 1000);
        case 3: return info.maximum + span * (1 + random() % 1000);
        default: return info.minimum + span * (random() % 100001) / 100000.0;
        }
    };
    const auto anyEvents = [&](uint32_t frames) {
        std::vector<AnyEvent> events;
        for (int i = 0; i < 24; ++i) {
            const uint32_t id = random() % (instrument::CTL_COUNT + 3);
            const instrument::ControlInfo& info = instrument::controlInfo(std::min<int>(id, instrument::CTL_COUNT - 1));
            events.push_back(param(random() % frames, id, anyValue(info)));
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const AnyEvent& x, const AnyEvent& y) { return x.header.time < y.header.time; });
        return events;
    };
    Plugin p;
    ASSERT_TRUE(p.valid());
    flush(p, anyEvents(1));
    ASSERT_TRUE(p.activate());
    p.play({note(0, CLAP_EVENT_NOTE_ON, 45, 0.9), note(0, CLAP_EVENT_NOTE_ON, 64, 0.6)}, 1);
    for (int round = 0; round < 60; ++round) {
        const Stereo got = p.play(anyEvents(kMaxBlock), kMaxBlock);
        for (size_t i = 0; i < got.left.size(); ++i) {
            ASSERT_TRUE(std::isfinite(got.left[i]) && std::isfinite(got.right[i])) << "round " << round << ", frame " << i;
            ASSERT_LE(fabsf(got.left[i]), 1.0f);
            ASSERT_LE(fabsf(got.right[i]), 1.0f);
        }
        const std::vector<double> now = values(p);
        for (int c = 0; c < instrument::CTL_COUNT; ++c) {
            const instrument::ControlInfo& info = instrument::controlInfo(c);
            ASSERT_TRUE(now[c] >= info.minimum && now[c] <= info.maximum) << info.symbol << " = " << now[c] << " in round " << round;
        }
    }
    EXPECT_EQ(p.allocations(), 0);
}

// A change inside a block acts at its frame: the same bits as that change at the start of
// a block that begins there; and a frame later is another sound (so the check can see).
TEST(ClapChecks, AParameterChangeActsAtItsFrame) {
    const struct {
        int control;
        double value;
    } changes[] = {{instrument::CTL_LEVEL, -12.0}, {instrument::CTL_B_POS, 3.5}, {instrument::CTL_MODE, 1.0}};
    const std::vector<AnyEvent> held = {note(0, CLAP_EVENT_NOTE_ON, 57, 0.8)};
    for (const auto& c : changes) {
        const char* symbol = instrument::controlInfo(c.control).symbol;
        // 10300 lies inside a block of 512 and starts one of 515.
        std::vector<AnyEvent> events = held;
        events.push_back(param(10300, c.control, c.value));
        Plugin inside, atStart, later;
        ASSERT_TRUE(inside.valid() && atStart.valid() && later.valid());
        ASSERT_TRUE(inside.activate() && atStart.activate() && later.activate());
        const Stereo got = inside.play(events, 30000, 512);
        expectSameBits(got, atStart.play(events, 30000, 515), symbol);
        events.back().header.time = 10301;
        const Stereo moved = later.play(events, 30000, 512);
        EXPECT_NE(memcmp(got.left.data(), moved.left.data(), got.left.size() * sizeof(float)), 0)
            << symbol << ": a frame later gives the same samples";
    }
}

// Every value's text reads back as the same value and the same text, in every parameter,
// and a text never overruns the host's buffer, however short.
TEST(ClapChecks, ValueAndTextConvertBothWays) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        const instrument::ControlInfo& info = instrument::controlInfo(c);
        for (int step = 0; step <= 20; ++step) {
            double value = info.minimum + step * (info.maximum - info.minimum) / 20.0;
            if (info.choices != nullptr) value = floor(value + 0.5);
            char text[CLAP_NAME_SIZE] = {};
            ASSERT_TRUE(params->value_to_text(p.get(), c, value, text, sizeof text)) << info.symbol;
            double back = 0.0;
            ASSERT_TRUE(params->text_to_value(p.get(), c, text, &back)) << info.symbol << " \"" << text << "\"";
            EXPECT_NEAR(back, value, 1e-3 * std::max(1.0, fabs(value))) << info.symbol << " \"" << text << "\"";
            char again[CLAP_NAME_SIZE] = {};
            ASSERT_TRUE(params->value_to_text(p.get(), c, back, again, sizeof again));
            EXPECT_STREQ(again, text) << info.symbol;
        }
        for (uint32_t size : {1u, 2u, 5u}) {
            char small[8];
            memset(small, 'x', sizeof small);
            params->value_to_text(p.get(), c, info.fallback, small, size);
            EXPECT_NE(memchr(small, '\0', size), nullptr) << info.symbol << ": no end in " << size << " bytes";
            EXPECT_EQ(small[size], 'x') << info.symbol << ": written past " << size << " bytes";
        }
    }
}

// A text is a number, in the C locale, and at most the control's unit after it; anything
// else is no value (not 0). A NaN has no text, nor an integer's beyond its range to hold.
TEST(ClapChecks, TextThatIsNoNumberIsNoValue) {
    Plugin p;
    ASSERT_TRUE(p.valid());
    auto* params = p.extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    const clap_id volts = instrument::CTL_B_POS, choice = instrument::CTL_MODE;
    struct Case {
        clap_id id;
        const char* text;
        bool taken;
        double value;
    };
    for (const Case& c : {Case{volts, "2.5", true, 2.5}, Case{volts, " 2.5 V ", true, 2.5}, Case{volts, "2.5V", true, 2.5},
                          Case{volts, "2,5", false, 0}, Case{volts, "loud", false, 0}, Case{volts, "", false, 0},
                          Case{volts, "2.5 dB", false, 0}, Case{volts, "nan", false, 0}, Case{choice, "1", true, 1.0},
                          Case{choice, "0.6", true, 1.0}}) {
        double value = -99.0;
        EXPECT_EQ(params->text_to_value(p.get(), c.id, c.text, &value), c.taken) << "\"" << c.text << "\"";
        if (c.taken) {
            EXPECT_EQ(value, c.value) << "\"" << c.text << "\"";
        }
    }
    char text[CLAP_NAME_SIZE];
    for (clap_id id : {volts, choice}) EXPECT_FALSE(params->value_to_text(p.get(), id, NAN, text, sizeof text)) << id;
    ASSERT_TRUE(params->value_to_text(p.get(), choice, 1e300, text, sizeof text));
    double back = 0.0;
    ASSERT_TRUE(params->text_to_value(p.get(), choice, text, &back)) << text;
    EXPECT_EQ(back, instrument::controlInfo(instrument::CTL_MODE).maximum) << text;
}

// A state that is empty, random, or a saved one cut short or spoilt, is refused: load
// says so, no value changes (from values set before), and the plug-in plays on as before.
TEST(ClapChecks, ARandomOrDamagedStateIsRefused) {
    Plugin source;
    ASSERT_TRUE(source.valid());
    flush(source, {param(0, instrument::CTL_LEVEL, -3.0), param(0, instrument::CTL_VIBRATO_RATE, 6.0)});
    std::string good;
    ASSERT_TRUE(save(source, good));
    ASSERT_GT(good.size(), 16u);
    std::mt19937 random(7);
    std::vector<std::pair<std::string, std::string>> states = {{"empty", ""},
                                                               {"cut to one byte", good.substr(0, 1)},
                                                               {"cut in half", good.substr(0, good.size() / 2)},
                                                               {"without its end mark", good.substr(0, good.size() - 2)}};
    for (size_t length : {1u, 8u, 100u, 4000u}) {
        std::string bytes(length, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        states.push_back({std::to_string(length) + " random bytes", bytes});
    }
    // A value that is not a number (a symbol spoilt reads as a parameter of a later version,
    // passed over).
    const size_t level = good.find(std::string("level\0-3", 8));
    ASSERT_NE(level, std::string::npos) << "the saved state has no level of -3";
    std::string spoilt = good;
    spoilt[level + 7] = 'x';
    states.push_back({"a value spoilt", spoilt});

    Plugin fresh;
    ASSERT_TRUE(fresh.valid());
    flush(fresh, someSettings());
    ASSERT_TRUE(fresh.activate());
    const Stereo want = fresh.play(phrase(), kPhraseFrames);
    for (const auto& state : states) {
        Plugin p;
        ASSERT_TRUE(p.valid());
        flush(p, someSettings());
        const std::vector<double> before = values(p);
        EXPECT_FALSE(load(p, state.second)) << state.first;
        EXPECT_EQ(values(p), before) << state.first;
        ASSERT_TRUE(p.activate());
        expectSameBits(p.play(phrase(), kPhraseFrames), want, state.first.c_str());
    }
}

// Saved, loaded elsewhere and saved again: the same bytes, the same values and the same
// samples, whether the host's streams take and hand over everything at once or a few
// bytes a call (the validator's basic, binary and buffered state checks).
TEST(ClapChecks, AStateSavedLoadedAndSavedAgainIsTheSame) {
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{3}, size_t{64}}) {
        Plugin a;
        ASSERT_TRUE(a.valid() && a.activate());
        a.play(someSettings(), 64);
        std::string first, again, second;
        ASSERT_TRUE(save(a, first, chunk)) << chunk;
        ASSERT_TRUE(save(a, again, SIZE_MAX));
        EXPECT_EQ(first, again) << "saved " << chunk << " bytes a call";
        Plugin b;
        ASSERT_TRUE(b.valid());
        ASSERT_TRUE(load(b, first, chunk)) << "loaded " << chunk << " bytes a call";
        EXPECT_EQ(values(b), values(a)) << chunk;
        ASSERT_TRUE(save(b, second, chunk));
        EXPECT_EQ(second, first) << chunk;
        a.deactivate();
        ASSERT_TRUE(a.activate() && b.activate());
        expectSameBits(b.play(phrase(), kPhraseFrames), a.play(phrase(), kPhraseFrames), "the state loaded");
    }
}

} // namespace

// With --digest: the digests of the plug-in's samples for the phrase, on its defaults and
// with parameters set through events, which a Windows tree compares with the Linux tree's
// (compare_plugin_digests.sh). Otherwise the tests.
int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--digest") == 0) {
        const std::vector<std::pair<const char*, std::vector<AnyEvent>>> settings = {
            {"defaults", {}},
            {"set", {param(0, instrument::CTL_LEVEL, -7.25), param(0, instrument::CTL_B_POS, 2.5), param(0, instrument::CTL_MODE, 1.0)}}};
        for (const auto& setting : settings) {
            Plugin p;
            if (!p.valid() || !p.activate()) return 1;
            std::vector<AnyEvent> events = setting.second;
            const std::vector<AnyEvent> notes = phrase();
            events.insert(events.end(), notes.begin(), notes.end());
            const Stereo got = p.play(events, kPhraseFrames);
            Digest left, right;
            for (size_t i = 0; i < got.left.size(); ++i) {
                left.add(got.left[i]);
                right.add(got.right[i]);
            }
            printf("clap %s: %016llx %016llx, %lld %lld non-zero\n", setting.first, static_cast<unsigned long long>(left.hash),
                   static_cast<unsigned long long>(right.hash), static_cast<long long>(left.nonzero), static_cast<long long>(right.nonzero));
        }
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
