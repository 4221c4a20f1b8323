// The CLAP plug-in in a host of our own: the file's entry and factory, the descriptor, the
// ports and parameters against the instrument's own tables, and playing: notes at their
// frames, nothing allocated while processing, the instrument's own samples, the same
// samples again after a reactivation and after a state is saved and loaded elsewhere, and
// with the plug-in's window open (on a virtual display).
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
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

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "instrument/instrument.h"
#include "string_model/exports.h"
#include "plugins/varlo/layout.h"
#include "tests/plugins/children.h"
#if VARLO_COUNT_ALLOCATIONS
#include "tests/support/count_allocations.h"
#else
// Built with the sanitizers, whose allocator counts nothing here: the memory checks only.
namespace count_allocations {
inline void counting(bool) {}
inline long calls() { return 0; }
} // namespace count_allocations
#endif

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kMaxBlock = 512;
constexpr const char* kId = "varlo.bowed-string";

// The plug-in file, opened once for the program.
const clap_plugin_entry_t* entry() {
    static const clap_plugin_entry_t* found = [] () -> const clap_plugin_entry_t* {
        void* library = dlopen(VARLO_CLAP_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << dlerror();
            return nullptr;
        }
        auto* e = static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry"));
        if (e == nullptr || !e->init(VARLO_CLAP_PATH)) {
            ADD_FAILURE() << VARLO_CLAP_PATH << ": no clap_entry, or it does not initialise";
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

struct Stereo {
    std::vector<float> left, right;
};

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
    template <typename T> const T* extension(const char* id) const {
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
        Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
        std::vector<AnyEvent> inBlock;
        inBlock.reserve(events.size());
        size_t next = 0;
        for (uint32_t start = 0; start < frames; start += block) {
            const uint32_t n = std::min(block, frames - start);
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
    return {midi(100, 0x90, 57, 90),    midi(12000, 0x90, 60, 127), midi(12010, 0x80, 57, 0),
            midi(15000, 0xB0, 1, 100),  midi(20000, 0xE0, 0, 80),   midi(24000, 0x80, 60, 0),
            midi(30000, 0x90, 64, 40),  midi(30000, 0x90, 67, 70),  midi(30001, 0x90, 71, 110),
            midi(35000, 0xD0, 90, 0),   midi(45000, 0x80, 64, 0),   midi(45000, 0x80, 67, 0),
            midi(47000, 0x80, 71, 0)};
}
constexpr uint32_t kPhraseFrames = 54000;

double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p = std::max(p, static_cast<double>(fabsf(v)));
    return p;
}

void expectSameBits(const Stereo& a, const Stereo& b, const char* what) {
    ASSERT_EQ(a.left.size(), b.left.size());
    for (size_t i = 0; i < a.left.size(); ++i) {
        if (memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 || memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0) {
            FAIL() << what << ": first differs at frame " << i << " (" << a.left[i] << ", " << a.right[i] << " against "
                   << b.left[i] << ", " << b.right[i] << ")";
        }
    }
}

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
    // (The framework's CLAP side, 1.6, leaves the descriptor's version empty.)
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
    std::string error;
    auto module = host::ModuleFile::linked("varlo (linked in)", &getModuleProperties, &makeModule, error);
    EXPECT_TRUE(module) << error;
    auto synth = module ? instrument::Instrument::create(std::move(module), kRate, error) : nullptr;
    EXPECT_TRUE(synth) << error;
    Stereo want{std::vector<float>(kPhraseFrames), std::vector<float>(kPhraseFrames)};
    if (!synth) return want;
    for (uint32_t start = 0; start < kPhraseFrames; start += kMaxBlock) {
        const uint32_t n = std::min(kMaxBlock, kPhraseFrames - start);
        std::vector<instrument::Event> block;
        for (const AnyEvent& e : events) {
            if (e.header.time >= start && e.header.time < start + n) {
                block.push_back({e.header.time - start, static_cast<uint8_t>(e.midi.data[0] >= 0xD0 && e.midi.data[0] < 0xE0 ? 2 : 3),
                                 {e.midi.data[0], e.midi.data[1], e.midi.data[2]}});
            }
        }
        synth->process(block.data(), static_cast<int>(block.size()), &want.left[start], &want.right[start], static_cast<int>(n));
    }
    return want;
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

// Any block size from 1 to the most it announced: it plays, on both channels, within full scale, allocating nothing. (Not the same
// bits for every size: the instrument's output depends on where blocks start once MIDI
// arrives inside them, docs/plugins.md.)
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
    // All that is asked for at once. The framework's CLAP side (1.6) loses a state that a
    // host hands over in shorter reads than it asks for (docs/plugins.md): its own glue,
    // later, is to pass that check too.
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

} // namespace
