// Prints a digest of the module's outputs for fixed input streams, so that builds for
// different platforms can be compared to the bit (./run test compares the Windows DLL
// under Wine with both Linux builds). The streams are made from integer and basic float
// arithmetic only, never the C library's maths, so they are the same on every platform.
// The model's readable form (string_model/reference.h), built into this program, steps
// along on the same streams: every output sample of the module file must be its sample,
// bit for bit, on every platform.
//
// Usage: varlo_model_digest [MODULE_FILE]   (default: this build's module file)
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "host/host.h"
#include "tests/abi/digest.h"
#include "host/pins.h"
#include "string_model/reference.h"
#if defined(__wasm__)
#include "string_model/exports.h"
#endif

namespace {

using namespace host::pins;

struct Noise {
    uint32_t state;
    // Uniform in [-1, 1).
    double next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) * (1.0 / 8388608.0) - 1.0;
    }
};

// A sine-like wave of `hz` at sample `n`: two parabolas, from exact arithmetic.
double wave(double hz, int64_t n, double rate) {
    double phase = static_cast<double>(n) * hz / rate;
    phase -= static_cast<double>(static_cast<int64_t>(phase));
    const double x = 2.0 * phase - 1.0;
    return 4.0 * x * (1.0 - (x < 0 ? -x : x));
}

// Value of every input pin at sample n of a scene.
using Inputs = void (*)(int64_t n, double rate, Noise& noise, float* pins);

void steadyNote(int64_t, double, Noise&, float* p) {
    const float values[PIN_INPUTS] = {0.5f, 2.0f, 0.6f, 0.1f, 0.45f, 0.0f, 0.995f, 0.3f,
                                      0.5f, 0.2f, 0.7f, 0.1f, 0.2f, 0.2f, 0.5f, 0.6f};
    memcpy(p, values, sizeof values);
}

// Audio-rate modulation of the geometry while the bow's force and speed swell, with
// noise on "in".
void modulated(int64_t n, double rate, Noise& noise, float* p) {
    steadyNote(n, rate, noise, p);
    const double t = static_cast<double>(n) / rate;
    const double swell = t < 1.0 ? t : 2.0 - t;
    p[PIN_B_FORCE] = static_cast<float>(0.2 + 0.8 * swell);
    p[PIN_B_VEL] = static_cast<float>(1.0 + 2.5 * swell + 0.3 * wave(7.0, n, rate));
    p[PIN_PITCH] = static_cast<float>(0.45 + 0.02 * wave(5.3, n, rate) + 0.004 * wave(220.0, n, rate));
    p[PIN_B_POS] = static_cast<float>(0.12 + 0.08 * wave(1234.5, n, rate));
    p[PIN_BR_LEN] = static_cast<float>(0.2 + 0.15 * wave(110.0, n, rate));
    p[PIN_R_LEN] = static_cast<float>(0.25 + 0.2 * wave(3.1, n, rate) + 0.01 * wave(3001.0, n, rate));
    p[PIN_R_RATIO] = static_cast<float>(0.5 + 0.5 * wave(441.0, n, rate));
    p[PIN_IN] = static_cast<float>(0.01 * noise.next());
}

// Pitch and bow position swept through and beyond their ranges at another sample rate.
void sweeps(int64_t n, double rate, Noise& noise, float* p) {
    steadyNote(n, rate, noise, p);
    const double t = static_cast<double>(n) / (2.0 * rate); // 0 .. 1 over the scene
    p[PIN_B_FORCE] = 0.8f;
    p[PIN_B_VEL] = static_cast<float>(3.0 * noise.next());
    p[PIN_PITCH] = static_cast<float>(-0.2 + 1.4 * t);
    p[PIN_B_POS] = static_cast<float>(1.1 - 1.2 * t);
    p[PIN_S_LPF] = static_cast<float>(0.5 * t);
}

