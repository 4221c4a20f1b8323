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

// The presets whose notes are bowed: all but the plucked one and the drone pad.
bool bowed(const Case& take) {
    return take.name.find("pizzicato") == std::string::npos && take.name.find("drone") == std::string::npos;
}

// One take of `take` in a new session under `folder`, with the session run on for `idle`
// seconds before the export; the WAV from the take's start, or a failure in `failure`.
daw::Take playTake(const Case& take, const std::string& folder, double idle, std::string& failure) {
    std::vector<std::string> items;
    if (take.preset != "-") items.push_back("preset:" + take.preset);
    return playInArdour(makeArdourHome((fs::path(VARLO_DAW_WORK) / folder).string()), take.label, std::string("lv2:") + kUri,
                        items, {"LV2_PATH=" + std::string(VARLO_LV2_DIR) + ":/usr/lib/lv2"}, idle, failure);
}

class DawTake : public testing::TestWithParam<Case> {};

TEST_P(DawTake, InTuneOnBothChannelsWithinFullScale) {
    const Case& take = GetParam();
    std::string failure;
    const daw::Take audio = playTake(take, take.name, 0.0, failure);
    ASSERT_EQ(failure, "");
    checkTake({take.label, take.monophonic, bowed(take)}, audio);
}

INSTANTIATE_TEST_SUITE_P(Ardour, DawTake, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// What a take exports does not depend on how long the session ran, in real time, before
// the export: the drone pad (whose drone string sounds from the moment the plug-in is made)
// played twice, the second time with the session run on for 1.5 s more, gives the same
// samples from the take's start on.
TEST(DawDeterminism, ATakeDoesNotDependOnTheTimeBeforeTheExport) {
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
