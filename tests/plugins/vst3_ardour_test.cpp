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
constexpr int kScanSeconds = 60;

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

class Vst3Take : public testing::TestWithParam<Case> {};

TEST_P(Vst3Take, InTuneOnBothChannelsWithinFullScale) {
    const Case& take = GetParam();
    const std::string who = "[" + take.label + "] ";
    ASSERT_TRUE(take.name == "defaults" || take.preset != nullptr) << who << "the instrument has no such preset";

    const ArdourHome home = makeArdourHome((fs::path(VARLO_VST3_WORK) / take.name).string());
    const fs::path dir = home.dir, scanLog = dir / "scan.log";
    // The bundle in a folder of the take's own, dated a while back: Ardour takes its
    // scanner's cache for out of date (and finds no plug-in) when the module is about as
    // new as the cache, as it is right after a build.
    const fs::path bundles = dir / "vst3", bundle = bundles / "varlo.vst3";
    fs::create_directories(bundles);
    fs::copy(fs::path(VARLO_PLUGIN_DIR) / "varlo.vst3", bundle, fs::copy_options::recursive);
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(bundle)) fs::last_write_time(e.path(), past);
    fs::last_write_time(bundle, past);
    const std::vector<std::string> env = {"VST3_PATH=" + bundles.string()};

    // Ardour finds a VST3 only in its scanner's cache.
    std::vector<std::string> scanEnv = home.env;
    scanEnv.insert(scanEnv.end(), env.begin(), env.end());
    scanEnv.push_back("LD_LIBRARY_PATH=/usr/lib/ardour7");
    int signal = 0;
    const std::string scanned = children::runBounded({VARLO_VST3_SCANNER, "-f", bundle.string()}, scanEnv, scanLog.string(),
                                                     kScanSeconds, signal);
    ASSERT_EQ(scanned, "") << who << "the VST3 scanner " << scanned << "; the end of " << scanLog.string() << ":\n"
                           << tail(scanLog.string(), 25);

    // A preset is played as its values set as parameters: Ardour 7.3 hangs when it loads a
    // program of this plug-in from its own thread (docs/plugins.md).
    std::vector<std::string> items;
    if (take.preset != nullptr) {
        for (int c = 0; c < instrument::CTL_COUNT; ++c)
            items.push_back(std::string("set:") + instrument::controlInfo(c).name + "=" + figure(presetValue(*take.preset, c), "%.9g"));
    }
    std::string failure;
    const daw::Take audio = playInArdour(home, take.label, std::string("vst3:") + kName, items, env, 0.0, failure);
    ASSERT_EQ(failure, "");
    checkTake({take.label, take.monophonic, true}, audio);
}

INSTANTIATE_TEST_SUITE_P(Ardour, Vst3Take, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
