// The standalone program's settings without a server: what it remembers of its
// connections (the state file's lines, read back; what it connects when it starts; what it
// learns from what it sees), the places its outputs can go, and the panel's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "plugins/varlo/settings.h"

namespace {

using namespace varlo_settings;

// A server of the test's own: ports that come and go, connections made and broken.
class FakePatchbay : public Patchbay {
public:
    Snapshot state;
    std::vector<std::pair<Own, std::string>> made; // every connection asked for, in order
    bool refuse = false;

    FakePatchbay() {
        state.jack = true;
        state.rate = 48000;
        state.buffer = 256;
        state.buffer_changes = true;
    }

    Snapshot read() override { return state; }
    bool connect(Own own, const std::string& peer, bool on) override {
        std::vector<std::string>& peers = state.peers[own];
        const bool there = std::find(peers.begin(), peers.end(), peer) != peers.end();
        const bool exists = has(own == kMidiIn ? state.sources : state.destinations, peer);
        if (on && (refuse || there || !exists)) return false;
        if (!on && !there) return false;
        if (on) {
            peers.push_back(peer);
            made.push_back({own, peer});
        } else {
            peers.erase(std::find(peers.begin(), peers.end(), peer));
        }
        return true;
    }
    bool setBufferSize(uint32_t frames) override {
        state.buffer = frames;
        return true;
    }
    bool enableMidi() override { return false; }

    static bool has(const std::vector<Port>& ports, const std::string& name) {
        return std::any_of(ports.begin(), ports.end(), [&](const Port& p) { return p.name == name; });
    }
    void add(std::vector<Port>& ports, const std::string& name) { ports.push_back({name, ""}); }
    // A port gone: its connections go with it, as JACK breaks them.
    void drop(std::vector<Port>& ports, const std::string& name) {
        ports.erase(std::remove_if(ports.begin(), ports.end(), [&](const Port& p) { return p.name == name; }), ports.end());
        for (auto& peers : state.peers) peers.erase(std::remove(peers.begin(), peers.end(), name), peers.end());
    }
};

using names = std::vector<std::string>;

TEST(StandaloneSettings, TakesItsOwnStateLinesAndLeavesTheRest) {
    FakePatchbay bay;
    Settings s(bay);
    const struct {
        const char* line;
        bool ours;
    } cases[] = {
        {"midi-from=system:midi_capture_1", true},
        {"midi-from=a2j:Keystation [20] (capture): Keystation MIDI 1", true},
        {"left-to=system:playback_1", true},
        {"right-to=system:playback_2", true},
        {"midi-from=system:midi_capture_1", true}, // again: remembered once
        {"midi-from=", true},                      // ours, but no port: dropped
        {"midi-from=no-colon", true},
        {"left-to=:playback_1", true},
        {"right-to=system:", true},
        {"level=0", false}, // the controls' lines, and anything else, are not ours
        {"preset=4", false},
        {"midi-from", false},
        {"Midi-from=system:midi_capture_2", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(s.readLine(c.line), c.ours) << c.line;
    EXPECT_EQ(s.remembered(kMidiIn), names({"system:midi_capture_1", "a2j:Keystation [20] (capture): Keystation MIDI 1"}));
    EXPECT_EQ(s.remembered(kLeft), names({"system:playback_1"}));
    EXPECT_EQ(s.remembered(kRight), names({"system:playback_2"}));
    // A name longer than JACK allows: the line is ours, the name refused.
    EXPECT_TRUE(s.readLine("midi-from=x:" + std::string(400, 'y')));
    EXPECT_EQ(s.remembered(kMidiIn).size(), 2u);

    // Written and read back: the same memory.
    const std::string text = s.lines();
    EXPECT_EQ(text, "midi-from=system:midi_capture_1\nmidi-from=a2j:Keystation [20] (capture): Keystation MIDI 1\n"
                    "left-to=system:playback_1\nright-to=system:playback_2\n");
    Settings again(bay);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) EXPECT_TRUE(again.readLine(text.substr(at, end - at)));
    EXPECT_EQ(again.lines(), text);
}

// At the start only the remembered ports that are there are connected; the others are kept
// for a later run, and connected then.
TEST(StandaloneSettings, ConnectsWhatItRemembersAndKeepsWhatIsNotThere) {
    FakePatchbay bay;
    bay.add(bay.state.sources, "system:midi_capture_1");
    bay.add(bay.state.sources, "keys:out");
    bay.add(bay.state.destinations, "system:playback_1");
    bay.add(bay.state.destinations, "system:playback_2");
    Settings s(bay);
    for (const char* line : {"midi-from=keys:out", "midi-from=pads:out", "left-to=system:playback_1", "right-to=card:in_2"}) s.readLine(line);
    s.restore();
    EXPECT_EQ(bay.made, (std::vector<std::pair<Own, std::string>>{{kMidiIn, "keys:out"}, {kLeft, "system:playback_1"}}));
    EXPECT_EQ(s.now().peers[kMidiIn], names({"keys:out"}));
    s.observe();
    EXPECT_EQ(s.lines(), "midi-from=keys:out\nmidi-from=pads:out\nleft-to=system:playback_1\nright-to=card:in_2\n");

    // The next run, with the missing ones there.
    bay.made.clear();
    for (auto& peers : bay.state.peers) peers.clear();
    bay.add(bay.state.sources, "pads:out");
    bay.add(bay.state.destinations, "card:in_2");
    Settings next(bay);
    const std::string text = s.lines();
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) next.readLine(text.substr(at, end - at));
    next.restore();
    EXPECT_EQ(bay.made.size(), 4u);
    EXPECT_EQ(next.now().peers[kRight], names({"card:in_2"}));
}

// Once running it follows what it sees: a connection made anywhere is remembered, one
// broken while both ports are there is forgotten, one lost with its port is kept.
TEST(StandaloneSettings, LearnsFromWhatItSees) {
    FakePatchbay bay;
    for (const char* p : {"keys:out", "pads:out", "seq:out"}) bay.add(bay.state.sources, p);
    Settings s(bay);
    s.readLine("midi-from=keys:out");
    s.readLine("midi-from=pads:out");
    s.restore();
    bay.connect(kMidiIn, "seq:out", true); // by another patchbay
    bay.connect(kMidiIn, "keys:out", false);
    bay.drop(bay.state.sources, "pads:out");
    s.observe();
    EXPECT_EQ(s.remembered(kMidiIn), names({"pads:out", "seq:out"}));
    // The panel lists those there (ticked when connected), then those remembered and gone.
    const std::vector<Settings::Source> listed = s.sources();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "keys:out");
    EXPECT_FALSE(listed[0].connected);
    EXPECT_EQ(listed[1].name, "seq:out");
    EXPECT_TRUE(listed[1].connected);
    EXPECT_EQ(listed[2].name, "pads:out");
    EXPECT_FALSE(listed[2].present);
    EXPECT_TRUE(listed[2].connected);
    // Ticking and unticking in the panel; unticking one that is not there forgets it.
    s.setSource("keys:out", true);
    s.setSource("seq:out", false);
    s.setSource("pads:out", false);
    EXPECT_EQ(s.now().peers[kMidiIn], names({"keys:out"}));
    EXPECT_EQ(s.remembered(kMidiIn), names({"keys:out"}));

