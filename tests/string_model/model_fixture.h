// A Module with pin buffers of its own, set up as a host would leave it after open.
#ifndef TESTS_STRING_MODEL_MODEL_FIXTURE_H
#define TESTS_STRING_MODEL_MODEL_FIXTURE_H

#include <memory>
#include <vector>

#include "string_model/module.h"

namespace model_fixture {

// clang-format off
enum Pin { B_FORCE, B_VEL, B_GRIP, B_POS, PITCH, IN, S_FEED, S_LPF, BR_FEED, BR_LPF, R_FEED, R_LPF, BR_LEN, R_LEN, R_RATIO, S_IMPED, OUT, R_OUT };
// clang-format on

class Model {
public:
    explicit Model(size_t samples = 4096, float sample_rate = 44100.0f)
        : module(new Module(nullptr, 0)), buffers(PIN_COUNT, std::vector<float>(samples, 0.0f)) {
        for (int32_t i = 0; i < PIN_COUNT; ++i) {
            SEPinProperties p{};
            module->describePin(i, &p);
            *static_cast<float**>(p.variable_ptr) = buffers[static_cast<size_t>(i)].data();
        }
        module->setSampleRate(sample_rate);
        module->open();
    }
    void set(Pin pin, float value) { std::fill(buffers[pin].begin(), buffers[pin].end(), value); }
    float* operator[](Pin pin) { return buffers[pin].data(); }
    void process(int32_t offset, int32_t count) { module->processString(offset, count); }

    // The settings of the worked examples: a 440 Hz string with a 5-sample near
    // segment, lossless, no bow force.
    void workedExample() {
        set(PITCH, 0.5f);
        set(B_POS, 0.1f);
        set(S_FEED, 1.0f);
        set(B_GRIP, 0.6f);
        set(S_IMPED, 0.6f);
        set(BR_LEN, 0.2f);
        set(R_LEN, 0.2f);
        set(R_RATIO, 0.5f);
    }

    std::unique_ptr<Module> module;
    std::vector<std::vector<float>> buffers;
};

} // namespace model_fixture

#endif
