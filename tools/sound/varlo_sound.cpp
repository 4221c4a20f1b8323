// varlo-sound: the sound report. Held notes across the range, the demo phrase and the
// demo patch through the instrument (on its defaults and every preset), beside STK's
// bowed string and a sampled violin (FluidR3 GM through fluidsynth) on the same notes;
// every figure of tools/sound/metrics.h measured, a WAV and a spectrogram per render,
// and one table in OUT/report.md.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <sndfile.h>
#include <smf.h>
#include <stk/Bowed.h>
#include <stk/Stk.h>

#include "instrument/instrument.h"
#include "tools/render/error.h"
#include "tools/render/instrument_render.h"
#include "tools/render/midi_file.h"
#include "tools/sound/metrics.h"

// Builds a list of renders, each with a callback that fills its stereo buffers, then lets a pool
// of threads take them by index and make, save, measure and draw each one. A render belongs to the
// one worker that took its index, so its fields need no lock; the print lock guards the progress
// lines and another lock guards libsmf. An exception inside a render is kept as text in that
// render, and the rest go on. The Markdown report is built after the threads have joined, in list
// order whatever order the renders finished in.
extern char** environ;

namespace {

// Fixed for the whole report: readWav rejects files at another rate, and fluidsynth is given the
// same figure as text in playViolin, so the two must change together.
constexpr double kRate = 44100.0;
constexpr int kVelocity = 100;
// Must stay above sound::kHeldTo (1.7 s), or measureHeldNote throws because the release comes
// before the end of the analysed stretch. The report's introduction states the 2 s in words.
constexpr double kHold = 2.0; // s from note-on to note-off
// Long enough after the release for a slow decay to be measured, not only the 1.5 s
// the thump looks at.
constexpr double kTail = 3.0;
// A bow that lifts over the release can click after the 10 ms the step looks at: the
// report shows the same ratio over this long after the note-off, with no target.
constexpr double kLateStep = 0.3;

struct Note {
    int number;
    const char* name;
    bool targeted; // G3 to E5: the notes the targets are stated for
};
// The two notes outside G3 to E5 are rendered and measured like the rest, but their figures get no
// mark and stay out of the totals.
const Note kNotes[] = {{48, "C3", false}, {55, "G3", true}, {62, "D4", true}, {69, "A4", true}, {76, "E5", true}, {81, "A5", false}};

// The first five are files that main checks for reading; fluidsynth and sox are names looked up on
// the PATH. The render callbacks hold this struct by reference, so it must outlive the threads and
// stay unchanged while they run.
struct Paths {
    std::string module, renderer, melody, demoPatch, soundfont, fluidsynth = "fluidsynth", sox = "sox", out;
};

// What a render is held to.
enum class Held {
    // Held to all six targets, the thump among them.
    All,
    ThumpOnly,
    Nothing
};

// Filled in stages: main sets the description, make the samples, measure the figures. The samples
// stay in memory until the report is written, which needs their count for a decay that never
// ended.
struct Render {
    std::string source, preset, what; // what: a note's name or "phrase"
    int note = -1;                    // -1: the phrase, measured for its thump alone
    double release = kHold;           // s
    Held held = Held::Nothing;
    // Gets its own Render as an argument instead of capturing it: the vector moves its elements as
    // it grows, and a captured address would be left dangling.
    std::function<void(Render&)> make; // fills left and right
    std::vector<float> left, right;
    sound::NoteFigures figures;
    double thump = 0.0;    // the phrase's
    double lateStep = 0.0; // the step ratio over the 300 ms after the note-off
    std::string file;      // the WAV's and PNG's name without extension
    // Empty means success. Otherwise the report prints this text in place of the figures, which
    // may be unset.
    std::string error;
};

std::string label(const Render& r) { return r.source + (r.preset.empty() ? "" : " " + r.preset) + " " + r.what; }

// Gives "varlo-defaults-A4", or "demo_patch-A3" where there is no preset. Names must differ
// between renders, because the temporary files of renders running at once are built from them too.
std::string fileName(const Render& r) {
    std::string name = r.source + "-" + (r.preset.empty() ? "" : r.preset + "-") + r.what;
    for (char& c : name)
        if (c == ' ' || c == '/') c = '_';
    return name;
}

// A program and its arguments, without a shell; its output to `log`. Throws on failure.
void runProgram(const std::vector<std::string>& argv, const std::string& log) {
    // posix_spawnp wants an array of char* ended by a null pointer. The pointers borrow the
    // strings in argv, which live through the call, and the cast only drops a const that the call
    // respects.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it. The
    // other way round, error messages would go to this program's own standard output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // The error number is the return value, not errno, hence strerror(failed) below.
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + strerror(failed));
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waiting for " + argv[0] + ": " + strerror(errno));
    // Death by a signal counts as failure as well as a non-zero exit. The first line of the log
    // goes into the message, and the log itself is left on disk; it is removed only after success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        std::string first;
        std::getline(in, first);
        throw std::runtime_error(argv[0] + " failed" + (first.empty() ? "" : ": " + first));
    }
    unlink(log.c_str());
}