    // A remembered port that is there but refuses the connection is forgotten.
    FakePatchbay stubborn;
    stubborn.add(stubborn.state.sources, "keys:out");
    stubborn.refuse = true;
    Settings t(stubborn);
    t.readLine("midi-from=keys:out");
    t.restore();
    t.observe();
    EXPECT_TRUE(t.remembered(kMidiIn).empty());
}

// A destination chosen is where the outputs go, and all they remember: a remembered device
// that is not there is dropped too, and nowhere leaves them unconnected.
TEST(StandaloneSettings, AChosenDestinationReplacesTheOutputs) {
    FakePatchbay bay;
    for (const char* p : {"system:playback_1", "system:playback_2", "rec:in_l", "rec:in_r", "rec:in_c"}) bay.add(bay.state.destinations, p);
    Settings s(bay);
    s.readLine("left-to=card:out_1");
    s.readLine("left-to=system:playback_1");
    s.readLine("right-to=system:playback_2");
    s.restore();
    bay.connect(kRight, "rec:in_c", true);
    const std::vector<Destination> d = destinationsOf(bay.state.destinations);
    EXPECT_EQ(currentDestination(d, bay.state), -1); // the right output goes to two places
    s.choose(d[2]);
    EXPECT_EQ(bay.state.peers[kLeft], names({"rec:in_l"}));
    EXPECT_EQ(bay.state.peers[kRight], names({"rec:in_r"}));
    EXPECT_EQ(currentDestination(d, bay.state), 2);
    EXPECT_EQ(s.lines(), "left-to=rec:in_l\nright-to=rec:in_r\n");
    s.choose(d[3]);
    EXPECT_EQ(bay.state.peers[kLeft], names({"rec:in_c"}));
    EXPECT_EQ(bay.state.peers[kRight], names({"rec:in_c"}));
    s.choose(d[0]);
    EXPECT_TRUE(bay.state.peers[kLeft].empty());
    EXPECT_TRUE(bay.state.peers[kRight].empty());
    EXPECT_EQ(currentDestination(d, bay.state), 0);
    EXPECT_EQ(s.lines(), "");
}

