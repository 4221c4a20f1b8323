#include "tests/daw/take.h"

#include <math.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/children.h"
#include "tools/sound/metrics.h"

namespace take {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExportPreset = "a7faab3c-7ec1-4bda-a3cb-b0148eb4d091"; // float-wav.preset
constexpr int kArdourSeconds = 150;                                           // for one take, start to exit, on a busy machine
constexpr size_t kLeadIn = 480;                                               // frames of the WAV before the take (session.lua)

// Whether Ardour ended before the script had made its session: a crash of Ardour's own
// start-up (seen once on a loaded machine), not of anything the take does.
bool crashedAtStartUp(int signal, const fs::path& log) {
    if (signal == 0) return false;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("session.lua:", 0) == 0) return false;
    return true;
}

} // namespace

const std::vector<Passage> kPassages = {
    {"A3", {57}, 90, 0.0, 1.0},
    {"C4 (legato from A3)", {60}, 127, 1.0, 2.0},
    {"E4 (soft)", {64}, 40, 2.0, 3.0},
    {"A4", {69}, 70, 3.3, 4.3},
    {"chord C4 E4 G4", {60, 64, 67}, 90, 4.6, 6.1},
};

double frequencyOf(int key) { return 440.0 * pow(2.0, (key - 69) / 12.0); }

std::string figure(double x, const char* format) {
    char text[64];
    snprintf(text, sizeof text, format, x);
    return text;
}

const char* channelName(size_t c) {
    if (c == 0) return "left";
    return c == 1 ? "right" : "another";
}

std::string tail(const std::string& file, size_t lines) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  | " + all[i] + "\n";
    return out;
}

void checkPassage(const Take& take, size_t c, const std::vector<float>& x, const Passage& p) {
    const std::string who = "[" + take.label + "] ";
    const size_t from = static_cast<size_t>((p.on + kSettle) * kRate);
    const size_t to = static_cast<size_t>((p.off - kBeforeOff) * kRate);
    const std::string where = std::string(channelName(c)) + " channel, " + p.name + " (" + figure(p.on + kSettle, "%.2f") +
                              " to " + figure(p.off - kBeforeOff, "%.2f") + " s)";
    const double level = daw::rms(x, from, to);
    std::string measured = "rms " + figure(daw::dbfs(level), "%.1f") + " dBFS";
    EXPECT_GE(level, kSounds) << who << "sounds: " << where << ": rms " << figure(level) << " ("
                              << figure(daw::dbfs(level), "%.1f") << " dBFS), less than "
                              << figure(daw::dbfs(kSounds), "%.0f") << " dBFS";
    if (level >= kSounds) {
        const daw::Spectrum spectrum(x, from, to, kRate);
        // A chord's notes are judged by their first two partials only: C4's third is G4's second.
        const int partials = p.keys.size() == 1 ? kSinglePartials : kChordPartials;
        std::vector<daw::NotePitch> found;
        for (int key : p.keys) {
            found.push_back(daw::notePitch(spectrum, frequencyOf(key), partials, kSearch));
            measured += ", " + figure(found.back().frequency, "%.2f") + " Hz for " + figure(frequencyOf(key), "%.2f") +
                        " (partial " + std::to_string(found.back().partial) + " at " +
                        figure(found.back().relativeDb, "%.1f") + " dB)";
        }
        size_t first = 0, last = p.keys.size();
        if (take.monophonic && p.keys.size() > 1) {
            for (size_t i = 1; i < found.size(); ++i)
                if (found[i].relativeDb > found[first].relativeDb) first = i;
            last = first + 1;
            measured += "; monophonic: " + figure(frequencyOf(p.keys[first]), "%.2f") + " Hz checked";
        }
        for (size_t i = first; i < last; ++i) {
            const double played = frequencyOf(p.keys[i]);
            auto inTune = [&](const daw::NotePitch& n) {
                return fabs(n.frequency - played) <= kPitchTolerance * played && n.relativeDb >= kPresenceDb;
            };
            // Another string's partial inside one of the note's bands (the drone's, say, while
            // the note swells) can outweigh the note's own there: the note is in tune when its
            // strongest partial is, or else another of its first partials that stands out
            // enough. A detuned note moves all of them.
            bool tuned = inTune(found[i]);
            for (int h = 1; h <= partials && !tuned; ++h) {
                const daw::SpectralPeak peak = spectrum.peak(h * played, kSearch);
                tuned = inTune({peak.frequency / h, peak.relativeDb, h});
            }
            EXPECT_TRUE(tuned)
                << who << "pitch: " << where << ", the note at " << figure(played, "%.2f") << " Hz: measured "
                << figure(found[i].frequency, "%.2f") << " Hz ("
                << figure(1200.0 * log2(found[i].frequency / played), "%+.0f") << " cents) from its partial "
                << found[i].partial << ", " << figure(found[i].relativeDb, "%.1f")
                << " dB against the loudest; within 1% and above " << figure(kPresenceDb, "%.0f")
                << " dB needed, from that partial or another of the first " << partials;
        }
    }
    // A bowed take's single notes have a string's tone (the plucked and the drone presets
    // keep their own).
    if (take.bowed && p.keys.size() == 1 && level >= kSounds) {
        const double f0 = sound::pitch(x, kRate, from, to, p.keys[0]).frequency;
        const double hnr = sound::harmonicToNoiseDb(x, kRate, from, to, f0);
        const int within = sound::partials(x, kRate, from, to, f0).within;
        measured += "; " + figure(hnr, "%.1f") + " dB harmonic, " + std::to_string(within) + " partials within 20 dB";
        EXPECT_GE(hnr, sound::target::kHnrDb) << who << "tone: " << where << ": harmonic-to-noise ratio " << figure(hnr, "%.1f") << " dB";
        EXPECT_GE(within, sound::target::kPartialsWithin) << who << "tone: " << where << ": " << within << " of partials 2 to 8 within 20 dB";
    }
    printf("%s%s: %s\n", who.c_str(), where.c_str(), measured.c_str());
}

