// Hostile signals: where a NaN or an infinity goes once it is in, and that `open`
// always gets a fresh instance back, whatever came before.
#include <gtest/gtest.h>

#include "tests/hostile/voice.h"

namespace {

using namespace hostile;

constexpr int32_t POISON_AT = 1000;
constexpr int64_t LONG_AFTER = 30000; // samples after the poison that still show it

// What the probe after `open` plays: the patch, plucked at its first sample.
const std::vector<float>* freshOutputs(float sample_rate) {
    static std::vector<float> out[2], r_out[2];
    const int which = sample_rate == 44100.0f ? 0 : 1;
    if (out[which].empty()) {
        Voice fresh({}, sample_rate);
        fresh.open();
        fresh.playLong(steady(Patch()), 5000, 333);
        out[which] = fresh.out;
        r_out[which] = fresh.r_out;
    }
    static std::vector<float> pair[2];
    pair[0] = out[which];
    pair[1] = r_out[which];
    return pair;
}

void expectFreshAfterOpen(Voice& used, const std::string& what, float sample_rate = 44100.0f) {
    used.open();
    used.forget();
    used.playLong(steady(Patch()), 5000, 333);
    const std::vector<float>* fresh = freshOutputs(sample_rate);
    ASSERT_TRUE(sounds(fresh[0]) && sounds(fresh[1]));
    EXPECT_TRUE(sameBits(used.out, fresh[0])) << what;
    EXPECT_TRUE(sameBits(used.r_out, fresh[1])) << what;
}

TEST(Recovery, OpenAfterAHostileValueOnAnyInputGivesAFreshInstancesOutput) {
    const float values[] = {NaN, -NaN, INF, -INF, 3.4028235e38f, -1e30f, 1e10f, 1e-40f, -0.0f, 0.0f};
    for (int32_t pin = 0; pin < PIN_INPUTS; ++pin) {
        for (float value : values) {
            Voice used;
            used.open();
            used.playLong(burst(steady(Patch()), static_cast<Pin>(pin), value, POISON_AT, 200), 3000, 512);
            expectFreshAfterOpen(used, std::string(PIN_TABLE[pin].name) + " = " + std::to_string(value));
        }
    }
}

TEST(Recovery, OpenAfterAHostileHostGivesAFreshInstancesOutput) {
    struct Case {
        const char* what;
        std::function<void(Voice&)> abuse;
    };
    const Case cases[] = {
        {"noise of raw bit patterns on every input",
         [](Voice& v) {
             uint32_t state = 12345;
             v.playLong([&state](int32_t, int64_t) {
                 state = state * 1664525u + 1013904223u;
                 float x;
                 memcpy(&x, &state, sizeof x);
                 return x;
             },
                        4000, 100);
         }},
        {"\"s.lpf\" of 30 and of NaN at changes of \"pitch\"",
         [](Voice& v) {
             v.play(steady(Patch().with(PIN_S_LPF, 30.0f).with(PIN_PITCH, 0.2f)), 1000);
             v.play(steady(Patch().with(PIN_S_LPF, NaN).with(PIN_PITCH, 0.3f)), 1000);
             v.play(steady(Patch().with(PIN_S_LPF, -1e9f).with(PIN_PITCH, 0.25f)), 1000);
         }},
        {"\"b.pos\" changed before any \"pitch\"",
         [](Voice& v) { v.play(steady(Patch().with(PIN_PITCH, 0.0f).with(PIN_B_POS, 0.3f)), 2000, 1); }},
        {"\"s.imped\" 0 with a moving bow",
         [](Voice& v) { v.play(steady(Patch().with(PIN_S_IMPED, 0.0f).with(PIN_B_VEL, 40.0f)), 2000); }},
        {"a sample rate of NaN, then of 1e30, opened with each",
         [](Voice& v) {
             v.instance().setSampleRate(NaN);
             v.open();
             v.play(steady(Patch()), 1000);
             v.instance().setSampleRate(1e30f);
             v.open();
             v.play(steady(Patch()), 1000);
             v.instance().setSampleRate(44100.0f);
         }},
        {"events of every kind and unknown requests between blocks",
         [](Voice& v) {
             for (int32_t kind : {int32_t{EVENT_PIN_STATUS}, int32_t{EVENT_DATA}, 6, int32_t{EVENT_CALL}, 3, -7}) {
                 v.play(steady(Patch()), 100);
                 v.instance().sendEvent(kind, 2, 9, kind == EVENT_PIN_STATUS ? 17 : 0);
                 v.instance().request(99, 1, 2);
                 v.instance().request(REQ_BLOCK_SIZE, 0, -5);
                 v.instance().request(REQ_PROCESS_INFO);
             }
         }},
    };
    for (const Case& c : cases) {
        Voice used;
        used.open();
        c.abuse(used);
        expectFreshAfterOpen(used, c.what);
    }
}

TEST(Recovery, TheSampleRateOfTheNextOpenIsTheOneThatCounts) {
    Voice used;
    used.open();
    used.playLong(burst(steady(Patch()), PIN_IN, NaN, 10, 1), 2000);
    used.instance().setSampleRate(48000.0f);
    expectFreshAfterOpen(used, "reopened at 48000", 48000.0f);
}

// Which output a NaN on an input reaches. Through the string it reaches "out" only: on
// its way into the resonant space the bridge clip turns it into -1. Through the
// bridge's gain or the resonant space it reaches both outputs.
TEST(NaN, OnAnInputThatIsNotWatchedItCirculatesUntilTheNextOpen) {
    struct Case {
        Pin pin;
        bool reaches_r_out;
    };
    const Case cases[] = {{PIN_B_FORCE, false}, {PIN_B_VEL, false}, {PIN_B_GRIP, false}, {PIN_IN, false}, {PIN_S_FEED, false}, {PIN_S_LPF, false}, {PIN_BR_FEED, true}, {PIN_BR_LPF, false}, {PIN_R_FEED, true}, {PIN_R_LPF, true}, {PIN_S_IMPED, false}};
    for (const Case& c : cases) {
        for (float poison : {NaN, INF, -INF}) {
            const bool infinite_grip = isinf(poison) && (c.pin == PIN_B_GRIP || c.pin == PIN_S_IMPED);
            if (infinite_grip) continue; // no poison: see the next test
            Voice v;
            v.open();
            v.playLong(burst(steady(Patch()), c.pin, poison, POISON_AT, 1), 2000);
            // The inputs are clean again, the geometry changes: the NaN stays.
            v.playLong(steady(Patch().with(PIN_PITCH, 0.3f).with(PIN_BR_LEN, 0.5f).with(PIN_R_LEN, 0.8f)), LONG_AFTER);
            const size_t late = v.out.size() - 1000;
            EXPECT_TRUE(allNaN(v.out, late)) << PIN_TABLE[c.pin].name << " = " << poison;
            if (c.reaches_r_out) {
                EXPECT_TRUE(allNaN(v.r_out, late)) << PIN_TABLE[c.pin].name << " = " << poison;
            } else {
                EXPECT_FALSE(anyNaN(v.r_out)) << PIN_TABLE[c.pin].name << " = " << poison;
                EXPECT_TRUE(sounds(std::vector<float>(v.r_out.begin() + static_cast<long>(late), v.r_out.end())));
            }
        }
    }
}

// A grip of +-infinity (an infinite "b.grip", or "s.imped" 0) is replaced by the
// velocity difference in the bow's comparison of integer magnitudes, and huge finite
// values on the gains stay finite only while nothing overflows.
TEST(NaN, AnInfiniteGripIsNoPoison) {
    for (Pin pin : {PIN_B_GRIP, PIN_S_IMPED}) {
        for (float value : {INF, -INF, pin == PIN_S_IMPED ? 0.0f : 1e30f}) {
            Voice v;
            v.open();
            v.playLong(burst(steady(Patch()), pin, value, POISON_AT, 1), 6000);
            EXPECT_FALSE(anyNaN(v.out) || anyNaN(v.r_out)) << PIN_TABLE[pin].name << " = " << value;
        }
    }
}

// A NaN on a watched pin is no change: the geometry it would set is never computed.
TEST(NaN, OnAWatchedPinItChangesNothing) {
    Voice clean;
    clean.open();
    clean.playLong(steady(Patch()), 6000, 100);
    for (Pin pin : {PIN_PITCH, PIN_B_POS, PIN_BR_LEN, PIN_R_LEN, PIN_R_RATIO}) {
        for (float nan : {NaN, -NaN}) {
            Voice v;
            v.open();
            v.playLong(burst(steady(Patch()), pin, nan, POISON_AT, 500), 6000, 100);
            EXPECT_TRUE(sameBits(v.out, clean.out)) << PIN_TABLE[pin].name;
            EXPECT_TRUE(sameBits(v.r_out, clean.r_out)) << PIN_TABLE[pin].name;
        }
    }
}

// Out-of-range values on watched pins end at the clamps: the output stays a number.
// ("s.lpf" is no such pin: its filter alone diverges for coefficients beyond 0..2.)
TEST(Clamps, ExtremeGeometryKeepsTheOutputsNumbers) {
    for (Pin pin : {PIN_PITCH, PIN_B_POS, PIN_BR_LEN, PIN_R_LEN, PIN_R_RATIO}) {
        for (float value : {INF, -INF, 3.4028235e38f, -3.4028235e38f, 1e10f, -1e10f, 0.0f}) {
            Voice v;
            v.open();
            v.playLong(burst(steady(Patch()), pin, value, POISON_AT, 2000), 6000, 64);
            EXPECT_FALSE(anyNaN(v.out) || anyNaN(v.r_out)) << PIN_TABLE[pin].name << " = " << value;
        }
    }
}

} // namespace
