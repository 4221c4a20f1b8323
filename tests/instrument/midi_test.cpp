// Each MIDI mapping, heard: the pedal, the channel-mode messages, bends and their ranges,
// the mod wheel's vibrato, aftertouch on the bow, MPE's per-note expression, voices.
#include <math.h>

#include "tests/instrument/synth.h"
#include "tests/support/signal.h"

namespace {

using namespace synth_test;
using namespace signal_check;

constexpr double kPitchTolerance = 0.01;

double level(const Stereo& o, double from, double to, double rate) {
    return rms(o.left, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate));
}
double pitchOf(const Stereo& o, double from, double to, double rate) {
    return fundamental(o.left, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate), rate);
}
double at(const Stereo& o, double from, double to, double frequency, double rate) {
    return magnitudeAt(o.left, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate), frequency, rate);
}

TEST(Sustain, ThePedalHoldsReleasedNotesUntilItLifts) {
    Synth s;
    const uint32_t t = s.seconds(0.1);
    const Stereo& o = s.render(s.seconds(3.0), {cc(0, 64, 127), note(0, 57), off(5 * t, 57), cc(15 * t, 64, 0)});
    const double held = level(o, 0.3, 0.5, s.rate());
    EXPECT_GT(level(o, 1.2, 1.5, s.rate()), 0.5 * held); // key up, pedal down: still bowed
    EXPECT_LT(level(o, 2.6, 3.0, s.rate()), 0.2 * held); // pedal up: the bow lifts
}

TEST(ChannelMode, ResetControllersLiftsThePedalAndCentresTheBend) {
    Synth s;
    const Stereo& o = s.render(s.seconds(3.0), {cc(0, 64, 127), bend(0, 16383), note(0, 57), off(s.seconds(0.2), 57),
                                                cc(s.seconds(1.0), 121, 0)});
    EXPECT_NEAR(pitchOf(o, 0.4, 0.9, s.rate()) / noteFrequency(59), 1.0, kPitchTolerance); // +2 semitones
    EXPECT_LT(level(o, 2.5, 3.0, s.rate()), 0.2 * level(o, 0.4, 0.9, s.rate()));
    Synth t;
    const Stereo& p = t.render(t.seconds(1.5), {bend(0, 0), note(0, 57), cc(t.seconds(0.6), 121, 0)});
    EXPECT_NEAR(pitchOf(p, 0.3, 0.6, t.rate()) / noteFrequency(55), 1.0, kPitchTolerance);
    EXPECT_NEAR(pitchOf(p, 1.0, 1.5, t.rate()) / noteFrequency(57), 1.0, kPitchTolerance);
}

TEST(ChannelMode, AllNotesOffReleasesAndAllSoundOffSilencesAtOnce) {
    Synth a;
    const Stereo& o = a.render(a.seconds(2.0), {note(0, 57), note(0, 64), cc(a.seconds(0.6), 123, 0)});
    EXPECT_LT(level(o, 1.6, 2.0, a.rate()), 0.1 * level(o, 0.3, 0.6, a.rate()));
    Synth b;
    const uint32_t when = b.seconds(0.6);
    const Stereo& p = b.render(b.seconds(1.0), {note(0, 57), note(0, 64), cc(when, 120, 0)});
    EXPECT_GT(rms(p.left, b.seconds(0.3), when), 0.005);
    EXPECT_EQ(rms(p.left, when + 128, p.left.size()), 0.0); // from the next string chunk on
    EXPECT_EQ(rms(p.right, when + 128, p.right.size()), 0.0);
}

// A full bend up or down moves the note by "bend range" semitones.
TEST(PitchBend, FollowsTheBendRange) {
    struct Case {
        float range;
        int value;
        int sounding;
    };
    for (const Case& c : {Case{2.0f, 16383, 59}, Case{2.0f, 0, 55}, Case{7.0f, 16383, 64}, Case{12.0f, 0, 45}, Case{0.0f, 16383, 57}}) {
        Synth s;
        s->set(instrument::CTL_BEND_RANGE, c.range);
        const Stereo& o = s.render(s.seconds(1.0), {note(0, 57), bend(s.seconds(0.1), c.value)});
        EXPECT_NEAR(pitchOf(o, 0.5, 1.0, s.rate()) / noteFrequency(c.sounding), 1.0, kPitchTolerance)
            << "range " << c.range << " value " << c.value;
    }
}

