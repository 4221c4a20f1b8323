// The LV2 instrument in Ardour, run headless: one take on the plug-in's defaults and one
// with each preset of the bundle (found through lilv, so that a new preset is played
// without an edit here), each a new session that plays a few notes and a chord and exports
// them to a float WAV. Every take is checked: no NaN or infinity, never above full scale,
// both channels sound, and every note is in tune.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/daw/analysis.h"
#include "tests/daw/take.h"
#include "tools/sound/metrics.h"
#include "tests/lv2/lilv_host.h" // finds the bundle as the other LV2 tests do
#include "tests/support/children.h"

namespace {

namespace fs = std::filesystem;
using namespace take;

using lilv_host::kUri;
using lilv_host::world;
constexpr const char* kExportPreset = "a7faab3c-7ec1-4bda-a3cb-b0148eb4d091"; // float-wav.preset
constexpr int kArdourSeconds = 150;                                           // for one take, start to exit, on a busy machine
constexpr size_t kLeadIn = 480;                                               // frames of the WAV before the take (see session.lua)

struct Case {
    std::string name;   // for the test's name
    std::string label;  // for messages
    std::string preset; // URI, or "-" for the defaults
    bool monophonic;    // plays one note at a time
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

std::string testName(const std::string& label) {
    std::string name;
    for (char c : label) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Whether the instrument plays one note at a time: its polyphony control ("mode", 1 for
// mono legato), as the preset sets it or by default.
constexpr const char* kPolyphonySymbol = "mode";

bool monophonic(LilvWorld* w, const LilvPlugin* plugin, const LilvNode* preset) {
    LilvNode* symbol = lilv_new_string(w, kPolyphonySymbol);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, symbol);
    float value = 0.0f;
    if (port != nullptr) {
        LilvNode* fallback = nullptr;
        lilv_port_get_range(plugin, port, &fallback, nullptr, nullptr);
        if (fallback != nullptr) value = lilv_node_as_float(fallback);
        lilv_node_free(fallback);
    }
    if (port != nullptr && preset != nullptr) {
        LilvNode* lv2Port = lilv_new_uri(w, LV2_CORE__port);
        LilvNode* lv2Symbol = lilv_new_uri(w, LV2_CORE__symbol);
        LilvNode* psetValue = lilv_new_uri(w, LV2_PRESETS__value);
        LilvNodes* ports = lilv_world_find_nodes(w, preset, lv2Port, nullptr);
        LILV_FOREACH(nodes, i, ports) {
            const LilvNode* entry = lilv_nodes_get(ports, i);
            LilvNode* name = lilv_world_get(w, entry, lv2Symbol, nullptr);
            LilvNode* set = lilv_world_get(w, entry, psetValue, nullptr);
            if (name != nullptr && set != nullptr && lilv_node_equals(name, symbol)) value = lilv_node_as_float(set);
            lilv_node_free(set);
            lilv_node_free(name);
        }
        lilv_nodes_free(ports);
        lilv_node_free(psetValue);
        lilv_node_free(lv2Symbol);
        lilv_node_free(lv2Port);
    }
    lilv_node_free(symbol);
    return value >= 0.5f;
}

// The defaults, then every preset the bundle declares for the plug-in; a test is named
// after the preset URI's fragment.
std::vector<Case> cases() {
    LilvWorld* w = world();
    const LilvPlugin* plugin = lilv_host::plugin();
    if (plugin == nullptr) return {{"defaults", "defaults", "-", false}}; // its take says what is wrong
    std::vector<Case> all{{"defaults", "defaults", "-", monophonic(w, plugin, nullptr)}};
    LilvNode* presetClass = lilv_new_uri(w, LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri(w, LILV_NS_RDFS "label");
    LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass);
    LILV_FOREACH(nodes, i, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        lilv_world_load_resource(w, preset);
        const std::string presetUri = lilv_node_as_uri(preset);
        LilvNode* name = lilv_world_get(w, preset, label, nullptr);
        const std::string text = name != nullptr ? lilv_node_as_string(name) : presetUri;
        all.push_back({"preset_" + testName(presetUri.substr(presetUri.find_last_of("#/:") + 1)), "preset \"" + text + "\"",
                       presetUri, monophonic(w, plugin, preset)});
        lilv_node_free(name);
    }
    lilv_nodes_free(presets);
    lilv_node_free(label);
    lilv_node_free(presetClass);
    return all;
}

// Runs `argv` with `env` added to this environment, output into `log`, at most
// kArdourSeconds. Returns "" when it exits with 0, else what happened; `signal` is the
// signal that ended it (0 when none did).
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
                int& signal) {
    return children::runBounded(argv, env, log.string(), kArdourSeconds, signal);
}

// The presets whose notes are bowed: all but the plucked one and the drone pad.
bool bowed(const Case& take) {
    return take.name.find("pizzicato") == std::string::npos && take.name.find("drone") == std::string::npos;
}

// Whether Ardour ended before the script had made its session: a crash of Ardour's own
// start-up (seen once on a loaded machine), not of anything the take does.
bool crashedAtStartUp(int signal, const fs::path& log) {
    if (signal == 0) return false;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("session.lua:", 0) == 0) return false;
    return true;
}

// One take of `take` in a new session under `folder`, with the session run on for `idle`
// seconds before the export; the WAV without its lead-in, or a failure in `failure`.
daw::Take playTake(const Case& take, const std::string& folder, double idle, std::string& failure) {
    const std::string who = "[" + take.label + "] ";
    const fs::path dir = fs::path(VARLO_DAW_WORK) / folder;
    const fs::path wav = dir / "take.wav", log = dir / "ardour.log";
    std::vector<std::string> argv = {VARLO_ARDOUR_LUA, std::string(VARLO_DAW_SOURCE) + "/session.lua",
                                     (dir / "session").string(), kUri, take.preset, kExportPreset, wav.string(),
                                     figure(kSeconds)};
    for (const Passage& p : kPassages)
        for (int key : p.keys)
            argv.push_back(std::to_string(key) + ":" + std::to_string(p.velocity) + ":" + figure(p.on) + ":" +
                           figure(p.off));
    // Everything Ardour writes stays in this folder: its configuration, cache and session.
    const fs::path home = dir / "home", config = home / ".config";
    const std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + config.string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_STATE_HOME=" + (home / ".local/state").string(),
        "LV2_PATH=" + std::string(VARLO_LV2_DIR) + ":/usr/lib/lv2",
        "VARLO_TAKE_IDLE=" + figure(idle),
    };
    std::string failed;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        fs::create_directories(config / "ardour7" / "export");
        for (const char* file : {"float-wav.format", "float-wav.preset"})
            fs::copy_file(fs::path(VARLO_DAW_SOURCE) / file, config / "ardour7" / "export" / file);
        int signal = 0;
        failed = run(argv, env, log, signal);
        // Only a crash before the session exists is tried again, once; whatever the take
        // itself does wrong fails it.
        if (failed.empty() || attempt == 2 || !crashedAtStartUp(signal, log)) break;
        printf("%sardour7-lua %s before it made the session (a crash of its start-up); trying once more\n%s",
               who.c_str(), failed.c_str(), tail(log.string(), 10).c_str());
    }
    if (!failed.empty()) {
        failure = who + "ardour7-lua " + failed + "; the end of " + log.string() + ":\n" + tail(log.string(), 25);
        return {};
    }
    std::string error;
    daw::Take audio = daw::readWav(wav.string(), error);
    if (!error.empty()) failure = who + "the export: " + error;
    else if (audio.channels.size() != 2) failure = who + "the export has " + std::to_string(audio.channels.size()) + " channels, not 2";
    else if (audio.rate != kRate) failure = who + "the export's rate is " + figure(audio.rate) + " Hz";
    else if (audio.frames() != kLeadIn + static_cast<size_t>(kSeconds * kRate))
        failure = who + "the export holds " + std::to_string(audio.frames()) + " frames, not " +
                  std::to_string(kLeadIn + static_cast<size_t>(kSeconds * kRate));
    if (!failure.empty()) return {};
    for (std::vector<float>& x : audio.channels) x.erase(x.begin(), x.begin() + kLeadIn);
    return audio;
}

