// The standalone program's window on a virtual display (Xvfb) with a JACK 1 server on its
// dummy backend: the window opens, named after the program, at its size; a screenshot
// shows each group where the layout puts it, in its colours; a control dragged with the
// mouse changes the sound at JACK; the limiter's lamp lights when it acts; a value typed,
// dragged finely and reset by a double-click shows; a program the host loads shows in the window; and the program brings its controls back when it starts
// again.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/varlo/layout.h"
#include "tests/support/children.h"
#include "tests/support/window_screenshot.h"

namespace {

using children::sleepFor;
using namespace varlo_layout;
using namespace window_screenshot;

const std::string kWork = VARLO_WINDOW_WORK;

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

    // The program, its window found (by its name) and its ports connected to ours.
    static void startProgram(const std::vector<std::string>& env = {}) {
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
        const std::string name = "varlo bowed string:";
        bool connected = false;
        for (int i = 0; i < 50 && !connected; ++i) {
            connected = jack_connect(s_client, jack_port_name(s_listener.midi), (name + "events-in").c_str()) == 0;
            if (!connected) sleepFor(0.1);
        }
        const char** outs = jack_get_ports(s_client, "^varlo bowed string:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        int n = 0;
        for (const char** p = outs; p != nullptr && *p != nullptr && n < 2; ++p, ++n) {
            connected = jack_connect(s_client, *p, jack_port_name(s_listener.in[n])) == 0 && connected;
        }
        jack_free(outs);
        if (!connected || n < 2) fail("the program's ports cannot be connected");
        sleepFor(0.3); // its first frames drawn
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

    static inline children::VirtualDisplay* s_display = nullptr;
    static inline std::string s_config, s_window, s_failure;
    static inline pid_t s_jackd = -1, s_program = -1;
    static inline jack_client_t* s_client = nullptr;
    static inline Listener s_listener;
};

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

// Ended and started again, the program brings back what the window last showed.
TEST_F(Window, TheProgramRemembersItsControlsBetweenRuns) {
    EXPECT_EQ(children::stop(s_program, 5), 0) << "the program does not end cleanly on SIGTERM";
    s_program = -1;
    std::ifstream f(s_config + "/varlo/state");
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("preset=4\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nwidth=1\n"), std::string::npos) << text.str();
    // On a screen scaled by 2 this time: the window opens twice as large, the same layout.
    startProgram({"DPF_SCALE_FACTOR=2"});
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
}

} // namespace
