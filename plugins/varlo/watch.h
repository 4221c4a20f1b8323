// What the audio thread hands the window: a picture of the strings and the output, through
// one single-producer, single-consumer ring. The audio side only copies into a slot and
// publishes it (no lock, no allocation, no system call) and drops the picture when the
// ring is full; with no window open it takes none at all.
#ifndef PLUGINS_VARLO_WATCH_H
#define PLUGINS_VARLO_WATCH_H

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "instrument/instrument.h"

namespace varlo_watch {

// A ring of `Capacity` items for one thread that pushes and one that pops. The two
// counters run on freely (unsigned wrap-around): their difference is the number of items
// held, which a power-of-two capacity keeps exact across the wrap.
template <typename T, uint32_t Capacity>
class SpscRing {
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "a power of two divides the counters' wrap");
    static_assert(std::is_trivially_copyable<T>::value, "items are copied in and out of their slots");
    static_assert(std::atomic<uint32_t>::is_always_lock_free, "the audio side may not lock");

public:
    // `first`: where both counters start (0; a test starts them just short of their wrap).
    explicit SpscRing(uint32_t first = 0) : m_head(first), m_tail(first) {}

    // The producer's side. False, and nothing stored, when the ring is full.
    bool push(const T& item) {
        const uint32_t head = m_head.load(std::memory_order_relaxed);
        if (head - m_tail.load(std::memory_order_acquire) == Capacity) return false;
        m_items[head & (Capacity - 1)] = item;
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }

    // The consumer's side. False when the ring is empty.
    bool pop(T& item) {
        const uint32_t tail = m_tail.load(std::memory_order_relaxed);
        if (m_head.load(std::memory_order_acquire) == tail) return false;
        item = m_items[tail & (Capacity - 1)];
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }

private:
    // Each counter on a cache line of its own, so the two threads do not share one.
    alignas(64) std::atomic<uint32_t> m_head;
    alignas(64) std::atomic<uint32_t> m_tail;
    T m_items[Capacity]{};
};

using instrument::Instrument;

// One picture: about a sixtieth of a second of playing.
struct Picture {
    Instrument::StringView strings[Instrument::kWatchedStrings];
    float peak[2];   // the largest magnitude on each output since the last picture
    bool limited;    // the limiter reduced the gain since the last picture
    uint32_t frames; // frames the picture covers
};

// How often the audio side takes a picture, and how many wait for the window: half a second.
constexpr double kPicturesPerSecond = 60.0;
constexpr uint32_t kPictures = 32;

// The plug-in's side of the window's view, owned by the plug-in. One window at a time
// takes the pictures (the ring has one consumer): it claims `watched` when it opens and
// lets it go when it closes; a second window on the same instance shows no picture.
struct Watch {
    std::atomic<bool> watched{false};
    SpscRing<Picture, kPictures> pictures;
};

// The audio side of a plug-in, one per instance: after each block it gathers the output's
// peaks and the limiter's work over a sixtieth of a second, then adds the strings and
// hands the picture on (dropped when the window is behind). With no window watching it
// does nothing but read the flag.
class Camera {
public:
    // At every activation: the rate sets how many frames a picture covers.
    void start(double sample_rate) {
        m_picture_every = static_cast<uint32_t>(sample_rate / kPicturesPerSecond);
        m_picture = Picture();
        m_limited_seen = 0;
    }

    // `left` or `right` may be null (an output the host left unconnected).
    void afterBlock(const Instrument& synth, const float* left, const float* right, uint32_t frames) {
        if (!m_watch.watched.load(std::memory_order_relaxed)) return;
        const float* outputs[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            if (outputs[c] == nullptr) continue;
            float peak = m_picture.peak[c];
            for (uint32_t i = 0; i < frames; ++i) peak = std::max(peak, static_cast<float>(fabs(outputs[c][i])));
            m_picture.peak[c] = peak;
        }
        const uint64_t limited = synth.limitedFrames();
        m_picture.limited = m_picture.limited || limited != m_limited_seen;
        m_limited_seen = limited;
        m_picture.frames += frames;
        if (m_picture.frames < m_picture_every) return;
        synth.watch(m_picture.strings);
        m_watch.pictures.push(m_picture);
        m_picture = Picture();
    }

    Watch& watch() { return m_watch; }

private:
    Watch m_watch;
    Picture m_picture{};            // the one being gathered
    uint32_t m_picture_every = 800; // frames a picture covers
    uint64_t m_limited_seen = 0;    // the limiter's count at the last block
};

// The watch of a plug-in instance as the window's binary reaches it: the framework hands
// the window its plug-in when both run in one process (DISTRHO_PLUGIN_WANT_DIRECT_ACCESS);
// the LV2 window gets the watch itself through the host's instance and data access. Null
// where the window cannot reach the plug-in (a host that runs it in another process).
Watch* watchOf(void* plugin_instance);

} // namespace varlo_watch

#endif
