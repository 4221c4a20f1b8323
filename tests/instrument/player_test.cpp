// What a player hears go wrong when the keyboard state slips: which string a new note takes,
// the pedal's half-way point and a key struck again under it, MPE notes that share a key,
// ranges changed under a bent note, the limiter's ceiling and release, an event past the
// block's end, and mono legato's return to a held key.
#include <math.h>

#include "tests/instrument/synth.h"
#include "tests/support/signal.h"

namespace {

using namespace synth_test;
using namespace signal_check;

constexpr double kPitchTolerance = 0.01;
constexpr double kRate = 48000.0;

double level(const Stereo& o, double from, double to) {
    return rms(o.left, static_cast<size_t>(from * kRate), static_cast<size_t>(to * kRate));
}
double at(const Stereo& o, double from, double to, int key) {
    return magnitudeAt(o.left, static_cast<size_t>(from * kRate), static_cast<size_t>(to * kRate), noteFrequency(key), kRate);
}
uint32_t frames(double seconds) { return static_cast<uint32_t>(seconds * kRate); }

// A released string rings on after its bow has lifted; a new note takes a silent string
// while there is one, and the ring goes on. A low note rings for many seconds, a high one
// is silent within one; the others are held.
TEST(VoiceChoice, ANewNoteLeavesARingingStringAloneWhileASilentOneIsFree) {
    struct Case {
        const char* what;
        std::vector<Event> before; // the ringing E1 (28) is released at `release`
        double release;
        double new_note; // when C5 (72) arrives
    };
    // Every string used: E1 first (the oldest), C7 (released at once, silent soon), six held.
    // Released strings fall quickly until 1.4 s ("ring" 0.05 s), then ring on as open
    // strings do (10 s): the C7 has gone quiet, the E1, released at 1.5 s, rings.
    std::vector<Event> crowded;
    crowded.push_back(note(0, 28, 127));
    crowded.push_back(note(1, 96));
    crowded.push_back(off(frames(0.3), 96));
    // Neither their partials nor the C7's lie near C5's or the E1's fundamental.
    for (int key : {47, 49, 50, 51, 52, 54}) crowded.push_back(note(static_cast<uint32_t>(crowded.size()), key, 1));
    const Case cases[] = {
        {"the new note while the E1's bow still lifts", {note(0, 28)}, 0.3, 0.35},
        {"the new note after the E1's bow has lifted", {note(0, 28)}, 0.3, 1.0},
        {"every string used, the C7 silent by then, the E1 the oldest and ringing", crowded, 1.5, 2.0},
    };
    constexpr double kSwitch = 1.4;
    for (const Case& c : cases) {
        auto play = [&](bool with_new) {
            Synth s;
            std::vector<Event> events = c.before;
            events.push_back(off(frames(c.release), 28));
            if (with_new) events.push_back(note(frames(c.new_note), 72, 40));
            const bool switched = c.new_note > kSwitch;
            if (!switched) {
                s->set(instrument::CTL_RING, 10.0f);
                return s.render(frames(c.new_note + 0.6), events);
            }
            s->set(instrument::CTL_RING, 0.05f);
            std::vector<Event> first, second;
            for (Event e : events) {
                if (e.frame < frames(kSwitch)) {
                    first.push_back(e);
                } else {
                    e.frame -= frames(kSwitch);
                    second.push_back(e);
                }
            }
            s.render(frames(kSwitch), first);
            s->set(instrument::CTL_RING, 10.0f);
            return s.render(frames(c.new_note + 0.6 - kSwitch), second);
        };
        const Stereo without = play(false), with = play(true);
        const double from = c.new_note + 0.2, to = c.new_note + 0.6;
        // The E1's fundamental: no other note's partial lies near it. Taken by the new note,
        // it falls to a seventh.
        EXPECT_GT(at(with, from, to, 28), 0.6 * at(without, from, to, 28)) << c.what << ": the E1 rings on";
        EXPECT_GT(at(with, from, to, 72), 3.0 * at(without, from, to, 72)) << c.what << ": the new note sounds";
    }
}

// With every string released and still ringing, a new note takes the one released
// longest ago (the oldest note's): the others ring on.
TEST(VoiceChoice, WithNoSilentStringTheLongestReleasedIsTaken) {
    // Eight low notes, a tenth of a second apart, all released at 1.0 s: every string rings.
    const int keys[8] = {28, 31, 33, 35, 38, 40, 42, 44};
    auto play = [&](bool with_new) {
        Synth s;
        s->set(instrument::CTL_RING, 10.0f); // released strings ring on as open strings do
        std::vector<Event> events;
        for (int i = 0; i < 8; ++i) {
            events.push_back(note(frames(0.1 * i), keys[i], 127));
            events.push_back(off(frames(1.0), keys[i]));
        }
        if (with_new) events.push_back(note(frames(1.3), 79, 40));
        return s.render(frames(1.9), events);
    };
    const Stereo without = play(false), with = play(true);
    EXPECT_LT(at(with, 1.5, 1.9, 28), 0.3 * at(without, 1.5, 1.9, 28)) << "the oldest (E1) is taken";
    EXPECT_GT(at(with, 1.5, 1.9, 31), 0.6 * at(without, 1.5, 1.9, 31)) << "the next (G1) rings on";
    EXPECT_GT(at(with, 1.5, 1.9, 44), 0.6 * at(without, 1.5, 1.9, 44)) << "the newest (G#2) rings on";
}

// CC 64 from 64 up is down (MIDI's half-way point); a note released while
// it is down keeps its bow.
TEST(Sustain, SixtyFourIsDown) {
    struct Case {
        int value;
        bool down;
    };
    for (const Case& c : {Case{0, false}, Case{63, false}, Case{64, true}, Case{127, true}}) {
        Synth s;
        const Stereo& o = s.render(frames(1.5), {cc(0, 64, c.value), note(0, 57), off(frames(0.5), 57)});
        const double held = level(o, 0.3, 0.5), later = level(o, 1.2, 1.5);
        if (c.down) EXPECT_GT(later, 0.5 * held) << "CC 64 = " << c.value;
        else EXPECT_LT(later, 0.2 * held) << "CC 64 = " << c.value;
    }
    // 63 after a pedal down lifts it.
    Synth s;
    const Stereo& o = s.render(frames(2.5), {cc(0, 64, 64), note(0, 57), off(frames(0.3), 57), cc(frames(1.0), 64, 63)});
    EXPECT_GT(level(o, 0.7, 1.0), 0.5 * level(o, 0.1, 0.3));
    EXPECT_LT(level(o, 2.0, 2.5), 0.2 * level(o, 0.1, 0.3));
}

// All notes off (CC 123) lifts the pedal too: a note after it ends with its key.
TEST(Sustain, AllNotesOffLiftsThePedal) {
    Synth s;
    const Stereo& o = s.render(frames(2.0), {cc(0, 64, 127), cc(frames(0.1), 123, 0), note(frames(0.2), 57),
                                             off(frames(0.5), 57)});
    EXPECT_LT(level(o, 1.4, 2.0), 0.2 * level(o, 0.3, 0.5));
}

// Polyphonic aftertouch back at 0 gives the note its unpressed bow again.
TEST(Aftertouch, KeyPressureBackToZeroReleasesTheBow) {
    Synth plain, pressed;
    const Stereo& a = plain.render(frames(1.5), {note(0, 64, 20)});
    const Stereo& b = pressed.render(frames(1.5), {note(0, 64, 20), keyPressure(frames(0.2), 64, 127), keyPressure(frames(0.5), 64, 0)});
    EXPECT_NEAR(level(b, 1.0, 1.5) / level(a, 1.0, 1.5), 1.0, 0.1);
}

// A key released under the pedal and struck again: while it is held down the pedal's lift
// does not release it; released again, it waits for the pedal as before.
TEST(Sustain, AKeyStruckAgainUnderThePedalKeepsItsHold) {
    struct Case {
        const char* what;
        bool released_again;
    };
    for (const Case& c : {Case{"held when the pedal lifts", false}, Case{"released again before the pedal lifts", true}}) {
        Synth s;
        std::vector<Event> events = {cc(0, 64, 127), note(0, 57), off(frames(0.3), 57), note(frames(0.5), 57),
                                     cc(frames(1.2), 64, 0)};
        if (c.released_again) events.push_back(off(frames(0.8), 57));
        const Stereo& o = s.render(frames(2.2), events);
        const double held = level(o, 0.1, 0.3);
        EXPECT_GT(level(o, 0.9, 1.2), 0.5 * held) << c.what << ": before the pedal lifts";
        if (c.released_again) EXPECT_LT(level(o, 1.8, 2.2), 0.2 * held) << c.what << ": after it lifts";
        else EXPECT_GT(level(o, 1.8, 2.2), 0.5 * held) << c.what << ": after it lifts";
    }
}

// MPE: the pedal is the master channel's and holds the notes of every member channel of
// its zone; a member channel's CC 64 holds nothing.
TEST(Mpe, TheMasterChannelsPedalHoldsTheMembersNotes) {
    struct Case {
        const char* what;
        int pedal_channel;
        bool holds;
    };
    for (const Case& c : {Case{"lower zone, pedal on channel 1", 0, true}, Case{"pedal on member channel 2", 1, false}}) {
        Synth s;
        s->set(instrument::CTL_MPE, 1.0f);
        const Stereo& o = s.render(frames(3.0), {cc(0, 64, 127, c.pedal_channel), note(0, 57, 100, 1), off(frames(0.5), 57, 1),
                                                 cc(frames(1.6), 64, 0, c.pedal_channel)});
        const double held = level(o, 0.3, 0.5);
        if (c.holds) EXPECT_GT(level(o, 1.2, 1.5), 0.5 * held) << c.what;
        else EXPECT_LT(level(o, 1.2, 1.5), 0.2 * held) << c.what;
        EXPECT_LT(level(o, 2.6, 3.0), 0.2 * held) << c.what << ": after the pedal lifts";
    }
}

// MPE: CC 121 on the master channel brings every note back from the master bend, and the
// members' notes keep their own.
TEST(Mpe, ResetControllersOnTheMasterChannelReachesEveryNote) {
    Synth s;
    s->set(instrument::CTL_MPE, 1.0f);
    // A3 on channel 2, E4 on channel 3; the master bends both up a whole tone, then resets.
    const Stereo& o = s.render(frames(1.6), {note(0, 57, 100, 1), note(0, 64, 100, 2), bend(frames(0.05), 16383, 0),
                                             cc(frames(0.8), 121, 0, 0)});
    EXPECT_GT(at(o, 0.3, 0.8, 59), 3.0 * at(o, 0.3, 0.8, 57));
    EXPECT_GT(at(o, 0.3, 0.8, 66), 3.0 * at(o, 0.3, 0.8, 64));
    EXPECT_GT(at(o, 1.1, 1.6, 57), 3.0 * at(o, 1.1, 1.6, 59)) << "channel 2's note";
    EXPECT_GT(at(o, 1.1, 1.6, 64), 3.0 * at(o, 1.1, 1.6, 66)) << "channel 3's note";
}

// MPE: one key on two member channels is two notes, each bent and released on its own.
TEST(Mpe, OneKeyOnTwoMemberChannelsIsTwoNotes) {
    Synth s;
    s->set(instrument::CTL_MPE, 1.0f);
    // A3 on channels 2 and 3; channel 3's goes up to D4 (5 of 48 semitones); channel 2's
    // is released at 1.0 s.
    const Stereo& o = s.render(frames(2.0), {note(0, 57, 100, 1), note(0, 57, 100, 2), bend(frames(0.05), 8192 + 853, 2),
                                             off(frames(1.0), 57, 1)});
    EXPECT_GT(at(o, 0.4, 1.0, 57), 0.3 * at(o, 0.4, 1.0, 62)) << "channel 2's A3";
    EXPECT_GT(at(o, 0.4, 1.0, 62), 0.3 * at(o, 0.4, 1.0, 57)) << "channel 3's D4";
    EXPECT_GT(at(o, 1.5, 2.0, 62), 0.5 * at(o, 0.4, 1.0, 62)) << "channel 3's note still bowed";
    EXPECT_EQ(s->activeVoices(), 1);
}

// A range changed while a note is bent moves the note to the new range.
TEST(PitchBend, ARangeChangedUnderABentNoteMovesIt) {
    struct Case {
        bool mpe;
        int control;
        float range;
        int sounding;
    };
    const Case cases[] = {
        {false, instrument::CTL_BEND_RANGE, 7.0f, 64},     // a full bend up: from B3 to E4
        {true, instrument::CTL_MPE_BEND_RANGE, 24.0f, 63}, // a quarter up on a member: from A4 to D#4
    };
    for (const Case& c : cases) {
        Synth s;
        if (c.mpe) s->set(instrument::CTL_MPE, 1.0f);
        const int channel = c.mpe ? 1 : 0;
        const int value = c.mpe ? 8192 + 2048 : 16383;
        s.render(frames(0.6), {note(0, 57, 100, channel), bend(frames(0.05), value, channel)});
        EXPECT_NEAR(fundamental(s.played.left, frames(0.3), frames(0.6), kRate) / noteFrequency(c.mpe ? 69 : 59), 1.0,
                    kPitchTolerance);
        s->set(c.control, c.range);
        s.render(frames(0.6));
        EXPECT_NEAR(fundamental(s.played.left, frames(0.9), frames(1.2), kRate) / noteFrequency(c.sounding), 1.0,
                    kPitchTolerance)
            << "range " << c.range;
    }
}

// The limiter: nothing acts below 0.9; above it the peak is held at 0.9 exactly, and once
// the signal falls back the gain returns over 80 ms (the distance to 1 shrinks by e in
// 80 ms). Levels and the limiter come after the strings, so one note played twice gives
// the same strings' sound, and the ratio of two takes is the gain that differs.
TEST(Limiter, ThresholdAndRelease) {
    const std::vector<Event> notes = {note(0, 57, 127), note(0, 64, 127)};
    Synth plain;
    const Stereo& reference = plain.render(frames(1.5), notes);
    const double peak = reference.peak();
    ASSERT_GT(peak, 0.1);
    ASSERT_EQ(plain->limitedFrames(), 0u);

    for (double target : {0.89, 0.95}) {
        Synth s;
        s->set(instrument::CTL_LEVEL, static_cast<float>(20.0 * log10(target / peak)));
        const Stereo& o = s.render(frames(1.5), notes);
        if (target < 0.9) {
            EXPECT_EQ(s->limitedFrames(), 0u) << "peaks at " << o.peak();
            EXPECT_GT(o.peak(), 0.88);
        } else {
            EXPECT_GT(s->limitedFrames(), 0u);
            EXPECT_LE(o.peak(), 0.9);
            EXPECT_GT(o.peak(), 0.8999) << "the ceiling is 0.9";
        }
    }

    // +20 dB from 0.5 s to 0.6 s, then back: after the level's 10 ms ease the ratio to the
    // reference is the limiter's gain.
    Synth s;
    s.render(frames(0.5), notes);
    s->set(instrument::CTL_LEVEL, 20.0f);
    s.render(frames(0.1));
    s->set(instrument::CTL_LEVEL, 0.0f);
    s.render(frames(0.9));
    auto gain = [&](double t) { // the limiter's gain around t, from the larger samples
        const size_t from = frames(t - 0.004), to = frames(t + 0.004);
        double sum = 0.0;
        int n = 0;
        for (size_t i = from; i < to; ++i) {
            const double r = reference.left[i];
            if (fabs(r) > 0.1 * peak) {
                sum += s.played.left[i] / r;
                ++n;
            }
        }
        return n > 0 ? sum / n : NAN;
    };
    const double start = 0.62;
    const double gap = 1.0 - gain(start);
    ASSERT_GT(gap, 0.2) << "the limiter acted";
    for (double later : {0.04, 0.08, 0.16}) {
        EXPECT_NEAR((1.0 - gain(start + later)) / gap, exp(-later / 0.08), 0.03) << later << " s later";
    }
    EXPECT_NEAR(gain(1.45), 1.0, 0.001);
}

// An event at a frame past the block's end acts at the block's end: as if it came at the
// start of the next block, and nothing sounds before.
TEST(Events, AFramePastTheBlockActsAtItsEnd) {
    for (uint32_t late : {256u, 257u, 100000u}) {
        auto a = std::make_unique<Synth>(), b = std::make_unique<Synth>();
        std::vector<float> left(256), right(256);
        std::vector<float> x, y;
        const Event early = note(late, 57);
        (**a).process(&early, 1, left.data(), right.data(), 256);
        x.insert(x.end(), left.begin(), left.end());
        EXPECT_EQ(rms(left, 0, 256), 0.0) << "frame " << late;
        (**b).process(nullptr, 0, left.data(), right.data(), 256);
        y.insert(y.end(), left.begin(), left.end());
        const Event now = note(0, 57);
        for (int block = 0; block < 40; ++block) {
            (**a).process(nullptr, 0, left.data(), right.data(), 256);
            x.insert(x.end(), left.begin(), left.end());
            (**b).process(block == 0 ? &now : nullptr, block == 0 ? 1 : 0, left.data(), right.data(), 256);
            y.insert(y.end(), left.begin(), left.end());
        }
        EXPECT_EQ(x, y) << "frame " << late;
        EXPECT_GT(rms(x, 256, x.size()), 0.001);
    }
}

// All sound off (CC 120) leaves nothing of what played before it but the controllers:
// whatever the strings, the bows' roughness and the voices went through, the same notes
// after it give the same samples, on the defaults and on every preset (the drone pad's
// drone string included).
TEST(ChannelMode, AfterAllSoundOffNothingOfWhatCameBeforeIsHeard) {
    std::vector<const char*> settings = {nullptr};
    for (int i = 0; i < instrument::presetCount(); ++i) settings.push_back(instrument::preset(i).symbol);
    for (const char* setting : settings) {
        auto after = [&](double before, std::vector<Event> history) {
            Synth s(kRate, setting);
            s.render(frames(before), history);
            s.played = Stereo();
            return s.render(frames(1.5), {cc(0, 120, 0), note(frames(0.1), 60), note(frames(0.4), 67, 50), cc(frames(0.5), 1, 90)});
        };
        const Stereo a = after(0.5, {note(0, 57)});
        // Bends and the mod wheel, reset (CC 120 leaves the controllers as they are).
        const Stereo b = after(1.37, {note(0, 45), note(100, 64), note(5000, 71), off(30000, 45), bend(40000, 3000),
                                      cc(41000, 1, 127), cc(60000, 121, 0)});
        EXPECT_EQ(a.left, b.left) << (setting ? setting : "defaults");
        EXPECT_EQ(a.right, b.right) << (setting ? setting : "defaults");
        EXPECT_GT(rms(a.left, frames(0.6), frames(1.5)), 0.001) << (setting ? setting : "defaults");
    }
}

// Mono legato: with three keys held, letting go of the newest returns to the one struck
// before it, not to the oldest.
TEST(Voices, MonoLegatoReturnsToTheNewestKeyStillHeld) {
    Synth s;
    s->set(instrument::CTL_MODE, 1.0f);
    const Stereo& o = s.render(frames(1.6), {note(0, 57), note(frames(0.4), 60), note(frames(0.8), 64), off(frames(1.1), 64)});
    EXPECT_NEAR(fundamental(o.left, frames(1.3), frames(1.6), kRate) / noteFrequency(60), 1.0, kPitchTolerance);
}

// Mono legato: releasing the newest key returns to the key still held without a new
// stroke: it plays exactly as that key struck legato at the same moment would.
TEST(Voices, MonoLegatoReturnsToTheHeldKeyWithoutANewStroke) {
    auto play = [](const std::vector<Event>& events) {
        auto s = std::make_unique<Synth>();
        (*s)->set(instrument::CTL_MODE, 1.0f);
        (*s)->set(instrument::CTL_ATTACK, 300.0f);
        s->render(frames(2.1), events);
        return s;
    };
    // A3 held, E4 over it, E4 let go: back to A3.
    auto returned = play({note(0, 57, 60), note(frames(0.7), 64, 100), off(frames(1.4), 64)});
    // The same, but at 1.4 s A3 struck legato from E4 (A3 had been let go at 0.7 s).
    auto struck = play({note(0, 57, 60), note(frames(0.7), 64, 100), off(frames(0.7), 57), note(frames(1.4), 57, 60),
                        off(frames(1.4), 64)});
    EXPECT_NEAR(fundamental(returned->played.left, frames(1.7), frames(2.1), kRate) / noteFrequency(57), 1.0, kPitchTolerance);
    EXPECT_EQ(returned->played.left, struck->played.left);
    EXPECT_EQ(returned->played.right, struck->played.right);
}

} // namespace