void checkTake(const Take& take, const daw::Take& audio) {
    const std::string who = "[" + take.label + "] ";
    for (size_t c = 0; c < audio.channels.size(); ++c) {
        const std::vector<float>& x = audio.channels[c];
        const daw::Peak peak = daw::peakOf(x);
        EXPECT_EQ(peak.nonFinite, 0u) << who << "finite: " << channelName(c) << " channel has " << peak.nonFinite
                                      << " samples that are NaN or infinite, the first at "
                                      << figure(peak.firstNonFinite / kRate, "%.3f") << " s";
        EXPECT_LE(peak.value, 1.0) << who << "full scale: " << channelName(c) << " channel peaks at "
                                   << figure(peak.value) << " (" << figure(daw::dbfs(peak.value), "%+.1f")
                                   << " dBFS) at " << figure(peak.frame / kRate, "%.3f") << " s";
        printf("%s%s channel: peak %s dBFS\n", who.c_str(), channelName(c), figure(daw::dbfs(peak.value), "%+.1f").c_str());
        if (peak.nonFinite != 0) continue; // no levels or pitch with NaN about
        for (const Passage& p : kPassages) checkPassage(take, c, x, p);
    }
}

ArdourHome makeArdourHome(const std::string& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    const fs::path home = fs::path(dir) / "home", config = home / ".config";
    fs::create_directories(config / "ardour7" / "export");
    for (const char* file : {"float-wav.format", "float-wav.preset"})
        fs::copy_file(fs::path(VARLO_DAW_SOURCE) / file, config / "ardour7" / "export" / file);
    return {dir,
            {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(), "XDG_CACHE_HOME=" + (home / ".cache").string(),
             "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_STATE_HOME=" + (home / ".local/state").string()}};
}

daw::Take playInArdour(const ArdourHome& home, const std::string& label, const std::string& plugin,
                       const std::vector<std::string>& items, const std::vector<std::string>& env, double idle,
                       std::string& failure) {
    const std::string who = "[" + label + "] ";
    if (std::string(VARLO_ARDOUR_LUA).empty()) {
        failure = who + "ardour7-lua was not found when the build was configured (./run deps installs ardour)";
        return {};
    }
    const fs::path dir = home.dir, session = dir / "session", wav = dir / "take.wav", log = dir / "ardour.log";
    std::vector<std::string> argv = {VARLO_ARDOUR_LUA, std::string(VARLO_DAW_SOURCE) + "/session.lua", session.string(),
                                     plugin, kExportPreset, wav.string(),
                                     figure(kSeconds)};
    argv.insert(argv.end(), items.begin(), items.end());
    for (const Passage& p : kPassages)
        for (int key : p.keys)
            argv.push_back(std::to_string(key) + ":" + std::to_string(p.velocity) + ":" + figure(p.on) + ":" + figure(p.off));
    std::vector<std::string> all = home.env;
    all.insert(all.end(), env.begin(), env.end());
    all.push_back("VARLO_TAKE_IDLE=" + figure(idle));
    std::string failed;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::error_code ignored;
        fs::remove_all(session, ignored);
        fs::remove(wav, ignored);
        int signal = 0;
        failed = children::runBounded(argv, all, log.string(), kArdourSeconds, signal);
        // Only a crash before the session exists is tried again, once; whatever the take
        // itself does wrong fails it.
        if (failed.empty() || attempt == 2 || !crashedAtStartUp(signal, log)) break;
        printf("%sardour7-lua %s before it made the session (a crash of its start-up); trying once more\n%s", who.c_str(),
               failed.c_str(), tail(log.string(), 10).c_str());
    }
    if (!failed.empty()) {
        failure = who + "ardour7-lua " + failed + "; the end of " + log.string() + ":\n" + tail(log.string(), 25);
        return {};
    }
    std::string error;
    daw::Take audio = daw::readWav(wav.string(), error);
    const size_t frames = kLeadIn + static_cast<size_t>(kSeconds * kRate);
    if (!error.empty()) failure = who + "the export: " + error;
    else if (audio.channels.size() != 2) failure = who + "the export has " + std::to_string(audio.channels.size()) + " channels, not 2";
    else if (audio.rate != kRate) failure = who + "the export's rate is " + figure(audio.rate) + " Hz";
    else if (audio.frames() != frames)
        failure = who + "the export holds " + std::to_string(audio.frames()) + " frames, not " + std::to_string(frames);
    if (!failure.empty()) return {};
    for (std::vector<float>& x : audio.channels) x.erase(x.begin(), x.begin() + kLeadIn);
    return audio;
}

} // namespace take
