// The LV2 plug-in's window, hosted by us and by a real LV2 host, on virtual displays (Xvfb).
//
// Window: a host of ours loads the plug-in with lilv and the window's binary with dlopen,
// gives the window an X11 parent window of its own, the URID map, touch, resize, instance
// and data access, runs the plug-in's run() on a thread of its own and calls the window's
// idle. The window is embedded at its size and as the layout places it; what the host
// sends a port shows; a drag writes the dragged control's port inside a touch; the picture
// of a held note arrives; a window without instance access shows the controls and no
// picture; run() allocates nothing while the window watches.
//
// Jalv: jalv.gtk3 against a JACK 1 server on its dummy backend shows our window, not its
// generic controls.
#include <dlfcn.h>
#include <jack/jack.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/varlo/layout.h"
#include "tests/lv2/lilv_host.h"
#include "tests/support/children.h"
#include "tests/support/count_allocations.h"
#include "tests/support/window_screenshot.h"

// After the others: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xlib.h>

namespace {

using children::sleepFor;
using lilv_host::Host;
using lilv_host::MidiEvent;
using namespace varlo_layout;
using namespace window_screenshot;

const std::string kWork = VARLO_LV2_WINDOW_WORK;
const std::string kBundle = std::string(VARLO_LV2_DIR) + "/varlo.lv2/";
constexpr uint32_t kBlock = 256;

// run() on a thread of its own, block after block at about the pace of 48 kHz, with the
// host's changes and notes taken between blocks.
class Player {
public:
    explicit Player(Host& host) : m_host(host) {
        m_host.around_run = &Player::aroundRun;
        m_thread = std::thread([this] { loop(); });
    }
    ~Player() {
        m_stop.store(true);
        m_thread.join();
    }
    void send(MidiEvent e) {
        std::lock_guard<std::mutex> hold(m_lock);
        e.frame = 0;
        m_pending.push_back(e);
    }
    void setPort(uint32_t index, float value) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_host.setPort(index, value);
    }
    float port(uint32_t index) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_host.port(index);
    }
    // A preset of the bundle on the plug-in's ports, as a host loads it.
    bool preset(const std::string& uri) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_host.preset(uri);
    }
    // Allocations made inside run() from now on are counted.
    static void countRuns(bool on) { s_count.store(on); }

private:
    static void aroundRun(bool entering) {
        if (s_count.load()) count_allocations::counting(entering);
    }
    void loop() {
        while (!m_stop.load()) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_host.render(kBlock, m_pending);
                m_pending.clear();
                m_host.out.clear();
                m_host.r_out.clear();
            }
            sleepFor(0.005);
        }
    }

    Host& m_host;
    std::mutex m_lock;
    std::vector<MidiEvent> m_pending;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    static inline std::atomic<bool> s_count{false};
};

// What the window told the host, in order.
struct Call {
    enum Kind {
        WRITE,
        TOUCH_BEGIN,
        TOUCH_END
    } kind;
    uint32_t port;
    float value;
    uint32_t format;
    std::vector<uint8_t> bytes{}; // what was written, as written
};

// What a host offers the window.
struct Offer {
    bool instance_access = true; // instance and data access
    bool parent = true;          // ui:parent: embedded in a window of ours
    float scale = 0;             // the scale factor in the options (0: none)
    // Where the parent window goes on the screen. Windows are put side by side: one that
    // another covered wholly stayed black here once uncovered (Xvfb, no window manager),
    // and no check should hang on that.
    int x = 0;
};

