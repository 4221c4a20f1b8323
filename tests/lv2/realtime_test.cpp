// The plug-in's run() allocates nothing: this program replaces malloc, calloc, realloc,
// the aligned allocators, free and operator new/delete with counting versions (the
// plug-in and the module inside it resolve theirs to these), and counts only while a
// run() call is under way. Thousands of calls play note storms, stealing, bends, MPE,
// aftertouch, CC 120/121/123, tuning messages, preset changes and NaN on "in"; the worker's reopening
// of poisoned strings happens between calls, where a host's worker thread does it. A window
// watches all the while: run() takes its pictures, which are taken off between calls.
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include "lv2/watch_access.h"
#include "tests/support/count_allocations.h"
#include "tests/lv2/lilv_host.h"
#include "tests/support/signal.h"

namespace {

using lilv_host::Host;
using lilv_host::MidiEvent;

// The window's side of the watch of the instance under test, as the LV2 window reaches it.
varlo_watch::Watch* g_watch = nullptr;
long g_pictures = 0;

void countDuringRun(bool entering) {
    count_allocations::counting(entering);
    varlo_watch::Picture picture;
    while (!entering && g_watch != nullptr && g_watch->pictures.pop(picture)) ++g_pictures;
}

// Watches `host`'s instance, as the window does through instance and data access.
varlo_watch::Watch* watch(Host& host) {
    const auto* access = static_cast<const varlo_lv2::WatchAccess*>(host.extensionData(varlo_lv2::kWatchAccessUri));
    if (access == nullptr) return nullptr;
    varlo_watch::Watch* w = access->watch(host.handle());
    w->watched.store(true);
    return w;
}

// The counter counts: an allocation inside the window is seen.
TEST(Counter, SeesAnAllocationInTheWindow) {
    const long before = count_allocations::calls();
    countDuringRun(true);
    void* volatile p = malloc(16);
    free(p);
    int* volatile q = new int(3);
    delete q;
    countDuringRun(false);
    EXPECT_EQ(count_allocations::calls() - before, 4);
}

MidiEvent message(uint32_t frame, uint8_t status, int a, int b) {
    return {frame, {status, static_cast<uint8_t>(a & 0x7F), static_cast<uint8_t>(b & 0x7F)}};
}

// One second of everything at once, from seed `seed`.
void storm(Host& host, uint32_t seed) {
    std::vector<MidiEvent> events;
    std::vector<float> input(host.seconds(1.0), 0.0f);
    uint32_t state = seed;
    auto next = [&state](uint32_t n) { state = state * 1664525u + 1013904223u; return (state >> 8) % n; };
    for (int i = 0; i < 400; ++i) {
        const uint32_t at = next(host.seconds(1.0));
        const uint8_t channel = static_cast<uint8_t>(next(16));
        switch (next(10)) {
        case 0:
        case 1:
        case 2: events.push_back(message(at, 0x90 | channel, 30 + next(70), 1 + next(127))); break;
        case 3: events.push_back(message(at, 0x80 | channel, 30 + next(70), 0)); break;
        case 4: {
            const uint32_t bend = next(16384);
            events.push_back(message(at, 0xE0 | channel, bend & 0x7F, bend >> 7));
            break;
        }
        case 5: events.push_back(message(at, 0xD0 | channel, next(128), 0)); break;
        case 6: events.push_back(message(at, 0xA0 | channel, 30 + next(70), next(128))); break;
        case 7: events.push_back(message(at, 0xB0 | channel, next(2) ? 1 : 74, next(128))); break;
        case 8: events.push_back(message(at, 0xB0 | channel, 64, next(2) ? 127 : 0)); break;
        default: {
            const int numbers[] = {120, 121, 123};
            events.push_back(message(at, 0xB0 | channel, numbers[next(3)], 0));
            break;
        }
        }
    }
    // Tuning messages: single notes and both scale/octave forms, read in the host's buffer.
    for (int i = 0; i < 20; ++i) {
        MidiEvent e{next(host.seconds(1.0)), {0, 0, 0}, {0xF0, 0x7F, 0x7F, 0x08}};
        const uint32_t form = next(3);
        if (form == 0) {
            e.sysex.insert(e.sysex.end(), {0x02, 0x00, 0x02});
            for (int k = 0; k < 2; ++k) e.sysex.insert(e.sysex.end(), {uint8_t(30 + next(70)), uint8_t(next(128)), uint8_t(next(128)), uint8_t(next(128))});
        } else {
            e.sysex.insert(e.sysex.end(), {uint8_t(form == 1 ? 0x08 : 0x09), 0x03, 0x7F, 0x7F});
            for (int c = 0; c < (form == 1 ? 12 : 24); ++c) e.sysex.push_back(uint8_t(next(128)));
        }
        e.sysex.push_back(0xF7);
        events.push_back(e);
    }
    // A tuning file set through its parameter, now and then: run() hands the path to the
    // worker (when there is one), which reads it between run() calls.
    if (seed % 3 == 0) {
        struct ScaleFile {
            std::string path = "/tmp/varlo-realtime-test-" + std::to_string(getpid()) + ".scl";
            ScaleFile() {
                FILE* f = fopen(path.c_str(), "w");
                fputs("5-tone equal temperament\n5\n240.0\n480.0\n720.0\n960.0\n2/1\n", f);
                fclose(f);
            }
            ~ScaleFile() { remove(path.c_str()); }
        };
        static const ScaleFile scale;
        events.push_back(host.setPath(next(host.seconds(1.0)), "urn:varlo:string#tuning", seed % 2 ? scale.path : ""));
    }
    std::sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.frame < b.frame; });
    for (int i = 0; i < 6; ++i) input[next(static_cast<uint32_t>(input.size()))] = i % 2 ? NAN : INFINITY;
    // A chord of twelve at one frame: four of them steal.
    for (int k = 0; k < 12; ++k) events.insert(events.begin(), message(0, 0x90, 40 + 3 * k, 127));
    host.render(host.seconds(1.0), events, &input);
}

