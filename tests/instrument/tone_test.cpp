// What a player hears of a held note: a bowed string's tone (in tune, harmonic, with its
// overtones), no thump as it starts and ends, no step at the note-off, and a stopped
// string's end once the key is released; the expression that shapes it while it sounds.
#include <math.h>

#include <algorithm>

#include "tests/instrument/synth.h"
#include "tests/support/signal.h"
#include "tools/sound/metrics.h"

namespace {

using namespace synth_test;

constexpr double kRate = 44100.0;
constexpr double kRelease = 2.0; // s: the note-off of a held note

// A note at velocity 100 held for two seconds and left to ring out, measured as the
// sound report measures it.
sound::NoteFigures heldNote(const char* preset, int key, std::initializer_list<std::pair<int, float>> settings = {}) {
    Synth s(kRate, preset);
    for (const auto& c : settings) s->set(c.first, c.second);
    const Stereo& o = s.render(s.seconds(kRelease + 1.6), {note(0, key, 100), off(s.seconds(kRelease), key)});
    const std::vector<float> x = sound::mono(o.left.data(), o.right.data(), o.left.size());
    return sound::measureHeldNote(x, kRate, {key, 0.0, kRelease});
}

struct Case {
    const char* preset; // null: the defaults
    int key;
};

class BowedTone : public testing::TestWithParam<Case> {};

// The targets of a bowed note, on the defaults and the bowed presets, low and high.
TEST_P(BowedTone, IsInTuneHarmonicAndEndsCleanly) {
    const Case c = GetParam();
    const sound::NoteFigures f = heldNote(c.preset, c.key);
    EXPECT_LE(fabs(f.pitch.cents), sound::target::kCents);
    EXPECT_GE(f.hnrDb, sound::target::kHnrGoalDb);
    EXPECT_GE(f.partials.within, sound::target::kPartialsWithin);
    EXPECT_LE(f.thump, sound::target::kThump);
    EXPECT_LE(f.step, sound::target::kStep);
    EXPECT_LE(f.decaySeconds, sound::target::kDecaySeconds);
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.preset != nullptr ? info.param.preset : "defaults") + "_" + std::to_string(info.param.key);
}

INSTANTIATE_TEST_SUITE_P(DefaultsAndBowedPresets, BowedTone,
                         testing::Values(Case{nullptr, 55}, Case{nullptr, 69}, Case{nullptr, 76}, Case{"legato", 55},
                                         Case{"legato", 76}, Case{"detache", 62}, Case{"detache", 76},
                                         Case{"sul_tasto", 55}, Case{"sul_tasto", 69}),
                         caseName);

// The plucked and the drone presets keep their own tone, but neither thumps.
TEST(OwnCharacter, PizzicatoAndDroneDoNotThump) {
    for (const char* preset : {"pizzicato", "drone"}) {
        for (int key : {55, 69}) {
            const sound::NoteFigures f = heldNote(preset, key);
            EXPECT_LE(f.thump, sound::target::kThump) << preset << " " << key;
            EXPECT_LE(f.step, sound::target::kStep) << preset << " " << key;
        }
    }
}

// "ring" sets how long a released note takes to fall 40 dB: half a second by default,
// seconds when it is raised.
TEST(Ring, SetsTheReleasedNotesFall) {
    const sound::NoteFigures stopped = heldNote(nullptr, 55);
    EXPECT_GT(stopped.decaySeconds, 0.3);
    EXPECT_LT(stopped.decaySeconds, 0.8);
    Synth s(kRate);
    s->set(instrument::CTL_RING, 4.0f);
    const Stereo& o = s.render(s.seconds(kRelease + 3.0), {note(0, 55, 100), off(s.seconds(kRelease), 55)});
    const std::vector<float> x = sound::mono(o.left.data(), o.right.data(), o.left.size());
    EXPECT_GT(sound::releaseDecaySeconds(x, kRate, s.seconds(kRelease)), 2.0);
}

double heldLevel(const Stereo& o, double rate, double from = 1.0, double to = 1.5) {
    return signal_check::rms(o.left, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate));
}