// The mod wheel brings in vibrato: the pitch of short stretches wanders by about the
// "vibrato" depth, and not at all without it.
TEST(ModWheel, BringsInVibrato) {
    auto spread = [](int wheel) {
        Synth s;
        s->set(instrument::CTL_VIBRATO, 50.0f);
        const Stereo& o = s.render(s.seconds(2.0), {note(0, 57), cc(0, 1, wheel)});
        double low = 1e9, high = 0.0;
        for (double t = 0.8; t < 1.9; t += 0.02) {
            const double f = pitchOf(o, t, t + 0.05, s.rate());
            low = std::min(low, f);
            high = std::max(high, f);
        }
        return 1200.0 * log2(high / low); // cents from lowest to highest
    };
    EXPECT_LT(spread(0), 20.0);
    const double full = spread(127);
    EXPECT_GT(full, 50.0); // about twice the depth, less the windows' smoothing
    EXPECT_LT(full, 130.0);
}

// Aftertouch presses the bow: a soft note grows louder; key pressure reaches only its note.
TEST(Aftertouch, ChannelAndKeyPressurePressTheBow) {
    Synth plain, pressed;
    const Stereo& a = plain.render(plain.seconds(1.5), {note(0, 57, 20)});
    const Stereo& b = pressed.render(pressed.seconds(1.5), {note(0, 57, 20), pressure(pressed.seconds(0.5), 127)});
    EXPECT_GT(level(b, 1.0, 1.5, 48000.0), 1.2 * level(a, 1.0, 1.5, 48000.0));

    Synth two, one_pressed;
    const std::vector<Event> chord = {note(0, 57, 20), note(0, 64, 20)};
    const Stereo& c = two.render(two.seconds(1.5), chord);
    std::vector<Event> with = chord;
    with.push_back(keyPressure(one_pressed.seconds(0.5), 64, 127));
    const Stereo& d = one_pressed.render(one_pressed.seconds(1.5), with);
    const double r = 48000.0;
    EXPECT_GT(at(d, 1.0, 1.5, noteFrequency(64), r), 1.2 * at(c, 1.0, 1.5, noteFrequency(64), r));
    EXPECT_NEAR(at(d, 1.0, 1.5, noteFrequency(57), r) / at(c, 1.0, 1.5, noteFrequency(57), r), 1.0, 0.2);
}

// MPE lower zone: a bend on a member channel moves its own note by "MPE bend range",
// the master channel's moves every note, and member pressure presses one bow.
TEST(Mpe, MemberChannelsBendAndPressTheirOwnNotes) {
    Synth s;
    s->set(instrument::CTL_MPE, 1.0f);
    // Channel 2 (index 1) plays A3, channel 3 plays E4; channel 2 bends up 12 semitones
    // (a quarter of 48 above the centre).
    const Stereo& o = s.render(s.seconds(1.2), {note(0, 57, 100, 1), note(0, 64, 100, 2), bend(s.seconds(0.1), 8192 + 2048, 1)});
    const double r = s.rate();
    EXPECT_GT(at(o, 0.6, 1.2, noteFrequency(69), r), 3.0 * at(o, 0.6, 1.2, noteFrequency(57), r));
    EXPECT_GT(at(o, 0.6, 1.2, noteFrequency(64), r), 3.0 * at(o, 0.6, 1.2, noteFrequency(65), r));

    Synth m;
    m->set(instrument::CTL_MPE, 1.0f);
    const Stereo& p = m.render(m.seconds(1.2), {note(0, 57, 100, 1), note(0, 64, 100, 2), bend(m.seconds(0.1), 16383, 0)});
    EXPECT_GT(at(p, 0.6, 1.2, noteFrequency(59), r), 3.0 * at(p, 0.6, 1.2, noteFrequency(57), r));
    EXPECT_GT(at(p, 0.6, 1.2, noteFrequency(66), r), 3.0 * at(p, 0.6, 1.2, noteFrequency(64), r));

    Synth q, q_pressed;
    q->set(instrument::CTL_MPE, 1.0f);
    q_pressed->set(instrument::CTL_MPE, 1.0f);
    const std::vector<Event> soft = {note(0, 57, 20, 1), note(0, 64, 20, 2)};
    const Stereo& a = q.render(q.seconds(1.5), soft);
    std::vector<Event> with = soft;
    with.push_back(pressure(q.seconds(0.5), 127, 2));
    const Stereo& b = q_pressed.render(q_pressed.seconds(1.5), with);
    EXPECT_GT(at(b, 1.0, 1.5, noteFrequency(64), r), 1.2 * at(a, 1.0, 1.5, noteFrequency(64), r));
    EXPECT_NEAR(at(b, 1.0, 1.5, noteFrequency(57), r) / at(a, 1.0, 1.5, noteFrequency(57), r), 1.0, 0.2);
}