class RunAllocates : public testing::TestWithParam<bool> {};

TEST_P(RunAllocates, Nothing) {
    const bool worker = GetParam();
    for (uint32_t block : {1u, 64u, 333u, 1024u}) {
        Host host(48000.0, block, {}, worker);
        ASSERT_TRUE(host.valid());
        host.around_run = &countDuringRun;
        g_watch = watch(host);
        ASSERT_NE(g_watch, nullptr) << "no watch to reach through the plug-in's extension data";
        g_pictures = 0;
        const long before = count_allocations::calls();
        const int seconds = block == 1 ? 1 : 6;
        const std::vector<std::string> presets = lilv_host::presetUris();
        for (int s = 0; s < seconds; ++s) {
            host.preset(presets[static_cast<size_t>(s) % presets.size()]); // between run() calls, as a host does
            host.set("mpe", static_cast<float>(s % 2));
            storm(host, 1000u * block + static_cast<uint32_t>(s));
        }
        EXPECT_EQ(count_allocations::calls() - before, 0) << "allocations in run() at a block of " << block;
        EXPECT_TRUE(signal_check::allFinite(host.out) && signal_check::allFinite(host.r_out));
        double peak = 0.0;
        for (float x : host.out) peak = std::max(peak, fabs(static_cast<double>(x)));
        for (float x : host.r_out) peak = std::max(peak, fabs(static_cast<double>(x)));
        EXPECT_LE(peak, 1.0);
        EXPECT_GT(host.get("resets"), 0.0f) << "the NaN reached no string";
        if (worker) EXPECT_GT(host.work_done, 0);
        else EXPECT_EQ(host.work_done, 0);
        // A picture for each sixtieth of a second (800 frames) or the whole blocks that
        // first reach it, every one taken off between calls.
        const uint32_t per_picture = (800 + block - 1) / block * block;
        EXPECT_NEAR(static_cast<double>(g_pictures), 48000.0 * seconds / per_picture, 2.0);
        g_watch = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWorker, RunAllocates, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "worker" : "no_worker"; });

} // namespace
