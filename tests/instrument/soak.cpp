// A long run of the instrument offline: 48 kHz, odd block sizes, seeded random MIDI
// (notes, chords that steal, bends, MPE, aftertouch, slides, the pedal, CC 120/121/123)
// and control and preset changes, with NaN now and then on the input. Every block is
// checked: no NaN or infinity, nothing past full scale, no allocation in process().
// Poisoned strings are repaired between blocks, as the renderer does.
//   varlo-soak MODULE SECONDS SEED     prints one line of results; exit 1 on a fault
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "instrument/instrument.h"
#include "tests/support/count_allocations.h"

namespace {

struct Random {
    uint64_t state;
    uint32_t next(uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>((state >> 33) % n);
    }
};

instrument::Event message(uint32_t frame, int status, int a, int b) {
    return {frame, 3, {static_cast<uint8_t>(status), static_cast<uint8_t>(a & 0x7F), static_cast<uint8_t>(b & 0x7F)}};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODULE SECONDS SEED\n", argv[0]);
        return 2;
    }
    const double rate = 48000.0;
    const double seconds = atof(argv[2]);
    Random random{strtoull(argv[3], nullptr, 10) * 2654435761ull + 1};
    std::string error;
    auto synth = instrument::Instrument::create(argv[1], rate, error);
    if (!synth) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const uint64_t total = static_cast<uint64_t>(seconds * rate);
    std::vector<float> left(8192), right(8192), in(8192, 0.0f);
    std::vector<instrument::Event> events;
    events.reserve(64);
    uint64_t done = 0, blocks = 0, faults = 0;
    int repaired = 0;
    const clock_t started = clock();
    while (done < total) {
        const int frames = static_cast<int>(std::min<uint64_t>(total - done, 1 + 2 * random.next(4096))); // odd, 1 to 8191
        events.clear();
        const int count = static_cast<int>(random.next(12));
        for (int i = 0; i < count; ++i) {
            const uint32_t at = random.next(static_cast<uint32_t>(frames));
            const int channel = static_cast<int>(random.next(16));
            const int key = 24 + static_cast<int>(random.next(80));
            // clang-format off
            switch (random.next(16)) {
            case 0: case 1: case 2: case 3: events.push_back(message(at, 0x90 | channel, key, 1 + static_cast<int>(random.next(127)))); break;
            case 4: case 5: case 6: events.push_back(message(at, 0x80 | channel, key, 0)); break;
            case 7: { const int bend = static_cast<int>(random.next(16384)); events.push_back(message(at, 0xE0 | channel, bend, bend >> 7)); break; }
            case 8: events.push_back({at, 2, {static_cast<uint8_t>(0xD0 | channel), static_cast<uint8_t>(random.next(128)), 0}}); break;
            case 9: events.push_back(message(at, 0xA0 | channel, key, static_cast<int>(random.next(128)))); break;
            case 10: events.push_back(message(at, 0xB0 | channel, random.next(2) ? 1 : 74, static_cast<int>(random.next(128)))); break;
            case 11: events.push_back(message(at, 0xB0 | channel, 64, random.next(2) ? 127 : 0)); break;
            case 12: {
                static const int kModes[] = {120, 121, 123};
                const uint32_t which = random.next(20);
                if (which == 0) events.push_back(message(at, 0xB0 | channel, kModes[random.next(3)], 0));
                if (which == 1) { // RPN 0 or the MPE configuration message (RPN 6), or an NRPN
                    const int select = random.next(3) == 0 ? 99 : 101;
                    events.push_back(message(at, 0xB0 | channel, select, 0));
                    events.push_back(message(at, 0xB0 | channel, select - 1, random.next(2) ? 0 : 6));
                    events.push_back(message(at, 0xB0 | channel, 6, static_cast<int>(random.next(128))));
                    events.push_back(message(at, 0xB0 | channel, 38, static_cast<int>(random.next(128))));
                }
                break;
            }
            default: // a chord of up to twelve keys: stealing
                for (int k = static_cast<int>(random.next(12)); k >= 0; --k) events.push_back(message(at, 0x90, 30 + static_cast<int>(random.next(60)), 100));
                break;
            }
            // clang-format on
        }
        std::stable_sort(events.begin(), events.end(), [](const instrument::Event& a, const instrument::Event& b) { return a.frame < b.frame; });
        // Now and then a control, a preset or the MPE mode changes, or NaN reaches the input.
        const uint32_t change = random.next(64);
        if (change == 0) synth->applyPreset(instrument::preset(static_cast<int>(random.next(instrument::presetCount()))));
        else if (change < 4) {
            const int c = static_cast<int>(random.next(instrument::CTL_COUNT));
            const instrument::ControlInfo& info = instrument::controlInfo(c);
            synth->set(c, info.minimum + (info.maximum - info.minimum) * static_cast<float>(random.next(1001)) / 1000.0f);
        }
        const bool poison = random.next(200) == 0;
        if (poison) in[random.next(static_cast<uint32_t>(frames))] = NAN;

        count_allocations::counting(true);
        synth->process(events.data(), static_cast<int>(events.size()), left.data(), right.data(), frames, in.data());
        count_allocations::counting(false);
        if (poison) std::fill(in.begin(), in.end(), 0.0f);
        for (int s = 0; s < frames; ++s) {
            if (!(fabsf(left[s]) <= 1.0f) || !(fabsf(right[s]) <= 1.0f)) ++faults;
        }
        if (synth->needsRepair()) repaired += synth->repair();
        done += static_cast<uint64_t>(frames);
        ++blocks;
    }
    const double cpu = static_cast<double>(clock() - started) / CLOCKS_PER_SEC;
    const long allocations = count_allocations::calls();
    printf("audio_s %.0f blocks %llu cpu_s %.1f resets %u repaired %d limited_frames %llu bad_samples %llu allocations %ld\n",
           static_cast<double>(done) / rate, static_cast<unsigned long long>(blocks), cpu, synth->resets(), repaired,
           static_cast<unsigned long long>(synth->limitedFrames()), static_cast<unsigned long long>(faults), allocations);
    return faults == 0 && allocations == 0 ? 0 : 1;
}