// Each client's inputs in pairs, in the server's order of clients, its last one alone for
// both outputs; nowhere first.
TEST(StandaloneSettings, TheOutputsGoToPairsOfInputs) {
    std::vector<Port> inputs;
    for (const char* p : {"system:playback_1", "system:playback_2", "rec:in_l", "system:playback_3", "rec:in_r", "mono:in"}) inputs.push_back({p, ""});
    const std::vector<Destination> d = destinationsOf(inputs);
    const struct {
        const char *label, *left, *right;
    } expected[] = {
        {"nowhere", "", ""},
        {"system: playback_1 + playback_2", "system:playback_1", "system:playback_2"},
        {"system: playback_3 (both)", "system:playback_3", "system:playback_3"},
        {"rec: in_l + in_r", "rec:in_l", "rec:in_r"},
        {"mono: in (both)", "mono:in", "mono:in"},
    };
    ASSERT_EQ(d.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < d.size(); ++i) {
        EXPECT_EQ(d[i].label, expected[i].label);
        EXPECT_EQ(d[i].ports[0], expected[i].left) << expected[i].label;
        EXPECT_EQ(d[i].ports[1], expected[i].right) << expected[i].label;
    }
    EXPECT_EQ(destinationsOf({}).size(), 1u);
}

// Without a server nothing is learnt and nothing connected: the memory stays for the next run.
TEST(StandaloneSettings, WithoutAServerItKeepsItsMemory) {
    FakePatchbay bay;
    bay.state = Snapshot();
    bay.state.native = true;
    Settings s(bay);
    s.readLine("midi-from=keys:out");
    s.restore();
    s.observe();
    s.setSource("keys:out", true);
    EXPECT_TRUE(bay.made.empty());
    EXPECT_EQ(s.lines(), "midi-from=keys:out\n");
}

bool inside(const varlo_layout::Box& inner, const varlo_layout::Box& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w + 1e-3f &&
           inner.y + inner.h <= outer.y + outer.h + 1e-3f;
}
bool overlap(const varlo_layout::Box& a, const varlo_layout::Box& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The panel covers the strings and the controls, not the top bar or the keyboard; its
// parts inside it, apart, and room for ten rows in each list at the smallest size.
TEST(StandaloneSettings, ThePanelsLayoutAtEverySize) {
    using namespace varlo_layout;
    const float sizes[][2] = {{kMinimumWidth, kMinimumHeight}, {kDefaultWidth, kDefaultHeight}, {1800, 1100}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
        const Layout l = layoutFor(size[0], size[1]);
        const PanelLayout p = panelLayout(l);
        EXPECT_FALSE(overlap(p.panel, l.top));
        EXPECT_FALSE(overlap(p.panel, l.keyboard));
        EXPECT_TRUE(inside(l.strings, p.panel));
        for (int g = 0; g < instrument::GROUP_COUNT; ++g) EXPECT_TRUE(inside(l.groups[g], Box{p.panel.x, p.panel.y, p.panel.w, p.panel.h + 1}));
        std::vector<std::pair<std::string, Box>> parts = {{"midi head", p.midi_head}, {"audio head", p.audio_head}, {"outputs head", p.outputs_head}, {"sources", p.sources}, {"destinations", p.destinations}, {"server", p.server}};
        for (int i = 0; i < kBufferSizeCount; ++i) parts.push_back({std::to_string(kBufferSizes[i]), p.buffers[i]});
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_TRUE(inside(parts[i].second, p.panel)) << parts[i].first;
            for (size_t j = i + 1; j < parts.size(); ++j) EXPECT_FALSE(overlap(parts[i].second, parts[j].second)) << parts[i].first << " and " << parts[j].first;
        }
        EXPECT_TRUE(inside(p.midi_button, p.sources));
        EXPECT_GE(p.sourceRows(), 10);
        EXPECT_GE(p.destinationRows(), 10);
        EXPECT_TRUE(inside(p.source(p.sourceRows() - 1), p.sources));
        EXPECT_TRUE(inside(p.destination(p.destinationRows() - 1), p.destinations));
    }
}

} // namespace
