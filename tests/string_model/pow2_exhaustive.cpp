// Every float pitch in [0, 1] (what a 0 to 10 V knob gives), bit for bit:
// - the exponent y = 10 p - 5 through pow2 and through the accurate evaluation (prints
//   the count of pitches where the quick evaluation's rounding test could not decide);
// - the string's mapping in lanes (string_model_loop::mapStrings, each width this build
//   and CPU has: its own 2^y and its own rounding test on the string's length) against
//   mapping::candidate, at three sample rates.
// Not a unit test (it takes a while on all cores): `./run pow2-check` runs it, and it is
// to be run before every change to string_model/pow2.cpp, its table, or the string's
// mapping in lanes (string_model/loop/candidates.h).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "string_model/loop.h"
#include "string_model/mapping.h"
#include "string_model/numeric.h"

namespace {

uint64_t bitsOf(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

bool sameBits(const mapping::Candidate& a, const mapping::Candidate& b) {
    auto same = [](float x, float y) { return memcmp(&x, &y, sizeof x) == 0; };
    return same(a.string_len, b.string_len) && same(a.split.far_len, b.split.far_len) &&
           same(a.split.near_len, b.split.near_len) && same(a.split.far_frac, b.split.far_frac) &&
           same(a.split.near_frac, b.split.near_frac) && a.split.far_int == b.split.far_int &&
           a.split.near_int == b.split.near_int;
}

// The lanes' string mapping of every float pitch in [0, 1] at this rate and width against
// the plain one; the first pitch where they differ, or none.
bool lanesAgree(float rate, string_model_loop::Lanes lanes, uint32_t threads) {
    constexpr uint32_t LAST = 0x3F800000u;
    constexpr uint32_t CHUNK = 64;
    std::atomic<uint32_t> first_wrong{UINT32_MAX};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            float pitch[CHUNK], bow_pos[CHUNK], lpf[CHUNK];
            mapping::Candidate got[CHUNK];
            for (uint64_t from = uint64_t{t} * CHUNK; from <= LAST; from += uint64_t{threads} * CHUNK) {
                const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(CHUNK, LAST + 1 - from));
                for (uint32_t i = 0; i < count; ++i) {
                    const uint32_t b = static_cast<uint32_t>(from + i);
                    memcpy(&pitch[i], &b, sizeof b);
                    bow_pos[i] = 0.1f;
                    lpf[i] = 0.25f;
                }
                string_model_loop::mapStrings(lanes, rate, pitch, bow_pos, lpf, static_cast<int32_t>(count), got);
                for (uint32_t i = 0; i < count; ++i) {
                    if (sameBits(got[i], mapping::candidate(rate, pitch[i], bow_pos[i], lpf[i]))) continue;
                    const uint32_t b = static_cast<uint32_t>(from + i);
                    uint32_t seen = first_wrong.load();
                    while (b < seen && !first_wrong.compare_exchange_weak(seen, b)) {
                    }
                }
            }
        });
    }
    for (auto& thread : pool) thread.join();
    if (first_wrong.load() == UINT32_MAX) return true;
    float pitch;
    const uint32_t b = first_wrong.load();
    memcpy(&pitch, &b, sizeof pitch);
    printf("the string's mapping in %d-sample lanes at %g Hz differs first at pitch %a (bits 0x%08x)\n",
           static_cast<int>(lanes), static_cast<double>(rate), static_cast<double>(pitch), b);
    return false;
}

} // namespace

int main() {
    constexpr uint32_t LAST = 0x3F800000u; // 1.0f
    const uint32_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> undecided{0}, wrong{0};
    std::atomic<uint32_t> first_wrong{UINT32_MAX};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            uint64_t own_undecided = 0, own_wrong = 0;
            for (uint64_t bits = t; bits <= LAST; bits += threads) {
                float pitch;
                const uint32_t b = static_cast<uint32_t>(bits);
                memcpy(&pitch, &b, sizeof pitch);
                const double y = 10.0 * static_cast<double>(pitch) - 5.0;
                double quick;
                if (!numeric::pow2Quick(y, quick)) {
                    ++own_undecided;
                    continue;
                }
                if (bitsOf(quick) != bitsOf(numeric::pow2Accurate(y))) {
                    ++own_wrong;
                    uint32_t seen = first_wrong.load();
                    while (b < seen && !first_wrong.compare_exchange_weak(seen, b)) {
                    }
                }
            }
            undecided += own_undecided;
            wrong += own_wrong;
        });
    }
    for (auto& thread : pool) thread.join();
    printf("%u float pitches in [0, 1]: %llu undecided by the quick evaluation (the accurate one gives "
           "those), %llu where the two differ\n",
           LAST + 1, static_cast<unsigned long long>(undecided.load()),
           static_cast<unsigned long long>(wrong.load()));
    if (wrong.load() != 0) {
        float pitch;
        const uint32_t b = first_wrong.load();
        memcpy(&pitch, &b, sizeof pitch);
        printf("first difference at pitch %a (bits 0x%08x)\n", static_cast<double>(pitch), b);
        return 1;
    }

    bool agree = true;
    const string_model_loop::Lanes widest = string_model_loop::widestLanes();
    for (const string_model_loop::Lanes lanes : {string_model_loop::Lanes::PAIRS, string_model_loop::Lanes::QUADS}) {
        if (static_cast<int32_t>(lanes) > static_cast<int32_t>(widest)) continue;
        for (const float rate : {44100.0f, 48000.0f, 96000.0f}) {
            const bool same = lanesAgree(rate, lanes, threads);
            printf("the string's mapping in %d-sample lanes at %g Hz: %s\n", static_cast<int>(lanes),
                   static_cast<double>(rate), same ? "the same bits for every pitch" : "DIFFERS");
            agree = agree && same;
        }
    }
    return agree ? 0 : 1;
}