// One window of the plug-in in a parent window of ours, as a host embeds it (or, without
// ui:parent, a window of its own that the host shows and hides).
class HostedWindow {
public:
    bool open(Display* display, Host& host, Player& player, const Offer& offer, std::string& error) {
        m_display = display;
        m_player = &player;
        m_library = dlopen((kBundle + "varlo_ui.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) return error = dlerror(), false;
        auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(m_library, "lv2ui_descriptor"));
        m_descriptor = entry != nullptr ? entry(0) : nullptr;
        if (m_descriptor == nullptr || strcmp(m_descriptor->URI, "urn:varlo:string#ui") != 0) return error = "no window descriptor", false;
        if (entry(1) != nullptr) return error = "a second window descriptor", false;

        m_parent = XCreateSimpleWindow(display, DefaultRootWindow(display), offer.x, 0, 1000, 700, 0, 0, 0);
        XMapWindow(display, m_parent);
        XSync(display, False);

        m_touch = {this, &HostedWindow::touch};
        m_resize = {this, &HostedWindow::resize};
        m_rate = 48000.0f;
        m_options[0] = {LV2_OPTIONS_INSTANCE, 0, host.map(LV2_PARAMETERS__sampleRate), sizeof(float), host.map(LV2_ATOM__Float), &m_rate};
        m_scale = offer.scale;
        m_options[1] = {LV2_OPTIONS_INSTANCE, 0, host.map(LV2_UI__scaleFactor), sizeof(float), host.map(LV2_ATOM__Float), &m_scale};
        if (offer.scale == 0) m_options[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        m_options[2] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        m_data_access.data_access = host.extensionDataFunction();
        m_feature_list = {{LV2_UI__parent, reinterpret_cast<void*>(m_parent)},
                          {LV2_UI__touch, &m_touch},
                          {LV2_UI__resize, &m_resize},
                          {LV2_OPTIONS__options, m_options},
                          {LV2_INSTANCE_ACCESS_URI, host.handle()},
                          {LV2_DATA_ACCESS_URI, &m_data_access}};
        if (!offer.instance_access) m_feature_list.resize(4);
        if (!offer.parent) m_feature_list.erase(m_feature_list.begin());
        m_features.push_back(host.mapFeature());
        for (const LV2_Feature& f : m_feature_list) m_features.push_back(&f);
        m_features.push_back(nullptr);

        LV2UI_Widget widget = nullptr;
        m_handle = m_descriptor->instantiate(m_descriptor, lilv_host::kUri, kBundle.c_str(), &HostedWindow::write, this, &widget,
                                             m_features.data());
        if (m_handle == nullptr) return error = "the window does not open", false;
        m_widget = reinterpret_cast<::Window>(widget);
        m_idle = static_cast<const LV2UI_Idle_Interface*>(m_descriptor->extension_data(LV2_UI__idleInterface));
        if (m_idle == nullptr) return error = "no idle interface", false;
        // Every control port's value, as a host sends them when a window opens.
        for (const std::string& symbol : host.controlSymbols()) portEvent(host.portIndex(symbol), player.port(host.portIndex(symbol)));
        return true;
    }
    ~HostedWindow() {
        if (m_handle != nullptr) m_descriptor->cleanup(m_handle);
        if (m_parent != 0) XDestroyWindow(m_display, m_parent);
        // The window's binary stays loaded until the program ends, as hosts keep it.
    }

    void portEvent(uint32_t port, float value) { m_descriptor->port_event(m_handle, port, sizeof value, 0, &value); }
    int idle() { return m_idle->idle(m_handle); }
    const LV2UI_Show_Interface* show() const {
        return static_cast<const LV2UI_Show_Interface*>(m_descriptor->extension_data(LV2_UI__showInterface));
    }
    LV2UI_Handle handle() const { return m_handle; }

    std::string id() const { return std::to_string(m_widget); }
    ::Window widget() const { return m_widget; }
    ::Window parent() const { return m_parent; }

    std::vector<Call> calls;
    std::vector<std::pair<int, int>> sizes; // what the window asked through ui:resize

private:
    static void write(LV2UI_Controller self, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
        HostedWindow& w = *static_cast<HostedWindow*>(self);
        const float value = format == 0 && size == sizeof(float) ? *static_cast<const float*>(buffer) : NAN;
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        w.calls.push_back({Call::WRITE, port, value, format, std::vector<uint8_t>(bytes, bytes + size)});
        if (format == 0 && size == sizeof(float)) w.m_player->setPort(port, value);
    }
    static void touch(LV2UI_Feature_Handle self, uint32_t port, bool grabbed) {
        static_cast<HostedWindow*>(self)->calls.push_back({grabbed ? Call::TOUCH_BEGIN : Call::TOUCH_END, port, 0, 0});
    }
    static int resize(LV2UI_Feature_Handle self, int width, int height) {
        static_cast<HostedWindow*>(self)->sizes.push_back({width, height});
        return 0;
    }

    Display* m_display = nullptr;
    Player* m_player = nullptr;
    void* m_library = nullptr;
    const LV2UI_Descriptor* m_descriptor = nullptr;
    LV2UI_Handle m_handle = nullptr;
    const LV2UI_Idle_Interface* m_idle = nullptr;
    ::Window m_parent = 0, m_widget = 0;
    LV2UI_Touch m_touch{};
    LV2UI_Resize m_resize{};
    float m_rate = 0, m_scale = 0;
    LV2_Options_Option m_options[3]{};
    LV2_Extension_Data_Feature m_data_access{};
    std::vector<LV2_Feature> m_feature_list;
    std::vector<const LV2_Feature*> m_features;
};

class EmbeddedWindow : public ::testing::Test {
protected:
    // One display, one plug-in and its window for the whole suite, in order.
    static void SetUpTestSuite() {
        mkdir(kWork.c_str(), 0755);
        s_display = new children::VirtualDisplay();
        std::string error;
        if (!s_display->start(VARLO_XVFB, kWork + "/xvfb.log", error)) return fail(error);
        s_x = XOpenDisplay(s_display->name().c_str());
        if (s_x == nullptr) return fail("cannot open the virtual display");
        s_host = new Host(48000.0, kBlock);
        if (!s_host->valid()) return fail("the plug-in does not instantiate");
        s_player = new Player(*s_host);
        s_window = new HostedWindow();
        if (!s_window->open(s_x, *s_host, *s_player, Offer(), error)) return fail(error);
        pump(0.5);
    }
    static void TearDownTestSuite() {
        delete s_window;
        delete s_player;
        delete s_host;
        if (s_x != nullptr) XCloseDisplay(s_x);
        delete s_display;
    }
    void SetUp() override {
        if (!s_failure.empty()) FAIL() << s_failure;
    }
    static void fail(const std::string& why) {
        if (s_failure.empty()) s_failure = why;
    }

    // The host's side of the window's loop: its idle, about 60 times a second.
    static void pump(double seconds, HostedWindow* also = nullptr) {
        for (double t = 0; t < seconds; t += 1.0 / 60) {
            s_window->idle();
            if (also != nullptr) also->idle();
            sleepFor(1.0 / 60);
        }
    }
    static Image screenshot(const HostedWindow& w, const std::string& name) {
        return window_screenshot::screenshot(VARLO_XWD, w.id(), kWork + "/" + name + ".xwd");
    }
    // Moves the pointer to a point of the window (in its own pixels), optionally pressed.
    static void pointer(const Box& box, double fx, double fy, const char* then = "") {
        char command[256];
        snprintf(command, sizeof command, "%s mousemove --window %s %d %d %s", VARLO_XDOTOOL, s_window->id().c_str(),
                 static_cast<int>(box.x + box.w * fx), static_cast<int>(box.y + box.h * fy), then);
        children::output(command);
    }
    static uint32_t portOf(int control) { return s_host->portIndex(instrument::controlInfo(control).symbol); }

    static inline children::VirtualDisplay* s_display = nullptr;
    static inline Display* s_x = nullptr;
    static inline Host* s_host = nullptr;
    static inline Player* s_player = nullptr;
    static inline HostedWindow* s_window = nullptr;
    static inline std::string s_failure;
};

// The window is inside our parent, at its size (told through ui:resize), and as the
// layout places it.
TEST_F(EmbeddedWindow, IsEmbeddedAtItsSizeWithEveryGroupWhereTheLayoutPutsIt) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    ASSERT_TRUE(XQueryTree(s_x, s_window->widget(), &root, &parent, &children, &count));
    if (children != nullptr) XFree(children);
    EXPECT_EQ(parent, s_window->parent());
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(s_x, s_window->widget(), &a));
    EXPECT_GE(a.width, 640);
    EXPECT_GE(a.height, 360);
    EXPECT_EQ(a.width, kDefaultWidth);
    EXPECT_EQ(a.height, kDefaultHeight);
    ASSERT_FALSE(s_window->sizes.empty());
    EXPECT_EQ(s_window->sizes.front(), std::make_pair(kDefaultWidth, kDefaultHeight));
    const Image image = screenshot(*s_window, "opened");
    ASSERT_EQ(image.width, a.width);
    expectEveryGroupWhereTheLayoutPutsIt(image);
    EXPECT_TRUE(s_window->calls.empty()) << "the window wrote to the host before anything was done in it";
}

