// The LV2 instrument in Ardour, run headless: one take on the plug-in's defaults and one
// with each preset of the bundle (found through lilv, so that a new preset is played
// without an edit here), each a new session that plays a few notes and a chord and exports
// them to a float WAV. Every take is checked: no NaN or infinity, never above full scale,
// both channels sound, and every note is in tune.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/presets/presets.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daw/analysis.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUri = "urn:varlo:string";
constexpr const char* kExportPreset = "a7faab3c-7ec1-4bda-a3cb-b0148eb4d091"; // float-wav.preset
constexpr double kRate = 48000.0;          // the session's, set in session.lua
constexpr int kArdourSeconds = 60;         // for one take, start to exit
constexpr double kSounds = 0.001;          // -60 dBFS: the least rms a sounding channel has
constexpr double kPitchTolerance = 0.01;   // of the played frequency
constexpr double kChordPresenceDb = -30.0; // a chord note's peak against the loudest one

// What is played: one or more keys held together from `on` to `off` seconds.
struct Passage {
    const char* name;
    std::vector<int> keys;
    int velocity;
    double on, off;
};
// Single notes, legato and apart, loud and soft, then a chord, and a tail to hear the end.
const std::vector<Passage> kPassages = {
    {"A3", {57}, 90, 0.0, 1.0},
    {"C4 (legato from A3)", {60}, 127, 1.0, 2.0},
    {"E4 (soft)", {64}, 40, 2.0, 3.0},
    {"A4", {69}, 70, 3.3, 4.3},
    {"chord C4 E4 G4", {60, 64, 67}, 90, 4.6, 6.1},
};
constexpr double kSeconds = 7.0;
// The measured part of a passage: past the bow's attack, before the release.
constexpr double kSettle = 0.35, kBeforeOff = 0.05;

double frequencyOf(int key) { return 440.0 * pow(2.0, (key - 69) / 12.0); }

struct Case {
    std::string name;   // for the test's name
    std::string label;  // for messages
    std::string preset; // URI, or "-" for the defaults
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

// The bundle through LV2_PATH, as any host finds it: the build's bundle folder and the
// system's.
LilvWorld* world() {
    static LilvWorld* w = [] {
        const std::string path = std::string(VARLO_LV2_DIR) + ":/usr/lib/lv2";
        setenv("LV2_PATH", path.c_str(), 1);
        LilvWorld* made = lilv_world_new();
        lilv_world_load_all(made);
        return made;
    }();
    return w;
}

std::string testName(const std::string& label) {
    std::string name;
    for (char c : label) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// The defaults, then every preset the bundle declares for the plug-in.
std::vector<Case> cases() {
    std::vector<Case> all{{"defaults", "defaults", "-"}};
    LilvWorld* w = world();
    LilvNode* uri = lilv_new_uri(w, kUri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(w), uri);
    lilv_node_free(uri);
    if (plugin == nullptr) return all; // the take on the defaults says what is wrong
    LilvNode* presetClass = lilv_new_uri(w, LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri(w, LILV_NS_RDFS "label");
    LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass);
    LILV_FOREACH (nodes, i, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        lilv_world_load_resource(w, preset);
        LilvNode* name = lilv_world_get(w, preset, label, nullptr);
        const std::string text = name != nullptr ? lilv_node_as_string(name) : lilv_node_as_uri(preset);
        all.push_back({"preset_" + testName(text), "preset \"" + text + "\"", lilv_node_as_uri(preset)});
        lilv_node_free(name);
    }
    lilv_nodes_free(presets);
    lilv_node_free(label);
    lilv_node_free(presetClass);
    return all;
}

std::string tail(const fs::path& file, size_t lines) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  | " + all[i] + "\n";
    return out;
}

// Runs `argv` with `env` added to this environment, output into `log`, at most
// kArdourSeconds. Returns "" when it exits with 0, else what happened.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& mine : env) replaced = replaced || mine.compare(0, key.size(), key) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A bound on the whole take: timeout(1) stops it, and kills it if it does not stop.
    std::vector<std::string> bounded = {"timeout", "--kill-after=10", std::to_string(kArdourSeconds)};
    bounded.insert(bounded.end(), argv.begin(), argv.end());
    for (std::string& a : bounded) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return std::string("cannot start timeout(1): ") + strerror(spawned);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return std::string("waitpid: ") + strerror(errno);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
        return "did not finish within " + std::to_string(kArdourSeconds) + " s";
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "was ended by signal " + std::to_string(WTERMSIG(status));
}

std::string figure(double x, const char* format = "%.4g") {
    char text[64];
    snprintf(text, sizeof text, format, x);
    return text;
}

const char* channelName(size_t c) { return c == 0 ? "left" : c == 1 ? "right" : "another"; }

