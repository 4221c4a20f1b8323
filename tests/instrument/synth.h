// The instrument library as its users drive it: made from the built module file, played
// with MIDI events at frames, rendered to two channels.
#ifndef TESTS_INSTRUMENT_SYNTH_H
#define TESTS_INSTRUMENT_SYNTH_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "instrument/instrument.h"
#include "tests/support/module_under_test.h"

namespace synth_test {

using instrument::Event;

struct Stereo {
    std::vector<float> left, right;
    // Takes the largest magnitude over both channels, 0 when nothing has been rendered. A NaN
    // sample does not show here: std::max(p, NaN) keeps p because the comparison is false.
    double peak() const {
        double p = 0.0;
        for (float x : left) p = std::max(p, static_cast<double>(x < 0 ? -x : x));
        for (float x : right) p = std::max(p, static_cast<double>(x < 0 ? -x : x));
        return p;
    }
};

// The channel, 0 to 15, goes into the low four bits of the status byte: 0x90 | 2 gives 0x92.
inline Event note(uint32_t frame, int key, int velocity = 100, int channel = 0) {
    return {frame, 3, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)}};
}
inline Event off(uint32_t frame, int key, int channel = 0) {
    return {frame, 3, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0}};
}
inline Event cc(uint32_t frame, int number, int value, int channel = 0) {
    return {frame, 3, {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(number), static_cast<uint8_t>(value)}};
}
// Splits the 14-bit value into two 7-bit data bytes, low one first: the centre 8192 becomes 0x00,
// 0x40.
inline Event bend(uint32_t frame, int value, int channel = 0) { // value 0 .. 16383
    return {frame, 3, {static_cast<uint8_t>(0xE0 | channel), static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>(value >> 7)}};
}
inline Event pressure(uint32_t frame, int value, int channel = 0) {
    // This message has a single data byte, so the size is 2 and the last array element is only
    // filler.
    return {frame, 2, {static_cast<uint8_t>(0xD0 | channel), static_cast<uint8_t>(value), 0}};
}
inline Event keyPressure(uint32_t frame, int key, int value, int channel = 0) {
    return {frame, 3, {static_cast<uint8_t>(0xA0 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(value)}};
}

class Synth {
public:
    // Failures are recorded without ending the test, so callers check valid() before using the
    // instrument. An unknown preset name also records a failure, yet leaves the instrument in
    // place and valid() true.
    explicit Synth(double rate = 48000.0, const char* preset = nullptr) : m_rate(rate) {
        std::string error;
        m_synth = instrument::Instrument::create(testing_support::modulePath(), rate, error);
        if (!m_synth) ADD_FAILURE() << error;
        if (m_synth && preset != nullptr) {
            const instrument::Preset* p = instrument::findPreset(preset);
            if (p == nullptr) ADD_FAILURE() << "no preset " << preset;
            else m_synth->applyPreset(*p);
        }
    }
    bool valid() const { return m_synth != nullptr; }
    instrument::Instrument& operator*() { return *m_synth; }
    instrument::Instrument* operator->() { return m_synth.get(); }
    uint32_t seconds(double s) const { return static_cast<uint32_t>(s * m_rate); }
    double rate() const { return m_rate; }

    // Renders `frames` more samples in blocks of `block`, with `events` at frames counted
    // from the start of this call, appending to `played`; `in` feeds the input.
    Stereo& render(uint32_t frames, std::vector<Event> events = {}, uint32_t block = 256, const std::vector<float>* in = nullptr) {
        // The loop below hands out events in one forward pass, so they must be in frame order; the
        // stable sort keeps events on the same frame in the order the caller gave them.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
        std::vector<float> left(block), right(block);
        size_t next = 0;
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(block, frames - done);
            std::vector<Event> now;
            // Takes the events that fall before this block's end and makes their frames relative
            // to its start. With blocks of 256, an event at 300 goes to the second block as frame
            // 44. Events at or beyond `frames` are not sent.
            for (; next < events.size() && events[next].frame < done + n; ++next) {
                Event e = events[next];
                e.frame -= done;
                now.push_back(e);
            }
            m_synth->process(now.data(), static_cast<int>(now.size()), left.data(), right.data(), static_cast<int>(n),
                             in != nullptr ? in->data() + done : nullptr);
            played.left.insert(played.left.end(), left.begin(), left.begin() + n);
            played.right.insert(played.right.end(), right.begin(), right.begin() + n);
            done += n;
        }
        // The whole recording since construction, not just this call's part.
        return played;
    }

    Stereo played;

private:
    double m_rate;
    std::unique_ptr<instrument::Instrument> m_synth;
};

} // namespace synth_test

#endif
