// process() allocates nothing while tuning changes: a table loaded between blocks is taken
// at the next block's start, and tuning messages in the block retune keys in place. The
// program replaces the allocator with counting versions (tests/support/count_allocations.h)
// and counts only inside process().
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/count_allocations.h"
#include "tests/instrument/synth.h"

namespace {

using synth_test::Event;

TEST(Counter, SeesAnAllocationInTheWindow) {
    const long before = count_allocations::calls();
    count_allocations::counting(true);
    void* volatile p = malloc(16);
    free(p);
    count_allocations::counting(false);
    EXPECT_EQ(count_allocations::calls() - before, 2);
}

TEST(Process, AllocatesNothingWhileTheTuningChanges) {
    char folder[] = "/tmp/varlo-process-allocations-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string scl = std::string(folder) + "/19.scl", kbm = std::string(folder) + "/a3.kbm";
    {
        std::ofstream s(scl);
        s << "19-EDO\n19\n";
        for (int i = 1; i < 19; ++i) s << 1200.0 * i / 19 << "\n"; // never a whole number: always a "."
        s << "2/1\n";
        std::ofstream(kbm) << "0\n0\n127\n57\n57\n220.0\n0\n";
    }
    std::string error;
    auto synth = instrument::Instrument::create(testing_support::modulePath(), 48000.0, error);
    ASSERT_TRUE(synth) << error;
    const std::vector<uint8_t> single = {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x02, 57, 57, 0x20, 0x00, 64, 63, 0x7F, 0x7F, 0xF7};
    std::vector<uint8_t> octave = {0xF0, 0x7E, 0x00, 0x08, 0x09, 0x03, 0x7F, 0x7F};
    for (int c = 0; c < 12; ++c) octave.insert(octave.end(), {uint8_t(0x40 + c), 0x00});
    octave.push_back(0xF7);
    std::vector<float> left(256), right(256);
    long allocations = 0;
    for (int block = 0; block < 400; ++block) {
        if (block % 40 == 0) { // between blocks, as a host's loading thread would
            if (block % 80 == 0) ASSERT_TRUE(synth->loadTuning(scl, block % 160 == 0 ? kbm : "", error)) << error;
            else synth->resetTuning();
        }
        std::vector<Event> events = {synth_test::note(0, 50 + block % 20), synth_test::off(128, 50 + (block + 10) % 20)};
        Event e{64, 0, {0, 0, 0}};
        e.sysex = block % 3 == 0 ? single.data() : octave.data();
        e.sysex_size = static_cast<uint32_t>(block % 3 == 0 ? single.size() : octave.size());
        if (block % 2 == 0) events.push_back(e);
        const long before = count_allocations::calls();
        count_allocations::counting(true);
        synth->process(events.data(), static_cast<int>(events.size()), left.data(), right.data(), 256);
        count_allocations::counting(false);
        allocations += count_allocations::calls() - before;
    }
    EXPECT_EQ(allocations, 0);
    unlink(scl.c_str());
    unlink(kbm.c_str());
    rmdir(folder);
}

} // namespace
