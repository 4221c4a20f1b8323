// The standalone program against a JACK 1 server on its dummy backend: a client of ours
// sends notes to the program's MIDI input and records its two outputs; both channels
// sound, never above full scale, in tune. Then the program and the server end cleanly.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/daw/analysis.h"
#include "tests/support/children.h"

namespace {

using children::sleepFor;
using children::start;
using children::stop;

constexpr double kRate = 48000.0;
constexpr double kSeconds = 3.0;
constexpr double kSounds = 0.001;        // -60 dBFS: the least rms a sounding channel has
constexpr double kPitchTolerance = 0.01; // of the played frequency
constexpr double kSearch = 1.015;
constexpr int kPartials = 4;

struct Note {
    int key;
    double on, off; // seconds from the start of the recording
};
const std::vector<Note> kNotes = {{57, 0.1, 1.3}, {64, 1.5, 2.7}};
constexpr double kSettle = 0.35, kBeforeOff = 0.05;

double frequencyOf(int key) { return 440.0 * pow(2.0, (key - 69) / 12.0); }

struct Recorder {
    jack_port_t* midi = nullptr;
    jack_port_t* in[2] = {nullptr, nullptr};
    std::vector<float> recorded[2];
    std::atomic<bool> started{false}, done{false};
    size_t frame = 0;
};

int process(jack_nframes_t frames, void* arg) {
    Recorder& r = *static_cast<Recorder*>(arg);
    void* midi = jack_port_get_buffer(r.midi, frames);
    jack_midi_clear_buffer(midi);
    if (!r.started.load() || r.done.load()) return 0;
    const size_t total = r.recorded[0].size();
    for (const Note& n : kNotes) {
        for (int edge = 0; edge < 2; ++edge) {
            const size_t at = static_cast<size_t>((edge == 0 ? n.on : n.off) * kRate);
            if (at >= r.frame && at < r.frame + frames) {
                const jack_midi_data_t message[3] = {static_cast<jack_midi_data_t>(edge == 0 ? 0x90 : 0x80),
                                                     static_cast<jack_midi_data_t>(n.key),
                                                     static_cast<jack_midi_data_t>(edge == 0 ? 100 : 0)};
                jack_midi_event_write(midi, static_cast<jack_nframes_t>(at - r.frame), message, 3);
            }
        }
    }
    for (int c = 0; c < 2; ++c) {
        const float* x = static_cast<const float*>(jack_port_get_buffer(r.in[c], frames));
        for (jack_nframes_t i = 0; i < frames && r.frame + i < total; ++i) r.recorded[c][r.frame + i] = x[i];
    }
    r.frame += frames;
    if (r.frame >= total) r.done.store(true);
    return 0;
}

// The first port of another client than ours with this type and direction.
std::string otherPort(jack_client_t* client, const char* type, unsigned long flags) {
    std::string found;
    const char** ports = jack_get_ports(client, nullptr, type, flags);
    const std::string mine = std::string(jack_get_client_name(client)) + ":";
    for (const char** p = ports; p != nullptr && *p != nullptr && found.empty(); ++p) {
        const std::string name = *p;
        if (name.compare(0, mine.size(), mine) != 0 && name.compare(0, 7, "system:") != 0) found = name;
    }
    jack_free(ports);
    return found;
}

// The server runs under JACK's default name: JACK 1 (0.126) keeps the metadata of a server
// with another name in the default one's folder, and a server and a client that set
// metadata (the program names its ports) then crash on closing, leaving the server
// registered for good.
TEST(Standalone, PlaysNotesSentToItsMidiPortUnderJack) {
    const std::string work = VARLO_JACK_WORK;
    mkdir(work.c_str(), 0755);
    jack_client_t* client = jack_client_open("varlo-test", JackNoStartServer, nullptr);
    if (client != nullptr) jack_client_close(client);
    ASSERT_EQ(client, nullptr) << "a JACK server runs already; the test needs one of its own";
    const pid_t jackd = start({VARLO_JACKD, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, {}, work + "/jackd.log");
    ASSERT_GT(jackd, 0) << "cannot start " << VARLO_JACKD;
    for (int i = 0; i < 100 && client == nullptr && waitpid(jackd, nullptr, WNOHANG) == 0; ++i) {
        sleepFor(0.1);
        client = jack_client_open("varlo-test", JackNoStartServer, nullptr);
    }
    if (client == nullptr) stop(jackd, 5);
    ASSERT_NE(client, nullptr) << "the JACK server did not start (see " << work << "/jackd.log)";
    EXPECT_EQ(jack_get_sample_rate(client), kRate);

    Recorder r;
    r.midi = jack_port_register(client, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    r.in[0] = jack_port_register(client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    r.in[1] = jack_port_register(client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    for (auto& x : r.recorded) x.assign(static_cast<size_t>(kSeconds * kRate), 0.0f);
    jack_set_process_callback(client, process, &r);
    ASSERT_EQ(jack_activate(client), 0);

    // A configuration folder of its own, empty: the program connects what its state file
    // remembers, and the user's is not the test's.
    const std::string config = work + "/config";
    remove((config + "/varlo/state").c_str());
    const pid_t program = start({VARLO_STANDALONE}, {"XDG_CONFIG_HOME=" + config}, work + "/standalone.log");
    EXPECT_GT(program, 0) << "cannot start " << VARLO_STANDALONE;
    std::string midiIn, outs[2];
    for (int i = 0; i < 100 && (midiIn.empty() || outs[1].empty()); ++i) {
        sleepFor(0.1);
        midiIn = otherPort(client, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        int found = 0;
        for (const char** p = ports; p != nullptr && *p != nullptr && found < 2; ++p) {
            if (strncmp(*p, "system:", 7) != 0) outs[found++] = *p;
        }
        jack_free(ports);
    }
    bool connected = !midiIn.empty() && !outs[1].empty();
    EXPECT_TRUE(connected) << "the program shows no MIDI input and two audio outputs (see " << work << "/standalone.log)";
    if (connected) {
        EXPECT_EQ(jack_connect(client, jack_port_name(r.midi), midiIn.c_str()), 0);
        EXPECT_EQ(jack_connect(client, outs[0].c_str(), jack_port_name(r.in[0])), 0);
        EXPECT_EQ(jack_connect(client, outs[1].c_str(), jack_port_name(r.in[1])), 0);
        r.started.store(true);
        for (double waited = 0; !r.done.load() && waited < kSeconds + 10; waited += 0.05) sleepFor(0.05);
        EXPECT_TRUE(r.done.load()) << "the recording did not finish";
    }
    jack_deactivate(client);
    jack_client_close(client);
    EXPECT_EQ(stop(program, 5), 0) << "the program does not end cleanly on SIGTERM (see " << work << "/standalone.log)";
    EXPECT_EQ(stop(jackd, 5), 0) << "the JACK server does not end cleanly (see " << work << "/jackd.log)";
    if (!connected || !r.done.load()) return;

    for (int c = 0; c < 2; ++c) {
        const daw::Peak peak = daw::peakOf(r.recorded[c]);
        EXPECT_EQ(peak.nonFinite, 0u) << "channel " << c;
        EXPECT_LE(peak.value, 1.0) << "channel " << c;
        for (const Note& n : kNotes) {
            const size_t from = static_cast<size_t>((n.on + kSettle) * kRate), to = static_cast<size_t>((n.off - kBeforeOff) * kRate);
            const double level = daw::rms(r.recorded[c], from, to);
            EXPECT_GE(level, kSounds) << "channel " << c << ", key " << n.key << ": rms " << daw::dbfs(level) << " dBFS";
            if (level < kSounds) continue;
            const daw::Spectrum spectrum(r.recorded[c], from, to, kRate);
            const daw::NotePitch pitch = daw::notePitch(spectrum, frequencyOf(n.key), kPartials, kSearch);
            EXPECT_NEAR(pitch.frequency, frequencyOf(n.key), kPitchTolerance * frequencyOf(n.key))
                << "channel " << c << ", key " << n.key << " (from partial " << pitch.partial << ")";
        }
    }
}

// The program's own arguments, answered without JACK or a window: the version, the help,
// and an argument it does not know refused with its usage and exit status 2.
TEST(Standalone, AnswersItsOwnArguments) {
    struct Case {
        const char* argument;
        const char* exit; // as runBounded tells it
        const char* says; // at the start of its output
    };
    const std::string work = VARLO_JACK_WORK;
    mkdir(work.c_str(), 0755);
    for (const Case& c : {Case{"--version", "", "varlo " VARLO_VERSION "\n"}, Case{"--help", "", "Usage: varlo [--help | --version]\n"},
                          Case{"--bogus", "exited with 2", "varlo: unknown argument '--bogus'\nUsage: varlo"}}) {
        const std::string log = work + "/argument.log";
        int signal = 0;
        EXPECT_EQ(children::runBounded({VARLO_STANDALONE, c.argument}, {}, log, 20, signal), c.exit) << c.argument;
        FILE* f = fopen(log.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char text[256] = {};
        const size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        EXPECT_EQ(std::string(text, n).compare(0, strlen(c.says), c.says), 0) << c.argument << " says:\n"
                                                                              << text;
    }
}

} // namespace
