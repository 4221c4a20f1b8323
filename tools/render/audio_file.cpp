#include "tools/render/audio_file.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <sndfile.h>

#include "tools/render/error.h"

namespace render {

namespace {
int formatCode(SampleFormat format) {
    switch (format) {
    case SampleFormat::Pcm24: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    case SampleFormat::Pcm16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case SampleFormat::Float: break;
    }
    return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}
} // namespace

WavWriter::WavWriter(const std::string& path, int32_t rate, SampleFormat format)
    : m_path(path), m_file(path), m_pcm(format != SampleFormat::Float) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = formatCode(format);
    m_sound = sf_open_fd(m_file.fd(), SFM_WRITE, &info, SF_FALSE);
    if (m_sound == nullptr) throw Error("cannot write " + path + ": " + sf_strerror(nullptr));
    // The PEAK chunk carries a time stamp: without it the same render gives the same bytes.
    sf_command(m_sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Beyond full scale PCM saturates rather than wraps around.
    sf_command(m_sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

WavWriter::~WavWriter() {
    if (m_sound != nullptr) sf_close(m_sound);
}

void WavWriter::write(const float* left, const float* right, int32_t count) {
    m_frames.resize(static_cast<size_t>(count) * 2);
    for (int32_t i = 0; i < count; ++i) {
        float pair[2] = {left[i], right[i]};
        for (float& v : pair) {
            if (!isfinite(v)) {
                ++m_non_finite;
                if (m_pcm) v = 0.0f;
                continue;
            }
            const double magnitude = fabs(static_cast<double>(v));
            if (magnitude > m_peak) m_peak = magnitude;
            if (magnitude > 1.0) ++m_clipped;
        }
        m_frames[2 * i] = pair[0];
        m_frames[2 * i + 1] = pair[1];
    }
    if (sf_writef_float(m_sound, m_frames.data(), count) != count)
        throw Error("cannot write " + m_path + ": " + sf_strerror(m_sound));
}

void WavWriter::finish() {
    const int status = sf_close(m_sound);
    m_sound = nullptr;
    if (status != 0) throw Error("cannot write " + m_path + ": " + sf_error_number(status));
}

AudioInput readAudioFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Error("cannot read " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error("cannot read " + path + ": not a regular file");
    FILE* probe = fopen(path.c_str(), "rb");
    if (probe == nullptr) throw Error("cannot read " + path + ": " + strerror(errno));
    fclose(probe);

    SF_INFO info{};
    SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
    if (sound == nullptr) throw Error(path + ": not an audio file (" + sf_strerror(nullptr) + ")");
    AudioInput input;
    input.rate = info.samplerate;
    input.channels = info.channels;
    std::vector<float> frames(static_cast<size_t>(4096) * static_cast<size_t>(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(sound, frames.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) input.samples.push_back(frames[static_cast<size_t>(i * info.channels)]);
    }
    const int status = sf_error(sound);
    sf_close(sound);
    if (status != 0) throw Error(path + ": cannot read its audio (" + sf_error_number(status) + ")");
    return input;
}

} // namespace render