// Checks one passage of one channel: it sounds, and every note of it is in tune. Prints
// what it measured.
void checkPassage(const std::string& who, size_t c, const std::vector<float>& x, const Passage& p) {
    const size_t from = static_cast<size_t>((p.on + kSettle) * kRate);
    const size_t to = static_cast<size_t>((p.off - kBeforeOff) * kRate);
    const std::string where = std::string(channelName(c)) + " channel, " + p.name + " (" + figure(p.on + kSettle, "%.2f") +
                              " to " + figure(p.off - kBeforeOff, "%.2f") + " s): ";
    const double level = daw::rms(x, from, to);
    std::string measured = "rms " + figure(daw::dbfs(level), "%.1f") + " dBFS";
    EXPECT_GE(level, kSounds) << who << "sounds: " << where << "rms " << figure(level) << " ("
                              << figure(daw::dbfs(level), "%.1f") << " dBFS), less than "
                              << figure(daw::dbfs(kSounds), "%.0f") << " dBFS";
    if (level >= kSounds && p.keys.size() == 1) {
        const double played = frequencyOf(p.keys[0]);
        const double heard = daw::autocorrelationPitch(x, from, to, kRate, 30.0, 4000.0);
        measured += ", " + figure(heard, "%.2f") + " Hz for " + figure(played, "%.2f");
        EXPECT_NEAR(heard, played, kPitchTolerance * played)
            << who << "pitch: " << where << (heard > 0.0 ? figure(heard, "%.2f") + " Hz" : "no period found")
            << ", played " << figure(played, "%.2f") << " Hz ("
            << (heard > 0.0 ? figure(1200.0 * log2(heard / played), "%+.0f") + " cents" : "-") << "), within 1% allowed";
    } else if (level >= kSounds) {
        for (int key : p.keys) {
            const double played = frequencyOf(key);
            const daw::SpectralPeak found = daw::spectralPeak(x, from, to, kRate, played, 1.03);
            measured += ", " + figure(found.frequency, "%.2f") + " Hz for " + figure(played, "%.2f") + " at " +
                        figure(found.relativeDb, "%.1f") + " dB";
            EXPECT_TRUE(fabs(found.frequency - played) <= kPitchTolerance * played && found.relativeDb >= kChordPresenceDb)
                << who << "pitch: " << where << "the note at " << figure(played, "%.2f")
                << " Hz: the strongest peak within 3% is at " << figure(found.frequency, "%.2f") << " Hz ("
                << figure(1200.0 * log2(found.frequency / played), "%+.0f") << " cents), "
                << figure(found.relativeDb, "%.1f") << " dB against the loudest; within 1% and above "
                << figure(kChordPresenceDb, "%.0f") << " dB needed";
        }
    }
    printf("%s%s: %s\n", who.c_str(), where.substr(0, where.size() - 2).c_str(), measured.c_str());
}

class DawTake : public testing::TestWithParam<Case> {};

TEST_P(DawTake, InTuneOnBothChannelsWithinFullScale) {
    const Case& take = GetParam();
    const std::string who = "[" + take.label + "] ";
    ASSERT_STRNE(VARLO_ARDOUR_LUA, "") << who << "ardour7-lua was not found when the build was configured (./run deps installs ardour)";

    // Everything Ardour writes stays in this folder: its configuration, cache and session.
    const fs::path dir = fs::path(VARLO_DAW_WORK) / take.name;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    const fs::path home = dir / "home", config = home / ".config";
    fs::create_directories(config / "ardour7" / "export");
    for (const char* file : {"float-wav.format", "float-wav.preset"})
        fs::copy_file(fs::path(VARLO_DAW_SOURCE) / file, config / "ardour7" / "export" / file);
    const fs::path wav = dir / "take.wav", log = dir / "ardour.log";

    std::vector<std::string> argv = {VARLO_ARDOUR_LUA, std::string(VARLO_DAW_SOURCE) + "/session.lua",
                                     (dir / "session").string(), kUri, take.preset, kExportPreset, wav.string(),
                                     figure(kSeconds)};
    for (const Passage& p : kPassages)
        for (int key : p.keys)
            argv.push_back(std::to_string(key) + ":" + std::to_string(p.velocity) + ":" + figure(p.on) + ":" +
                           figure(p.off));
    const std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + config.string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_STATE_HOME=" + (home / ".local/state").string(),
        "LV2_PATH=" + std::string(VARLO_LV2_DIR) + ":/usr/lib/lv2",
    };
    const std::string failed = run(argv, env, log);
    ASSERT_EQ(failed, "") << who << "ardour7-lua " << failed << "; the end of " << log.string() << ":\n" << tail(log, 25);

    std::string error;
    const daw::Take audio = daw::readWav(wav.string(), error);
    ASSERT_EQ(error, "") << who << "the export: " << error;
    ASSERT_EQ(audio.channels.size(), 2u) << who << "the export has " << audio.channels.size() << " channels, not 2";
    EXPECT_EQ(audio.rate, kRate) << who << "the export's rate";
    ASSERT_EQ(audio.frames(), static_cast<size_t>(kSeconds * kRate)) << who << "the export's length in frames";

    for (size_t c = 0; c < 2; ++c) {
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
        for (const Passage& p : kPassages) checkPassage(who, c, x, p);
    }
}

INSTANTIATE_TEST_SUITE_P(Ardour, DawTake, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
