// Instances of one module file share nothing but the record of request 13: whatever a
// neighbour is fed, however its blocks interleave with ours, our output stays ours.
#include <gtest/gtest.h>

#include "tests/hostile/voice.h"

namespace {

using namespace hostile;

constexpr int32_t LENGTH = 6000;

// What the neighbour does between our blocks.
struct Neighbour {
    const char* what;
    Signal signal;
    float sample_rate;
    host::HostOptions options;
    bool reopen_between_blocks;
};

std::vector<Neighbour> neighbours() {
    const Signal poisoned = burst(steady(Patch().with(PIN_PITCH, 0.6f)), PIN_IN, NaN, 10, 1);
    host::HostOptions few;
    few.pin_count = 5;
    host::HostOptions silent_host;
    silent_host.with_callback = false;
    return {
        {"the same patch", steady(Patch()), 44100.0f, {}, false},
        {"another pitch and force", steady(Patch().with(PIN_PITCH, 0.3f).with(PIN_B_FORCE, 4.0f)), 44100.0f, {}, false},
        {"a NaN on \"in\"", poisoned, 44100.0f, {}, false},
        {"infinities on every input",
         [](int32_t, int64_t t) { return t % 3 == 0 ? INF : -INF; },
         44100.0f,
         {},
         false},
        {"a sample rate of NaN", steady(Patch()), NaN, {}, false},
        {"a sample rate of 0, 5 pins", steady(Patch().with(PIN_S_LPF, 40.0f)), 0.0f, few, false},
        {"no callback", steady(Patch().with(PIN_S_IMPED, 0.0f)), 1e30f, silent_host, false},
        {"an open before each block", steady(Patch().with(PIN_R_LEN, 2.0f)), 96000.0f, {}, true},
    };
}

// Our voice, played alone in one block: the reference.
const std::vector<float>& alone(bool r_out) {
    static Voice voice = [] {
        Voice v;
        v.open();
        v.play(steady(Patch()), LENGTH);
        return v;
    }();
    return r_out ? voice.r_out : voice.out;
}

TEST(Isolation, InterleavedBlocksGiveEachInstanceItsOutputAlone) {
    ASSERT_TRUE(sounds(alone(false)));
    ASSERT_TRUE(sounds(alone(true)));
    const int32_t block_pairs[][2] = {{1, 1}, {7, 64}, {64, 7}, {333, 1000}, {1024, 1}};
    for (const Neighbour& n : neighbours()) {
        for (const auto& blocks : block_pairs) {
            Voice ours;
            Voice theirs(n.options, n.sample_rate);
            ours.open();
            theirs.open();
            for (int32_t done = 0; done < LENGTH; done += blocks[0]) {
                ours.play(steady(Patch()), std::min(blocks[0], LENGTH - done));
                if (n.reopen_between_blocks) theirs.open();
                theirs.play(n.signal, blocks[1]);
                HostEvent e{};
                e.time_stamp = n.options.with_callback ? theirs.instance().clock() : 0;
                e.kind = EVENT_DATA;
                theirs.instance().sendRawEvent(e);
            }
            EXPECT_TRUE(sameBits(ours.out, alone(false))) << n.what << ", blocks " << blocks[0] << "/" << blocks[1];
            EXPECT_TRUE(sameBits(ours.r_out, alone(true))) << n.what << ", blocks " << blocks[0] << "/" << blocks[1];
        }
    }
}

TEST(Isolation, ANeighbourMadeAndDestroyedMidwayChangesNothing) {
    Voice ours;
    ours.open();
    for (int32_t done = 0; done < LENGTH; done += 500) {
        ours.play(steady(Patch()), 500);
        Voice passer_by;
        passer_by.open();
        passer_by.play(burst(steady(Patch()), PIN_B_VEL, NaN, 0, 3), 200);
    }
    EXPECT_TRUE(sameBits(ours.out, alone(false)));
    EXPECT_TRUE(sameBits(ours.r_out, alone(true)));
}

// The one shared record: every instance's request 13 fills the same static record, so
// the answer names the instance that asked last.
TEST(Isolation, RequestThirteenIsTheOneRecordInstancesShare) {
    Voice a, b;
    a.open();
    const auto* from_a = reinterpret_cast<const ProcessRoutineInfo*>(a.instance().request(REQ_PROCESS_INFO));
    ASSERT_NE(from_a, nullptr);
    const ProcessRoutineRef* a_ref = from_a->ref;
    EXPECT_EQ(a_ref->routine, a.instance().link()->process_entry);

    const auto* from_b = reinterpret_cast<const ProcessRoutineInfo*>(b.instance().request(REQ_PROCESS_INFO));
    EXPECT_EQ(from_b, from_a);
    EXPECT_NE(from_a->ref, a_ref) << "the record now names b's routine reference";
    // b is not open yet: its routine is still the idle one, a's is the string's.
    EXPECT_EQ(from_b->ref->routine, b.instance().link()->process_entry);
    EXPECT_NE(b.instance().link()->process_entry, a.instance().link()->process_entry);
    // Asking changes nothing else in either instance.
    a.play(steady(Patch()), LENGTH);
    EXPECT_TRUE(sameBits(a.out, alone(false)));
}

} // namespace
