// The voices the benchmarks time: varlo driven through its module file by our host
// layer, as a host would, and STK's bowed string, both sustaining the same note.
#ifndef BENCH_VOICES_H
#define BENCH_VOICES_H

#include <stdint.h>
#include <stdlib.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <stk/Bowed.h>
#include <stk/Stk.h>

#include "host/host.h"
#include "host/pins.h"

namespace bench {

constexpr float SAMPLE_RATE = 44100.0f;
constexpr int32_t BLOCK = 64;

using namespace host::pins;

// A sustained note (sample values; 10 V is 1.0): "pitch" 0.3 (110 Hz), "b.pos" 0.1,
// "s.feed" 0.995, the bow down with force and velocity 1; every other input at its
// default text.
constexpr float SUSTAINED_NOTE[PIN_INPUTS] = {1.0f, 1.0f, 0.6f, 0.1f, 0.3f, 0.0f, 0.995f, 0.0f,
                                              0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.2f, 0.5f, 0.6f};
constexpr double NOTE_HZ = 110.0;

// A player's vibrato on the sustained note: 5.5 Hz, about +-14 cents, one period of
// samples (the pattern repeats with a step of at most one sample a period).
constexpr double VIBRATO_HZ = 5.5;
constexpr double VIBRATO_CENTS = 14.0;
inline int32_t vibratoLength() { return static_cast<int32_t>(SAMPLE_RATE / VIBRATO_HZ); }
inline double vibratoCents(int32_t i) {
    return VIBRATO_CENTS * sin(2.0 * M_PI * VIBRATO_HZ * static_cast<double>(i) / SAMPLE_RATE);
}

inline std::string modulePath() {
    const char* from_environment = getenv("VARLO_MODULE");
    return from_environment != nullptr && *from_environment != '\0' ? from_environment : VARLO_MODULE_PATH;
}

// The module file, loaded once; exits with a message if it cannot be.
host::ModuleFile& moduleFile();

// One instance of the module with its own sixteen input streams and two outputs.
class VarloVoice {
public:
    explicit VarloVoice(host::ModuleFile& file) : m_instance(file, options()) {
        m_instance.setSampleRate(SAMPLE_RATE);
        m_instance.setBlockSize(BLOCK);
        m_instance.connectPins();
        for (int32_t pin = 0; pin < PIN_INPUTS; ++pin) m_instance.fill(pin, SUSTAINED_NOTE[pin]);
        m_instance.open();
    }
    // The geometry's worst case: the five watched pins change at every sample (and from
    // the end of one block to the start of the next).
    void modulateGeometry() {
        const int32_t pins[] = {PIN_PITCH, PIN_B_POS, PIN_BR_LEN, PIN_R_LEN, PIN_R_RATIO};
        for (int32_t pin : pins) {
            float* buffer = m_instance.buffer(pin);
            for (int32_t i = 0; i < BLOCK; ++i) buffer[i] = SUSTAINED_NOTE[pin] * (1.0f + 0.001f * static_cast<float>(i % 7));
            if (buffer[BLOCK - 1] == buffer[0]) buffer[BLOCK - 1] *= 1.0001f;
        }
    }
    // "pitch" with the vibrato: a new value at every sample; 0.1 of "pitch" is 1200 cents.
    void vibrato() {
        m_vibrato.resize(static_cast<size_t>(vibratoLength()));
        for (int32_t i = 0; i < vibratoLength(); ++i) {
            m_vibrato[static_cast<size_t>(i)] =
                static_cast<float>(SUSTAINED_NOTE[PIN_PITCH] + vibratoCents(i) / 12000.0);
        }
    }
    void block() {
        if (!m_vibrato.empty()) {
            float* pitch = m_instance.buffer(PIN_PITCH);
            for (int32_t i = 0; i < BLOCK; ++i) {
                pitch[i] = m_vibrato[m_at];
                if (++m_at == m_vibrato.size()) m_at = 0;
            }
        }
        m_instance.process(0, BLOCK);
    }
    const float* out() { return m_instance.buffer(PIN_OUT); }
    host::Instance& instance() { return m_instance; }

private:
    static host::HostOptions options() {
        host::HostOptions o;
        o.buffer_size = BLOCK;
        o.record_calls = false;
        return o;
    }
    host::Instance m_instance;
    std::vector<float> m_vibrato;
    size_t m_at = 0;
};

// STK's bowed string on the same note at the same rate, ticked a block at a time.
class StkVoice {
public:
    StkVoice() : m_frames(BLOCK, 1) {
        stk::Stk::setSampleRate(SAMPLE_RATE);
        m_bowed = std::make_unique<stk::Bowed>();
        m_bowed->noteOn(NOTE_HZ, 0.8);
    }
    // The same vibrato through setFrequency before every sample, from a table.
    void vibrato() {
        m_vibrato.resize(static_cast<size_t>(vibratoLength()));
        for (int32_t i = 0; i < vibratoLength(); ++i) {
            m_vibrato[static_cast<size_t>(i)] = NOTE_HZ * pow(2.0, vibratoCents(i) / 1200.0);
        }
    }
    void block() {
        if (m_vibrato.empty()) {
            m_bowed->tick(m_frames);
            return;
        }
        for (int32_t i = 0; i < BLOCK; ++i) {
            m_bowed->setFrequency(m_vibrato[m_at]);
            if (++m_at == m_vibrato.size()) m_at = 0;
            m_frames[static_cast<size_t>(i)] = m_bowed->tick();
        }
    }
    const stk::StkFrames& out() const { return m_frames; }

private:
    std::unique_ptr<stk::Bowed> m_bowed;
    stk::StkFrames m_frames;
    std::vector<double> m_vibrato;
    size_t m_at = 0;
};

} // namespace bench

#endif