// What the host sends a control's port shows in that control's bar: the level at -60 dB,
// the width (a port after the resets output) at its right end, and back.
TEST_F(EmbeddedWindow, APortEventFromTheHostShowsInTheBar) {
    const Layout l = layoutFor(kDefaultWidth, kDefaultHeight);
    s_window->portEvent(portOf(instrument::CTL_LEVEL), -60.0f);
    s_window->portEvent(portOf(instrument::CTL_WIDTH), 1.0f);
    // The resets output and the audio ports are not the window's: nothing changes.
    s_window->portEvent(s_host->portIndex("resets"), 1.0f);
    pump(0.2);
    const Image moved = screenshot(*s_window, "port-events");
    EXPECT_NEAR(filled(moved, l, instrument::CTL_LEVEL), 0.75, 0.05); // from the range's zero at three quarters
    EXPECT_GT(filled(moved, l, instrument::CTL_WIDTH), 0.95);
    for (int c : {instrument::CTL_LEVEL, instrument::CTL_WIDTH}) {
        s_window->portEvent(portOf(c), instrument::controlInfo(c).fallback);
    }
    pump(0.2);
    const Image back = screenshot(*s_window, "port-events-back");
    EXPECT_NEAR(filled(back, l, instrument::CTL_WIDTH), 0.5, 0.05);
    EXPECT_LT(filled(back, l, instrument::CTL_LEVEL), 0.05);
}

