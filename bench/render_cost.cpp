#include "bench/render_cost.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <benchmark/benchmark.h>

#include "bench/voices.h"
#include "tools/render/audio_file.h"
#include "tools/render/patch.h"
#include "tools/render/render.h"

namespace bench {

namespace {

// The demo's note held on one pitch (its vibrato moves "pitch", which makes the module
// recompute its geometry at every sample and hides what the renderer costs), the same
// vibrato moved to the bow's speed: a sine, two envelopes and thirteen constants.
render::RenderJob steadyNote(const std::string& demo_patch) {
    host::ModuleFile& file = moduleFile();
    const std::vector<render::PinInfo> pins = render::readPins(file);
    render::Patch patch = render::readPatchFile(demo_patch);
    render::parseLine("pitch = 4", "bench", patch);
    render::parseLine("b.vel = 11 ~ sine 5.5 Hz 0.1", "bench", patch);
    render::RenderJob job = render::patchJob(pins, patch, file.path());
    job.frames = static_cast<int64_t>(*patch.seconds * job.rate);
    return job;
}

// The streams computed before, for the module alone: the constant ones are filled once,
// the others copied in block by block.
struct Input {
    int32_t pin;
    std::vector<float> samples;
    bool constant;
};

std::vector<Input> inputsOf(const render::RenderJob& job) {
    std::vector<Input> inputs;
    for (int32_t pin = 0; pin < PIN_INPUTS; ++pin) {
        render::SignalStream stream(job.inputs[pin], job.rate);
        Input input{pin, std::vector<float>(static_cast<size_t>(job.frames)), false};
        for (int64_t done = 0; done < job.frames; done += job.block)
            stream.fill(&input.samples[done], done, static_cast<int32_t>(std::min<int64_t>(job.block, job.frames - done)), false);
        input.constant = std::all_of(input.samples.begin(), input.samples.end(),
                                     [&](float v) { return memcmp(&v, &input.samples[0], sizeof v) == 0; });
        inputs.push_back(std::move(input));
    }
    return inputs;
}

void runModuleAlone(const render::RenderJob& job, const std::vector<Input>& inputs) {
    host::HostOptions options;
    options.buffer_size = job.block;
    options.record_calls = false;
    host::Instance instance(moduleFile(), options);
    instance.setSampleRate(static_cast<float>(job.rate));
    instance.setBlockSize(job.block);
    instance.connectPins();
    instance.open();
    std::vector<std::pair<float*, const float*>> varying;
    for (const Input& input : inputs) {
        float* buffer = instance.buffer(input.pin);
        if (input.constant) std::fill(buffer, buffer + job.block, input.samples[0]);
        else varying.push_back({buffer, input.samples.data()});
    }
    for (int64_t done = 0; done < job.frames; done += job.block) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(job.block, job.frames - done));
        for (const auto& [buffer, samples] : varying) memcpy(buffer, samples + done, sizeof(float) * count);
        instance.process(0, count);
    }
    benchmark::DoNotOptimize(instance.buffer(PIN_OUT)[0]);
}

using Clock = std::chrono::steady_clock;

// The module alone, the render job without its WAV and the job with it, one after the
// other in every round, in an order that turns from round to round: on a busy machine
// the three of one round see about the same conditions, so their differences hold far
// better than those of cases timed apart. Counters: nanoseconds per sample of the
// module alone, of the streams and gains, and of writing the WAV (all in real time: the
// WAV is written on a thread of its own while the render goes on), and the renderer's
// fixed cost per render in milliseconds.
void renderCost(benchmark::State& state, const std::string& demo_patch) {
    // The note at the patch's length and held for as long again: the difference between
    // the two, over the samples between, is the cost of a sample with the per-render
    // costs (the file, libsndfile, the threads) taken out; those are counted on their own.
    render::RenderJob jobs[2] = {steadyNote(demo_patch), steadyNote(demo_patch)};
    jobs[1].frames = 2 * jobs[0].frames;
    const std::vector<Input> inputs[2] = {inputsOf(jobs[0]), inputsOf(jobs[1])};
    // In memory where there is a tmpfs: the file system's own cost is not the renderer's.
    const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string out = folder + "/varlo-bench-" + std::to_string(getpid()) + ".wav";
    double seconds[2][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < 6; ++k) {
            const int turn = static_cast<int>((k + rounds) % 6);
            const int length = turn / 3, which = turn % 3;
            const render::RenderJob& job = jobs[length];
            const Clock::time_point start = Clock::now();
            if (which == 0) {
                runModuleAlone(job, inputs[length]);
            } else if (which == 1) {
                render::runRender(
                    moduleFile(), job, [](const float*, const float*, int32_t) {}, [](int64_t) {});
            } else {
                auto wav = std::make_unique<render::WavWriter>(out, static_cast<int32_t>(job.rate), render::SampleFormat::Float);
                render::runRender(
                    moduleFile(), job, [&](const float* l, const float* r, int32_t count) { wav->write(l, r, count); },
                    [](int64_t) {});
                wav->finish();
                seconds[length][which] += std::chrono::duration<double>(Clock::now() - start).count();
                // Written in full and closed, never put in place: the partial file goes,
                // untimed (a render puts it in place instead).
                continue;
            }
            seconds[length][which] += std::chrono::duration<double>(Clock::now() - start).count();
        }
        ++rounds;
    }
    const double per_round = 1.0 / static_cast<double>(std::max<int64_t>(1, rounds));
    const double between = static_cast<double>(jobs[1].frames - jobs[0].frames);
    double ns[3];
    for (int which = 0; which < 3; ++which) ns[which] = (seconds[1][which] - seconds[0][which]) * per_round / between * 1e9;
    state.counters["module_ns"] = ns[0];
    state.counters["streams_ns"] = ns[1] - ns[0];
    state.counters["wav_ns"] = ns[2] - ns[1];
    // What a render of the patch's length costs beyond its samples, on top of the module's.
    const double own_ms = (seconds[0][2] - seconds[0][0]) * per_round * 1e3;
    state.counters["fixed_ms"] = own_ms - (ns[2] - ns[0]) * static_cast<double>(jobs[0].frames) * 1e-6;
}

} // namespace

void registerRenderCost(const std::string& demo_patch) {
    benchmark::RegisterBenchmark("render_cost/steady_note", renderCost, demo_patch)->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace bench