// Lets main stop before any rendering when a tool is missing. Empty PATH entries are skipped, and
// an unset PATH finds nothing.
bool onPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Files appear whole or not at all: written beside the target, then renamed.
void commit(const std::string& partial, const std::string& target) {
    // Both names lie in the same folder, so the rename replaces an older target in one step and a
    // reader sees either the old file or the new one.
    if (rename(partial.c_str(), target.c_str()) != 0) {
        // Copied before unlink, which may change errno.
        const std::string why = strerror(errno);
        unlink(partial.c_str());
        throw std::runtime_error("cannot write " + target + ": " + why);
    }
}

// The frame count comes from left, so right must be at least as long.
void writeWav(const std::string& path, const std::vector<float>& left, const std::vector<float>& right) {
    const std::string partial = path + ".partial";
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    // Float samples keep peaks beyond full scale as they are, where an integer format would have
    // to clip them.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(partial.c_str(), SFM_WRITE, &info);
    if (f == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // The PEAK chunk carries a time stamp; without it the same samples give the same bytes. It has
    // to be switched off before the first samples are written.
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    std::vector<float> frames(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    // Counts frames, not single floats, so it is compared with left.size() and not with twice
    // that. The close is checked as well, since the last data may reach the disk only then.
    const sf_count_t wrote = sf_writef_float(f, frames.data(), static_cast<sf_count_t>(left.size()));
    const int closed = sf_close(f);
    if (wrote != static_cast<sf_count_t>(left.size()) || closed != 0) {
        unlink(partial.c_str());
        throw std::runtime_error("cannot write " + path);
    }
    commit(partial, path);
}

// A two-channel (or one-channel, doubled) file at the report's rate, cut or padded with
// silence to `frames`.
void readWav(const std::string& path, size_t frames, Render& r) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    std::vector<float> data(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    // Nothing is resampled here: a file at another rate would come out at the wrong pitch and
    // length, so it is refused.
    if (got != info.frames || info.samplerate != static_cast<int>(kRate) || info.channels < 1 || info.channels > 2)
        throw std::runtime_error(path + ": not a whole 44.1 kHz mono or stereo file");
    // Filling with zeros first is what pads a short file; the loop then overwrites only the frames
    // that exist.
    r.left.assign(frames, 0.0f);
    r.right.assign(frames, 0.0f);
    const size_t c = static_cast<size_t>(info.channels);
    for (size_t i = 0; i < std::min(frames, static_cast<size_t>(info.frames)); ++i) {
        r.left[i] = data[i * c];
        // The last channel of the frame: i * 2 + 1 in a stereo file, and i itself in a mono one,
        // so mono lands on both sides.
        r.right[i] = data[i * c + c - 1];
    }
}

// Rounds instead of truncating, because a product such as 1.7 * 44100 may fall just below the
// whole number 74970 and would lose a frame.
size_t framesOf(double seconds) { return static_cast<size_t>(llround(seconds * kRate)); }

std::vector<render::TimedMessage> heldNote(int note) {
    // A note-on at 0 s and a note-off at kHold, both three bytes long on the first MIDI channel.
    // The note must be below 128 to be a valid data byte.
    return {{0.0, 3, {0x90, static_cast<uint8_t>(note), kVelocity}, {}}, {kHold, 3, {0x80, static_cast<uint8_t>(note), 0}, {}}};
}

// The instrument, as the renderer's --midi plays it.
void playInstrument(const Paths& paths, const std::string& preset, const std::vector<render::TimedMessage>& messages,
                    double seconds, Render& r) {
    render::InstrumentJob job;
    job.module = paths.module;
    job.rate = kRate;
    job.frames = static_cast<int64_t>(framesOf(seconds));
    // "defaults" is the report's own word for no preset; the job gets an empty name for it.
    job.preset = preset == "defaults" ? "" : preset;
    job.messages = messages;
    render::InstrumentRender renderer(job);
    // The callback below appends block after block, so the buffers have to start empty.
    r.left.clear();
    r.right.clear();
    renderer.run(
        [&](const float* left, const float* right, int32_t count) {
            r.left.insert(r.left.end(), left, left + count);
            r.right.insert(r.right.end(), right, right + count);
        },
        [](int64_t) {});
}

// STK's bowed string: no vibrato, its default (steady) bow pressure, the bow's speed from
// the velocity, lifted at the note-off.
void playStk(int note, Render& r) {
    stk::Bowed bowed;
    bowed.setVibrato(0.0);
    bowed.controlChange(2, 64.0); // bow pressure: the middle of its range, held
    bowed.noteOn(sound::noteFrequency(note), kVelocity / 127.0);
    // With the present constants, 88200 and 220500 frames.
    const size_t release = framesOf(kHold), frames = framesOf(kHold + kTail);
    r.left.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        // Called before the tick, so frame 88200 is the first one after the note-off, the same
        // frame measure takes as the release.
        if (i == release) bowed.noteOff(0.5);
        r.left[i] = static_cast<float>(bowed.tick());
    }
    // Two equal channels average back to the same signal in sound::mono, so the level is not
    // halved.
    r.right = r.left;
}

// libsmf is not known to be safe on several threads at once.
std::mutex g_smf;

// A type-0 file of the messages, a program change to `program` on every channel first.
void writeMidi(const std::string& path, const std::vector<render::TimedMessage>& messages, int program, double end) {
    // Held until the function returns, so one MIDI file is built and saved at a time. The slow
    // part, fluidsynth itself, runs after it is released.
    std::lock_guard<std::mutex> lock(g_smf);
    smf_t* smf = smf_new();
    smf_track_t* track = smf_track_new();
    smf_add_track(smf, track);
    // The low four bits of a status byte are the channel; only channels the messages use get a
    // program change.
    bool used[16] = {};
    for (const render::TimedMessage& m : messages) used[m.data[0] & 0x0F] = true;
    // Added ahead of the messages because a held note's note-on is also at 0 s and has to find the
    // violin already chosen.
    for (int c = 0; c < 16; ++c)
        if (used[c]) smf_track_add_event_seconds(track, smf_event_new_from_bytes(0xC0 | c, program, -1), 0.0);
    for (const render::TimedMessage& m : messages) {
        if ((m.data[0] & 0xF0) == 0xC0) continue; // the file's own programs give way to the violin
        smf_track_add_event_seconds(track,
                                    smf_event_new_from_bytes(m.data[0], m.size > 1 ? m.data[1] : -1, m.size > 2 ? m.data[2] : -1),
                                    m.seconds);
    }
    // The end of track is put at the render's full length, not at the last message, so the file
    // covers the tail after the note-off. The save is skipped if that fails.
    const bool ok = smf_track_add_eot_seconds(track, end) == 0 && smf_save(smf, (path + ".partial").c_str()) == 0;
    // Frees the track and its events too, and comes before the throw so that a failed save does
    // not leak them.
    smf_delete(smf);
    if (!ok) throw std::runtime_error("cannot write " + path);
    commit(path + ".partial", path);
}

// The FluidR3 GM violin (program 41, 40 from 0) on the same messages.
void playViolin(const Paths& paths, const std::vector<render::TimedMessage>& messages, double seconds, Render& r) {
    // The same stem as the render's WAV. The .mid file stays beside it afterwards, while the raw
    // audio is removed once it has been read.
    const std::string base = paths.out + "/" + fileName(r);
    writeMidi(base + ".mid", messages, 40, seconds);
    const std::string raw = base + ".fluidsynth.wav";
    // With -ni fluidsynth opens no MIDI input and no shell, so it exits when the file is done
    // instead of waiting for commands. The rate must equal kRate or readWav refuses the result.
    runProgram({paths.fluidsynth, "-ni", "-q", "-F", raw, "-r", "44100", "-O", "float", paths.soundfont, base + ".mid"},
               base + ".fluidsynth.log");
    // Cut or padded to the length asked for, so that the violin's renders have as many frames as
    // the instrument's.
    readWav(raw, framesOf(seconds), r);
    unlink(raw.c_str());
}

// The demo patch through the renderer.
void playPatch(const Paths& paths, Render& r) {
    const std::string raw = paths.out + "/" + fileName(r) + ".render.wav";
    runProgram({paths.renderer, paths.demoPatch, "-o", raw}, paths.out + "/" + fileName(r) + ".render.log");
    // With the bow lifting at 2.6 s, 1.4 s remain, less than kThumpAfterRelease, so this render's
    // thump is measured to the end of the signal.
    readWav(raw, framesOf(4.0), r);
    unlink(raw.c_str());
}

void measure(Render& r) {
    const std::vector<float> x = sound::mono(r.left.data(), r.right.data(), r.left.size());
    // A phrase has no single pitch or note-off, so the held-note figures do not apply and the
    // thump is taken over its whole length.
    if (r.note < 0)
        r.thump = sound::thump(x, kRate, 0, x.size());
    else {
        r.figures = sound::measureHeldNote(x, kRate, {r.note, 0.0, r.release});
        const size_t release = framesOf(r.release);
        // For a release at 2 s this compares frames 88200 to 101430 with the held stretch, 22050
        // to 74970.
        r.lateStep = sound::stepRatio(x, release, release + framesOf(kLateStep), framesOf(sound::kHeldFrom),
                                      framesOf(sound::kHeldTo));
    }
}

void spectrogram(const Paths& paths, const Render& r) {
    const std::string base = paths.out + "/" + fileName(r);
    // std::to_string gives "2.600000", and its first three characters are "2.6"; this works for
    // releases below 10 s.
    const std::string title = label(r) +
                              (r.note >= 0 ? " (velocity 100; note-off at " + std::to_string(r.release).substr(0, 3) + " s)" : "");
    // sox reads the WAV from disk, so writeWav must have run. "remix -" mixes the channels into
    // one, and the 20 kHz rate puts the top of the picture at 10 kHz.
    runProgram({paths.sox, base + ".wav", "-n", "remix", "-", "rate", "20k", "spectrogram", "-x", "800", "-y", "257", "-z", "100", "-t", title,
                "-o", base + ".png.partial"},
               base + ".sox.log");
    commit(base + ".png.partial", base + ".png");
}

// ---- the table ----

std::string number(const char* format, double v) {
    // NaN marks a figure that could not be measured, such as the pitch of silence, and is shown as
    // a dash.
    if (isnan(v)) return "—";
    char text[64];
    snprintf(text, sizeof text, format, v);
    std::string shown = text;
    // A figure that rounds to zero has no sign.
    if (shown.find_first_of("123456789") == std::string::npos && (shown[0] == '-' || shown[0] == '+')) shown.erase(0, 1);
    return shown;
}

// A figure not held to a target is returned bare, whatever pass says, so callers may work out pass
// for each figure.
std::string marked(const std::string& text, bool held, bool pass) {
    if (!held) return text;
    return text + (pass ? " ✓" : " **✗**");
}

// Counts single figures, not rows: a bowed note inside the range adds six, a pizzicato note one.
struct Tally {
    int held = 0, passed = 0;
    void add(bool held_, bool pass) {
        if (!held_) return;
        ++held;
        if (pass) ++passed;
    }
};

std::string reportOf(const std::vector<Render>& renders, const std::string& commitText) {
    namespace t = sound::target;
    std::ostringstream o;
    o << "# Sound report\n\n";
    o << "Written by `./run sound`" << (commitText.empty() ? "" : " at " + commitText)
      << ". Every render at 44.1 kHz; held notes at velocity 100 from 0 s, released at 2 s "
         "(the demo patch's bow lifts at 2.6 s); figures as [docs/sound.md](../../docs/sound.md) defines them, "
         "from (left + right) / 2.\n\n"
         "A mark follows each figure a target holds: ✓ meets it, **✗** misses it. Targets hold the defaults and "
         "the bowed presets (legato, detache, sul_tasto) on G3 to E5; pizzicato and the drone the thump alone; "
         "C3, A5, the references and the demo patch are shown unmarked. The phrase is measured for its thump "
         "alone. The last column, with no target, is the step's ratio over the 300 ms after the note-off, "
         "where a bow lifting over its release can click later than the 10 ms the step looks at.\n\n";
    o << "| source | preset | note | pitch (cents) | HNR (dB) | partials 2-8 within 20 dB | thump | step at note-off | "
         "release decay (s) | step, 0-300 ms after note-off |\n";
    o << "|---|---|---|---|---|---|---|---|---|---|\n";
    // The limits come from the constants the marks are tested against, so this row follows a
    // change to them. The paragraph above it is fixed text.
    o << "| *target* | | G3-E5 | within ±" << t::kCents << " | ≥ " << t::kHnrDb << " (goal " << t::kHnrGoalDb << ") | ≥ "
      << t::kPartialsWithin << " | ≤ " << t::kThump << " | ≤ " << t::kStep << " | ≤ " << t::kDecaySeconds << " | (none) |\n";
    Tally tally;
    int rowsHeld = 0, rowsPassed = 0;
    for (const Render& r : renders) {
        o << "| " << r.source << " | " << (r.preset.empty() ? "—" : r.preset) << " | " << r.what << " | ";
        if (!r.error.empty()) {
            // The message takes the pitch column and six empty cells follow, which keeps the row
            // at ten columns. A failed render adds nothing to the totals.
            o << "failed: " << r.error << " | | | | | | |\n";
            continue;
        }
        const bool all = r.held == Held::All, thumpHeld = r.held != Held::Nothing;
        if (r.note < 0) {
            const bool pass = r.thump <= t::kThump;
            tally.add(thumpHeld, pass);
            o << "— | — | — | " << marked(number("%.2f", r.thump), thumpHeld, pass) << " | — | — | — |\n";
            continue;
        }
        const sound::NoteFigures& f = r.figures;
        // The order here, in helds and in the columns printed below must agree. Comparisons with
        // NaN are false, so a figure that could not be measured misses its target, and so does an
        // infinite decay.
        const bool passes[] = {fabs(f.pitch.cents) <= t::kCents, f.hnrDb >= t::kHnrDb, f.partials.within >= t::kPartialsWithin,
                               f.thump <= t::kThump, f.step <= t::kStep, f.decaySeconds <= t::kDecaySeconds};
        const bool helds[] = {all, all, all, thumpHeld, all, all};
        // Only held figures can fail a row: a pizzicato note passes on its thump alone, however
        // its other figures come out.
        bool rowPass = true;
        for (int i = 0; i < 6; ++i) {
            tally.add(helds[i], passes[i]);
            if (helds[i] && !passes[i]) rowPass = false;
        }
        if (r.held != Held::Nothing) {
            ++rowsHeld;
            if (rowPass) ++rowsPassed;
        }
        // An infinite decay means the sound outlasted the signal, so the time that was available
        // is shown as a lower bound: 5.0 - 2.0 gives "> 3.00", and the demo patch 4.0 - 2.6 gives
        // "> 1.40".
        const std::string decay = isinf(f.decaySeconds) ? "> " + number("%.2f", (r.left.size() / kRate) - r.release)
                                                        : number("%.2f", f.decaySeconds);
        o << marked(number("%+.1f", f.pitch.cents), helds[0], passes[0]) << " | "
          << marked(number("%.1f", f.hnrDb), helds[1], passes[1]) << " | "
          << marked(std::to_string(f.partials.within), helds[2], passes[2]) << " | "
          << marked(number("%.2f", f.thump), helds[3], passes[3]) << " | "
          << marked(number("%.2f", f.step), helds[4], passes[4]) << " | " << marked(decay, helds[5], passes[5]) << " | "
          << number("%.2f", r.lateStep) << " |\n";
    }
    o << "\n"
      << tally.passed << " of " << tally.held << " figures held to a target meet it; " << rowsPassed << " of "
      << rowsHeld << " renders held to targets meet all of theirs.\n\n";

    o << "## Partial levels\n\nPartials 1 to 8 of each held note, in dB against the strongest (the pitch came from "
         "the one marked *).\n\n";
    o << "| source | preset | note | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 |\n|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Render& r : renders) {
        if (r.note < 0 || !r.error.empty()) continue;
        o << "| " << r.source << " | " << (r.preset.empty() ? "—" : r.preset) << " | " << r.what;
        // Minus infinity is written out here because number() would drop its sign: the text holds
        // no digit from 1 to 9, which it takes for a rounded zero. Partials count from 1, hence k
        // + 1.
        for (int k = 0; k < sound::kPartials; ++k)
            o << " | " << (isinf(r.figures.partials.levelDb[k]) ? "-inf" : number("%.0f", r.figures.partials.levelDb[k]))
              << (r.figures.pitch.partial == k + 1 ? "*" : "");
        o << " |\n";
    }
    o << "\n## Files\n\nEach render's WAV (32-bit float, left and right) and its spectrogram (sox, of (left + right) / 2) "
         "beside this file, named SOURCE-PRESET-NOTE: ";
    for (size_t i = 0; i < renders.size(); ++i) o << (i ? ", " : "") << "`" << renders[i].file << "`";
    o << ".\n";
    return o.str();
}

} // namespace

