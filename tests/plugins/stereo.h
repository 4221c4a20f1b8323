// What the plug-in hosts compare: two channels of samples, and the instrument itself (the
// model linked in, as in the plug-ins) playing the same events in the same blocks.
#ifndef TESTS_PLUGINS_STEREO_H
#define TESTS_PLUGINS_STEREO_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "instrument/instrument.h"
#include "string_model/exports.h"

namespace stereo {

struct Stereo {
    std::vector<float> left, right;
};

inline double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p = std::max(p, static_cast<double>(fabsf(v)));
    return p;
}

inline void expectSameBits(const Stereo& a, const Stereo& b, const char* what) {
    ASSERT_EQ(a.left.size(), b.left.size());
    for (size_t i = 0; i < a.left.size(); ++i) {
        if (memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 || memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0) {
            FAIL() << what << ": first differs at frame " << i << " (" << a.left[i] << ", " << a.right[i] << " against "
                   << b.left[i] << ", " << b.right[i] << ")";
        }
    }
}

// `events` (frames from the start) played by a fresh instrument at `rate` in blocks of
// `block` frames, after `setUp` (a preset, controls) when given.
inline Stereo instrumentPlays(const std::vector<instrument::Event>& events, uint32_t frames, uint32_t block, double rate,
                              const std::function<void(instrument::Instrument&)>& setUp = {}) {
    std::string error;
    auto module = host::ModuleFile::linked("varlo (linked in)", &getModuleProperties, &makeModule, error);
    auto synth = module ? instrument::Instrument::create(std::move(module), rate, error) : nullptr;
    EXPECT_TRUE(synth) << error;
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    if (!synth) return out;
    if (setUp) setUp(*synth);
    for (uint32_t start = 0; start < frames; start += block) {
        const uint32_t n = std::min(block, frames - start);
        std::vector<instrument::Event> part;
        for (instrument::Event e : events) {
            if (e.frame >= start && e.frame < start + n) {
                e.frame -= start;
                part.push_back(e);
            }
        }
        synth->process(part.data(), static_cast<int>(part.size()), &out.left[start], &out.right[start], static_cast<int>(n));
    }
    return out;
}

} // namespace stereo

#endif