struct Scene {
    const char* name;
    Inputs inputs;
    float sample_rate;
    int64_t samples;
    int32_t max_block; // blocks of 1 .. max_block samples, chosen by the noise
};

const Scene SCENES[] = {
    {"steady", steadyNote, 44100.0f, 44100, 256},
    {"modulated", modulated, 44100.0f, 88200, 512},
    {"sweeps", sweeps, 48000.0f, 96000, 64},
};

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : VARLO_MODULE_PATH;
    std::string error;
#if defined(__wasm__)
    // WebAssembly loads no module files: the page's build has the model linked in.
    auto file = host::ModuleFile::linked(path, getModuleProperties, makeModule, error);
#else
    auto file = host::ModuleFile::load(path, error);
#endif
    if (!file) {
        fprintf(stderr, "varlo_model_digest: %s\n", error.c_str());
        return 2;
    }
    Digest all;
    int status = 0;
    for (const Scene& scene : SCENES) {
        host::HostOptions options;
        options.record_calls = false;
        host::Instance instance(*file, options);
        instance.setSampleRate(scene.sample_rate);
        instance.setBlockSize(scene.max_block);
        instance.connectPins();
        instance.open();
        auto readable = std::make_unique<reference::Model>();
        reference::open(*readable, scene.sample_rate);
        int64_t differ = 0;
        Noise inputs_noise{12345u};
        Noise block_noise{678u};
        Digest digest;
        float pins[PIN_INPUTS];
        reference::Outputs expected[512]; // a block's (at most 512 samples, as SCENES has them)
        static_assert(sizeof(reference::Inputs) == sizeof pins, "the inputs in pin order");
        for (int64_t n = 0; n < scene.samples;) {
            int32_t block = 1 + static_cast<int32_t>((block_noise.next() + 1.0) * 0.5 * scene.max_block);
            if (block > scene.max_block) block = scene.max_block;
            if (block > scene.samples - n) block = static_cast<int32_t>(scene.samples - n);
            for (int32_t s = 0; s < block; ++s) {
                scene.inputs(n + s, scene.sample_rate, inputs_noise, pins);
                for (int32_t pin = 0; pin < PIN_INPUTS; ++pin) instance.buffer(pin)[s] = pins[pin];
                reference::Inputs in;
                memcpy(&in, pins, sizeof in);
                expected[s] = reference::step(*readable, in);
            }
            instance.process(0, block);
            for (int32_t s = 0; s < block; ++s) {
                for (Pin pin : {PIN_OUT, PIN_R_OUT}) {
                    digest.add(instance.buffer(pin)[s]);
                    all.add(instance.buffer(pin)[s]);
                }
                const float want[2] = {expected[s].out, expected[s].r_out};
                if (memcmp(&instance.buffer(PIN_OUT)[s], &want[0], 4) != 0 ||
                    memcmp(&instance.buffer(PIN_R_OUT)[s], &want[1], 4) != 0) {
                    if (differ == 0) {
                        fprintf(stderr,
                                "varlo_model_digest: %s, sample %lld: the module gives %a, %a; the readable model "
                                "%a, %a\n",
                                scene.name, static_cast<long long>(n + s), instance.buffer(PIN_OUT)[s],
                                instance.buffer(PIN_R_OUT)[s], want[0], want[1]);
                    }
                    ++differ;
                }
            }
            n += block;
        }
        if (differ != 0) {
            printf("%-10s differs from the readable model at %lld samples\n", scene.name, static_cast<long long>(differ));
            status = 1;
        }
        printf("%-10s %016llx %lld nonzero\n", scene.name, static_cast<unsigned long long>(digest.hash),
               static_cast<long long>(digest.nonzero));
        // Silence would agree everywhere and prove nothing.
        if (digest.nonzero < scene.samples) status = 1;
    }
    printf("%-10s %016llx\n", "all", static_cast<unsigned long long>(all.hash));
    return status;
}
