// What a window shows of the instrument: the controls' groups and the picture of each
// string that the playing thread hands on after its blocks.
#include <set>
#include <string>

#include "tests/instrument/synth.h"

namespace {

using namespace synth_test;
using instrument::Instrument;

TEST(ControlGroups, EveryControlIsInOneNamedGroupAndNoGroupIsEmpty) {
    int members[instrument::GROUP_COUNT] = {};
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        const int group = instrument::controlInfo(c).group;
        ASSERT_GE(group, 0) << instrument::controlInfo(c).symbol;
        ASSERT_LT(group, instrument::GROUP_COUNT) << instrument::controlInfo(c).symbol;
        ++members[group];
    }
    std::set<std::string> names;
    for (int g = 0; g < instrument::GROUP_COUNT; ++g) {
        EXPECT_GT(members[g], 0) << instrument::groupName(g);
        EXPECT_STRNE(instrument::groupName(g), "");
        names.insert(instrument::groupName(g));
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(instrument::GROUP_COUNT));
    // Where a player looks for the bow and the level.
    EXPECT_EQ(instrument::controlInfo(instrument::CTL_B_POS).group, instrument::GROUP_BOW);
    EXPECT_EQ(instrument::controlInfo(instrument::CTL_BOW_NOISE).group, instrument::GROUP_BOW);
    EXPECT_EQ(instrument::controlInfo(instrument::CTL_S_FEED).group, instrument::GROUP_STRING);
    EXPECT_EQ(instrument::controlInfo(instrument::CTL_VIBRATO).group, instrument::GROUP_EXPRESSION);
    EXPECT_EQ(instrument::controlInfo(instrument::CTL_MPE).group, instrument::GROUP_VOICES);
    EXPECT_EQ(instrument::controlInfo(instrument::CTL_LEVEL).group, instrument::GROUP_OUTPUT);
}

int stringPlaying(const Instrument::StringView (&view)[Instrument::kWatchedStrings], int key) {
    for (int i = 0; i < Instrument::kWatchedStrings - 1; ++i) {
        if (view[i].note == key) return i;
    }
    return -1;
}

// An A3 (4 V) held, then released: its string shows the note, the bow down, its pitch and
// a level; once the bow has lifted it is no longer held. The drone shows its own controls.
TEST(Watch, AHeldNoteShowsOnItsStringWithItsPitchAndLevel) {
    Synth s;
    ASSERT_TRUE(s.valid());
    Instrument::StringView view[Instrument::kWatchedStrings];
    s->watch(view);
    for (const Instrument::StringView& v : view) {
        EXPECT_EQ(v.note, -1);
        EXPECT_EQ(v.peak, 0.0f);
    }
    EXPECT_FALSE(view[Instrument::kWatchedStrings - 1].held);
    EXPECT_EQ(view[Instrument::kWatchedStrings - 1].pitch, instrument::controlInfo(instrument::CTL_PITCH).fallback);

    s.render(s.seconds(0.5), {note(0, 57)});
    s->watch(view);
    const int i = stringPlaying(view, 57);
    ASSERT_GE(i, 0);
    EXPECT_TRUE(view[i].held);
    EXPECT_GT(view[i].bow, 0.5f);
    EXPECT_LE(view[i].bow, 1.0f);
    EXPECT_NEAR(view[i].pitch, 4.0f, 1e-4f);
    EXPECT_GT(view[i].peak, 0.001f);
    EXPECT_LT(view[i].peak, 10.0f);
    for (int other = 0; other < Instrument::kWatchedStrings - 1; ++other) {
        if (other == i) continue;
        EXPECT_EQ(view[other].note, -1) << other;
    }

    s.render(s.seconds(1.0), {off(0, 57)});
    s->watch(view);
    EXPECT_FALSE(view[i].held);
    EXPECT_LT(view[i].bow, 0.01f);

    s->set(instrument::CTL_B_FORCE, 4.0f);
    s->set(instrument::CTL_PITCH, 2.5f);
    s.render(256);
    s->watch(view);
    EXPECT_TRUE(view[Instrument::kWatchedStrings - 1].held);
    EXPECT_FLOAT_EQ(view[Instrument::kWatchedStrings - 1].bow, 0.4f);
    EXPECT_EQ(view[Instrument::kWatchedStrings - 1].pitch, 2.5f);
}

// Watching reads only: the samples are the same bits with a picture taken after every block.
TEST(Watch, TakingThePictureChangesNoSample) {
    Synth plain, watched;
    ASSERT_TRUE(plain.valid() && watched.valid());
    const std::vector<Event> phrase = {note(0, 57), note(9000, 64, 80), off(20000, 57), cc(24000, 1, 127), off(40000, 64)};
    plain.render(48000, phrase, 333);
    Instrument::StringView view[Instrument::kWatchedStrings];
    for (uint32_t done = 0; done < 48000; done += 333) {
        std::vector<Event> now;
        for (Event e : phrase) {
            if (e.frame >= done && e.frame < done + 333) {
                e.frame -= done;
                now.push_back(e);
            }
        }
        watched.render(std::min<uint32_t>(333, 48000 - done), now, 333);
        watched->watch(view);
    }
    ASSERT_EQ(plain.played.left.size(), watched.played.left.size());
    EXPECT_TRUE(plain.played.left == watched.played.left);
    EXPECT_TRUE(plain.played.right == watched.played.right);
}

} // namespace
