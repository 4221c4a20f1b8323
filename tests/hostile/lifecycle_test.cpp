// Instances made, opened, reopened and destroyed many times, in every order a host may
// choose, with hosts of every pin count. What this checks is what the tools around it
// see: LeakSanitizer in the sanitizer builds, valgrind's memcheck elsewhere (leaks, and
// reads of memory that open never set).
#include <gtest/gtest.h>

#include "tests/hostile/voice.h"

namespace {

using namespace hostile;

host::HostOptions hostWith(int32_t pin_count, bool callback = true) {
    host::HostOptions o;
    o.pin_count = pin_count;
    o.with_callback = callback;
    o.buffer_size = 256;
    return o;
}

TEST(Lifecycle, MakingOpeningReopeningAndDestroyingManyTimes) {
    const host::HostOptions hosts[] = {hostWith(18), hostWith(0), hostWith(-3), hostWith(5), hostWith(17),
                                       hostWith(40), hostWith(18, false)};
    for (int32_t round = 0; round < 6; ++round) {
        for (const host::HostOptions& options : hosts) {
            Voice made_only(options);
            Voice v(options);
            for (int32_t opens = 0; opens <= round % 3; ++opens) {
                v.open();
                v.play(steady(Patch()), 64, 16);
            }
            ASSERT_TRUE(sounds(v.out));
        }
    }
}

TEST(Lifecycle, LifetimesThatOverlapInAnyOrder) {
    std::vector<std::unique_ptr<Voice>> voices;
    for (int32_t i = 0; i < 12; ++i) {
        voices.push_back(std::make_unique<Voice>(hostWith(18 + i % 3)));
        if (i % 2 == 0) voices.back()->open();
        // Destroy one from the middle now and then; the others keep playing.
        if (i % 4 == 3) voices.erase(voices.begin() + i / 4);
        for (auto& v : voices) v->play(steady(Patch()), 32);
    }
    while (!voices.empty()) voices.erase(voices.begin() + static_cast<long>(voices.size() / 2));
}

// A pin table replaced by every open, with events on its pins in between.
TEST(Lifecycle, ReopeningReplacesThePinTableEachTime) {
    Voice v(hostWith(24));
    for (int32_t i = 0; i < 50; ++i) {
        v.open();
        v.instance().sendEvent(EVENT_PIN_STATUS, i % 3, 0, i % 30);
        v.play(steady(Patch()), 16);
    }
    EXPECT_EQ(v.instance().processChanges(), 1);
}

TEST(Lifecycle, TheModuleFileLoadedAgainAndAgain) {
    for (int32_t i = 0; i < 5; ++i) {
        std::string error;
        auto file = host::ModuleFile::load(testing_support::modulePath(), error);
        ASSERT_NE(file, nullptr) << error;
        host::Instance instance(*file, hostWith(18));
        instance.connectPins();
        instance.open();
        instance.fill(PIN_PITCH, 0.5f);
        instance.process(0, 64);
    }
}

} // namespace