class DawTake : public testing::TestWithParam<Case> {};

TEST_P(DawTake, InTuneOnBothChannelsWithinFullScale) {
    const Case& take = GetParam();
    const std::string who = "[" + take.label + "] ";
    ASSERT_STRNE(VARLO_ARDOUR_LUA, "") << who << "ardour7-lua was not found when the build was configured (./run deps installs ardour)";
    std::string failure;
    const daw::Take audio = playTake(take, take.name, 0.0, failure);
    ASSERT_EQ(failure, "");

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
        for (const Passage& p : kPassages) checkPassage({take.label, take.monophonic, bowed(take)}, c, x, p);
    }
}

INSTANTIATE_TEST_SUITE_P(Ardour, DawTake, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// What a take exports does not depend on how long the session ran, in real time, before
// the export: the drone pad (whose drone string sounds from the moment the plug-in is made)
// played twice, the second time with the session run on for 1.5 s more, gives the same
// samples from the take's start on.
TEST(DawDeterminism, ATakeDoesNotDependOnTheTimeBeforeTheExport) {
    ASSERT_STRNE(VARLO_ARDOUR_LUA, "") << "ardour7-lua was not found when the build was configured";
    std::vector<Case> all = cases();
    Case take = all.front();
    for (const Case& c : all)
        if (c.preset.find("drone") != std::string::npos) take = c;
    std::string failure;
    const daw::Take first = playTake(take, "determinism_1", 0.0, failure);
    ASSERT_EQ(failure, "");
    const daw::Take later = playTake(take, "determinism_2", 1.5, failure);
    ASSERT_EQ(failure, "");
    for (size_t c = 0; c < 2; ++c) {
        const std::vector<float>& a = first.channels[c];
        const std::vector<float>& b = later.channels[c];
        size_t differ = 0;
        while (differ < a.size() && a[differ] == b[differ]) ++differ;
        EXPECT_EQ(differ, a.size()) << "[" << take.label << "] " << channelName(c) << " channel: the takes differ from "
                                    << figure(differ / kRate, "%.4f") << " s on";
    }
}

} // namespace