// The width dragged to its right end with the mouse: the host hears a touch on the width's
// port (37, not its control index 35), the values on that port, and the touch's end; the
// plug-in's port then holds the right end.
TEST_F(EmbeddedWindow, ADragWritesTheControlsPortInsideATouch) {
    const Layout l = layoutFor(kDefaultWidth, kDefaultHeight);
    const uint32_t port = portOf(instrument::CTL_WIDTH);
    ASSERT_NE(port, static_cast<uint32_t>(instrument::CTL_WIDTH));
    s_window->calls.clear();
    const Box& row = l.rows[instrument::CTL_WIDTH];
    pointer(row, 0.5, 0.5, "mousedown 1");
    pump(0.1);
    pointer(row, 0.5 + 0.3, 0.5);
    pump(0.1);
    pointer(row, 0.5 + 0.6, 0.5, "mouseup 1");
    pointer(l.top, 0.05, 0.5);
    pump(0.3);
    const std::vector<Call>& calls = s_window->calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().kind, Call::TOUCH_BEGIN);
    EXPECT_EQ(calls.back().kind, Call::TOUCH_END);
    int writes = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].port, port) << "call " << i;
        if (i > 0 && i + 1 < calls.size()) {
            EXPECT_EQ(calls[i].kind, Call::WRITE) << "call " << i;
        }
        if (calls[i].kind != Call::WRITE) continue;
        ++writes;
        EXPECT_EQ(calls[i].format, 0u);
    }
    EXPECT_GE(writes, 2);
    EXPECT_FLOAT_EQ(calls[calls.size() - 2].value, 1.0f);
    EXPECT_FLOAT_EQ(s_player->port(port), 1.0f);
    EXPECT_GT(filled(screenshot(*s_window, "dragged"), l, instrument::CTL_WIDTH), 0.95);
    // Back where it was, as a host's automation would put it.
    s_player->setPort(port, 0.5f);
    s_window->portEvent(port, 0.5f);
}

// A preset the host loads (its values on the ports, as a host loads an LV2 preset, each
// port's value then sent to the window) shows as its values arrive: "Drone pad" has the
// width at its right end, the level at 0 dB and the bow at 2 V.
TEST_F(EmbeddedWindow, APresetLoadedByTheHostShowsAsItsValuesArrive) {
    ASSERT_TRUE(s_player->preset("urn:varlo:string#drone"));
    for (const std::string& symbol : s_host->controlSymbols()) {
        s_window->portEvent(s_host->portIndex(symbol), s_player->port(s_host->portIndex(symbol)));
    }
    pump(0.2);
    const Layout l = layoutFor(kDefaultWidth, kDefaultHeight);
    const Image image = screenshot(*s_window, "preset");
    EXPECT_GT(filled(image, l, instrument::CTL_WIDTH), 0.95);
    EXPECT_LT(filled(image, l, instrument::CTL_LEVEL), 0.05);
    EXPECT_NEAR(filled(image, l, instrument::CTL_B_POS), 2.0 / 20.0, 0.03);
    // Back to the defaults, each port as the host sends it.
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        s_player->setPort(portOf(c), instrument::controlInfo(c).fallback);
        s_window->portEvent(portOf(c), instrument::controlInfo(c).fallback);
    }
    pump(0.2);
}