// Slide (CC 74) moves the bow along the string: the note's tone changes, its pitch not;
// on a member channel only that channel's note moves.
TEST(Mpe, SlideMovesTheBowOfItsNoteOnly) {
    auto render = [](int slide_channel) {
        auto s = std::make_unique<Synth>();
        (*s)->set(instrument::CTL_MPE, 1.0f);
        s->render(s->seconds(1.5), {note(0, 57, 100, 1), note(0, 64, 100, 2), cc(s->seconds(0.1), 74, 127, slide_channel)});
        return s;
    };
    auto none = render(5); // a channel with no note
    auto moved = render(1);
    const double r = 48000.0;
    const double a57 = at(none->played, 0.8, 1.5, 2 * noteFrequency(57), r), b57 = at(moved->played, 0.8, 1.5, 2 * noteFrequency(57), r);
    const double a64 = at(none->played, 0.8, 1.5, noteFrequency(64), r), b64 = at(moved->played, 0.8, 1.5, noteFrequency(64), r);
    // The A3's second harmonic changes; the E4's fundamental (no harmonic of the A3's near it) stays.
    EXPECT_GT(std::max(a57, b57), 1.3 * std::min(a57, b57)) << a57 << " " << b57;
    EXPECT_NEAR(b64 / a64, 1.0, 0.25);
}

TEST(Voices, ANinthNoteStealsTheOldestString) {
    Synth s;
    std::vector<Event> events;
    for (int i = 0; i < 8; ++i) events.push_back(note(s.seconds(0.01) * i, 60 + i));
    events.push_back(note(s.seconds(0.5), 69));
    const Stereo& o = s.render(s.seconds(1.5), events);
    const double r = s.rate();
    EXPECT_LT(at(o, 0.9, 1.5, noteFrequency(60), r), 0.2 * at(o, 0.9, 1.5, noteFrequency(61), r));
    EXPECT_GT(at(o, 0.9, 1.5, noteFrequency(69), r), 0.5 * at(o, 0.9, 1.5, noteFrequency(61), r));
    EXPECT_EQ(s->activeVoices(), 8);
}

TEST(Voices, MonoLegatoGlidesWithoutANewStrokeAndReturnsToTheHeldKey) {
    Synth s;
    s->set(instrument::CTL_MODE, 1.0f);
    s->set(instrument::CTL_ATTACK, 300.0f);
    const Stereo& o = s.render(s.seconds(2.1), {note(0, 57), note(s.seconds(0.7), 64), off(s.seconds(1.4), 64)});
    const double r = s.rate();
    EXPECT_NEAR(pitchOf(o, 0.4, 0.7, r) / noteFrequency(57), 1.0, kPitchTolerance);
    EXPECT_NEAR(pitchOf(o, 1.0, 1.4, r) / noteFrequency(64), 1.0, kPitchTolerance);
    EXPECT_NEAR(pitchOf(o, 1.7, 2.1, r) / noteFrequency(57), 1.0, kPitchTolerance);
    const double steady = level(o, 0.4, 0.7, r);
    for (double t = 0.7; t < 1.0; t += 0.02) EXPECT_GT(level(o, t, t + 0.02, r), 0.3 * steady) << "at " << t;
    EXPECT_EQ(s->activeVoices(), 1);
}

// "stroke" lifts the bow by itself: the note rings away with the key still down.
TEST(Voices, AStrokeEndsWhileTheKeyIsHeld) {
    Synth s(48000.0, "pizzicato");
    const Stereo& o = s.render(s.seconds(3.0), {note(0, 57)});
    const double r = s.rate();
    EXPECT_GT(level(o, 0.0, 0.2, r), 0.005);
    EXPECT_LT(level(o, 2.5, 3.0, r), 0.3 * level(o, 0.0, 0.2, r));
}

} // namespace
