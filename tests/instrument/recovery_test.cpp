// A poisoned string is replaced by a clean spare at once; repair() reopens it for the
// next time. With every spare used and none repaired, the poisoned voice stays muted
// and the others play on.
#include <math.h>

#include <memory>
#include <string>

#include "host/host.h"
#include "tests/instrument/synth.h"
#include "tests/support/signal.h"

namespace {

using namespace synth_test;
using namespace signal_check;

std::vector<float> nanAt(size_t length, std::vector<size_t> where) {
    std::vector<float> in(length, 0.0f);
    for (size_t i : where) in[i] = NAN;
    return in;
}

TEST(Recovery, ASpareTakesOverAndRepairReopensThePoisonedString) {
    Synth s;
    const std::vector<float> in = nanAt(s.seconds(1.0), {static_cast<size_t>(s.seconds(0.5))});
    const Stereo& o = s.render(s.seconds(1.0), {note(0, 57)}, 256, &in);
    EXPECT_EQ(s->resets(), 1u);
    EXPECT_TRUE(allFinite(o.left) && allFinite(o.right));
    // The note goes on, on the spare, from its next chunk.
    EXPECT_GT(rms(o.left, s.seconds(0.8), s.seconds(1.0)), 0.005);
    EXPECT_TRUE(s->needsRepair());
    EXPECT_EQ(s->repair(), 1);
    EXPECT_FALSE(s->needsRepair());
    EXPECT_EQ(s->repair(), 0);
}

TEST(Recovery, WithNoSpareLeftThePoisonedVoiceWaitsMuted) {
    Synth s;
    const size_t second = s.seconds(1.0);
    // Five poisonings of the newest note's string (four spares), one every 0.2 s.
    std::vector<size_t> where;
    for (int i = 1; i <= 5; ++i) where.push_back(static_cast<size_t>(s.seconds(0.2 * i)));
    const std::vector<float> in = nanAt(second + second / 2, where);
    // A2 and E3: neither has a harmonic near the other's fundamental. The E3 is the
    // newer note: its string takes the input.
    const Stereo& o = s.render(second + second / 2, {note(0, 45), note(100, 52)}, 256, &in);
    EXPECT_EQ(s->resets(), 5u);
    const double r = s.rate();
    auto e3 = [&](double from, double to) { return magnitudeAt(s.played.left, s.seconds(from), s.seconds(to), noteFrequency(52), r); };
    auto a2 = [&](double from, double to) { return magnitudeAt(s.played.left, s.seconds(from), s.seconds(to), noteFrequency(45), r); };
    // The older note plays on; the poisoned one is silent until a repair.
    Synth alone;
    alone.render(second + second / 2, {note(0, 45)});
    EXPECT_GT(a2(1.1, 1.5), 0.5 * magnitudeAt(alone.played.left, s.seconds(1.1), s.seconds(1.5), noteFrequency(45), r));
    EXPECT_LT(e3(1.1, 1.5), 0.1 * e3(0.5, 0.8));
    EXPECT_TRUE(allFinite(o.left));
    EXPECT_EQ(s->repair(), 4);
    s.render(s.seconds(0.5));
    EXPECT_GT(e3(1.7, 2.0), 0.3 * e3(0.5, 0.8));
}

// What cannot be made is refused with a reason, not made half.
TEST(Create, RefusesAMissingModuleAndRatesOutOfRange) {
    std::string error;
    EXPECT_EQ(instrument::Instrument::create("/nonexistent/varlo.so", 48000.0, error), nullptr);
    EXPECT_FALSE(error.empty());
    for (double rate : {0.0, -48000.0, 7999.0, 1.0e9, static_cast<double>(NAN), static_cast<double>(INFINITY)}) {
        error.clear();
        EXPECT_EQ(instrument::Instrument::create(testing_support::modulePath(), rate, error), nullptr) << rate;
        EXPECT_NE(error.find("sample rate"), std::string::npos) << error;
    }
}

// A module whose pins are not the bowed string's is refused by the first pin that
// differs, as the module describes it: with the right count but a pin renamed or turned
// around, the instrument would feed a bow force or take a sound from the wrong pin.
TEST(Create, RefusesAModuleWhosePinsAreNotTheBowedStrings) {
    const struct {
        const char* path;
        const char* says;
    } cases[] = {
        {WRONG_PINS_RENAMED_MODULE, "pin 5 is \"input\" where \"in\" is expected"},
        {WRONG_PINS_TURNED_MODULE, "pin 16 \"out\" is an input where an output is expected"},
        {WRONG_PINS_SHORT_MODULE, "the module describes 17 pins: there is no pin 17 (\"r.out\")"},
        {WRONG_PINS_LONG_MODULE, "the module describes more than 18 pins: pin 18 is \"extra\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(instrument::Instrument::create(c.path, 48000.0, error), nullptr) << c.path;
        EXPECT_EQ(error, std::string(c.path) + ": not the bowed string's pins: " + c.says);
    }
}

// A module that describes pins without end does not keep a host describing them (and
// making their buffers) without end.
TEST(Create, AHostDescribesNoMoreThanItsMostPins) {
    std::string error;
    std::unique_ptr<host::ModuleFile> file = host::ModuleFile::load(WRONG_PINS_LONG_MODULE, error);
    ASSERT_NE(file, nullptr) << error;
    host::HostOptions options;
    options.buffer_size = 16;
    host::Instance instance(*file, options);
    EXPECT_EQ(instance.connectPins(), host::MOST_PINS);
}

} // namespace
