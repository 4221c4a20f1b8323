// The standalone program's window on a virtual display (Xvfb) with a JACK 1 server on its
// dummy backend: the window opens, named after the program, at its size; a screenshot
// shows each group where the layout puts it, in its colours; a control dragged with the
// mouse changes the sound at JACK; the limiter's lamp lights when it acts; a value typed,
// dragged finely and reset by a double-click shows; the settings panel connects a MIDI
// source, sends the outputs where it is told and sets the server's buffer size; a program
// the host loads shows in the window; a preset of the player's is saved, recalled and
// deleted through the menu; and the program brings its controls and connections back when
// it starts again.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/varlo/layout.h"
#include "plugins/varlo/preset_menu.h"
#include "plugins/varlo/settings.h"
#include "tests/support/children.h"
#include "tests/support/window_screenshot.h"

namespace {

using children::sleepFor;
using namespace varlo_layout;
using namespace window_screenshot;

const std::string kWork = VARLO_WINDOW_WORK;

// Whether two screenshots show the same in a box (the name in the top bar, say).
bool samePixels(const Image& a, const Image& b, const Box& box) {
    for (int y = static_cast<int>(box.y); y < static_cast<int>(box.y + box.h); ++y) {
        for (int x = static_cast<int>(box.x); x < static_cast<int>(box.x + box.w); ++x) {
            const Rgb p = a.at(x, y), q = b.at(x, y);
            if (p.r != q.r || p.g != q.g || p.b != q.b) return false;
        }
    }
    return true;
}

std::string contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

// Our side of JACK: notes and program changes to the program, the power of what it plays.
struct Listener {
    jack_port_t* midi = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    std::atomic<uint32_t> message{0}; // a message to send in the next cycle (bytes 0..2, the size in the top byte)
    std::atomic<double> energy{0.0};
    std::atomic<uint64_t> frames{0};

    void send(uint8_t status, uint8_t a, uint8_t b, uint8_t size) {
        while (message.load() != 0) sleepFor(0.005);
        message.store(uint32_t(size) << 24 | uint32_t(b) << 16 | uint32_t(a) << 8 | status);
        while (message.load() != 0) sleepFor(0.005);
    }