int main(int argc, char** argv) {
    Paths paths;
    // These paths are fixed when the program is built; only the module and the sound font can be
    // changed by an option.
    paths.module = VARLO_MODULE_PATH;
    paths.renderer = VARLO_RENDER_PATH;
    paths.melody = VARLO_SOURCE_DIR "/patches/melody.mid";
    paths.demoPatch = VARLO_SOURCE_DIR "/patches/sustained-note.patch";
    paths.soundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    std::string commitText;
    // hardware_concurrency may return 0 when it does not know, so the count is raised to at least
    // 1 and then limited to 6; a 16-thread machine gets 6.
    int jobs = static_cast<int>(std::min(6u, std::max(1u, std::thread::hardware_concurrency())));
    CLI::App app("varlo-sound: the sound report: held notes, the phrase and the demo patch through the instrument "
                 "and its presets beside STK's bowed string and a sampled violin, measured; WAVs, spectrograms and "
                 "OUT/report.md");
    app.add_option("out", paths.out, "the folder to write to (made if missing)")->required();
    app.add_option("--module", paths.module, "the module file")->capture_default_str();
    app.add_option("--soundfont", paths.soundfont, "the General MIDI sound font for the violin")->capture_default_str();
    app.add_option("--commit", commitText, "what the report says it was made from");
    app.add_option("--jobs", jobs, "renders at once")->check(CLI::Range(1, 64))->capture_default_str();
    // Returns from main on a bad argument, and also after printing --help.
    CLI11_PARSE(app, argc, argv);

    // Everything it needs is checked before anything is written.
    for (const std::string& file : {paths.module, paths.renderer, paths.melody, paths.demoPatch, paths.soundfont})
        if (access(file.c_str(), R_OK) != 0) {
            // Exit status 2 means the run could not start; 1, further down, means renders or the
            // report failed.
            fprintf(stderr, "varlo-sound: cannot read %s: %s\n", file.c_str(), strerror(errno));
            return 2;
        }
    for (const std::string& program : {paths.fluidsynth, paths.sox})
        if (!onPath(program)) {
            fprintf(stderr, "varlo-sound: no %s on the PATH (./run sound installs it)\n", program.c_str());
            return 2;
        }
    // Read once and then only read by the phrase callbacks, which share it by reference across
    // threads.
    render::MidiFile melody;
    try {
        melody = render::readMidiFile(paths.melody);
    } catch (const render::Error& e) {
        fprintf(stderr, "varlo-sound: %s\n", e.what());
        return 2;
    }
    std::error_code made;
    // A folder that already exists is not an error.
    std::filesystem::create_directories(paths.out, made);
    if (made) {
        fprintf(stderr, "varlo-sound: cannot make %s: %s\n", paths.out.c_str(), made.message().c_str());
        return 2;
    }
    const double phraseSeconds = melody.seconds + render::MIDI_TAIL_SECONDS;
    stk::Stk::setSampleRate(kRate); // one rate for every voice, set before any is made

    std::vector<Render> renders;
    std::vector<std::string> presets = {"defaults"};
    for (int i = 0; i < instrument::presetCount(); ++i) presets.push_back(instrument::preset(i).symbol);
    for (const std::string& preset : presets) {
        // Matched by name: a preset added to the instrument counts as bowed, and is held to all
        // six targets, unless it is listed here.
        const bool bowed = preset != "pizzicato" && preset != "drone";
        for (const Note& n : kNotes) {
            Render r;
            r.source = "varlo";
            r.preset = preset;
            r.what = n.name;
            r.note = n.number;
            r.held = !n.targeted ? Held::Nothing
                     : bowed     ? Held::All
                                 : Held::ThumpOnly;
            // The preset and the note are captured by value because these loop variables are gone
            // when a worker makes the call; paths lives until main returns.
            r.make = [&paths, preset, n](Render& self) { playInstrument(paths, preset, heldNote(n.number), kHold + kTail, self); };
            renders.push_back(std::move(r));
        }
        Render phrase;
        phrase.source = "varlo";
        phrase.preset = preset;
        phrase.what = "phrase";
        phrase.held = Held::ThumpOnly;
        phrase.make = [&paths, &melody, preset, phraseSeconds](Render& self) {
            playInstrument(paths, preset, melody.messages, phraseSeconds, self);
        };
        renders.push_back(std::move(phrase));
    }
    {
        Render demo;
        demo.source = "demo patch";
        demo.what = "A3";
        demo.note = 57;
        // Has to agree with the moment the patch lifts its bow, since the step and the decay are
        // measured from it. The report's introduction names the same time.
        demo.release = 2.6;
        demo.make = [&paths](Render& self) { playPatch(paths, self); };
        renders.push_back(std::move(demo));
    }
    // The references keep Held::Nothing, so they appear for comparison and do not count in the
    // totals.
    for (const Note& n : kNotes) {
        Render r;
        r.source = "STK";
        r.what = n.name;
        r.note = n.number;
        r.make = [n](Render& self) { playStk(n.number, self); };
        renders.push_back(std::move(r));
    }
    for (const Note& n : kNotes) {
        Render r;
        r.source = "violin";
        r.what = n.name;
        r.note = n.number;
        r.make = [&paths, n](Render& self) { playViolin(paths, heldNote(n.number), kHold + kTail, self); };
        renders.push_back(std::move(r));
    }
    {
        Render phrase;
        phrase.source = "violin";
        phrase.what = "phrase";
        phrase.make = [&paths, &melody, phraseSeconds](Render& self) { playViolin(paths, melody.messages, phraseSeconds, self); };
        renders.push_back(std::move(phrase));
    }
    // Done once the list is complete and before the threads start; the workers and the report's
    // file list both rely on it.
    for (Render& r : renders) r.file = fileName(r);

    std::atomic<size_t> next{0};
    std::atomic<int> done{0}, failed{0};
    std::mutex print;
    const auto work = [&] {
        // The increment is atomic and returns the old value, so no two workers get the same index.
        // Each worker stops at the first index past the end.
        for (size_t i; (i = next++) < renders.size();) {
            Render& r = renders[i];
            const auto began = std::chrono::steady_clock::now();
            try {
                // The order counts: the samples must exist before they are saved, and sox reads
                // the saved WAV. When a step throws, those after it are skipped, but a WAV already
                // written stays.
                r.make(r);
                writeWav(paths.out + "/" + r.file + ".wav", r.left, r.right);
                measure(r);
                spectrogram(paths, r);
            } catch (const std::exception& e) {
                r.error = e.what();
                ++failed;
            }
            // Taken before the lock, so waiting for another worker's line is not counted.
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            std::lock_guard<std::mutex> lock(print);
            // The counter goes up while the lock is held, so the printed numbers rise in order.
            fprintf(stderr, "sound: [%2d/%zu] %s: %s (%.1f s)\n", ++done, renders.size(), label(r).c_str(),
                    r.error.empty() ? "done" : r.error.c_str(), took);
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j) threads.emplace_back(work);
    // The workers use main's local variables by reference, and the report reads what they wrote,
    // so all of them must end before main goes on.
    for (std::thread& t : threads) t.join();

    const std::string report = paths.out + "/report.md";
    try {
        std::ofstream out(report + ".partial");
        out << reportOf(renders, commitText);
        // Closing flushes what is still buffered, so a full disk may show only here; the stream is
        // tested afterwards and the rename happens only if all went well.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + report);
        commit(report + ".partial", report);
    } catch (const std::exception& e) {
        fprintf(stderr, "varlo-sound: %s\n", e.what());
        return 1;
    }
    // The only line on standard output of a normal run; progress and errors go to standard error,
    // so a script can capture the path.
    printf("%s\n", report.c_str());
    // The report is written even when renders failed; the exit status still tells the caller.
    if (failed > 0) {
        fprintf(stderr, "varlo-sound: %d of %zu renders failed (named in the report)\n", failed.load(), renders.size());
        return 1;
    }
    return 0;
}
