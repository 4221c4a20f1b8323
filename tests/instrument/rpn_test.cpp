// The set-up messages controllers send: RPN 0 (pitch-bend sensitivity) on every channel,
// RPN 6 (the MPE configuration message), the null parameter, NRPNs that reach nothing.
// Each is heard by the pitch it gives a bent note, and read back from the controls.
#include <math.h>

#include "tests/instrument/synth.h"
#include "tests/support/signal.h"

namespace {

using namespace synth_test;
using namespace signal_check;

constexpr double kPitchTolerance = 0.004; // 7 cents: half a quarter tone apart is 50
constexpr double kRate = 48000.0;

// CC 101 and 100 choosing parameter msb/lsb, then data entry (CC 6, and CC 38 if >= 0).
std::vector<Event> rpn(int channel, int parameter_msb, int parameter_lsb, int msb, int lsb = -1) {
    std::vector<Event> e = {cc(0, 101, parameter_msb, channel), cc(0, 100, parameter_lsb, channel), cc(0, 6, msb, channel)};
    if (lsb >= 0) e.push_back(cc(0, 38, lsb, channel));
    return e;
}
std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The pitch of the note played with `events` (set-up messages first, the note on key 57
// at 0.02 s, its bends at 0.05 s), against the key it should sound, in semitones.
double sounding(Synth& s, std::vector<Event> setup, int channel, std::vector<Event> bends) {
    std::vector<Event> events = setup;
    events.push_back(note(static_cast<uint32_t>(0.02 * kRate), 57, 100, channel));
    for (Event e : bends) {
        e.frame = static_cast<uint32_t>(0.05 * kRate);
        events.push_back(e);
    }
    const Stereo& o = s.render(static_cast<uint32_t>(0.8 * kRate), events);
    const double f = fundamental(o.left, static_cast<size_t>(0.4 * kRate), o.left.size(), kRate);
    return 57.0 + 12.0 * log2(f / noteFrequency(57));
}

struct Case {
    const char* what;
    std::vector<Event> setup;
    int channel; // of the note
    std::vector<Event> bends;
    double semitones;                      // from A3
    float bend_range, mpe_bend_range, mpe; // the controls afterwards
};

void play(const Case& c) {
    Synth s;
    ASSERT_TRUE(s.valid());
    EXPECT_NEAR(sounding(s, c.setup, c.channel, c.bends), 57.0 + c.semitones, 12.0 * log2(1.0 + kPitchTolerance)) << c.what;
    EXPECT_EQ(s->get(instrument::CTL_BEND_RANGE), c.bend_range) << c.what;
    EXPECT_EQ(s->get(instrument::CTL_MPE_BEND_RANGE), c.mpe_bend_range) << c.what;
    EXPECT_EQ(s->get(instrument::CTL_MPE), c.mpe) << c.what;
}

constexpr int kUp = 16383, kDown = 0, kQuarterUp = 8192 + 2048;

// Outside MPE every channel is the one instrument: RPN 0 on any of them sets "bend range".
TEST(Rpn, PitchBendSensitivitySetsTheBendRange) {
    // clang-format off
    const Case cases[] = {
        {"RPN 0 = 12", rpn(0, 0, 0, 12), 0, {bend(0, kUp)}, 12.0, 12.0f, 48.0f, 0.0f},
        {"RPN 0 = 7 on channel 6, the bend on channel 1", rpn(5, 0, 0, 7), 0, {bend(0, kDown)}, -7.0, 7.0f, 48.0f, 0.0f},
        {"RPN 0 = 1 semitone 50 cents", rpn(0, 0, 0, 1, 50), 0, {bend(0, kUp)}, 1.5, 1.5f, 48.0f, 0.0f},
        {"the cents alone after 3", rpn(0, 0, 0, 3) + std::vector<Event>{cc(0, 38, 25)}, 0, {bend(0, kUp)}, 3.25, 3.25f, 48.0f, 0.0f},
        {"the semitones clear the cents", rpn(0, 0, 0, 3, 50) + std::vector<Event>{cc(0, 6, 4)}, 0, {bend(0, kUp)}, 4.0, 4.0f, 48.0f, 0.0f},
        {"cents past 99 are 99", rpn(0, 0, 0, 2, 127), 0, {bend(0, kUp)}, 2.99, 2.99f, 48.0f, 0.0f},
        {"48 is held to the control's 24", rpn(0, 0, 0, 48), 0, {bend(0, kUp)}, 24.0, 24.0f, 48.0f, 0.0f},
        {"the range changed after the bend moves the note", {}, 0, std::vector<Event>{bend(0, kUp)} + rpn(0, 0, 0, 5), 5.0, 5.0f, 48.0f, 0.0f},
        {"the null parameter takes no data entry",
         rpn(0, 0, 0, 12) + std::vector<Event>{cc(0, 101, 127), cc(0, 100, 127), cc(0, 6, 5)}, 0, {bend(0, kUp)}, 12.0, 12.0f, 48.0f, 0.0f},
        {"an NRPN takes no data entry", std::vector<Event>{cc(0, 99, 0), cc(0, 98, 0), cc(0, 6, 12), cc(0, 38, 0)}, 0,
         {bend(0, kUp)}, 2.0, 2.0f, 48.0f, 0.0f},
        {"an NRPN after RPN 0 ends it", rpn(0, 0, 0, 12) + std::vector<Event>{cc(0, 99, 1), cc(0, 98, 0), cc(0, 6, 5)}, 0,
         {bend(0, kUp)}, 12.0, 12.0f, 48.0f, 0.0f},
        {"another RPN takes no part", rpn(0, 0, 1, 12), 0, {bend(0, kUp)}, 2.0, 2.0f, 48.0f, 0.0f},
        {"reset controllers ends the choice", rpn(0, 0, 0, 12) + std::vector<Event>{cc(0, 121, 0), cc(0, 6, 5)}, 0,
         {bend(0, kUp)}, 12.0, 12.0f, 48.0f, 0.0f},
        {"each channel has its own choice", rpn(0, 0, 0, 12) + std::vector<Event>{cc(0, 101, 0, 3), cc(0, 6, 5, 2)}, 0,
         {bend(0, kUp)}, 12.0, 12.0f, 48.0f, 0.0f},
    };
    for (const Case& c : cases) play(c);
}

// In MPE the master channel's RPN 0 sets the master range ("bend range"), a member
// channel's the members' range ("MPE bend range"), as MPE assigns them.
TEST(Rpn, InMpeTheMasterAndTheMembersHaveTheirOwnRanges) {
    const std::vector<Event> lower = rpn(0, 0, 6, 15); // the MPE configuration message: lower zone, 15 members
    const std::vector<Event> upper = rpn(15, 0, 6, 15);
    const Case cases[] = {
        {"the master's RPN 0 = 5, the master bends", lower + rpn(0, 0, 0, 5), 1, {bend(0, kUp, 0)}, 5.0, 5.0f, 48.0f, 1.0f},
        {"a member's RPN 0 = 24, the member bends", lower + rpn(3, 0, 0, 24), 1, {bend(0, kUp, 1)}, 24.0, 2.0f, 24.0f, 1.0f},
        {"both", lower + rpn(0, 0, 0, 3) + rpn(1, 0, 0, 12), 1, {bend(0, kUp, 1), bend(0, kDown, 0)}, 9.0, 3.0f, 12.0f, 1.0f},
        {"the upper zone's master, channel 16", upper + rpn(15, 0, 0, 7), 14, {bend(0, kDown, 15)}, -7.0, 7.0f, 48.0f, 2.0f},
        {"an upper zone member's RPN 0", upper + rpn(14, 0, 0, 36), 14, {bend(0, kQuarterUp, 14)}, 9.0, 2.0f, 36.0f, 2.0f},
    };
    for (const Case& c : cases) play(c);
}

// RPN 6, the MPE configuration message, on channel 1 (the lower zone) or 16 (the upper):
// its data entry MSB is the zone's member count, 0 turns the zone off. It sets both ranges
// to MPE's defaults (2 and 48 semitones).
TEST(Rpn, TheMpeConfigurationMessageSetsTheZones) {
    const Case cases[] = {
        {"lower zone: a member's bend over 48", rpn(0, 0, 6, 15), 1, {bend(0, kQuarterUp, 1)}, 12.0, 2.0f, 48.0f, 1.0f},
        {"lower zone: the master's bend over 2", rpn(0, 0, 6, 15), 1, {bend(0, kUp, 0)}, 2.0, 2.0f, 48.0f, 1.0f},
        {"upper zone: a member's bend", rpn(15, 0, 6, 15), 3, {bend(0, kQuarterUp, 3)}, 12.0, 2.0f, 48.0f, 2.0f},
        {"upper zone: channel 1 is one of its members", rpn(15, 0, 6, 15), 0, {bend(0, kUp, 15)}, 2.0, 2.0f, 48.0f, 2.0f},
        {"the ranges back to MPE's", rpn(0, 0, 0, 12) + rpn(0, 0, 6, 15), 1, {bend(0, kUp, 0)}, 2.0, 2.0f, 48.0f, 1.0f},
        {"zone off: every channel one instrument again", rpn(0, 0, 6, 15) + rpn(0, 0, 6, 0), 1, {bend(0, kUp, 4)}, 2.0, 2.0f,
         48.0f, 0.0f},
        {"RPN 6 on another channel is not the message", rpn(4, 0, 6, 15), 1, {bend(0, kQuarterUp, 1)}, 0.5, 2.0f, 48.0f, 0.0f},
        {"both zones: 5 and 5 members", rpn(0, 0, 6, 5) + rpn(15, 0, 6, 5), 10, {bend(0, kUp, 15)}, 2.0, 2.0f, 48.0f, 3.0f},
        {"both zones: channel 8, in neither, is its own master", rpn(0, 0, 6, 5) + rpn(15, 0, 6, 5), 7,
         {bend(0, kUp, 7), bend(0, kUp, 0)}, 2.0, 2.0f, 48.0f, 3.0f},
        {"the upper zone's 3 members shrink the lower zone to 11: channel 12 is the lower zone's",
         rpn(0, 0, 6, 15) + rpn(15, 0, 6, 3), 11, {bend(0, kUp, 0)}, 2.0, 2.0f, 48.0f, 3.0f},
        {"and channel 13 the upper zone's", rpn(0, 0, 6, 15) + rpn(15, 0, 6, 3), 12, {bend(0, kUp, 0), bend(0, kDown, 15)},
         -2.0, 2.0f, 48.0f, 3.0f},
        {"an upper zone of 3 after a lower one of 12: channel 13 is the upper zone's", rpn(0, 0, 6, 12) + rpn(15, 0, 6, 3), 12,
         {bend(0, kUp, 0), bend(0, kDown, 15)}, -2.0, 2.0f, 48.0f, 3.0f},
        {"the members' range back to 48", rpn(0, 0, 6, 15) + rpn(1, 0, 0, 24) + rpn(0, 0, 6, 15), 1, {bend(0, kQuarterUp, 1)},
         12.0, 2.0f, 48.0f, 1.0f},
        {"an upper zone of 15 ends the lower one", rpn(0, 0, 6, 15) + rpn(15, 0, 6, 15), 0, {bend(0, kUp, 15)}, 2.0, 2.0f,
         48.0f, 2.0f},
    };
    // clang-format on
    for (const Case& c : cases) play(c);
}

// The configuration message releases every note (a new layout of the channels), and the
// "mpe" control set by hand keeps its old values' meaning.
TEST(Rpn, TheConfigurationMessageReleasesNotesAndTheControlStillSetsAZone) {
    Synth s;
    s.render(static_cast<uint32_t>(0.5 * kRate), {note(0, 57)});
    EXPECT_EQ(s->activeVoices(), 1);
    s.render(static_cast<uint32_t>(0.5 * kRate), rpn(0, 0, 6, 15));
    EXPECT_EQ(s->activeVoices(), 0);

    Synth t;
    t->set(instrument::CTL_MPE, 1.0f); // the lower zone, 15 members
    EXPECT_NEAR(sounding(t, {}, 15, {bend(0, kQuarterUp, 15)}), 69.0, 0.1);
}

} // namespace
