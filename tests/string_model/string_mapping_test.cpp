// The string's mapping of many samples at once, which the loop uses while "pitch" moves,
// against the plain mapping, bit for bit, for each lane width: pitches, bow positions and
// filter values of every kind, non-finite and out-of-range ones among them. (Every float
// pitch in [0, 1] is checked by `./run pow2-check`.)
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "string_model/loop.h"
#include "string_model/mapping.h"
#include "tests/string_model/test_values.h"

namespace {

using string_model_loop::Lanes;

using test_values::Random;
using test_values::sameBits;

TEST(StringMapping, ManyAtOnceGivesThePlainMappingsBitsForEveryLaneWidth) {
    constexpr int32_t COUNT = 200003; // not a multiple of any lane width or chunk
    Random random(42);
    std::vector<float> pitch(COUNT), bow_pos(COUNT), lpf(COUNT);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e-40f, 3e9f, -3e9f};
    for (int32_t i = 0; i < COUNT; ++i) {
        const int32_t kind = static_cast<int32_t>(random.next() % 16);
        pitch[i] = kind < 10   ? random.unitFloat()
                   : kind < 14 ? random.anyFloat()
                               : specials[random.next() % 8];
        bow_pos[i] = kind % 3 == 0 ? random.anyFloat() : 0.3f * random.unitFloat();
        lpf[i] = kind % 5 == 0   ? random.anyFloat()
                 : kind % 5 == 1 ? 60.0f * random.unitFloat() - 10.0f
                                 : random.unitFloat();
    }
    for (const float rate : {44100.0f, 192000.0f, 0.0f}) {
        std::vector<mapping::Candidate> expected(COUNT);
        for (int32_t i = 0; i < COUNT; ++i) {
            expected[i].string_len = mapping::stringLength(rate, pitch[i], lpf[i]);
            expected[i].split = mapping::splitString(expected[i].string_len, bow_pos[i]);
        }
        for (const Lanes lanes : {Lanes::PLAIN, Lanes::PAIRS, Lanes::QUADS}) {
            std::vector<mapping::Candidate> got(COUNT);
            string_model_loop::mapStrings(lanes, rate, pitch.data(), bow_pos.data(), lpf.data(), COUNT, got.data());
            for (int32_t i = 0; i < COUNT; ++i) {
                const mapping::Candidate& e = expected[i];
                const mapping::Candidate& g = got[i];
                const bool same = sameBits(g.string_len, e.string_len) && sameBits(g.split.far_len, e.split.far_len) &&
                                  sameBits(g.split.near_len, e.split.near_len) &&
                                  sameBits(g.split.far_frac, e.split.far_frac) &&
                                  sameBits(g.split.near_frac, e.split.near_frac) &&
                                  g.split.far_int == e.split.far_int && g.split.near_int == e.split.near_int;
                ASSERT_TRUE(same) << "lanes " << static_cast<int32_t>(lanes) << ", rate " << rate << ", sample " << i
                                  << ": pitch " << pitch[i] << ", b.pos " << bow_pos[i] << ", s.lpf " << lpf[i]
                                  << " gives length " << g.string_len << " (plain " << e.string_len << "), far "
                                  << g.split.far_len << " (" << e.split.far_len << "), near " << g.split.near_len
                                  << " (" << e.split.near_len << ")";
            }
        }
    }
}

} // namespace
