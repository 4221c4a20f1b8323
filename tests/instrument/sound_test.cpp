// What a player hears: every key at every velocity on the defaults, both channels, never
// past the ceiling, presets that differ, events at their own frames.
#include <math.h>

#include <set>

#include "tests/instrument/synth.h"
#include "tests/support/signal.h"

namespace {

using namespace synth_test;
using namespace signal_check;

constexpr double kPitchTolerance = 0.01; // see tests/lv2: the loop's interpolation keeps notes within 0.5 %

// Every preset by name, and the defaults (an empty name).
std::vector<std::string> everySetting() {
    std::vector<std::string> names = {""};
    for (int i = 0; i < instrument::presetCount(); ++i) names.push_back(instrument::preset(i).symbol);
    return names;
}

Synth made(const std::string& preset) { return Synth(48000.0, preset.empty() ? nullptr : preset.c_str()); }

// A fresh instance sounds a sustained note on every key played, soft or hard, in tune,
// on both channels.
TEST(Defaults, EveryKeyAtEveryVelocitySoundsInTuneOnBothChannels) {
    for (int key : {28, 40, 45, 57, 69, 81, 96}) {
        for (int velocity : {1, 40, 100, 127}) {
            Synth s;
            ASSERT_TRUE(s.valid());
            const Stereo& o = s.render(s.seconds(1.2), {note(0, key, velocity)});
            const size_t from = s.seconds(0.7), to = s.seconds(1.2);
            EXPECT_GT(rms(o.left, from, to), 0.005) << "key " << key << " velocity " << velocity;
            EXPECT_GT(rms(o.right, from, to), 0.005) << "key " << key << " velocity " << velocity;
            if (key >= 40 && key <= 81) {
                EXPECT_NEAR(fundamental(o.left, from, to, s.rate()) / noteFrequency(key), 1.0, kPitchTolerance) << "key " << key;
            }
            EXPECT_LE(o.peak(), 1.0);
        }
    }
}

TEST(Defaults, NoNotesNoSound) {
    Synth s;
    ASSERT_TRUE(s.valid());
    const Stereo& o = s.render(s.seconds(0.5));
    EXPECT_EQ(o.peak(), 0.0);
}

class EverySetting : public testing::TestWithParam<std::string> {};

// The case (an A3, then a two-note chord at velocity 90), eight notes at velocity
// 127 at once, fast note changes and stealing: within the ceiling on every preset.
TEST_P(EverySetting, NeverPastTheCeiling) {
    Synth s = made(GetParam());
    ASSERT_TRUE(s.valid());
    std::vector<Event> events = {note(0, 57, 90), off(24000, 57), note(24000, 60, 90), note(24000, 64, 90), off(48000, 60),
                                 off(48000, 64)};
    for (int i = 0; i < 8; ++i) events.push_back(note(60000, 48 + 5 * i, 127));
    for (int i = 0; i < 40; ++i) events.push_back(note(100000 + 1200 * i, 40 + (i * 7) % 50, 1 + (i * 37) % 127));
    const Stereo& o = s.render(s.seconds(3.5), events);
    EXPECT_TRUE(allFinite(o.left) && allFinite(o.right));
    EXPECT_LE(o.peak(), instrument::Instrument::kCeiling);
    EXPECT_LE(o.peak(), 1.0);
}

// Gain staging: a loud single note and a soft chord stay under the limiter's threshold,
// which then never acts; both channels carry the note.
TEST_P(EverySetting, TheLimiterRestsAtNormalLevelsAndBothChannelsSound) {
    Synth s = made(GetParam());
    ASSERT_TRUE(s.valid());
    const Stereo& o = s.render(s.seconds(2.5), {note(0, 57, 127), off(s.seconds(1.2), 57), note(s.seconds(1.3), 60, 64),
                                                note(s.seconds(1.3), 64, 64), note(s.seconds(1.3), 67, 64)});
    EXPECT_EQ(s->limitedFrames(), 0u) << "peak " << o.peak();
    const double left = rms(o.left, 0, o.left.size()), right = rms(o.right, 0, o.right.size());
    EXPECT_GT(left, 0.005);
    EXPECT_GT(right, 0.005);
    EXPECT_GT(std::min(left, right) / std::max(left, right), 0.5) << left << " " << right;
}

INSTANTIATE_TEST_SUITE_P(DefaultsAndPresets, EverySetting, testing::ValuesIn(everySetting()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param.empty() ? "defaults" : info.param; });

// Loud enough to need it, the limiter holds the ceiling and lets go again.
TEST(Limiter, HoldsTheCeilingAtFullLevelAndReleases) {
    Synth s;
    ASSERT_TRUE(s.valid());
    s->set(instrument::CTL_LEVEL, 20.0f);
    std::vector<Event> events;
    for (int i = 0; i < 8; ++i) events.push_back(note(0, 45 + 4 * i, 127));
    const Stereo& o = s.render(s.seconds(1.0), events);
    EXPECT_GT(s->limitedFrames(), 0u);
    EXPECT_LE(o.peak(), instrument::Instrument::kCeiling);
    EXPECT_GT(o.peak(), 0.8 * instrument::Instrument::kCeiling);
    // Let go, and back at 0 dB: within two seconds the limiter has let go for good, and
    // counts no more frames (a window's lamp goes out).
    s->set(instrument::CTL_LEVEL, 0.0f);
    std::vector<Event> offs;
    for (int i = 0; i < 8; ++i) offs.push_back(off(0, 45 + 4 * i));
    s.render(s.seconds(2.0), offs);
    const uint64_t released = s->limitedFrames();
    s.render(s.seconds(1.0));
    EXPECT_EQ(s->limitedFrames(), released);
}

// "output" split: the strings ("out") alone on the left, the resonant spaces ("r.out")
// on the right; with no bridge feed the spaces are silent.
TEST(Stereo, SplitOutputKeepsOutAndROutApart) {
    Synth s;
    ASSERT_TRUE(s.valid());
    s->set(instrument::CTL_OUTPUT, 1.0f);
    const Stereo& dry = s.render(s.seconds(0.8), {note(0, 57)});
    EXPECT_GT(rms(dry.left, 0, dry.left.size()), 0.005);
    EXPECT_EQ(rms(dry.right, 0, dry.right.size()), 0.0);

    Synth fed;
    ASSERT_TRUE(fed.valid());
    fed->set(instrument::CTL_OUTPUT, 1.0f);
    fed->set(instrument::CTL_BR_FEED, 0.5f);
    const Stereo& wet = fed.render(fed.seconds(0.8), {note(0, 57)});
    EXPECT_GT(rms(wet.right, 0, wet.right.size()), 0.001);
}

// "width" spreads the notes: a low note leans left and a high one right.
TEST(Stereo, WidthPlacesLowNotesLeftAndHighNotesRight) {
    for (int key : {36, 84}) {
        Synth s;
        ASSERT_TRUE(s.valid());
        s->set(instrument::CTL_WIDTH, 1.0f);
        const Stereo& o = s.render(s.seconds(0.6), {note(0, key)});
        const double left = rms(o.left, 0, o.left.size()), right = rms(o.right, 0, o.right.size());
        if (key < 60) EXPECT_GT(left, 2.0 * right);
        else EXPECT_GT(right, 2.0 * left);
    }
}

// What tells the presets apart to the ear, from one note held for a second and let go.
struct Character {
    double rise;       // s to half the held level
    double held;       // RMS while held
    double ring;       // RMS 0.2 s to 0.6 s after note-off, over the held RMS
    double brightness; // RMS of the slope over the RMS: higher harmonics weigh more
};

Character characterOf(const std::string& preset) {
    Synth s = made(preset);
    s->set(instrument::CTL_B_FORCE, 0.0f); // the drone pad's own string would mask the note
    const Stereo& o = s.render(s.seconds(3.0), {note(0, 57), off(s.seconds(2.0), 57)});
    const std::vector<float>& x = o.left;
    Character c{};
    c.held = rms(x, s.seconds(1.4), s.seconds(2.0));
    c.rise = 2.0;
    for (double t = 0.0; t < 2.0; t += 0.01) {
        if (rms(x, s.seconds(t), s.seconds(t + 0.01)) > 0.5 * c.held) {
            c.rise = t;
            break;
        }
    }
    c.ring = rms(x, s.seconds(2.2), s.seconds(2.6)) / c.held;
    std::vector<float> slope(x.size(), 0.0f);
    for (size_t i = 1; i < x.size(); ++i) slope[i] = x[i] - x[i - 1];
    c.brightness = rms(slope, s.seconds(1.4), s.seconds(2.0)) / c.held;
    return c;
}

TEST(Presets, EachSoundsDifferentFromEveryOther) {
    std::vector<std::string> names = everySetting();
    std::vector<Character> found;
    for (const std::string& n : names) found.push_back(characterOf(n));
    for (size_t a = 0; a < names.size(); ++a) {
        for (size_t b = a + 1; b < names.size(); ++b) {
            auto apart = [](double x, double y) { return std::max(x, y) > 1.4 * std::min(x, y) + 0.005; };
            const Character& p = found[a];
            const Character& q = found[b];
            EXPECT_TRUE(apart(p.rise, q.rise) || apart(p.held, q.held) || apart(p.ring, q.ring) || apart(p.brightness, q.brightness))
                << names[a] << " and " << names[b] << ": rise " << p.rise << "/" << q.rise << " held " << p.held << "/" << q.held
                << " ring " << p.ring << "/" << q.ring << " brightness " << p.brightness << "/" << q.brightness;
        }
    }
}

TEST(Presets, AreFoundBySymbolAndLabelAndSetWhatTheySay) {
    std::set<std::string> labels;
    for (int i = 0; i < instrument::presetCount(); ++i) {
        const instrument::Preset& p = instrument::preset(i);
        EXPECT_EQ(instrument::findPreset(p.symbol), &p);
        EXPECT_EQ(instrument::findPreset(p.label), &p);
        labels.insert(p.label);
        Synth s(48000.0, p.symbol);
        ASSERT_TRUE(s.valid());
        for (int k = 0; k < p.count; ++k) EXPECT_EQ(s->get(p.values[k].control), p.values[k].value) << p.symbol;
    }
    EXPECT_EQ(labels.size(), 5u);
    EXPECT_EQ(instrument::findPreset("no such preset"), nullptr);
    // One after another leaves nothing of the first behind.
    Synth s(48000.0, "pizzicato");
    s->applyPreset(*instrument::findPreset("legato"));
    EXPECT_EQ(s->get(instrument::CTL_STROKE), 0.0f);
    EXPECT_EQ(s->get(instrument::CTL_MODE), 1.0f);
}

TEST(Controls, SettingsFromTheCommandLine) {
    int control = -1;
    float value = 0.0f;
    std::string error;
    EXPECT_TRUE(instrument::parseSetting("b_pos=2.5", control, value, error));
    EXPECT_EQ(control, instrument::CTL_B_POS);
    EXPECT_EQ(value, 2.5f);
    for (const char* bad : {"b_pos", "nothing=1", "b_pos=", "b_pos=x", "b_pos=1x", "b_pos=nan", "b_pos=1e999"}) {
        EXPECT_FALSE(instrument::parseSetting(bad, control, value, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    Synth s;
    s->set(instrument::CTL_B_POS, 1000.0f);
    EXPECT_EQ(s->get(instrument::CTL_B_POS), 20.0f);
    s->set(instrument::CTL_B_POS, NAN);
    EXPECT_EQ(s->get(instrument::CTL_B_POS), instrument::controlInfo(instrument::CTL_B_POS).fallback);
}

// An event acts at its own frame, not at the block's start: the same notes in blocks of
// 1000 and of 77 give the same samples, silent up to the first note's frame.
TEST(Events, ActAtTheirOwnFrames) {
    const std::vector<Event> events = {note(1234, 57), note(5000, 64), off(9000, 57), cc(9001, 1, 100)};
    Synth a, b;
    const Stereo& x = a.render(20000, events, 1000);
    const Stereo& y = b.render(20000, events, 77);
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
    EXPECT_EQ(rms(x.left, 0, 1234), 0.0);
    EXPECT_GT(rms(x.left, 1234, 1234 + 4800), 0.0);
}

} // namespace

namespace {

// Any block size gives the same samples, over a phrase long enough for strings to fall
// quiet and sleep, with a bend, the mod wheel's vibrato and notes stolen and released.
TEST(Events, AnyBlockSizeGivesTheSameSamples) {
    std::vector<Event> events;
    for (int i = 0; i < 12; ++i) {
        events.push_back(note(static_cast<uint32_t>(2000 + 4100 * i), 40 + 5 * i, 30 + 8 * i));
        events.push_back(off(static_cast<uint32_t>(5000 + 4100 * i), 40 + 5 * i));
    }
    events.push_back(cc(9000, 1, 100));
    events.push_back(bend(20000, 12000));
    events.push_back(note(90000, 45));
    Synth reference;
    const Stereo expected = reference.render(120000, events, 512);
    for (uint32_t block : {1u, 64u, 333u, 4096u}) {
        Synth s;
        const Stereo& o = s.render(120000, events, block);
        size_t first = 0;
        while (first < o.left.size() && o.left[first] == expected.left[first] && o.right[first] == expected.right[first]) ++first;
        EXPECT_EQ(first, o.left.size()) << "block " << block << ": the samples part at frame " << first;
    }
}

} // namespace
