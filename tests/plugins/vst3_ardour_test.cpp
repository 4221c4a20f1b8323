// The VST3 in Ardour, run headless, as tests/daw plays the LV2: one take on the plug-in's
// defaults and one for each of two presets (their values set as parameters), each a new
// session that plays a few notes and a chord and exports them to a float WAV. Every take
// is checked: no NaN or infinity, never above full scale, both channels sound, and every
// note is in tune.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "instrument/instrument.h"
#include "tests/daw/analysis.h"
#include "tests/daw/take.h"
#include "tests/support/children.h"

namespace {

namespace fs = std::filesystem;
using namespace take;

constexpr const char* kName = "varlo bowed string";
constexpr const char* kExportPreset = "a7faab3c-7ec1-4bda-a3cb-b0148eb4d091"; // tests/daw/float-wav.preset
constexpr int kArdourSeconds = 60;                                            // for one take, start to exit

struct Case {
    std::string name;                 // for the test's name
    std::string label;                // for messages
    const instrument::Preset* preset; // null: the plug-in as it comes
    bool monophonic;                  // plays one note at a time
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

float presetValue(const instrument::Preset& preset, int control) {
    for (int i = 0; i < preset.count; ++i)
        if (preset.values[i].control == control) return preset.values[i].value;
    return instrument::controlInfo(control).fallback;
}

Case presetCase(const char* symbol) {
    const instrument::Preset* p = instrument::findPreset(symbol);
    return {std::string("preset_") + symbol, std::string("preset ") + symbol, p,
            p != nullptr && presetValue(*p, instrument::CTL_MODE) >= 0.5f};
}

// The defaults and two presets: one played a note at a time, one with a bow a note.
std::vector<Case> cases() {
    return {{"defaults", "defaults", nullptr, instrument::controlInfo(instrument::CTL_MODE).fallback >= 0.5f},
            presetCase("legato"),
            presetCase("detache")};
}

// Runs `argv` with `env` added to this environment, output into `log`, at most
// kArdourSeconds. Returns "" when it exits with 0, else what happened.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    int signal = 0;
    return children::runBounded(argv, env, log.string(), kArdourSeconds, signal);
}


class Vst3Take : public testing::TestWithParam<Case> {};

TEST_P(Vst3Take, InTuneOnBothChannelsWithinFullScale) {
    const Case& take = GetParam();
    const std::string who = "[" + take.label + "] ";
    ASSERT_STRNE(VARLO_ARDOUR_LUA, "") << who << "ardour7-lua was not found when the build was configured (./run deps installs ardour)";
    ASSERT_TRUE(take.name == "defaults" || take.preset != nullptr) << who << "the instrument has no such preset";

    // Everything Ardour writes stays in this folder: its configuration, cache and session.
    const fs::path dir = fs::path(VARLO_VST3_WORK) / take.name;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    const fs::path home = dir / "home", config = home / ".config", cache = home / ".cache";
    fs::create_directories(config / "ardour7" / "export");
    for (const char* file : {"float-wav.format", "float-wav.preset"})
        fs::copy_file(fs::path(VARLO_DAW_SOURCE) / file, config / "ardour7" / "export" / file);
    const fs::path wav = dir / "take.wav", log = dir / "ardour.log", scanLog = dir / "scan.log";
    // The bundle in a folder of the take's own, dated a while back: Ardour takes its
    // scanner's cache for out of date (and finds no plug-in) when the module is about as
    // new as the cache, as it is right after a build.
    const fs::path bundles = dir / "vst3", bundle = bundles / "varlo.vst3";
    fs::create_directories(bundles);
    fs::copy(fs::path(VARLO_PLUGIN_DIR) / "varlo.vst3", bundle, fs::copy_options::recursive);
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(bundle)) fs::last_write_time(e.path(), past);
    fs::last_write_time(bundle, past);
    const std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + config.string(),
        "XDG_CACHE_HOME=" + cache.string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_STATE_HOME=" + (home / ".local/state").string(),
        "VST3_PATH=" + bundles.string(),
    };

    // Ardour finds a VST3 only in its scanner's cache.
    std::vector<std::string> scanEnv = env;
    scanEnv.push_back("LD_LIBRARY_PATH=/usr/lib/ardour7");
    const std::string scanned = run({VARLO_VST3_SCANNER, "-f", bundle.string()}, scanEnv, scanLog);
    ASSERT_EQ(scanned, "") << who << "the VST3 scanner " << scanned << "; the end of " << scanLog.string() << ":\n"
                           << tail(scanLog.string(), 25);

    std::vector<std::string> argv = {VARLO_ARDOUR_LUA, std::string(VARLO_PLUGINS_SOURCE) + "/vst3_session.lua",
                                     (dir / "session").string(), kName, kExportPreset, wav.string(), figure(kSeconds)};
    if (take.preset != nullptr) {
        for (int c = 0; c < instrument::CTL_COUNT; ++c)
            argv.push_back(std::string("set:") + instrument::controlInfo(c).name + "=" + figure(presetValue(*take.preset, c), "%.9g"));
    }
    for (const Passage& p : kPassages)
        for (int key : p.keys)
            argv.push_back(std::to_string(key) + ":" + std::to_string(p.velocity) + ":" + figure(p.on) + ":" +
                           figure(p.off));
    const std::string failed = run(argv, env, log);
    ASSERT_EQ(failed, "") << who << "ardour7-lua " << failed << "; the end of " << log.string() << ":\n"
                          << tail(log.string(), 25);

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
        for (const Passage& p : kPassages) checkPassage({take.label, take.monophonic, true}, c, x, p);
    }
}

INSTANTIATE_TEST_SUITE_P(Ardour, Vst3Take, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