// CC 11 (expression) and CC 2 (breath) shape the bow continuously: silence at 0, louder
// with every step up, and the two multiply.
TEST(Expression, PedalAndBreathShapeTheLevel) {
    for (int number : {11, 2}) {
        double last = -1.0;
        for (int value : {0, 32, 64, 96, 127}) {
            Synth s(kRate);
            const double level = heldLevel(s.render(s.seconds(1.5), {cc(0, number, value), note(0, 62, 100)}), kRate);
            if (value == 0) {
                EXPECT_LT(level, 1e-4) << "CC " << number;
            }
            EXPECT_GT(level, last * 1.1) << "CC " << number << " = " << value;
            last = level;
        }
    }
    Synth both(kRate), one(kRate);
    const double half_each = heldLevel(both.render(both.seconds(1.5), {cc(0, 11, 90), cc(0, 2, 90), note(0, 62, 100)}), kRate);
    const double half_once = heldLevel(one.render(one.seconds(1.5), {cc(0, 11, 90), note(0, 62, 100)}), kRate);
    EXPECT_LT(half_each, 0.95 * half_once);
}

// A change of expression while the note sounds moves its level there and then.
TEST(Expression, MovesASoundingNote) {
    Synth s(kRate);
    const Stereo& o = s.render(s.seconds(2.0), {note(0, 62, 100), cc(s.seconds(1.0), 11, 30)});
    EXPECT_LT(heldLevel(o, kRate, 1.4, 1.9), 0.7 * heldLevel(o, kRate, 0.5, 0.95));
}

// "velocity": level (the default) sets the whole note's level by velocity; accent gives
// every velocity the same held level and only a stronger bite at the start.
TEST(Velocity, SetsTheLevelOrOnlyTheBite) {
    Synth soft(kRate), hard(kRate);
    EXPECT_LT(heldLevel(soft.render(soft.seconds(1.5), {note(0, 62, 30)}), kRate),
              0.7 * heldLevel(hard.render(hard.seconds(1.5), {note(0, 62, 120)}), kRate));
    Synth a(kRate), b(kRate);
    a->set(instrument::CTL_VELOCITY, 1.0f);
    b->set(instrument::CTL_VELOCITY, 1.0f);
    const Stereo& x = a.render(a.seconds(1.5), {note(0, 62, 30)});
    const Stereo& y = b.render(b.seconds(1.5), {note(0, 62, 120)});
    EXPECT_NEAR(heldLevel(x, kRate) / heldLevel(y, kRate), 1.0, 0.01);
    // The bite: the attack louder than the held note, the more so the harder the key.
    const auto accent = [](const Stereo& o) { return heldLevel(o, kRate, 0.03, 0.1) / heldLevel(o, kRate); };
    EXPECT_GT(accent(y), 1.15 * accent(x));
}

// CC 7 follows the General MIDI volume curve: the square of its share.
TEST(Volume, FollowsTheSquareOfTheController) {
    Synth full(kRate), half(kRate);
    const double a = heldLevel(full.render(full.seconds(1.5), {note(0, 62, 100)}), kRate);
    const double b = heldLevel(half.render(half.seconds(1.5), {cc(0, 7, 64), note(0, 62, 100)}), kRate);
    EXPECT_NEAR(b / a, (64.0 / 127.0) * (64.0 / 127.0), 0.01);
}

} // namespace

