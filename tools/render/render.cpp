#include "tools/render/render.h"

#include <algorithm>

#include "host/host.h"
#include "tools/render/error.h"

namespace render {

namespace {
host::HostOptions quietHost(int32_t buffer_size) {
    host::HostOptions options;
    options.buffer_size = buffer_size;
    options.record_calls = false;
    return options;
}
} // namespace

std::vector<PinInfo> readPins(host::ModuleFile& file) {
    host::Instance instance(file, quietHost(1));
    if (!instance.valid()) throw Error(file.path() + ": makeModule gave no instance");
    std::vector<PinInfo> pins;
    SEPinProperties properties;
    for (int32_t i = 0; i < 4096 && instance.describePin(i, properties); ++i) {
        PinInfo pin;
        pin.name = properties.pin_name != nullptr ? properties.pin_name : "";
        pin.output = properties.direction == DR_OUT;
        if (!pin.output && properties.default_text != nullptr) pin.default_text = properties.default_text;
        pins.push_back(pin);
    }
    return pins;
}

void runRender(host::ModuleFile& file, const RenderJob& job, const BlockSink& sink, const ProgressSink& progress) {
    host::Instance instance(file, quietHost(job.block));
    if (!instance.valid()) throw Error(file.path() + ": makeModule gave no instance");
    instance.setSampleRate(static_cast<float>(job.rate));
    instance.setBlockSize(job.block);
    const int32_t pin_count = instance.connectPins();
    if (pin_count != static_cast<int32_t>(job.inputs.size()))
        throw Error(file.path() + ": the module described " + std::to_string(pin_count) + " pins, then " +
                    std::to_string(job.inputs.size()));
    instance.open();

    std::vector<float*> input_buffers;
    std::vector<int32_t> input_pins;
    for (int32_t pin = 0; pin < pin_count; ++pin) {
        if (instance.pins()[pin].direction == DR_OUT) continue;
        input_pins.push_back(pin);
        input_buffers.push_back(instance.buffer(pin));
    }
    const float* outputs[2] = {instance.buffer(job.out_pins[0]), instance.buffer(job.out_pins[1])};
    std::vector<float> scaled[2];
    const float* channels[2];
    for (int c = 0; c < 2; ++c) {
        channels[c] = outputs[c];
        if (job.gains[c] == 1.0) continue;
        scaled[c].resize(static_cast<size_t>(job.block));
        channels[c] = scaled[c].data();
    }
    const int64_t in_count = static_cast<int64_t>(job.in_samples.size());

    for (int64_t done = 0; done < job.frames;) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(job.block, job.frames - done));
        for (size_t i = 0; i < input_pins.size(); ++i) {
            float* buffer = input_buffers[i];
            job.inputs[input_pins[i]].fill(buffer, done, count, job.rate);
            if (input_pins[i] != job.in_pin) continue;
            for (int32_t s = 0; s < count && done + s < in_count; ++s) {
                buffer[s] = static_cast<float>(static_cast<double>(buffer[s]) +
                                               static_cast<double>(job.in_samples[done + s]));
            }
        }
        instance.process(0, count);
        for (int c = 0; c < 2; ++c) {
            if (job.gains[c] == 1.0) continue;
            for (int32_t s = 0; s < count; ++s)
                scaled[c][s] = static_cast<float>(static_cast<double>(outputs[c][s]) * job.gains[c]);
        }
        sink(channels[0], channels[1], count);
        done += count;
        progress(done);
    }
}

} // namespace render