// A key of the window's keyboard clicked: a note on and its note off, each a MIDI event
// written to the MIDI input (port 0) as an atom event.
TEST_F(EmbeddedWindow, AKeyPlayedInTheWindowReachesTheMidiInput) {
    const Layout l = layoutFor(kDefaultWidth, kDefaultHeight);
    s_window->calls.clear();
    const float white = l.keyboard.w / 28; // C3 is the eighth white key from C2
    pointer(Box{l.keyboard.x + 7 * white, l.keyboard.y, white, l.keyboard.h}, 0.5, 0.9, "click 1");
    pointer(l.top, 0.05, 0.5);
    pump(0.2);
    const std::vector<Call>& calls = s_window->calls;
    ASSERT_EQ(calls.size(), 2u);
    const uint32_t event_transfer = s_host->map(LV2_ATOM__eventTransfer), midi_event = s_host->map(LV2_MIDI__MidiEvent);
    const uint8_t statuses[2] = {0x90, 0x80};
    for (int i = 0; i < 2; ++i) {
        const Call& c = calls[i];
        EXPECT_EQ(c.port, 0u);
        EXPECT_EQ(c.format, event_transfer);
        ASSERT_EQ(c.bytes.size(), sizeof(LV2_Atom) + 3);
        const LV2_Atom* atom = reinterpret_cast<const LV2_Atom*>(c.bytes.data());
        EXPECT_EQ(atom->type, midi_event);
        EXPECT_EQ(atom->size, 3u);
        EXPECT_EQ(c.bytes[sizeof(LV2_Atom)], statuses[i]);
        EXPECT_EQ(c.bytes[sizeof(LV2_Atom) + 1], 48); // C3
    }
    EXPECT_GT(calls[0].bytes[sizeof(LV2_Atom) + 2], 100); // struck near the key's bottom: loud
}

// The host's scale factor (2) doubles the window: 1920 x 1280, told through ui:resize.
TEST_F(EmbeddedWindow, TheHostsScaleFactorSizesTheWindow) {
    HostedWindow scaled;
    std::string error;
    ASSERT_TRUE(scaled.open(s_x, *s_host, *s_player, Offer{true, true, 2.0f, 1020}, error)) << error;
    pump(0.2, &scaled);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(s_x, scaled.widget(), &a));
    EXPECT_EQ(a.width, 2 * kDefaultWidth);
    EXPECT_EQ(a.height, 2 * kDefaultHeight);
    ASSERT_FALSE(scaled.sizes.empty());
    EXPECT_EQ(scaled.sizes.back(), std::make_pair(2 * kDefaultWidth, 2 * kDefaultHeight));
}

// Without ui:parent the window is one of its own, named after the plug-in, which the host
// shows and hides through ui:showInterface; its idle says once it is hidden.
TEST_F(EmbeddedWindow, WithoutAParentTheHostShowsAndHidesAWindowOfItsOwn) {
    HostedWindow own;
    std::string error;
    ASSERT_TRUE(own.open(s_x, *s_host, *s_player, Offer{true, false, 0, 1020}, error)) << error;
    const LV2UI_Show_Interface* show = own.show();
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->show(own.handle()), 0);
    pump(0.3, &own);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(s_x, own.widget(), &a));
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_EQ(a.width, kDefaultWidth);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(s_x, own.widget(), &name));
    EXPECT_STREQ(name, "varlo bowed string");
    XFree(name);
    EXPECT_EQ(own.idle(), 0);
    EXPECT_EQ(show->hide(own.handle()), 0);
    pump(0.2, &own);
    ASSERT_TRUE(XGetWindowAttributes(s_x, own.widget(), &a));
    EXPECT_NE(a.map_state, IsViewable);
    EXPECT_NE(own.idle(), 0);
}

// A note held: its string's panel lights, through the picture the plug-in's run() takes;
// a second window, whose host gives it no instance access, shows the controls and no
// picture, while the first goes on.
TEST_F(EmbeddedWindow, ThePictureArrivesWhereTheHostGivesInstanceAccess) {
    s_player->send(lilv_host::noteOn(0, 57, 100));
    pump(0.5);
    const Layout l = layoutFor(kDefaultWidth, kDefaultHeight);
    EXPECT_EQ(litStrings(screenshot(*s_window, "playing"), l), 1);

    HostedWindow apart;
    std::string error;
    ASSERT_TRUE(apart.open(s_x, *s_host, *s_player, Offer{false, true, 0, 1020}, error)) << error;
    pump(0.5, &apart);
    const Image image = screenshot(apart, "no-instance-access");
    EXPECT_EQ(litStrings(image, l), 0);
    EXPECT_GT(filled(image, l, instrument::CTL_WIDTH), 0.45); // its controls are there
    EXPECT_GT(shareOf(image, l.groups[instrument::GROUP_BOW], {kPanel, kRow}), 0.35);
    EXPECT_EQ(litStrings(screenshot(*s_window, "playing-beside"), l), 1);
    s_player->send(lilv_host::noteOff(0, 57));
    pump(0.2, &apart);
}

