#include "tools/render/render.h"

#include <algorithm>

#include "host/host.h"
#include "tools/render/error.h"
#include "tools/render/patch.h"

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
    for (int32_t i = 0; i < host::MOST_PINS && instance.describePin(i, properties); ++i) {
        PinInfo pin;
        pin.name = properties.pin_name != nullptr ? properties.pin_name : "";
        pin.output = properties.direction == DR_OUT;
        if (!pin.output && properties.default_text != nullptr) pin.default_text = properties.default_text;
        pins.push_back(pin);
    }
    return pins;
}

// One signal per pin: the module's default text, then the patch, then --set.
std::vector<Signal> pinSignals(const std::vector<PinInfo>& pins, const Patch& patch, const std::string& module) {
    std::vector<Signal> signals(pins.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < pins.size(); ++i) {
        names.push_back(pins[i].name);
        if (pins[i].output) continue;
        signals[i] = parseValue(pins[i].default_text, module + ": default text of pin " + std::to_string(i), pins[i].name);
    }
    for (const PinSetting& setting : patch.settings) {
        size_t index = 0;
        while (index < pins.size() && pins[index].name != setting.pin) ++index;
        if (index == pins.size())
            throw Error(setting.where + ": unknown pin \"" + setting.pin + "\" (nearest: \"" +
                        nearestName(setting.pin, names) + "\")");
        if (pins[index].output) throw Error(setting.where + ": \"" + setting.pin + "\" is an output, not an input");
        signals[index] = setting.signal;
    }
    return signals;
}

int32_t pinNamed(const std::vector<PinInfo>& pins, const std::string& name, const std::string& module) {
    for (size_t i = 0; i < pins.size(); ++i)
        if (pins[i].name == name) return static_cast<int32_t>(i);
    throw Error(module + ": the module has no pin \"" + name + "\"");
}

RenderJob patchJob(const std::vector<PinInfo>& pins, const Patch& patch, const std::string& module) {
    RenderJob job;
    job.inputs = pinSignals(pins, patch, module);
    job.out_pins[0] = pinNamed(pins, "out", module);
    job.out_pins[1] = pinNamed(pins, "r.out", module);
    job.pitch_pin = pinNamed(pins, "pitch", module);
    job.gains[0] = patch.gains[0];
    job.gains[1] = patch.gains[1];
    return job;
}

void runRender(host::ModuleFile& file, const RenderJob& job, const BlockSink& sink, const ProgressSink& progress) {
    // The host's buffers hold a chunk of whole blocks: the streams are filled, the gains
    // applied and the sink fed once a chunk, the module called block by block at offsets
    // into the buffers, as a host does.
    const int32_t chunk = job.block * std::max<int32_t>(1, CHUNK_FRAMES / job.block);
    host::Instance instance(file, quietHost(chunk));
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
    std::vector<SignalStream> streams;
    for (int32_t pin = 0; pin < pin_count; ++pin) {
        if (instance.pins()[pin].direction == DR_OUT) continue;
        input_pins.push_back(pin);
        input_buffers.push_back(instance.buffer(pin));
        streams.emplace_back(job.inputs[pin], job.rate, job.pitch_pin >= 0 ? &job.inputs[job.pitch_pin] : nullptr);
    }
    const float* outputs[2] = {instance.buffer(job.out_pins[0]), instance.buffer(job.out_pins[1])};
    std::vector<float> scaled[2];
    const float* channels[2];
    for (int c = 0; c < 2; ++c) {
        channels[c] = outputs[c];
        if (job.gains[c] == 1.0) continue;
        scaled[c].resize(static_cast<size_t>(chunk));
        channels[c] = scaled[c].data();
    }
    const int64_t in_count = static_cast<int64_t>(job.in_samples.size());

    for (int64_t done = 0; done < job.frames;) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(chunk, job.frames - done));
        for (size_t i = 0; i < input_pins.size(); ++i) {
            float* buffer = input_buffers[i];
            // The audio added to "in" changes its buffer: that chunk and the next are
            // filled afresh.
            const bool added = input_pins[i] == job.in_pin && done - chunk < in_count;
            // A constant stream is filled once for the render.
            if (done > 0 && !added && job.inputs[input_pins[i]].isConstant()) continue;
            streams[i].fill(buffer, done, count, !added);
            if (input_pins[i] != job.in_pin) continue;
            for (int32_t s = 0; s < count && done + s < in_count; ++s) {
                buffer[s] = static_cast<float>(static_cast<double>(buffer[s]) +
                                               static_cast<double>(job.in_samples[done + s]));
            }
        }
        for (int32_t at = 0; at < count; at += job.block) instance.process(at, std::min(job.block, count - at));
        for (int c = 0; c < 2; ++c) {
            if (job.gains[c] == 1.0) continue;
            const double gain = job.gains[c];
            const float* from = outputs[c];
            float* to = scaled[c].data();
            for (int32_t s = 0; s < count; ++s) to[s] = static_cast<float>(static_cast<double>(from[s]) * gain);
        }
        sink(channels[0], channels[1], count);
        done += count;
        progress(done);
    }
}

} // namespace render
