// Every float pitch in [0, 1] (what a 0 to 10 V knob gives): the exponent y = 10 p - 5
// through pow2 and through the accurate evaluation, bit for bit. Not a unit test (it
// takes a minute or so on all cores): `./run pow2-check` runs it, and it is to be run
// before every change to string_model/pow2.cpp. Prints the count of pitches where the
// quick evaluation's rounding test could not decide.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "string_model/numeric.h"

namespace {

uint64_t bitsOf(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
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
    return 0;
}
