// Seeded values and bit comparisons for the model's tests: the same numbers on every build.
#ifndef TESTS_STRING_MODEL_TEST_VALUES_H
#define TESTS_STRING_MODEL_TEST_VALUES_H

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace test_values {

// splitmix64.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), from 53 bits.
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Uniform in [0, 1) as a float, from 24 bits.
    float unitFloat() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
    bool chance(double p) { return unit() < p; }
    // Any float at all, NaN and infinities included.
    float anyFloat() {
        const uint32_t bits = static_cast<uint32_t>(next());
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }

private:
    uint64_t m_state;
};

// Bit for bit, except that any NaN matches any NaN: which of two NaN operands an
// operation passes on (and so the sign and payload of a NaN) depends on the operand order
// the compiler picks, even for the same source compiled twice.
inline bool sameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0 || (isnan(a) && isnan(b)); }

} // namespace test_values

#endif