// While the window watches, run() takes pictures and allocates nothing. (The window is
// not idled meanwhile, so that only run() can allocate.)
TEST_F(EmbeddedWindow, RunAllocatesNothingWhileTheWindowWatches) {
    s_player->send(lilv_host::noteOn(0, 60, 100));
    pump(0.2);
    const long before = count_allocations::calls();
    Player::countRuns(true);
    sleepFor(1.0);
    Player::countRuns(false);
    sleepFor(0.05);
    EXPECT_EQ(count_allocations::calls() - before, 0);
    pump(0.2);
    EXPECT_EQ(litStrings(screenshot(*s_window, "counted"), layoutFor(kDefaultWidth, kDefaultHeight)), 1);
    s_player->send(lilv_host::noteOff(0, 60));
    pump(0.2);
}

// jalv.gtk3, the LV2 reference host, with its Gtk window under Xvfb and a JACK 1 server on
// its dummy backend (the default name: the test fails, saying so, when one runs already),
// finds the bundle through LV2_PATH and shows our window inside its own.
TEST(Jalv, ShowsTheWindowInsideItsOwn) {
    mkdir(kWork.c_str(), 0755);
    children::VirtualDisplay display;
    std::string error;
    ASSERT_TRUE(display.start(VARLO_XVFB, kWork + "/jalv-xvfb.log", error)) << error;
    jack_client_t* client = jack_client_open("varlo-lv2-window-test", JackNoStartServer, nullptr);
    if (client != nullptr) {
        jack_client_close(client);
        FAIL() << "a JACK server runs already; the test needs one of its own";
    }
    const pid_t jackd = children::start({VARLO_JACKD, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, {}, kWork + "/jackd.log");
    for (int i = 0; i < 100 && client == nullptr && waitpid(jackd, nullptr, WNOHANG) == 0; ++i) {
        sleepFor(0.1);
        client = jack_client_open("varlo-lv2-window-test", JackNoStartServer, nullptr);
    }
    if (client != nullptr) jack_client_close(client);
    EXPECT_NE(client, nullptr) << "the JACK server did not start (see " << kWork << "/jackd.log)";
    const std::string log = kWork + "/jalv.log";
    const pid_t jalv = client == nullptr ? -1
                                         : children::start({VARLO_JALV, lilv_host::kUri},
                                                           {"LV2_PATH=" + std::string(VARLO_LV2_DIR), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"}, log);
    // Our window: the framework names its X11 class after the plug-in.
    std::string window;
    for (int i = 0; i < 100 && window.empty() && jalv > 0; ++i) {
        sleepFor(0.1);
        std::istringstream found(children::output(std::string(VARLO_XDOTOOL) + " search --onlyvisible --classname '^varlo-' 2>/dev/null"));
        found >> window;
    }
    EXPECT_FALSE(window.empty()) << "no window of ours in jalv (see " << log << ")";
    if (!window.empty()) {
        sleepFor(0.5); // its first frames drawn
        const Image image = window_screenshot::screenshot(VARLO_XWD, window, kWork + "/jalv.xwd");
        EXPECT_EQ(image.width, kDefaultWidth);
        expectEveryGroupWhereTheLayoutPutsIt(image);
        // Inside jalv's own window, named after the plug-in.
        const std::string parent = children::output(std::string(VARLO_XWININFO) + " -tree -id " + window);
        EXPECT_NE(parent.find("Parent window id"), std::string::npos) << parent;
        EXPECT_NE(children::output(std::string(VARLO_XDOTOOL) + " search --onlyvisible --name '^varlo bowed string$'"), "");
    }
    children::stop(jalv, 5);
    children::stop(jackd, 5);
    std::ifstream f(log);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("UI:           urn:varlo:string#ui"), std::string::npos) << text;
}

} // namespace
