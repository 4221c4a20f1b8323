// One instance of the module file as a host plays it: a patch of steady input values,
// streams that change any input at any sample, blocks of any size, and everything the
// two outputs gave, kept in order.
#ifndef TESTS_HOSTILE_VOICE_H
#define TESTS_HOSTILE_VOICE_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "host/pins.h"
#include "tests/support/module_under_test.h"

namespace hostile {

using namespace host::pins;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A bowed, sounding string with every coupling on: each input reaches both outputs.
struct Patch {
    float value[PIN_INPUTS] = {1.0f, 1.5f, 6.0f, 0.1f, 0.45f, 0.0f, 0.99f, 0.3f, 0.9f, 0.2f, 0.9f, 0.1f, 0.2f, 0.3f, 0.5f, 6.0f};
    Patch with(Pin pin, float v) const {
        Patch p = *this;
        p.value[pin] = v;
        return p;
    }
};

// The value of input `pin` at sample `t` (counted from the voice's last open).
using Signal = std::function<float(int32_t pin, int64_t t)>;

inline Signal steady(const Patch& patch) {
    return [patch](int32_t pin, int64_t t) { return pin == PIN_IN && t == 0 ? 1.0f : patch.value[pin]; };
}

// `base`, except on `pin` from sample `from` for `length` samples, which carry `value`.
inline Signal burst(Signal base, Pin pin, float value, int64_t from, int64_t length) {
    return [=](int32_t p, int64_t t) { return p == pin && t >= from && t < from + length ? value : base(p, t); };
}

class Voice {
public:
    explicit Voice(host::HostOptions options = {}, float sample_rate = 44100.0f)
        : m_instance(std::make_unique<host::Instance>(testing_support::moduleFile(), options)) {
        m_instance->setSampleRate(sample_rate);
        m_instance->connectPins();
    }

    host::Instance& instance() { return *m_instance; }

    void open() {
        m_instance->open();
        m_time = 0;
    }

    // Plays `count` samples (at most one buffer) of `signal`, handed to the module in
    // blocks of `block` samples, and keeps what the outputs gave.
    void play(const Signal& signal, int32_t count, int32_t block = 1 << 30) {
        const int32_t size = m_instance->bufferSize();
        for (int32_t pin = 0; pin < PIN_INPUTS; ++pin) {
            float* b = m_instance->buffer(pin);
            for (int32_t i = 0; i < count; ++i) b[i] = signal(pin, m_time + i);
        }
        for (int32_t done = 0; done < count;) {
            const int32_t n = std::min({block, count - done, size});
            m_instance->process(done, n);
            done += n;
        }
        out.insert(out.end(), m_instance->buffer(PIN_OUT), m_instance->buffer(PIN_OUT) + count);
        r_out.insert(r_out.end(), m_instance->buffer(PIN_R_OUT), m_instance->buffer(PIN_R_OUT) + count);
        m_time += count;
    }

    // Plays `count` samples in calls of at most one buffer.
    void playLong(const Signal& signal, int64_t count, int32_t block = 1 << 30) {
        const int32_t size = m_instance->bufferSize();
        while (count > 0) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size));
            play(signal, n, block);
            count -= n;
        }
    }

    void forget() {
        out.clear();
        r_out.clear();
    }

    std::vector<float> out, r_out;

private:
    std::unique_ptr<host::Instance> m_instance;
    int64_t m_time = 0;
};

// Equal to the bit, NaNs included.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline bool anyNaN(const std::vector<float>& v, size_t from = 0) {
    return std::any_of(v.begin() + static_cast<long>(from), v.end(), [](float x) { return isnan(x); });
}
inline bool allNaN(const std::vector<float>& v, size_t from = 0) {
    return std::all_of(v.begin() + static_cast<long>(from), v.end(), [](float x) { return isnan(x); });
}
inline bool sounds(const std::vector<float>& v) {
    return std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0f && isfinite(x); }) && !anyNaN(v);
}

} // namespace hostile

#endif
