// Prints a digest of the instrument's stereo mix for fixed MIDI phrases, so that builds
// for different platforms can be compared to the bit: the instrument's own arithmetic
// (the bow's swing and roughness, envelopes, vibrato and its wander, the released
// strings' loop gain, the mix's filters and limiter) must give the same samples on every
// platform, as the module does.
//
// Usage: varlo_instrument_digest [MODULE_FILE]   (default: this build's module file)
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "instrument/instrument.h"
#include "tests/abi/digest.h"
#if defined(__wasm__)
#include "string_model/exports.h"
#endif

namespace {

using instrument::Event;

Event message(uint32_t frame, uint8_t status, uint8_t a, uint8_t b) { return {frame, 3, {status, a, b}}; }

// A phrase that touches every path of the voices: a melody with chords and a stolen
// string, bends, the mod wheel's vibrato with its delay and wander, aftertouch, the
// expression pedal and breath, volume, the sustain pedal and a slide.
std::vector<Event> phrase(double rate) {
    const auto at = [rate](double seconds) { return static_cast<uint32_t>(seconds * rate); };
    // clang-format off
    std::vector<Event> e = {
        message(at(0.0), 0x90, 55, 100),  message(at(0.0), 0xB0, 1, 127),    message(at(0.3), 0x90, 62, 80),
        message(at(0.5), 0xB0, 11, 70),   message(at(0.6), 0xB0, 11, 110),   message(at(0.7), 0xE0, 0, 80),
        message(at(0.8), 0x80, 55, 0),    message(at(0.8), 0xB0, 64, 127),   message(at(0.9), 0x90, 69, 120),
        message(at(1.0), 0xD0, 90, 0),    message(at(1.1), 0x80, 62, 0),     message(at(1.2), 0xB0, 2, 60),
        message(at(1.3), 0xB0, 74, 20),   message(at(1.4), 0xB0, 64, 0),     message(at(1.5), 0xB0, 7, 90),
        message(at(1.6), 0xE0, 0, 64),    message(at(1.7), 0x80, 69, 0),     message(at(1.8), 0x90, 76, 64),
    };
    // clang-format on
    for (int i = 0; i < 10; ++i) e.push_back(message(at(1.9 + 0.01 * i), 0x90, static_cast<uint8_t>(40 + 3 * i), 90));
    e.push_back(message(at(2.4), 0xB0, 123, 0));
    return e;
}

void render(instrument::Instrument& synth, const std::vector<Event>& events, int frames, Digest& left, Digest& right) {
    std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
    const int block = 97; // not a divisor of the instrument's chunk
    size_t next = 0;
    for (int done = 0; done < frames; done += block) {
        const int n = frames - done < block ? frames - done : block;
        std::vector<Event> here;
        while (next < events.size() && events[next].frame < static_cast<uint32_t>(done + n)) {
            Event e = events[next++];
            e.frame -= static_cast<uint32_t>(done);
            here.push_back(e);
        }
        synth.process(here.data(), static_cast<int>(here.size()), l.data() + done, r.data() + done, n);
    }
    for (int i = 0; i < frames; ++i) {
        left.add(l[static_cast<size_t>(i)]);
        right.add(r[static_cast<size_t>(i)]);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string module = argc > 1 ? argv[1] : VARLO_MODULE_PATH;
    const double rate = 44100.0;
    const int frames = static_cast<int>(3.2 * rate);
    const std::vector<Event> events = phrase(rate);
    std::vector<std::string> settings = {""};
    for (int i = 0; i < instrument::presetCount(); ++i) settings.push_back(instrument::preset(i).symbol);
    for (const std::string& setting : settings) {
        std::string error;
#if defined(__wasm__)
        // WebAssembly loads no module files: the page's build has the model linked in.
        std::unique_ptr<instrument::Instrument> synth = instrument::Instrument::create(
            host::ModuleFile::linked(module, getModuleProperties, makeModule, error), rate, error);
#else
        std::unique_ptr<instrument::Instrument> synth = instrument::Instrument::create(module, rate, error);
#endif
        if (!synth) {
            fprintf(stderr, "varlo_instrument_digest: %s\n", error.c_str());
            return 1;
        }
        if (!setting.empty()) synth->applyPreset(*instrument::findPreset(setting.c_str()));
        synth->set(instrument::CTL_VIBRATO_DELAY, 100.0f);
        synth->set(instrument::CTL_VIBRATO_DRIFT, 1.0f);
        Digest left, right;
        render(*synth, events, frames, left, right);
        printf("%-10s left %016llx (%lld non-zero)  right %016llx (%lld non-zero)\n",
               setting.empty() ? "defaults" : setting.c_str(), static_cast<unsigned long long>(left.hash),
               static_cast<long long>(left.nonzero), static_cast<unsigned long long>(right.hash),
               static_cast<long long>(right.nonzero));
    }
    return 0;
}
