// Every byte the module reads or writes while it processes lies inside its own instance,
// whatever the geometry pins, "s.lpf" and the sample rate carry, in blocks of every size
// (so every path of the loop runs). The instance lives where this program puts it: the
// program's own operator new gives every large allocation pages of its own, with a page
// that cannot be read or written right before and right after, and canary bytes in the
// slack between the object and a guard page. A read or write outside the instance on the
// guarded side ends the program with a message; a write into the slack changes a
// canary. Each test runs twice: with the object against the page after it and against
// the page before it.
//
// This is a program of its own, since it replaces the global operator new (the module
// file's allocations are bound to the program's definition by the dynamic loader).
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "tests/hostile/voice.h"

namespace {

constexpr size_t LARGE = 64 * 1024; // the instance is over 256 KiB; the pin table and the test's own are far smaller
constexpr unsigned char CANARY = 0xA5;
constexpr int MAX_REGIONS = 8;

struct Region {
    char* base = nullptr; // the leading guard page
    size_t length = 0;    // guard pages included
    char* usable = nullptr;
    size_t usable_length = 0;
    char* object = nullptr;
    size_t size = 0;
};

Region g_regions[MAX_REGIONS];
bool g_against_the_end = true; // where the object sits in its pages
int g_large_allocations = 0;

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void* guardedAllocation(size_t size) {
    for (Region& r : g_regions) {
        if (r.base != nullptr) continue;
        const size_t p = page();
        const size_t usable = (size + p - 1) / p * p;
        void* base = mmap(nullptr, usable + 2 * p, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        r.base = static_cast<char*>(base);
        r.length = usable + 2 * p;
        r.usable = r.base + p;
        r.usable_length = usable;
        mprotect(r.base, p, PROT_NONE);
        mprotect(r.usable + usable, p, PROT_NONE);
        // The object's memory holds garbage, as a reused heap block would; the slack is canaries.
        memset(r.usable, CANARY, usable);
        const size_t aligned = (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
        r.object = g_against_the_end ? r.usable + usable - aligned : r.usable;
        r.size = size;
        ++g_large_allocations;
        return r.object;
    }
    return nullptr;
}

void* allocate(size_t size) {
    if (size >= LARGE) return guardedAllocation(size);
    return malloc(size == 0 ? 1 : size);
}

void release(void* p) {
    for (Region& r : g_regions) {
        if (r.base != nullptr && p == r.object) {
            munmap(r.base, r.length);
            r = Region{};
            return;
        }
    }
    free(p);
}

// The first canary byte outside an object that is no longer CANARY, or null.
const char* brokenCanary() {
    for (const Region& r : g_regions) {
        if (r.base == nullptr) continue;
        for (const char* c = r.usable; c < r.object; ++c) {
            if (static_cast<unsigned char>(*c) != CANARY) return c;
        }
        for (const char* c = r.object + r.size; c < r.usable + r.usable_length; ++c) {
            if (static_cast<unsigned char>(*c) != CANARY) return c;
        }
    }
    return nullptr;
}

bool guarded(const void* p) {
    for (const Region& r : g_regions) {
        if (r.base != nullptr && p >= r.object && p < r.object + r.size) return true;
    }
    return false;
}

// A read or write that reaches a guard page says so before the program ends.
void onFault(int, siginfo_t* info, void*) {
    char message[160];
    const bool on_guard = [&] {
        for (const Region& r : g_regions) {
            const char* at = static_cast<const char*>(info->si_addr);
            const bool before = at >= r.base && at < r.usable;
            const bool after = at >= r.usable + r.usable_length && at < r.base + r.length;
            if (r.base != nullptr && (before || after)) return true;
        }
        return false;
    }();
    const int n = snprintf(message, sizeof message, "%s at %p\n",
                           on_guard ? "a read or write outside the instance reached a guard page" : "segmentation fault",
                           info->si_addr);
    if (n > 0) (void)!write(2, message, static_cast<size_t>(n));
    _exit(1);
}

const bool g_fault_reported = [] {
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, nullptr) == 0;
}();

} // namespace

void* operator new(size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace hostile;

const float HOSTILE[] = {NaN, INF, -INF, 3.4028235e38f, -3.4028235e38f, 1e10f, -1e10f, 2147483648.0f, -2147483904.0f,
                         8191.0f, 8192.0f, 163.84f, 26.0f, 25.0f, -1.0f, -0.0f, 0.0f, 1e-40f, 0.02f, 0.1f, 0.5f,
                         0.9f, 1.0f, 1.5f};
const Pin GEOMETRY[] = {PIN_PITCH, PIN_B_POS, PIN_S_LPF, PIN_BR_LEN, PIN_R_LEN, PIN_R_RATIO};
// Sizes that start blocks at every alignment of the packed paths, and long runs.
const int32_t BLOCKS[] = {1, 2, 3, 4, 5, 7, 8, 9, 64, 257, 1000};

class GuardedInstance : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { g_against_the_end = GetParam(); }

    // A voice whose instance is in guarded pages, or a failure.
    std::unique_ptr<Voice> guardedVoice(float rate) {
        const int before = g_large_allocations;
        auto voice = std::make_unique<Voice>(host::HostOptions{}, rate);
        EXPECT_EQ(g_large_allocations, before + 1) << "makeModule did not take its memory from this program";
        EXPECT_TRUE(guarded(voice->instance().link())) << "the instance is not in guarded pages";
        return voice;
    }

    // Plays `samples` of `signal` in blocks of every size in turn, and after each block
    // checks the canaries and that the pin variables still hold the host's buffers.
    void playChecked(Voice& voice, const Signal& signal, int32_t samples) {
        const auto& pins = voice.instance().pins();
        for (int32_t done = 0, b = 0; done < samples; ++b) {
            const int32_t block = std::min(BLOCKS[b % (sizeof BLOCKS / sizeof BLOCKS[0])], samples - done);
            voice.play(signal, block);
            done += block;
            const char* broken = brokenCanary();
            ASSERT_EQ(broken, nullptr) << "a byte outside the instance was written, by sample " << done;
            for (size_t i = 0; i < pins.size(); ++i) {
                ASSERT_EQ(*static_cast<float* const*>(pins[i].variable_ptr), voice.instance().buffer(static_cast<int32_t>(i)))
                    << "pin variable " << i << " changed, by sample " << done;
            }
        }
    }
};

TEST_P(GuardedInstance, AnyGeometryAtAnyRateStaysInsideTheInstance) {
    const float rates[] = {44100.0f, 0.0f, -48000.0f, NaN, INF, 3.4028235e38f, 1e-45f, 8000.0f};
    for (float rate : rates) {
        std::mt19937 random(2024);
        // Each geometry pin jumps among hostile values at random moments; the string is bowed.
        std::vector<std::vector<float>> streams(PIN_INPUTS, std::vector<float>(4096, 0.0f));
        const Patch patch;
        for (int32_t pin = 0; pin < PIN_INPUTS; ++pin) std::fill(streams[pin].begin(), streams[pin].end(), patch.value[pin]);
        for (Pin pin : GEOMETRY) {
            float v = patch.value[pin];
            for (float& s : streams[pin]) {
                if (random() % 16 == 0) v = HOSTILE[random() % (sizeof HOSTILE / sizeof HOSTILE[0])];
                s = v;
            }
        }
        auto voice = guardedVoice(rate);
        voice->open();
        playChecked(
            *voice, [&](int32_t pin, int64_t t) { return streams[pin][static_cast<size_t>(t) % 4096]; }, 4096);
        if (HasFatalFailure()) return;
    }
}

// The extremes one at a time, held long enough for every line to wrap.
TEST_P(GuardedInstance, EachExtremeHeldStaysInsideTheInstance) {
    for (Pin pin : GEOMETRY) {
        for (float value : {INF, -INF, 3.4028235e38f, -3.4028235e38f, NaN, 0.0f, 8192.0f, -1.0f}) {
            auto voice = guardedVoice(44100.0f);
            voice->open();
            playChecked(*voice, burst(steady(Patch()), pin, value, 100, 9000), 9200);
            if (HasFatalFailure()) return;
        }
    }
}

// "b.pos" set while "pitch" is still 0.0 after open: the split of a string of length 0,
// whose near segment comes out as -1 sample.
TEST_P(GuardedInstance, ABowPositionBeforeAnyPitchStaysInsideTheInstance) {
    for (float bow : {0.3f, -5.0f, 1e30f, INF}) {
        auto voice = guardedVoice(44100.0f);
        voice->open();
        playChecked(*voice, steady(Patch().with(PIN_PITCH, 0.0f).with(PIN_B_POS, bow)), 9000);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Placements, GuardedInstance, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AgainstThePageAfter" : "AgainstThePageBefore");
                         });

// The guard itself: a write just past the object's end, or just before its start, is seen.
TEST(GuardedPages, CatchAStrayByteOnEitherSide) {
    for (bool against_the_end : {true, false}) {
        g_against_the_end = against_the_end;
        volatile char* object = static_cast<char*>(operator new(LARGE + 8, std::nothrow));
        ASSERT_TRUE(guarded(const_cast<char*>(object)));
        if (against_the_end) {
            EXPECT_EQ(brokenCanary(), nullptr);
            object[-1] = 0; // the slack lies before the object
            EXPECT_EQ(brokenCanary(), const_cast<char*>(object) - 1);
            EXPECT_DEATH(object[LARGE + 8 + 8] = 1, "");
        } else {
            object[LARGE + 8] = 0;
            EXPECT_EQ(brokenCanary(), const_cast<char*>(object) + LARGE + 8);
            EXPECT_DEATH(object[-1] = 1, "");
        }
        operator delete(const_cast<char*>(object));
    }
}

} // namespace
