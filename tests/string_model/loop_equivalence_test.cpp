// The per-sample loop is written for speed; this holds the module to the model's
// readable form (string_model/reference.h), stepped over a state of its own, bit for
// bit: every output sample, every state field and every delay line after every block,
// over deterministic pseudo-random streams that visit the paths an optimised loop takes
// differently (four and two samples at once, the one-at-a-time fallback for read
// distances of 1 sample or less, changes of the watched pins, the wrap of the lines, odd
// blocks and offsets, tiny and non-finite values).
#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "string_model/loop.h"
#include "string_model/module.h"
#include "string_model/numeric.h"
#include "string_model/reference.h"
#include "tests/string_model/test_values.h"


namespace {

// ---------------------------------------------------------------------------------------
// The reference: the model's readable form (string_model/reference.h), and the fields
// the comparison holds the module to.

// clang-format off
#define REFERENCE_FLOAT_FIELDS(X)                                                                  \
    X(m_string_len) X(m_far_len) X(m_near_len) X(m_bridge_len) X(m_far_frac) X(m_near_frac)         \
    X(m_bridge_frac) X(m_last_pitch) X(m_last_bow_pos) X(m_last_bridge_len) X(m_last_space_len)     \
    X(m_last_space_ratio) X(m_junction) X(m_space_coef) X(m_space_base_len) X(m_tap0) X(m_tap1)     \
    X(m_tap2) X(m_tap3) X(m_tap4) X(m_tap5) X(m_tap6) X(m_tap7) X(m_tap3_prev) X(m_tap5_prev)       \
    X(m_tap7_prev) X(m_bow_diff) X(m_bow_grip) X(m_bow_force)

#define REFERENCE_INT_FIELDS(X)                                                                    \
    X(m_far_int) X(m_near_int) X(m_bridge_int) X(m_space1_len) X(m_space2_len) X(m_space1_len2)     \
    X(m_space2_len2) X(m_far_write) X(m_near_write) X(m_bridge_write) X(m_space1_write)             \
    X(m_space2_write) X(m_far_read_old) X(m_near_read_old) X(m_bridge_read_old) X(m_far_read)       \
    X(m_near_read) X(m_bridge_read) X(m_space1_read) X(m_space2_read) X(m_space1_read2)             \
    X(m_space2_read2)
// clang-format on

using Reference = reference::Model;

// Pin buffers as the module sees them: 16 inputs, then "out" and "r.out".
struct Pins {
    const float* in[16];
    float* out;
    float* r_out;
};

void referenceProcess(Reference& m, const Pins& pins, int32_t offset, int32_t count) {
    for (int32_t s = offset; s < offset + count; ++s) {
        float values[16];
        for (int32_t p = 0; p < 16; ++p) values[p] = pins.in[p][s];
        reference::Inputs in;
        static_assert(sizeof in == sizeof values, "the inputs in pin order");
        memcpy(&in, values, sizeof in);
        const reference::Outputs out = reference::step(m, in);
        pins.out[s] = out.out;
        pins.r_out[s] = out.r_out;
    }
}

// ---------------------------------------------------------------------------------------
// Input streams.

using test_values::Random;

const float NAN_F = std::numeric_limits<float>::quiet_NaN();
const float INF_F = std::numeric_limits<float>::infinity();

// Values no stream should spare a fast path from: non-finite, huge, beyond the 32-bit
// integer range, signed zero, subnormal, tiny.
const float SPECIAL_VALUES[] = {NAN_F, -NAN_F, INF_F, -INF_F, 3.4e38f, -3.4e38f, 1e30f, -1e30f,
                                3e9f, -3e9f, -0.0f, 0.0f, 1e-40f, -1e-40f, 1e-30f, -1e-25f};

// How one pin's stream moves: a value that is held for a random number of samples
// (mean `hold`; 1 changes every sample), then jumps to base + spread * u, u in [-1, 1);
// now and then a special value instead, or a zero of either sign.
struct Motion {
    float base;
    float spread = 0.0f;
    double hold = 1e9; // steady
    double special = 0.0;
    double zeros = 0.0;
    double infinities = 0.0;                   // a sample of either infinity, now and then
    const std::vector<float>* cycle = nullptr; // if given, these values in turn, one a sample
};

using Scene = Motion[16];

// The sustained note of the benchmark (sample values: 1.0 is 10 V).
void sustainedNote(Scene& scene) {
    const float values[16] = {1.0f, 1.0f, 0.6f, 0.1f, 0.3f, 0.0f, 0.995f, 0.0f,
                              0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.2f, 0.5f, 0.6f};
    for (int32_t p = 0; p < 16; ++p) scene[p] = Motion{values[p]};
}

std::vector<float> makeStream(const Motion& motion, int32_t length, Random& random) {
    std::vector<float> stream(static_cast<size_t>(length));
    float value = motion.base;
    if (motion.cycle != nullptr) {
        for (size_t i = 0; i < stream.size(); ++i) stream[i] = (*motion.cycle)[i % motion.cycle->size()];
        return stream;
    }
    for (float& sample : stream) {
        if (random.chance(1.0 / motion.hold)) {
            value = static_cast<float>(motion.base + motion.spread * (2.0 * random.unit() - 1.0));
        }
        sample = value;
        if (motion.special > 0.0 && random.chance(motion.special)) {
            sample = SPECIAL_VALUES[random.below(static_cast<int32_t>(sizeof SPECIAL_VALUES / sizeof(float)))];
            if (random.chance(0.5)) value = sample; // sometimes it stays
        }
        if (motion.infinities > 0.0 && random.chance(motion.infinities)) sample = random.chance(0.5) ? -INF_F : INF_F;
        if (motion.zeros > 0.0 && random.chance(motion.zeros)) {
            sample = random.chance(0.5) ? -0.0f : 0.0f;
            if (random.chance(0.5)) value = sample;
        }
    }
    return stream;
}

// ---------------------------------------------------------------------------------------
// The comparison.

constexpr int32_t BUFFER = 1024;
constexpr uint32_t SENTINEL = 0x7FA5A5A5u; // a NaN pattern the loop never makes

using test_values::sameBits;
uint32_t bitsOf(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

std::string stateDifference(const Module& module, const Reference& reference, bool with_lines = true) {
    std::string report;
#define COMPARE_FLOAT(name) \
    if (!sameBits(module.name, reference.name)) \
        report += std::string(" " #name ": ") + std::to_string(module.name) + " vs " + std::to_string(reference.name);
#define COMPARE_INT(name) \
    if (module.name != reference.name) \
        report += std::string(" " #name ": ") + std::to_string(module.name) + " vs " + std::to_string(reference.name);
    COMPARE_FLOAT(m_open_sample_rate)
    REFERENCE_FLOAT_FIELDS(COMPARE_FLOAT)
    REFERENCE_INT_FIELDS(COMPARE_INT)
#undef COMPARE_FLOAT
#undef COMPARE_INT
    for (int32_t line = 0; with_lines && line < LINE_COUNT; ++line) {
        if (memcmp(module.m_delay_lines[line], reference.m_delay_lines[line], sizeof reference.m_delay_lines[line]) !=
            0) {
            for (int32_t i = 0; i < LINE_LENGTH; ++i) {
                if (!sameBits(module.m_delay_lines[line][i], reference.m_delay_lines[line][i])) {
                    report += " line " + std::to_string(line) + "[" + std::to_string(i) + "]: " +
                              std::to_string(module.m_delay_lines[line][i]) + " vs " +
                              std::to_string(reference.m_delay_lines[line][i]);
                    break;
                }
            }
        }
    }
    return report;
}

struct Case {
    const char* name;
    void (*scene)(Scene&, Random&);
    float sample_rate;
    int32_t max_block; // blocks of 0..max_block samples
};

// Which of the loop's lane widths runs: the module's choice for this CPU, or one of them.
enum class Path {
    CHOSEN,
    PLAIN,
    PAIRS,
    QUADS
};

using string_model_loop::Lanes;

Lanes lanesOf(Path path) {
    return path == Path::QUADS   ? Lanes::QUADS
           : path == Path::PAIRS ? Lanes::PAIRS
                                 : Lanes::PLAIN;
}

bool quadsAvailable() { return string_model_loop::widestLanes() == Lanes::QUADS; }

// Runs one case: the same streams through the module and the reference, in the same
// blocks at random offsets; stops at the first block that differs.
void runCase(const Case& c, uint64_t seed, int32_t length, Path path = Path::CHOSEN) {
    Random random(seed);
    Scene scene;
    sustainedNote(scene);
    c.scene(scene, random);
    std::vector<float> streams[16];
    for (int32_t p = 0; p < 16; ++p) streams[p] = makeStream(scene[p], length, random);

    auto module = std::make_unique<Module>(nullptr, 0);
    module->setSampleRate(c.sample_rate);
    module->open();
    auto reference = std::make_unique<Reference>();
    reference::open(*reference, c.sample_rate);
    ASSERT_EQ(stateDifference(*module, *reference), "") << "after open";

    std::vector<float> inputs(16 * BUFFER);
    std::vector<float> outputs(2 * BUFFER), expected(2 * BUFFER);
    float** variables[18] = {&module->m_pin_b_force, &module->m_pin_b_vel, &module->m_pin_b_grip,
                             &module->m_pin_b_pos, &module->m_pin_pitch, &module->m_pin_in,
                             &module->m_pin_s_feed, &module->m_pin_s_lpf, &module->m_pin_br_feed,
                             &module->m_pin_br_lpf, &module->m_pin_r_feed, &module->m_pin_r_lpf,
                             &module->m_pin_br_len, &module->m_pin_r_len, &module->m_pin_r_ratio,
                             &module->m_pin_s_imped, &module->m_pin_out, &module->m_pin_r_out};
    Pins pins;
    for (int32_t p = 0; p < 16; ++p) {
        *variables[p] = &inputs[static_cast<size_t>(p) * BUFFER];
        pins.in[p] = *variables[p];
    }
    *variables[16] = &outputs[0];
    *variables[17] = &outputs[BUFFER];
    pins.out = &expected[0];
    pins.r_out = &expected[BUFFER];

    const float sentinel = [] {
        float f;
        memcpy(&f, &SENTINEL, sizeof f);
        return f;
    }();
    int32_t done = 0;
    int32_t block_number = 0;
    while (done < length) {
        const int32_t count = std::min(random.below(c.max_block + 1), length - done);
        const int32_t offset = random.below(BUFFER - count + 1);
        for (int32_t p = 0; p < 16; ++p) {
            std::copy(streams[p].begin() + done, streams[p].begin() + done + count,
                      inputs.begin() + static_cast<ptrdiff_t>(p) * BUFFER + offset);
        }
        std::fill(outputs.begin(), outputs.end(), sentinel);
        std::fill(expected.begin(), expected.end(), sentinel);

        if (path == Path::CHOSEN) {
            module->processString(offset, count);
        } else {
            string_model_loop::processString(*module, offset, count, lanesOf(path));
        }
        referenceProcess(*reference, pins, offset, count);

        for (int32_t i = 0; i < 2 * BUFFER; ++i) {
            if (!sameBits(outputs[i], expected[i])) {
                const int32_t pin = i < BUFFER ? 16 : 17;
                const int32_t at = i % BUFFER;
                FAIL() << c.name << " seed " << seed << ", block " << block_number << " (offset " << offset
                       << ", " << count << " samples, stream sample " << done << "): pin " << pin << " at "
                       << at << " gives " << outputs[i] << " (0x" << std::hex << bitsOf(outputs[i])
                       << "), the reference " << expected[i] << " (0x" << bitsOf(expected[i]) << ")";
            }
        }
        // The lines are 256 KiB: compared after every eighth block and after the last.
        const bool with_lines = block_number % 8 == 0 || done + count == length;
        const std::string difference = stateDifference(*module, *reference, with_lines);
        ASSERT_EQ(difference, "") << c.name << " seed " << seed << ", after block " << block_number << " (offset "
                                  << offset << ", " << count << " samples, stream sample " << done << ")";
        done += count;
        ++block_number;
    }
}

// Pin numbers.
// clang-format off
enum { B_FORCE, B_VEL, B_GRIP, B_POS, PITCH, IN, S_FEED, S_LPF, BR_FEED, BR_LPF, R_FEED, R_LPF, BR_LEN, R_LEN,
       R_RATIO, S_IMPED };
// clang-format on
constexpr int32_t WATCHED[] = {PITCH, B_POS, BR_LEN, R_LEN, R_RATIO};

void steady(Scene&, Random&) {}

// The resonant space sounding too, with read distances of 2 and more everywhere.
void steadyAllDistancesLong(Scene& s, Random&) {
    s[BR_FEED].base = 0.7f;
    s[R_FEED].base = 0.6f;
    s[S_LPF].base = 0.3f;
    s[BR_LPF].base = 0.2f;
    s[R_LPF].base = 0.4f;
    s[R_RATIO].base = 1.0f; // second tap of section 1 at 10 samples
    s[IN].spread = 0.05f;
    s[IN].hold = 3.0;
}

// Every watched pin changes now and then, by a little or a lot, and every sample for a
// stretch: the mapping runs between pairs and at odd samples.
void watchedPinsMove(Scene& s, Random& random) {
    s[BR_FEED].base = 0.5f;
    s[R_FEED].base = 0.5f;
    for (int32_t p : WATCHED) {
        s[p].spread = s[p].base * 0.5f;
        s[p].hold = random.chance(0.5) ? 1.0 : 1.0 + 40.0 * random.unit();
    }
    s[S_LPF].spread = 0.5f;
    s[S_LPF].hold = 7.0;
}

// Every input at audio rate.
void everythingModulated(Scene& s, Random& random) {
    for (int32_t p = 0; p < 16; ++p) {
        s[p].base = p == PITCH ? 0.5f : 0.4f;
        s[p].spread = 0.4f;
        s[p].hold = 1.0 + 3.0 * random.unit();
    }
    s[B_POS].base = 0.2f;
    s[B_POS].spread = 0.2f;
}

// The bow set down and lifted, force and velocity switching.
void bowOnAndOff(Scene& s, Random&) {
    s[B_FORCE].spread = 1.0f;
    s[B_FORCE].hold = 300.0;
    s[B_VEL].spread = 2.0f;
    s[B_VEL].hold = 150.0;
    s[B_GRIP].spread = 0.5f;
    s[B_GRIP].hold = 500.0;
    s[BR_FEED].base = 0.9f;
    s[R_FEED].base = 0.9f;
}

// A decaying string: tiny inputs and values that the flush must send to 0.
void tinyValues(Scene& s, Random&) {
    s[B_FORCE].base = 0.0f;
    s[IN].base = 0.0f;
    s[IN].spread = 1e-24f;
    s[IN].hold = 200.0;
    s[S_FEED].base = 0.5f;
    s[BR_FEED].base = 0.99f;
    s[R_FEED].base = 0.99f;
    s[R_LPF].base = 0.5f;
    s[BR_LPF].base = 1e-30f;
    s[S_LPF].base = 1e-38f;
}

// NaN, infinities, huge and subnormal values on every pin, now and then.
void specialValues(Scene& s, Random& random) {
    s[BR_FEED].base = 0.5f;
    s[R_FEED].base = 0.5f;
    for (int32_t p = 0; p < 16; ++p) s[p].special = random.chance(0.5) ? 0.002 : 0.0005;
}

// Near segments of 1 sample and below, high pitches, short bridge and space: the
// read distances 0 and 1 where consecutive samples depend on each other.
void shortSegments(Scene& s, Random& random) {
    s[B_POS].base = 0.01f;
    s[B_POS].spread = 0.02f;
    s[B_POS].hold = 50.0;
    s[PITCH].base = 0.9f;
    s[PITCH].spread = 0.3f;
    s[PITCH].hold = 80.0;
    s[S_LPF].base = 0.5f;
    s[S_LPF].spread = 0.5f;
    s[S_LPF].hold = 30.0;
    s[BR_LEN].base = 0.015f;
    s[BR_LEN].spread = 0.015f;
    s[BR_LEN].hold = 60.0;
    s[R_LEN].base = random.chance(0.5) ? 0.01f : 0.005f;
    s[R_LEN].spread = 0.005f;
    s[R_LEN].hold = 70.0;
    s[R_RATIO].spread = 0.5f;
    s[R_RATIO].hold = 90.0;
    s[BR_FEED].base = 0.8f;
    s[R_FEED].base = 0.8f;
}

// "s.lpf" beyond 0..25 and NaN when the pitch changes: segments beyond a line's length.
void stringFilterOutOfRange(Scene& s, Random&) {
    s[S_LPF].base = 0.0f;
    s[S_LPF].spread = 60.0f;
    s[S_LPF].hold = 20.0;
    s[S_LPF].special = 0.01;
    s[PITCH].spread = 0.3f;
    s[PITCH].hold = 40.0;
    s[B_POS].spread = 0.1f;
    s[B_POS].hold = 60.0;
}

// A watched pin held at -0.0 or NaN: bits that differ from the last-seen value without
// being a change.
void changesThatAreNot(Scene& s, Random& random) {
    s[PITCH].special = 0.02;
    s[R_RATIO].special = 0.02;
    s[B_POS].base = -0.0f;
    s[R_LEN].base = random.chance(0.5) ? NAN_F : 0.2f;
    s[BR_LEN].special = 0.01;
}

// Every read distance moving around 4 to 7 samples (the far segment too, at high
// pitches), the resonant space's second tap of section 1 at 1, 2 to 3 and 4 and more:
// where four samples at once are allowed and where they are not, changing mid-block.
void distancesNearFour(Scene& s, Random&) {
    s[PITCH].base = 0.72f;
    s[PITCH].spread = 0.04f;
    s[PITCH].hold = 97.0;
    s[B_POS].base = 5.5f / 50.0f;
    s[B_POS].spread = 2.0f / 50.0f;
    s[B_POS].hold = 37.0;
    s[BR_LEN].base = 5.5f / 100.0f;
    s[BR_LEN].spread = 2.0f / 100.0f;
    s[BR_LEN].hold = 53.0;
    s[R_LEN].base = 0.04f;
    s[R_LEN].spread = 0.02f;
    s[R_LEN].hold = 71.0;
    s[R_RATIO].base = 0.6f;
    s[R_RATIO].spread = 0.4f;
    s[R_RATIO].hold = 61.0;
    s[BR_FEED].base = 0.8f;
    s[R_FEED].base = 0.8f;
    s[S_LPF].base = 0.2f;
    s[IN].spread = 0.05f;
    s[IN].hold = 5.0;
}

// The bridge's and the resonant space's second section's read distances moving around 6
// to 10 samples at the default pitch, the first section's second tap at 1 and beyond:
// quads that read what the quad before and the one before that wrote (4 to 7 samples
// back) and what older ones wrote (8 and more), a starting point for any reordering of
// quads, which this catches when it reads lines 5 or 7 too early.
void distancesNearEight(Scene& s, Random&) {
    s[BR_LEN].base = 0.08f;
    s[BR_LEN].spread = 0.025f;
    s[BR_LEN].hold = 43.0;
    s[R_LEN].base = 0.043f;
    s[R_LEN].spread = 0.013f;
    s[R_LEN].hold = 59.0;
    s[R_RATIO].spread = 0.5f;
    s[R_RATIO].hold = 150.0;
    s[BR_FEED].base = 0.8f;
    s[R_FEED].base = 0.8f;
    s[BR_LPF].base = 0.2f;
    s[R_LPF].base = 0.3f;
    s[IN].spread = 0.05f;
    s[IN].hold = 5.0;
}

// A player's vibrato: "pitch" new at every sample, everything else held; the string's
// mapping of many samples at once.
void vibrato(Scene& s, Random&) {
    s[PITCH].spread = 0.002f;
    s[PITCH].hold = 1.0;
    s[BR_FEED].base = 0.5f;
    s[R_FEED].base = 0.5f;
}

// A vibrato as slow as a player's: "pitch" new at every sample but within a few
// millionths of a volt, so the integer distances hold for many steps while the fractions
// move (the steps that carry their read offsets along), the space's coefficient now and
// then moving with them.
void slowVibrato(Scene& s, Random& random) {
    s[PITCH].spread = random.chance(0.5) ? 2e-6f : 2e-5f;
    s[PITCH].hold = 1.0;
    s[R_RATIO].spread = 1e-4f;
    s[R_RATIO].hold = 500.0;
    s[BR_FEED].base = 0.5f;
    s[R_FEED].base = 0.5f;
}

// "pitch" gliding over its whole range and beyond at every sample, "b.pos" and "s.lpf"
// moving too, with special values on all three: the lanes that the many-at-once mapping
// hands to the plain one (2^y undecided or out of its range, segments beyond the integer
// range or NaN) among those it maps itself.
void glidesWithSpecialValues(Scene& s, Random& random) {
    s[PITCH].base = 0.5f;
    s[PITCH].spread = random.chance(0.5) ? 0.6f : 200.0f;
    s[PITCH].hold = 1.0;
    s[PITCH].special = 0.02;
    s[B_POS].spread = 0.5f;
    s[B_POS].hold = random.chance(0.5) ? 1.0 : 9.0;
    s[B_POS].special = 0.01;
    s[S_LPF].base = 10.0f;
    s[S_LPF].spread = 40.0f;
    s[S_LPF].hold = 2.0;
    s[S_LPF].special = 0.01;
    s[BR_FEED].base = 0.5f;
    s[R_FEED].base = 0.5f;
}

// The resonant space at the edges of float, bowed hard, with "r.feed" now and then
// special: line 6 so large that the sums of its taps overflow float (where double
// holds them), or so small that their halves fall among the subnormals.
void spaceNear(Scene& s, float bridge_feed, float spread) {
    s[IN].spread = 1.0f;
    s[IN].hold = 5.0;
    s[BR_FEED].base = bridge_feed;
    s[BR_FEED].spread = spread;
    s[BR_FEED].hold = 40.0;
    s[R_FEED].base = 0.9f;
    s[R_FEED].spread = 0.1f;
    s[R_FEED].special = 0.01;
}
void spaceNearFloatsLargest(Scene& s, Random&) { spaceNear(s, 2e38f, 1.4e38f); }
void spaceNearFloatsSmallest(Scene& s, Random&) { spaceNear(s, 2e-37f, 1.9e-37f); }

// The same large waves through a subnormal "r.feed", whose half is not always a float.
// Beside the drive the section's wave is then too small to show in the lines; the fields
// keep it for a block's last sample, so the blocks are short.
void spaceNearFloatsLargestSubnormalFeed(Scene& s, Random& random) {
    spaceNearFloatsLargest(s, random);
    s[R_FEED].base = 3e-39f;
    s[R_FEED].spread = 2.9e-39f;
    s[R_FEED].hold = 3.0;
}

// The string's filter off ("s.lpf" +0.0) and the bow's distance to the bridge end a
// whole 5 samples, "s.feed" +0.0 at every other sample or so: the wave back from the
// bridge end is then -0.0 now and then right after a negative one, and the string's tap,
// interpolated with a fraction of 0, is -0.0 after a negative output, which it keeps
// (within a step's lanes as from the step before). The bow at rest with a force of -0.0
// and "in" -0.0 at times let that sign reach the line toward the far end.
void negativeZerosAfterNegativeTaps(Scene& s, Random&) {
    s[B_FORCE].base = -0.0f;
    s[B_VEL].base = 0.0f;
    s[IN].spread = 1.0f;
    s[IN].hold = 1.0;
    s[IN].zeros = 0.5;
    s[S_FEED].base = 0.5f;
    s[S_FEED].spread = 0.5f;
    s[S_FEED].hold = 1.0;
    s[S_FEED].zeros = 0.5;
}

// An infinity on "in" now and then, the bow's distance to the bridge end moving at every
// sample and the string's filter off ("s.lpf" +0.0): where the distance shrinks by a
// sample as an infinite sample would be read, the interpolation meets it first as the
// sample before the read position, and the tap is infinite (not NaN) while the filter's
// memory is finite; the filter makes NaN of it, which the lanes must not pass through.
void infinitiesThroughAnUnfilteredString(Scene& s, Random&) {
    s[B_GRIP].base = 0.0f;
    s[IN].spread = 1.0f;
    s[IN].hold = 1.0;
    s[IN].infinities = 0.001;
    s[B_POS].base = 0.15f;
    s[B_POS].spread = 0.06f;
    s[B_POS].hold = 1.0;
}

// Pitches just below 0 whose string length, rate / (2^y 440) / 2, lies within 2^-46 of a
// point halfway between two floats, at rates other than 44.1, 48 and 96 kHz (found by a
// search over the pitches -k 2^-26 and -k 2^-30): where the candidates' rounding test
// could not decide, the plain mapping must; one a sample, so that the chunks map anew.
const std::vector<float> BOUNDARY_PITCHES_8000 = {-0x1.e73fe8p-5f, -0x1.2481dp-4f, -0x1.0f9d64p-3f, -0x1.8c0d5ap-3f};
const std::vector<float> BOUNDARY_PITCHES_22050 = {-0x1.c2a254p-3f, -0x1.d4711p-9f, -0x1.7cbd48p-8f};
const std::vector<float> BOUNDARY_PITCHES_88200 = {-0x1.d4711p-9f, -0x1.7cbd48p-8f};
const std::vector<float> BOUNDARY_PITCHES_192000 = {-0x1.e97f2p-10f, -0x1.46cb74p-8f, -0x1.0697a2p-7f,
                                                    -0x1.68e5bcp-7f};
void lengthsAtBoundaries(Scene& s, Random& random, const std::vector<float>& pitches) {
    s[PITCH].cycle = &pitches;
    s[B_POS].base = 0.1f + 0.05f * static_cast<float>(random.unit());
}
void lengthsAtBoundaries8000(Scene& s, Random& random) { lengthsAtBoundaries(s, random, BOUNDARY_PITCHES_8000); }
void lengthsAtBoundaries22050(Scene& s, Random& random) { lengthsAtBoundaries(s, random, BOUNDARY_PITCHES_22050); }
void lengthsAtBoundaries88200(Scene& s, Random& random) { lengthsAtBoundaries(s, random, BOUNDARY_PITCHES_88200); }
void lengthsAtBoundaries192000(Scene& s, Random& random) {
    lengthsAtBoundaries(s, random, BOUNDARY_PITCHES_192000);
}

// The bow far beyond any playing: velocity differences around 2^31, where the integer
// part of the difference saturates at 2^31 - 1 (not a float: the grip's product with it
// goes in double there), changing within pairs and quads.
void bowPastTheIntegerRange(Scene& s, Random&) {
    s[B_VEL].base = 2.0e9f;
    s[B_VEL].spread = 1.5e9f;
    s[B_VEL].hold = 3.0;
    s[B_FORCE].base = 1e-6f;
    s[S_FEED].base = 0.3f;
    s[BR_FEED].base = 0.5f;
    s[R_FEED].base = 0.5f;
}

// The filters at their default coefficient of 0, where they pass their taps as they are
// but for a -0.0 after an output without sign (which becomes +0.0): the near segment a
// whole 5 samples (no fraction, so its taps are -0.0 where the line is), "in" full of
// signed zeros and small values of both signs, the body sounding; now and then a
// coefficient that is not +0.0 (-0.0 among them) for a while.
void signedZerosThroughUnfilteredTaps(Scene& s, Random& random) {
    s[PITCH].base = 0.5f;
    s[B_FORCE].base = random.chance(0.5) ? 0.0f : 0.3f;
    s[IN].spread = 1e-3f;
    s[IN].hold = random.chance(0.5) ? 1.0 : 4.0;
    s[IN].zeros = 0.4;
    s[S_FEED].base = 0.0f;
    s[S_FEED].spread = 1.0f;
    s[S_FEED].hold = 300.0;
    s[S_FEED].zeros = 0.01;
    s[BR_FEED].base = 0.5f;
    s[BR_FEED].spread = 0.5f;
    s[BR_FEED].hold = 200.0;
    s[BR_FEED].zeros = 0.01;
    s[R_FEED].base = 0.5f;
    s[R_FEED].zeros = 0.001;
    for (int32_t p : {S_LPF, BR_LPF, R_LPF}) {
        s[p].spread = 0.3f;
        s[p].hold = 3000.0;
        s[p].zeros = 0.01; // back at a zero within a few hundred samples
    }
}

const Case CASES[] = {
    {"space near float's largest, r.feed subnormal", spaceNearFloatsLargestSubnormalFeed, 44100.0f, 9},
    {"space near float's largest", spaceNearFloatsLargest, 44100.0f, 128},
    {"space near float's smallest", spaceNearFloatsSmallest, 44100.0f, 128},
    {"vibrato", vibrato, 44100.0f, 256},
    {"slow vibrato", slowVibrato, 44100.0f, 256},
    {"slow vibrato, short blocks", slowVibrato, 48000.0f, 13},
    {"glides with special values", glidesWithSpecialValues, 48000.0f, 128},
    {"steady", steady, 44100.0f, 200},
    {"steady, all distances long", steadyAllDistancesLong, 48000.0f, 300},
    {"watched pins move", watchedPinsMove, 44100.0f, 100},
    {"everything modulated", everythingModulated, 44100.0f, 64},
    {"bow on and off", bowOnAndOff, 96000.0f, 256},
    {"tiny values", tinyValues, 44100.0f, 512},
    {"special values", specialValues, 44100.0f, 128},
    {"short segments", shortSegments, 22050.0f, 100},
    {"s.lpf out of range", stringFilterOutOfRange, 44100.0f, 100},
    {"changes that are not", changesThatAreNot, 44100.0f, 100},
    {"distances near four", distancesNearFour, 44100.0f, 100},
    {"distances near eight", distancesNearEight, 44100.0f, 100},
    {"bow past the integer range", bowPastTheIntegerRange, 44100.0f, 64},
    {"negative zeros after negative taps", negativeZerosAfterNegativeTaps, 44100.0f, 128},
    {"string lengths at rounding boundaries, 8 kHz", lengthsAtBoundaries8000, 8000.0f, 256},
    {"string lengths at rounding boundaries, 22.05 kHz", lengthsAtBoundaries22050, 22050.0f, 256},
    {"string lengths at rounding boundaries, 88.2 kHz", lengthsAtBoundaries88200, 88200.0f, 256},
    {"string lengths at rounding boundaries, 192 kHz", lengthsAtBoundaries192000, 192000.0f, 256},
    {"signed zeros through unfiltered taps", signedZerosThroughUnfilteredTaps, 44100.0f, 200},
    // The same in short blocks: the sign of a filter's last output shows in its memory.
    {"signed zeros through unfiltered taps, short blocks", signedZerosThroughUnfilteredTaps, 44100.0f, 9},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LoopEquivalence : public ::testing::TestWithParam<Case> {};

TEST_P(LoopEquivalence, MatchesTheReferenceBitForBit) {
    // Long enough to wrap every line twice.
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        runCase(GetParam(), seed * 0x1234567ull + 17, 20000);
        if (HasFatalFailure() || HasFailure()) return;
    }
}

// The plain lanes, the two-sample ones, which CPUs without AVX2 take, and the four-sample
// ones, each on its own whatever this CPU makes the module choose (the four-sample lanes
// have a test of their own that says when this CPU cannot run them).
TEST_P(LoopEquivalence, EachPathMatchesTheReferenceBitForBit) {
    for (const Path path : {Path::PLAIN, Path::PAIRS, Path::QUADS}) {
        if (path == Path::QUADS && !quadsAvailable()) continue;
        for (uint64_t seed = 5; seed <= 6; ++seed) {
            runCase(GetParam(), seed * 0x1234567ull + 17, 20000, path);
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LoopEquivalence, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// The first infinity of a run decides: the interpolation meets it first as the sample at
// the read position in most runs (NaN then fills the string), as the sample before in
// about one in ten. The bow makes NaN of an infinite tap as the filter does, so only the
// fields show the difference, at a block's end: many short runs in short blocks, on each
// path.
TEST(LoopEquivalence, InfinitiesThroughAnUnfilteredStringOnEachPath) {
    const Case c{"infinities through an unfiltered string", infinitiesThroughAnUnfilteredString, 44100.0f, 8};
    for (const Path path : {Path::PLAIN, Path::PAIRS, Path::QUADS}) {
        if (path == Path::QUADS && !quadsAvailable()) continue;
        for (uint64_t seed = 1; seed <= 120; ++seed) {
            runCase(c, seed * 0x9E3779B9ull, 1500, path);
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

// Blocks of one sample and one block of many give the same bits as the reference, with
// the write positions crossing the end of the lines inside a pair.
TEST(LoopEquivalence, BlocksOfEverySizeAcrossTheWrap) {
    const Case c{"block sizes", steadyAllDistancesLong, 44100.0f, 3};
    runCase(c, 99, 2 * LINE_LENGTH + 7);
    runCase(c, 98, 2 * LINE_LENGTH + 7, Path::PAIRS);
    const Case longer{"block sizes up to 9", steadyAllDistancesLong, 44100.0f, 9};
    runCase(longer, 97, 2 * LINE_LENGTH + 7, Path::PAIRS);
    if (quadsAvailable()) runCase(longer, 97, 2 * LINE_LENGTH + 7, Path::QUADS);
}

// The four-sample lanes need AVX2; on a CPU without it this says so instead of passing.
TEST(LoopEquivalence, FourSampleLanesRunOnThisMachine) {
#if defined(__x86_64__)
    if (!quadsAvailable()) GTEST_SKIP() << "this CPU has no AVX2: the four-sample lanes were not tested here";
    const Case c{"four-sample lanes", everythingModulated, 44100.0f, 64};
    runCase(c, 1234, 20000, Path::QUADS);
#else
    GTEST_SKIP() << "the four-sample lanes are built for x86-64 only";
#endif
}

} // namespace
