// The take the Ardour tests play (the LV2 in tests/daw, the VST3 in tests/plugins): what
// it plays, how Ardour plays it (ardour7-lua with tests/daw/session.lua), and the checks of
// each passage of each channel of the exported WAV.
#ifndef TESTS_DAW_TAKE_H
#define TESTS_DAW_TAKE_H

#include <stddef.h>

#include <string>
#include <vector>

#include "tests/daw/analysis.h"

namespace take {

constexpr double kRate = 48000.0;        // the sessions'
constexpr double kSounds = 0.001;        // -60 dBFS: the least rms a sounding channel has
constexpr double kPitchTolerance = 0.01; // of the played frequency
constexpr double kSearch = 1.015;        // a partial's peak is looked for within 1.5% of it
constexpr int kSinglePartials = 4;       // partials that may show a single note's pitch
constexpr int kChordPartials = 2;        // and a chord note's
constexpr double kPresenceDb = -30.0;    // a note's partial against the loudest peak

// What is played: one or more keys held together from `on` to `off` seconds.
struct Passage {
    const char* name;
    std::vector<int> keys;
    int velocity;
    double on, off;
};
// Single notes, legato and apart, loud and soft, then a chord, and a tail to hear the end.
extern const std::vector<Passage> kPassages;
constexpr double kSeconds = 7.0;
// The measured part of a passage: past the bow's attack, before the release.
constexpr double kSettle = 0.35, kBeforeOff = 0.05;

double frequencyOf(int key);
std::string figure(double x, const char* format = "%.4g");
const char* channelName(size_t c);
// The last `lines` lines of a file, each indented, for a failure's message.
std::string tail(const std::string& file, size_t lines);

// How a take is played, for the checks and their messages.
struct Take {
    std::string label; // for messages
    bool monophonic;   // plays one note at a time (a chord sounds as one of its notes)
    bool bowed;        // its notes are bowed: they have a string's tone
};

// Checks one passage of channel `c` of `x`: it sounds; its notes are in tune (the strongest
// of a note's first partials, or where that is another string's another of them, within 1%
// of its place and strong enough to be the note); a bowed take's single notes have a
// string's tone as the sound report measures it (harmonic, with overtones). Prints what it
// measured.
void checkPassage(const Take& take, size_t c, const std::vector<float>& x, const Passage& p);

// Every channel of a take: finite, never above full scale, and each passage as above.
void checkTake(const Take& take, const daw::Take& audio);

// A folder of a take's own for everything Ardour writes: its configuration (with the float
// WAV export preset), cache and session. `env` points Ardour's HOME and XDG folders there.
struct ArdourHome {
    std::string dir;
    std::vector<std::string> env;
};
// Empties `dir` first.
ArdourHome makeArdourHome(const std::string& dir);

// Plays kPassages on `plugin` (lv2:URI or vst3:NAME) in a new session in `home`, after
// `items` (set:NAME=VALUE, preset:URI), with `env` added to Ardour's, the session run on
// for `idle` seconds before the export. The exported channels from the take's start on, or
// an empty take and what went wrong in `failure`.
daw::Take playInArdour(const ArdourHome& home, const std::string& label, const std::string& plugin,
                       const std::vector<std::string>& items, const std::vector<std::string>& env, double idle,
                       std::string& failure);

} // namespace take

#endif