    // The rms of both outputs over the next `seconds`.
    double rms(double seconds) {
        const double e0 = energy.load();
        const uint64_t f0 = frames.load();
        sleepFor(seconds);
        const uint64_t n = frames.load() - f0;
        return n > 0 ? sqrt((energy.load() - e0) / (2.0 * n)) : 0.0;
    }
};

int process(jack_nframes_t n, void* arg) {
    Listener& l = *static_cast<Listener*>(arg);
    void* midi = jack_port_get_buffer(l.midi, n);
    jack_midi_clear_buffer(midi);
    if (const uint32_t m = l.message.load()) {
        const jack_midi_data_t bytes[3] = {static_cast<jack_midi_data_t>(m), static_cast<jack_midi_data_t>(m >> 8),
                                           static_cast<jack_midi_data_t>(m >> 16)};
        jack_midi_event_write(midi, 0, bytes, m >> 24);
        l.message.store(0);
    }
    double e = 0.0;
    for (int c = 0; c < 2; ++c) {
        const float* x = static_cast<const float*>(jack_port_get_buffer(l.in[c], n));
        for (jack_nframes_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    }
    l.energy.store(l.energy.load() + e);
    l.frames.store(l.frames.load() + n);
    return 0;
}

class Window : public ::testing::Test {
protected:
    // One display, one server and one program for the whole suite: they take seconds to start.
    static void SetUpTestSuite() {
        mkdir(kWork.c_str(), 0755);
        s_config = kWork + "/config";
        remove((s_config + "/varlo/state").c_str());
        std::error_code ignored;
        std::filesystem::remove_all(s_config + "/varlo/presets", ignored);
        s_display = new children::VirtualDisplay();
        std::string error;
        if (!s_display->start(VARLO_XVFB, kWork + "/xvfb.log", error)) return fail(error);

        jack_client_t* client = jack_client_open("varlo-window-test", JackNoStartServer, nullptr);
        if (client != nullptr) {
            jack_client_close(client);
            return fail("a JACK server runs already; the test needs one of its own");
        }
        s_jackd = children::start({VARLO_JACKD, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, {}, kWork + "/jackd.log");
        for (int i = 0; i < 100 && client == nullptr && waitpid(s_jackd, nullptr, WNOHANG) == 0; ++i) {
            sleepFor(0.1);
            client = jack_client_open("varlo-window-test", JackNoStartServer, nullptr);
        }
        if (client == nullptr) return fail("the JACK server did not start (see " + kWork + "/jackd.log)");
        s_client = client;
        s_listener.midi = jack_port_register(client, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        s_listener.in[0] = jack_port_register(client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        s_listener.in[1] = jack_port_register(client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, process, &s_listener);
        if (jack_activate(client) != 0) return fail("cannot activate our JACK client");
        startProgram();
    }

    static void TearDownTestSuite() {
        if (s_program > 0) children::stop(s_program, 5);
        if (s_keys_client != nullptr) {
            jack_deactivate(s_keys_client);
            jack_client_close(s_keys_client);
        }
        if (s_client != nullptr) {
            jack_deactivate(s_client);
            jack_client_close(s_client);
        }
        if (s_jackd > 0) children::stop(s_jackd, 5);
        delete s_display;
    }

    void SetUp() override {
        if (!s_failure.empty()) FAIL() << s_failure;
    }

    static void fail(const std::string& why) {
        if (s_failure.empty()) s_failure = why;
    }

    // The program, its window found (by its name) and, unless told not to, its ports
    // connected to ours.
    static void startProgram(const std::vector<std::string>& env = {}, bool connect = true) {
        std::vector<std::string> environment(env);
        environment.push_back("XDG_CONFIG_HOME=" + s_config);
        s_program = children::start({VARLO_STANDALONE}, environment, kWork + "/standalone.log");
        s_window.clear();
        for (int i = 0; i < 100 && s_window.empty(); ++i) {
            sleepFor(0.1);
            std::istringstream found(children::output(std::string(VARLO_XDOTOOL) + " search --onlyvisible --name '^varlo' 2>/dev/null"));
            found >> s_window;
        }
        if (s_window.empty()) return fail("no window named varlo (see " + kWork + "/standalone.log)");
        if (connect) connectProgram();
    }

    // Connected already counts: the program connects what it remembers from its last run.
    static void connectProgram() {
        auto join = [](const char* from, const char* to) {
            const int result = jack_connect(s_client, from, to);
            return result == 0 || result == EEXIST;
        };
        bool connected = false;
        for (int i = 0; i < 50 && !connected; ++i) {
            connected = join(jack_port_name(s_listener.midi), kMidiIn.c_str());
            if (!connected) sleepFor(0.1);
        }
        const std::vector<std::string> outs = programOutputs();
        for (size_t n = 0; n < outs.size(); ++n) connected = join(outs[n].c_str(), jack_port_name(s_listener.in[n])) && connected;
        if (!connected || outs.size() < 2) fail("the program's ports cannot be connected");
        sleepFor(0.3); // its first frames drawn
    }

    static std::vector<std::string> programOutputs() {
        std::vector<std::string> found;
        const char** outs = jack_get_ports(s_client, "^varlo bowed string:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (const char** p = outs; p != nullptr && *p != nullptr && found.size() < 2; ++p) found.push_back(*p);
        jack_free(outs);
        return found;
    }

    // The window's size and, from it, its scale factor (it opens at its default size).
    static bool geometry(int& width, int& height) {
        const std::string info = children::output(std::string(VARLO_XWININFO) + " -id " + s_window);
        const size_t w = info.find("Width: "), h = info.find("Height: ");
        if (w == std::string::npos || h == std::string::npos) return false;
        width = atoi(info.c_str() + w + 7);
        height = atoi(info.c_str() + h + 8);
        return true;
    }

    static Image screenshot(const std::string& name) { return window_screenshot::screenshot(VARLO_XWD, s_window, kWork + "/" + name + ".xwd"); }

    static Layout layoutOf(const Image& image) {
        return layoutFor(static_cast<float>(image.width), static_cast<float>(image.height));
    }

    // Moves the pointer to a point of the window (in its own pixels), optionally pressed.
    static void pointer(const Box& box, double fx, double fy, const char* then = "") {
        char command[256];
        snprintf(command, sizeof command, "%s mousemove --window %s %d %d %s", VARLO_XDOTOOL, s_window.c_str(),
                 static_cast<int>(box.x + box.w * fx), static_cast<int>(box.y + box.h * fy), then);
        children::output(command);
    }

    static inline const std::string kMidiIn = "varlo bowed string:events-in";
    static inline children::VirtualDisplay* s_display = nullptr;
    static inline std::string s_config, s_window, s_failure;
    static inline pid_t s_jackd = -1, s_program = -1;
    static inline jack_client_t* s_client = nullptr;
    static inline Listener s_listener;
    // A second client of ours, which the settings panel connects: a MIDI source and a place
    // for the outputs.
    static inline jack_client_t* s_keys_client = nullptr;
    static inline Listener s_keys;
};

// Waits up to `seconds` for `ready`.
template <typename Ready>
bool waitFor(Ready ready, double seconds = 3) {
    for (double waited = 0; waited < seconds; waited += 0.05) {
        if (ready()) return true;
        sleepFor(0.05);
    }
    return ready();
}

// The settings panel's ticks and choices are drawn in the bow's colour.
const Rgb kAccent = kGroupHue[instrument::GROUP_BOW];
Box tickOf(const Box& row) { return {row.x + 8, row.y + (row.h - 12) / 2 + 2, 8, 8}; }
Box radioOf(const Box& row) { return {row.x + 10, row.y + row.h / 2 - 2, 4, 4}; }

// Other clients' ports of a type and direction, in the server's order.
std::vector<std::string> othersPorts(jack_client_t* client, const char* type, unsigned long flags) {
    std::vector<std::string> found;
    const char** ports = jack_get_ports(client, nullptr, type, flags);
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
        if (strncmp(*p, "varlo bowed string:", 19) != 0) found.push_back(*p);
    }
    jack_free(ports);
    return found;
}

std::vector<std::string> connectionsOf(jack_client_t* client, const std::string& port) {
    std::vector<std::string> found;
    const char** peers = jack_port_get_all_connections(client, jack_port_by_name(client, port.c_str()));
    for (const char** p = peers; p != nullptr && *p != nullptr; ++p) found.push_back(*p);
    jack_free(peers);
    return found;
}

// The window is the program's, at least 640 x 360 and as the layout places it: every group
// a panel with its colour at its head and in its bars, the keyboard white and black, the
// picture of the strings on its panels.
TEST_F(Window, OpensWithEveryGroupWhereTheLayoutPutsIt) {
    int width = 0, height = 0;
    ASSERT_TRUE(geometry(width, height));
    EXPECT_GE(width, 640);
    EXPECT_GE(height, 360);
    EXPECT_EQ(static_cast<double>(width) / height, static_cast<double>(kDefaultWidth) / kDefaultHeight);
    const std::string title = children::output(std::string(VARLO_XDOTOOL) + " getwindowname " + s_window);
    EXPECT_EQ(title.compare(0, 5, "varlo"), 0) << title;

    const Image image = screenshot("opened");
    ASSERT_EQ(image.width, width);
    expectEveryGroupWhereTheLayoutPutsIt(image);
}

// A note held; the level dragged to its left end with the mouse: the sound at JACK falls by
// far more than 40 dB, the bar shows it, and the strings' picture shows the note.
TEST_F(Window, ALevelDraggedDownQuietensTheOutput) {
    s_listener.send(0x90, 57, 100, 3);
    sleepFor(0.5);
    const double before = s_listener.rms(0.4);
    EXPECT_GT(before, 0.001);
    const Image playing = screenshot("playing");
    const Layout l = layoutOf(playing);
    // One string lights in the bow's colour (held), and the keyboard shows the key down.
    EXPECT_EQ(litStrings(playing, l), 1);
    const float white = l.keyboard.w / 28; // A3 is the 13th white key from C2
    EXPECT_GT(shareOf(playing, Box{l.keyboard.x + 12 * white + 2, l.keyboard.y + l.keyboard.h * 0.7f, white - 4, 4},
                      {kGroupHue[instrument::GROUP_BOW]}, 8),
              0.9);
    EXPECT_GT(filled(playing, l, instrument::CTL_LEVEL), 0.0);

    const Box& level = l.rows[instrument::CTL_LEVEL];
    pointer(level, 0.5, 0.5, "mousedown 1");
    pointer(level, 0.5 - 1.2, 0.5, "mouseup 1");
    pointer(l.top, 0.05, 0.5); // off the rows, so no bar is drawn under the mouse
    sleepFor(0.2);
    const double after = s_listener.rms(0.4);
    EXPECT_LT(after, before * 0.01) << "rms " << before << " before the drag, " << after << " after";
    const Image dragged = screenshot("dragged");
    // At -60 dB the bar runs from the range's zero (at three quarters) to its left end.
    EXPECT_NEAR(filled(dragged, l, instrument::CTL_LEVEL), 0.75, 0.05);
    s_listener.send(0x80, 57, 0, 3);
}

// The level dragged to its right end (+20 dB) under a held note: the limiter acts, and its
// lamp lights; the meter stands at the ceiling.
TEST_F(Window, TheLimitersLampLightsWhenItActs) {
    const Image quiet = screenshot("quiet");
    const Layout l = layoutOf(quiet);
    EXPECT_LT(shareOf(quiet, l.limit, {kLimit}), 0.1);
    const Box& level = l.rows[instrument::CTL_LEVEL];
    pointer(level, 0.5, 0.5, "mousedown 1");
    pointer(level, 0.5 + 1.2, 0.5, "mouseup 1");
    pointer(l.top, 0.05, 0.5);
    s_listener.send(0x90, 57, 127, 3);
    sleepFor(0.5);
    const Image loud = screenshot("limiting");
    s_listener.send(0x80, 57, 0, 3);
    EXPECT_NEAR(filled(loud, l, instrument::CTL_LEVEL), 0.25, 0.05);
    EXPECT_GT(shareOf(loud, l.limit, {kLimit}), 0.5);
    EXPECT_GT(shareOf(loud, Box{l.meter[0].x, l.meter[0].y, l.meter[0].w * 0.9f, l.meter[0].h}, {kLimit}), 0.9);
}

// b.pos (0 to 20 V) typed in as 5 after a right-click, then dragged with Shift held across
// half its row (a tenth of the speed: 1 V), then double-clicked back to its default (1 V):
// its bar shows each. A typed text that is no number changes nothing.
TEST_F(Window, ATypedValueAFineDragAndADoubleClick) {
    const Layout l = layoutOf(screenshot("before-typing"));
    const Box& row = l.rows[instrument::CTL_B_POS];
    const std::string xdotool = VARLO_XDOTOOL, window = " --window " + s_window + " ";
    const struct {
        const char* text;
        const char* name;
    } typed[] = {{"5", "typed"}, {"--", "typed-nonsense"}};
    for (const auto& t : typed) {
        pointer(row, 0.5, 0.5, "click 3");
        children::output(xdotool + " type" + window + t.text);
        children::output(xdotool + " key" + window + "Return");
        pointer(l.top, 0.05, 0.5);
        sleepFor(0.2);
        EXPECT_NEAR(filled(screenshot(t.name), l, instrument::CTL_B_POS), 0.25, 0.02) << t.text;
    }

    pointer(row, 0.25, 0.5, "keydown shift mousedown 1");
    pointer(row, 0.75, 0.5, "mouseup 1 keyup shift");
    pointer(l.top, 0.05, 0.5);
    sleepFor(0.2);
    EXPECT_NEAR(filled(screenshot("fine"), l, instrument::CTL_B_POS), 0.30, 0.02); // 6 V

    pointer(row, 0.5, 0.5, "click --repeat 2 --delay 80 1");
    pointer(l.top, 0.05, 0.5);
    sleepFor(0.2);
    EXPECT_NEAR(filled(screenshot("default"), l, instrument::CTL_B_POS), 0.05, 0.02);
}

// The settings button opens the panel over the strings and the controls. A MIDI source
// that comes while it is open shows in its list; ticked, it is connected to the program and
// its notes sound; unticked, it is disconnected. A port that goes leaves the list.
TEST_F(Window, TheSettingsPanelConnectsTheMidiSourcesItLists) {
    const Layout l = layoutOf(screenshot("before-settings"));
    const varlo_settings::PanelLayout p = varlo_settings::panelLayout(l);
    pointer(l.settings, 0.5, 0.5, "click 1");
    sleepFor(0.3);
    const Image open = screenshot("settings-open");
    EXPECT_GT(shareOf(open, l.settings, {kAccent}), 0.5);
    const Box& stripe = l.heads[instrument::GROUP_BOW];
    EXPECT_LT(shareOf(open, Box{stripe.x, stripe.y + 2, 3, stripe.h - 4}, {kGroupHue[instrument::GROUP_BOW]}), 0.1);

    s_keys_client = jack_client_open("varlo-keys", JackNoStartServer, nullptr);
    ASSERT_NE(s_keys_client, nullptr);
    s_keys.midi = jack_port_register(s_keys_client, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    s_keys.in[0] = jack_port_register(s_keys_client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    s_keys.in[1] = jack_port_register(s_keys_client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(s_keys_client, process, &s_keys);
    ASSERT_EQ(jack_activate(s_keys_client), 0);
    sleepFor(1.2); // the panel reads the server twice a second
    std::vector<std::string> sources = othersPorts(s_client, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    const auto found = std::find(sources.begin(), sources.end(), "varlo-keys:notes");
    ASSERT_NE(found, sources.end());
    const int at = static_cast<int>(found - sources.begin());
    const int count = static_cast<int>(sources.size());
    ASSERT_LT(count, p.sourceRows());
    const Image listed = screenshot("settings-listed");
    EXPECT_GT(shareOf(listed, p.source(at), {kRow}), 0.5);
    EXPECT_LT(shareOf(listed, tickOf(p.source(at)), {kAccent}), 0.05);
    EXPECT_LT(shareOf(listed, p.source(count), {kRow}), 0.05); // nothing after the last
    // Ours, connected when the program started, is ticked.
    const auto ours = std::find(sources.begin(), sources.end(), jack_port_name(s_listener.midi));
    ASSERT_NE(ours, sources.end());
    EXPECT_GT(shareOf(listed, tickOf(p.source(static_cast<int>(ours - sources.begin()))), {kAccent}), 0.9);

    pointer(p.source(at), 0.5, 0.5, "click 1");
    EXPECT_TRUE(waitFor([] { return jack_port_connected_to(s_keys.midi, kMidiIn.c_str()) != 0; }));
    sleepFor(0.2);
    EXPECT_GT(shareOf(screenshot("settings-ticked"), tickOf(p.source(at)), {kAccent}), 0.9);
    s_keys.send(0x90, 60, 100, 3);
    sleepFor(0.4);
    const double sounding = s_listener.rms(0.3);
    s_keys.send(0x80, 60, 0, 3);
    EXPECT_GT(sounding, 0.001);

    pointer(p.source(at), 0.5, 0.5, "click 1");
    EXPECT_TRUE(waitFor([] { return jack_port_connected_to(s_keys.midi, kMidiIn.c_str()) == 0; }));
    sleepFor(1.5); // the note's release
    s_keys.send(0x90, 60, 100, 3);
    sleepFor(0.4);
    const double unheard = s_listener.rms(0.3);
    s_keys.send(0x80, 60, 0, 3);
    EXPECT_LT(unheard, sounding * 0.01);
    sleepFor(0.2);
    EXPECT_LT(shareOf(screenshot("settings-unticked"), tickOf(p.source(at)), {kAccent}), 0.05);

    jack_port_t* spare = jack_port_register(s_keys_client, "spare", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(spare, nullptr);
    sleepFor(1.2);
    EXPECT_GT(shareOf(screenshot("settings-spare"), p.source(count), {kRow}), 0.5);
    jack_port_unregister(s_keys_client, spare);
    sleepFor(1.2);
    EXPECT_LT(shareOf(screenshot("settings-spare-gone"), p.source(count), {kRow}), 0.05);

    // Ticked again, for the next run (the last test).
    pointer(p.source(at), 0.5, 0.5, "click 1");
    EXPECT_TRUE(waitFor([] { return jack_port_connected_to(s_keys.midi, kMidiIn.c_str()) != 0; }));
}

// A destination chosen in the panel is where the two outputs go, and nowhere else: another
// client's pair of inputs (where the sound then arrives), nowhere, the server's playback.
TEST_F(Window, TheSettingsPanelSendsTheOutputsWhereChosen) {
    ASSERT_NE(s_keys_client, nullptr);
    const varlo_settings::PanelLayout p = varlo_settings::panelLayout(layoutOf(screenshot("before-outputs")));
    std::vector<varlo_settings::Port> inputs;
    for (const std::string& name : othersPorts(s_client, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput)) inputs.push_back({name, ""});
    const std::vector<varlo_settings::Destination> destinations = varlo_settings::destinationsOf(inputs);
    const std::vector<std::string> outs = programOutputs();
    ASSERT_EQ(outs.size(), 2u);
    const struct {
        const char *left, *right;
    } chosen[] = {{"varlo-keys:left", "varlo-keys:right"}, {"", ""}, {"system:playback_1", "system:playback_2"}, {"varlo-keys:left", "varlo-keys:right"}};
    for (const auto& c : chosen) {
        SCOPED_TRACE(c.left[0] != '\0' ? c.left : "nowhere");
        int at = -1;
        for (size_t i = 0; i < destinations.size(); ++i) {
            if (destinations[i].ports[0] == c.left && destinations[i].ports[1] == c.right) at = static_cast<int>(i);
        }
        ASSERT_GE(at, 0);
        ASSERT_LT(at, p.destinationRows());
        pointer(p.destination(at), 0.5, 0.5, "click 1");
        auto expect = [](const char* port) { return port[0] != '\0' ? std::vector<std::string>{port} : std::vector<std::string>{}; };
        EXPECT_TRUE(waitFor([&] { return connectionsOf(s_client, outs[0]) == expect(c.left) && connectionsOf(s_client, outs[1]) == expect(c.right); }));
        sleepFor(0.2);
        EXPECT_GT(shareOf(screenshot("settings-outputs"), radioOf(p.destination(at)), {kAccent}), 0.9);
    }
    // The sound arrives at the destination chosen last, and no longer at the first one.
    s_listener.send(0x90, 57, 100, 3);
    sleepFor(0.4);
    const double there = s_keys.rms(0.3), here = s_listener.rms(0.3);
    s_listener.send(0x80, 57, 0, 3);
    EXPECT_GT(there, 0.001);
    EXPECT_EQ(here, 0.0);
}

// A buffer size chosen in the panel reaches the server, and the panel shows it; a note
// held meanwhile sounds on (the instrument takes any block size as it comes).
TEST_F(Window, TheSettingsPanelSetsTheServersBufferSize) {
    ASSERT_NE(s_keys_client, nullptr);
    const varlo_settings::PanelLayout p = varlo_settings::panelLayout(layoutOf(screenshot("before-buffer")));
    s_listener.send(0x90, 57, 100, 3);
    sleepFor(0.4);
    for (const uint32_t frames : {512u, 64u, 4096u, 256u}) {
        SCOPED_TRACE(frames);
        const int at = static_cast<int>(std::find(std::begin(varlo_settings::kBufferSizes), std::end(varlo_settings::kBufferSizes), frames) -
                                        std::begin(varlo_settings::kBufferSizes));
        pointer(p.buffers[at], 0.5, 0.5, "click 1");
        EXPECT_TRUE(waitFor([&] { return jack_get_buffer_size(s_client) == frames; }));
        sleepFor(0.8);
        EXPECT_GT(shareOf(screenshot("settings-buffer"), Box{p.buffers[at].x + 3, p.buffers[at].y + 2, 6, 4}, {kAccent}), 0.9);
        EXPECT_GT(s_keys.rms(0.3), 0.001);
    }
    s_listener.send(0x80, 57, 0, 3);

    // Escape closes the panel: the controls are there again.
    children::output(std::string(VARLO_XDOTOOL) + " key --window " + s_window + " Escape");
    sleepFor(0.3);
    const Image closed = screenshot("settings-closed");
    const Layout l = layoutOf(closed);
    const Box& stripe = l.heads[instrument::GROUP_BOW];
    EXPECT_GT(shareOf(closed, Box{stripe.x, stripe.y + 2, 3, stripe.h - 4}, {kGroupHue[instrument::GROUP_BOW]}), 0.9);
    EXPECT_LT(shareOf(closed, l.settings, {kAccent}), 0.1);
}

// A program change from the host (MIDI program 4 on channel 1, "Drone pad") shows: its
// width at the right end, its level back at 0 dB; the bow's position moved.
TEST_F(Window, AProgramLoadedByTheHostShowsInTheWindow) {
    const Image before = screenshot("before-program");
    const Layout l = layoutOf(before);
    EXPECT_NEAR(filled(before, l, instrument::CTL_WIDTH), 0.5, 0.05);
    s_listener.send(0xC0, 4, 0, 2);
    sleepFor(0.3);
    const Image after = screenshot("after-program");
    EXPECT_GT(filled(after, l, instrument::CTL_WIDTH), 0.95);
    EXPECT_LT(filled(after, l, instrument::CTL_LEVEL), 0.05);
    EXPECT_NEAR(filled(after, l, instrument::CTL_B_POS), 2.0 / 20.0, 0.03);
}

// A preset of the player's, saved by name from the menu ("Save as…", the name typed,
// Enter): its file holds every control as the window shows them, and the top bar its name,
// though its values are a factory preset's ("Drone pad", loaded above). A control changed
// marks it; chosen from the menu it comes back, value and name; deleted (the menu's Delete,
// clicked again to be sure) its file is gone and the factory preset's name is back. A
// name refused (a factory preset's) says why and saves nothing.
TEST_F(Window, APlayersPresetIsSavedRecalledAndDeleted) {
    const std::string folder = s_config + "/varlo/presets", path = folder + "/Bow test (2).preset";
    const std::string xdotool = VARLO_XDOTOOL, window = " --window " + s_window + " ";
    const Image before = screenshot("before-saving");
    const Layout l = layoutOf(before);
    const int factory = 1 + instrument::presetCount(); // Default and the factory presets
    auto click = [&](const Box& box) {
        pointer(box, 0.5, 0.5, "click 1");
        sleepFor(0.15);
    };
    auto typeName = [&](const char* name) {
        click(l.preset);
        click(menuFor(l, factory, 0, false).save);
        children::output(xdotool + " type" + window + "'" + name + "'");
        children::output(xdotool + " key" + window + "Return");
        pointer(l.top, 0.05, 0.5);
        sleepFor(0.3);
    };

    typeName("drone PAD");
    const Image refused = screenshot("name-refused");
    EXPECT_GT(shareOf(refused, Box{l.preset.x, l.top.h + 4, 3, 12}, {kLimit}), 0.9) << "no message where the tooltip goes";
    children::output(xdotool + " key" + window + "Escape");
    EXPECT_FALSE(std::filesystem::exists(folder) && !std::filesystem::is_empty(folder));

    // A file is flushed to the disk before it takes its place: that may take a while.
    auto exists = [](const std::string& file) { return waitFor([&] { return std::filesystem::exists(file); }); };
    typeName("Bow test (2)");
    ASSERT_TRUE(exists(path));
    sleepFor(0.1); // and the window drawn after it
    const std::string text = contents(path);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, instrument::CTL_COUNT) << path << ":\n"
                                            << text;
    EXPECT_NE(text.find("\nb_pos=2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nwidth=1\n"), std::string::npos) << text;
    const Image saved = screenshot("saved");
    EXPECT_FALSE(samePixels(before, saved, l.preset)) << "the top bar still shows the factory preset's name";
    EXPECT_LT(shareOf(saved, Box{l.preset.x, l.top.h + 4, 3, 12}, {kLimit}), 0.1) << "a message after saving";

    const Box& row = l.rows[instrument::CTL_B_POS];
    pointer(row, 0.5, 0.5, "click 3");
    children::output(xdotool + " type" + window + "7");
    children::output(xdotool + " key" + window + "Return");
    pointer(l.top, 0.05, 0.5);
    sleepFor(0.2);
    const Image changed = screenshot("changed-after-saving");
    EXPECT_NEAR(filled(changed, l, instrument::CTL_B_POS), 7.0 / 20.0, 0.02);
    EXPECT_FALSE(samePixels(saved, changed, l.preset)) << "no * after the name";

    // The menu now: the factory presets, the divider, the player's one.
    const Menu menu = menuFor(l, factory + 2, 0, true);
    click(l.preset);
    const Image listed = screenshot("menu-with-theirs");
    EXPECT_GT(shareOf(listed, menu.row(factory + 1), {kText}, 80), 0.01) << "no name in the player's row";
    EXPECT_GT(shareOf(listed, menu.save, {kRow}), 0.5);
    EXPECT_GT(shareOf(listed, menu.remove, {kRow}), 0.5);
    click(menu.row(factory + 1));
    pointer(l.top, 0.05, 0.5);
    sleepFor(0.2);
    const Image recalled = screenshot("recalled");
    EXPECT_NEAR(filled(recalled, l, instrument::CTL_B_POS), 2.0 / 20.0, 0.03);
    EXPECT_TRUE(samePixels(saved, recalled, l.preset)) << "not the preset's name in the top bar";

    // `>` and `<` step past the factory presets to the player's: from theirs (the last) `>`
    // goes round to the first factory preset, and `<` back to theirs.
    click(l.next);
    const Image stepped = screenshot("stepped-on");
    EXPECT_FALSE(samePixels(saved, stepped, l.preset)) << "> stayed on the player's preset";
    click(l.previous);
    const Image back = screenshot("stepped-back");
    EXPECT_TRUE(samePixels(saved, back, l.preset)) << "< did not come back to the player's preset";
    EXPECT_NEAR(filled(back, l, instrument::CTL_B_POS), 2.0 / 20.0, 0.03);

    click(l.preset);
    click(menu.remove);
    EXPECT_TRUE(std::filesystem::exists(path)) << "deleted at the first click";
    click(menu.remove);
    pointer(l.top, 0.05, 0.5);
    sleepFor(0.2);
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(path); }));
    EXPECT_TRUE(samePixels(before, screenshot("deleted"), l.preset)) << "not the factory preset's name in the top bar";

    // One more, current when the program ends (below).
    typeName("Kept");
    EXPECT_TRUE(exists(folder + "/Kept.preset"));
}

// Ended and started again, the program brings back what the window last showed (the
// controls, the factory preset last loaded and the player's preset current) and its
// connections, those made in the settings panel among them.
TEST_F(Window, TheProgramRemembersItsControlsBetweenRuns) {
    EXPECT_EQ(children::stop(s_program, 5), 0) << "the program does not end cleanly on SIGTERM";
    s_program = -1;
    std::ifstream f(s_config + "/varlo/state");
    std::stringstream text;
    text << f.rdbuf();
    // The factory preset last loaded: the first, which `>` stepped to from the player's.
    EXPECT_NE(text.str().find("preset=0\nuser=Kept\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nwidth=1\n"), std::string::npos) << text.str();
    for (const char* line : {"\nmidi-from=varlo-keys:notes\n", "\nleft-to=varlo-keys:left\n", "\nright-to=varlo-keys:right\n"}) {
        EXPECT_NE(text.str().find(line), std::string::npos) << line << " not in\n"
                                                            << text.str();
    }
    // On a screen scaled by 2 this time: the window opens twice as large, the same layout.
    startProgram({"DPF_SCALE_FACTOR=2"}, false);
    ASSERT_TRUE(s_failure.empty()) << s_failure;
    EXPECT_TRUE(waitFor([] { return jack_port_connected_to(s_keys.midi, kMidiIn.c_str()) != 0; }));
    const std::vector<std::string> outs = programOutputs();
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_TRUE(waitFor([&] { return connectionsOf(s_client, outs[0]) == std::vector<std::string>{"varlo-keys:left"}; }));
    EXPECT_TRUE(waitFor([&] { return connectionsOf(s_client, outs[1]) == std::vector<std::string>{"varlo-keys:right"}; }));
    connectProgram();
    ASSERT_TRUE(s_failure.empty()) << s_failure;
    sleepFor(0.3);
    int width = 0, height = 0;
    ASSERT_TRUE(geometry(width, height));
    EXPECT_EQ(width, 2 * kDefaultWidth);
    EXPECT_EQ(height, 2 * kDefaultHeight);
    const Image image = screenshot("restarted");
    const Layout l = layoutFor(kDefaultWidth, kDefaultHeight);
    EXPECT_GT(filled(image, l, instrument::CTL_WIDTH, 2), 0.95);
    EXPECT_NEAR(filled(image, l, instrument::CTL_B_POS, 2), 2.0 / 20.0, 0.03);
    const Box& head = l.heads[instrument::GROUP_VOICES];
    EXPECT_GT(shareOf(image, Box{2 * head.x, 2 * head.y + 4, 6, 2 * head.h - 8}, {kGroupHue[instrument::GROUP_VOICES]}), 0.9);

    // The player's preset is the current one again: the menu marks its row.
    auto doubled = [](const Box& b) { return Box{2 * b.x, 2 * b.y, 2 * b.w, 2 * b.h}; };
    const int factory = 1 + instrument::presetCount();
    pointer(doubled(l.preset), 0.5, 0.5, "click 1");
    sleepFor(0.2);
    const Image listed = screenshot("restarted-menu");
    children::output(std::string(VARLO_XDOTOOL) + " key --window " + s_window + " Escape");
    const Menu menu = menuFor(l, factory + 2, 0, true);
    EXPECT_GT(shareOf(listed, doubled(menu.row(factory + 1)), {kRow}), 0.5) << "the player's preset is not the current one";
    EXPECT_LT(shareOf(listed, doubled(menu.row(1)), {kRow}), 0.1) << "the factory preset loaded last is marked current";

    // Its settings panel shows the source and the outputs it connected again.
    const varlo_settings::PanelLayout p = varlo_settings::panelLayout(l);
    pointer(doubled(l.settings), 0.5, 0.5, "click 1");
    sleepFor(0.4);
    const Image panel = screenshot("restarted-settings");
    const std::vector<std::string> sources = othersPorts(s_client, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    const int keys = static_cast<int>(std::find(sources.begin(), sources.end(), "varlo-keys:notes") - sources.begin());
    EXPECT_GT(shareOf(panel, doubled(tickOf(p.source(keys))), {kAccent}), 0.9);
    std::vector<varlo_settings::Port> inputs;
    for (const std::string& name : othersPorts(s_client, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput)) inputs.push_back({name, ""});
    // Both ours and the keys' inputs have the outputs now: no one destination is lit.
    for (size_t i = 0; i < varlo_settings::destinationsOf(inputs).size(); ++i) {
        EXPECT_LT(shareOf(panel, doubled(radioOf(p.destination(static_cast<int>(i)))), {kAccent}), 0.1) << i;
    }
}

} // namespace