namespace {

// The played pitch over time, in cents from `key`: the fundamental of 40 ms windows.
std::vector<double> pitchTrack(const Stereo& o, int key, double from, double to, double hop = 0.02) {
    const std::vector<float> x = sound::mono(o.left.data(), o.right.data(), o.left.size());
    std::vector<double> track;
    for (double t = from; t + 0.04 <= to; t += hop) {
        track.push_back(sound::pitch(x, kRate, static_cast<size_t>(t * kRate), static_cast<size_t>((t + 0.04) * kRate), key).cents);
    }
    return track;
}

double spread(const std::vector<double>& track) {
    double low = 1e9, high = -1e9;
    for (double c : track) {
        low = std::min(low, c);
        high = std::max(high, c);
    }
    return high - low;
}

// The vibrato waits for its delay, grows over its fade to its depth, and comes from the
// mod wheel or from pressure, as "vibrato source" says.
TEST(Vibrato, WaitsGrowsAndFollowsItsSource) {
    Synth s(kRate);
    s->set(instrument::CTL_VIBRATO_DELAY, 600.0f);
    s->set(instrument::CTL_VIBRATO_FADE, 300.0f);
    const Stereo& o = s.render(s.seconds(2.0), {cc(0, 1, 127), note(0, 69, 100)});
    EXPECT_LT(spread(pitchTrack(o, 69, 0.2, 0.6)), 3.0);
    const double full = spread(pitchTrack(o, 69, 1.0, 2.0));
    EXPECT_GT(full, 40.0); // 30 cents either way at full wheel
    EXPECT_LT(full, 80.0);

    for (bool by_pressure : {false, true}) {
        Synth p(kRate);
        p->set(instrument::CTL_VIBRATO_SOURCE, by_pressure ? 1.0f : 0.0f);
        p->set(instrument::CTL_VIBRATO_DELAY, 0.0f);
        const Stereo& q = p.render(p.seconds(2.0), {pressure(0, 127), note(0, 69, 100)});
        if (by_pressure) EXPECT_GT(spread(pitchTrack(q, 69, 1.0, 2.0)), 40.0);
        else EXPECT_LT(spread(pitchTrack(q, 69, 1.0, 2.0)), 3.0);
    }
}

// With no drift every cycle of the vibrato is the same; with drift its depth wanders.
TEST(Vibrato, DriftMakesTheCyclesDiffer) {
    const auto cyclePeaks = [](float drift) {
        Synth s(kRate);
        s->set(instrument::CTL_VIBRATO_DELAY, 0.0f);
        s->set(instrument::CTL_VIBRATO_FADE, 0.0f);
        s->set(instrument::CTL_VIBRATO_DRIFT, drift);
        const Stereo& o = s.render(s.seconds(4.0), {cc(0, 1, 127), note(0, 69, 100)});
        const std::vector<double> track = pitchTrack(o, 69, 0.5, 4.0, 0.01);
        std::vector<double> peaks; // the highest pitch of each half second
        for (size_t i = 0; i + 50 <= track.size(); i += 50) {
            peaks.push_back(*std::max_element(track.begin() + static_cast<long>(i), track.begin() + static_cast<long>(i + 50)));
        }
        return spread(peaks);
    };
    const double steady = cyclePeaks(0.0f), loose = cyclePeaks(1.0f);
    EXPECT_LT(steady, 1.5);
    EXPECT_GT(loose, 3.0 * steady + 2.0);
}

// In mono legato with portamento on, a legato note glides over "glide"; CC 65 turns it on
// and CC 5 sets the time; without it the change takes 20 ms.
TEST(Portamento, GlidesBetweenLegatoNotes) {
    const auto midGlide = [](std::vector<Event> setup) {
        Synth s(kRate);
        s->set(instrument::CTL_MODE, 1.0f);
        setup.push_back(note(0, 57, 100));
        setup.push_back(note(s.seconds(1.0), 69, 100));
        const Stereo& o = s.render(s.seconds(1.6), setup);
        const auto centsAt = [&](double from) {
            const size_t a = static_cast<size_t>(from * kRate), b = static_cast<size_t>((from + 0.04) * kRate);
            return 1200.0 * log2(signal_check::fundamental(o.left, a, b, kRate) / sound::noteFrequency(69));
        };
        return std::make_pair(centsAt(1.08), centsAt(1.5));
    };
    const auto off_glide = midGlide({});
    EXPECT_NEAR(off_glide.first, 0.0, 10.0);                        // already there
    const auto on_glide = midGlide({cc(0, 65, 127), cc(0, 5, 64)}); // 2000 ms x (64/127)^2 = 508 ms
    EXPECT_LT(on_glide.first, -300.0);                              // on the way up from an octave below
    EXPECT_GT(on_glide.first, -1000.0);
    EXPECT_NEAR(on_glide.second, 0.0, 10.0); // arrived
    Synth s(kRate);
    s.render(64, {cc(0, 5, 64), cc(0, 65, 127)});
    EXPECT_NEAR(s->get(instrument::CTL_GLIDE), 2000.0 * 64 * 64 / (127.0 * 127.0), 0.1);
    EXPECT_EQ(s->get(instrument::CTL_PORTAMENTO), 1.0f);
}

} // namespace
