/*
 * Streams a rendered two-channel signal to a WAV file, and reads the first channel of an audio
 * file into memory. The writer works with two buffers: write() fills one while its thread
 * interleaves, measures and writes the other, and flush() swaps them once the thread is idle.
 * m_handed says whose turn it is: above zero, the handed frames belong to the thread; at zero, to
 * the caller. finish() hands over the remainder, joins the thread and closes the sound file, so it
 * must come before the tallies are read or the file is committed. Failures in the thread are
 * stored as text and thrown on the caller's side.
 */
#include "tools/render/audio_file.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <system_error>

#include <sndfile.h>

#include "tools/render/error.h"
#include "tools/render/interrupt.h"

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

WavWriter::WavWriter(const std::string& path, int32_t rate, SampleFormat format, bool stale_removed)
    : m_path(path), m_file(path, stale_removed), m_pcm(format != SampleFormat::Float) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = formatCode(format);
    // SF_FALSE leaves the descriptor open when libsndfile closes its handle: it stays with m_file,
    // which still needs it after finish().
    m_sound = sf_open_fd(m_file.fd(), SFM_WRITE, &info, SF_FALSE);
    if (m_sound == nullptr) throw Error("cannot write " + path + ": " + sf_strerror(nullptr));
    // The PEAK chunk carries a time stamp: without it the same render gives the same bytes.
    sf_command(m_sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Beyond full scale PCM saturates rather than wraps around.
    sf_command(m_sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Both buffers get their full size here; later swaps exchange only their storage, so handing
    // over a block allocates nothing and copies no samples.
    for (Frames* frames : {&m_filling, &m_handed_frames}) {
        frames->left.resize(BUFFERED_FRAMES);
        frames->right.resize(BUFFERED_FRAMES);
    }
    m_interleaved.resize(2 * BUFFERED_FRAMES);
    try {
        SignalsHeld held; // the thread starts with SIGINT and SIGTERM held: the main thread takes them
        m_thread = std::thread(&WavWriter::writing, this);
    } catch (const std::system_error& e) {
        // The destructor does not run for an object whose constructor throws, so the handle has to
        // be closed here.
        sf_close(m_sound);
        throw Error("cannot write " + path + ": no thread to write it (" + e.what() + ")");
    }
}

WavWriter::~WavWriter() {
    // The thread uses m_sound, so it must have ended before the handle is closed. Without a
    // finish(), a block already handed over is still written, but frames waiting in m_filling are
    // dropped.
    stopWriting();
    if (m_sound != nullptr) sf_close(m_sound);
}

namespace {

// Interleaves `count` frames (at most BUFFERED_FRAMES: the lane counts cannot overflow)
// and adds them to `tally`, zeroing the non-finite ones when `zero_non_finite`. In SSE2
// where there is SSE2 (both x86 builds), four samples at a time: a block whose samples
// are all finite and within full scale, as a render's are, is only checked for that;
// another is counted in full.
void interleave(const float* left, const float* right, int32_t count, bool zero_non_finite, float* frames,
                WavWriter::Tally& tally) {
    // Stays 0 when the quick pass turns the block down, which is what sends it to the counting
    // pass below.
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128 magnitude_bits = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // Rounded down to a multiple of four: of 10 frames, 8 go through the vector code and the last
    // 2 through the plain loop at the end.
    const int32_t whole = count & ~3;
    {
        // Beyond full scale or not finite: the magnitude's bits above 1.0f's.
        const __m128i one_bits = _mm_set1_epi32(0x3f800000);
        __m128 peak = _mm_setzero_ps();
        __m128i beyond = _mm_setzero_si128();
        for (int32_t j = 0; j < whole; j += 4) {
            const __m128 l = _mm_loadu_ps(left + j), r = _mm_loadu_ps(right + j);
            const __m128 ml = _mm_and_ps(l, magnitude_bits), mr = _mm_and_ps(r, magnitude_bits);
            // With the sign bit cleared, floats order as their bits do as integers, so one integer
            // comparison catches large values, infinities and NaN alike. Exactly 1.0 is not
            // greater and passes.
            beyond = _mm_or_si128(beyond, _mm_or_si128(_mm_cmpgt_epi32(_mm_castps_si128(ml), one_bits),
                                                       _mm_cmpgt_epi32(_mm_castps_si128(mr), one_bits)));
            peak = _mm_max_ps(peak, _mm_max_ps(ml, mr));
            // The low halves give l0 r0 l1 r1, the high halves l2 r2 l3 r3.
            _mm_storeu_ps(frames + 2 * j, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(frames + 2 * j + 4, _mm_unpackhi_ps(l, r));
        }
        // Nothing to zero or count, so the frames stored above stand as they are. Otherwise the
        // tally is still untouched, and the second pass overwrites those frames without counting a
        // sample twice.
        if (_mm_movemask_epi8(beyond) == 0) {
            float lanes[4];
            _mm_storeu_ps(lanes, peak);
            tally.peak = std::max(tally.peak, std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])));
            i = whole;
        }
    }
    if (i == 0 && whole > 0) {
        const __m128i exponent = _mm_set1_epi32(0x7f800000);
        const __m128 one = _mm_set1_ps(1.0f);
        // Starting from the tally's peak lets the result be assigned below rather than compared
        // again.
        __m128 peak = _mm_set1_ps(tally.peak);
        __m128i clipped = _mm_setzero_si128(), non_finite = _mm_setzero_si128(); // negative counts, lane by lane
        for (; i < whole; i += 4) {
            __m128 channel[2] = {_mm_loadu_ps(left + i), _mm_loadu_ps(right + i)};
            for (__m128& v : channel) {
                const __m128i bits = _mm_castps_si128(v);
                // An exponent of all ones marks an infinity or a NaN; the comparison is inverted
                // to give a mask of all ones for finite samples.
                const __m128 finite = _mm_castsi128_ps(_mm_xor_si128(_mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent),
                                                                     _mm_set1_epi32(-1)));
                // A non-finite sample's magnitude becomes 0 here, so it affects neither the peak
                // nor the clipped count.
                const __m128 magnitude = _mm_and_ps(_mm_and_ps(v, magnitude_bits), finite);
                peak = _mm_max_ps(peak, magnitude);
                // A true comparison is all ones, which is -1 as an integer: adding it counts
                // clipped samples downwards, while the subtraction on the next line counts
                // non-finite ones upwards. Hence the opposite signs when the lanes are summed into
                // the tally.
                clipped = _mm_add_epi32(clipped, _mm_castps_si128(_mm_cmpgt_ps(magnitude, one)));
                non_finite = _mm_sub_epi32(non_finite, _mm_castps_si128(_mm_xor_ps(finite, _mm_castsi128_ps(_mm_set1_epi32(-1)))));
                if (zero_non_finite) v = _mm_and_ps(v, finite);
            }
            _mm_storeu_ps(frames + 2 * i, _mm_unpacklo_ps(channel[0], channel[1]));
            _mm_storeu_ps(frames + 2 * i + 4, _mm_unpackhi_ps(channel[0], channel[1]));
        }
        float lanes[4];
        int32_t counts[4];
        _mm_storeu_ps(lanes, peak);
        tally.peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), clipped);
        tally.clipped -= static_cast<int64_t>(counts[0]) + counts[1] + counts[2] + counts[3];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), non_finite);
        tally.non_finite += static_cast<int64_t>(counts[0]) + counts[1] + counts[2] + counts[3];
    }
#endif
    // The frames left over, at most three after the vector code, or the whole block without SSE2.
    // The rules match those above: a non-finite sample is counted but skips the peak and the
    // clipping test.
    for (; i < count; ++i) {
        float pair[2] = {left[i], right[i]};
        for (float& v : pair) {
            if (!isfinite(v)) {
                ++tally.non_finite;
                if (zero_non_finite) v = 0.0f;
                continue;
            }
            tally.peak = std::max(tally.peak, fabsf(v));
            if (fabsf(v) > 1.0f) ++tally.clipped;
        }
        frames[2 * i] = pair[0];
        frames[2 * i + 1] = pair[1];
    }
}

} // namespace

// The lock is released while a block is converted and written, which works because the caller
// leaves m_handed_frames alone until m_handed is back to 0. m_tally has no lock at all: it may be
// read only after the join.
void WavWriter::writing() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_handed > 0 || m_stop; });
        // Tested after the wait rather than m_stop, so a block handed over together with the stop
        // is still written.
        if (m_handed == 0) return; // stopped, nothing left
        const int32_t frames = m_handed;
        lock.unlock();
        interleave(m_handed_frames.left.data(), m_handed_frames.right.data(), frames, m_pcm, m_interleaved.data(), m_tally);
        const bool written = sf_writef_float(m_sound, m_interleaved.data(), frames) == frames;
        lock.lock();
        // Keeps the first failure. The loop goes on and m_handed still returns to 0, or a caller
        // in waitWritten() would wait for ever.
        if (!written && m_failure.empty()) m_failure = "cannot write " + m_path + ": " + sf_strerror(m_sound);
        m_handed = 0;
        m_changed.notify_all();
    }
}

void WavWriter::waitWritten() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_handed == 0; });
    if (!m_failure.empty()) throw Error(m_failure);
}

void WavWriter::stopWriting() {
    if (!m_thread.joinable()) return;
    {
        // Set under the mutex, or the thread could test its condition, miss the change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

// Copies in pieces that fit the space left: 40000 frames into an empty buffer go as 16384, 16384
// and 7232, with a flush after each of the first two.
void WavWriter::write(const float* left, const float* right, int32_t count) {
    for (int32_t done = 0; done < count;) {
        const int32_t take = std::min(count - done, BUFFERED_FRAMES - m_buffered);
        std::copy(left + done, left + done + take, m_filling.left.begin() + m_buffered);
        std::copy(right + done, right + done + take, m_filling.right.begin() + m_buffered);
        m_buffered += take;
        done += take;
        if (m_buffered == BUFFERED_FRAMES) flush();
    }
}

void WavWriter::flush() {
    if (m_buffered == 0) return;
    // The swap must wait until the thread has finished reading the other buffer. If this throws,
    // m_buffered stays full, so a further write() copies nothing and throws again here.
    waitWritten();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(m_filling, m_handed_frames);
        m_handed = m_buffered;
    }
    m_changed.notify_all();
    m_buffered = 0;
}

void WavWriter::finish() {
    // The last frames handed over with the stop, in one wake of the thread.
    waitWritten();
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::swap(m_filling, m_handed_frames);
            m_handed = m_buffered;
            m_stop = true;
        }
        m_changed.notify_all();
        m_buffered = 0;
        m_thread.join();
    }
    // Read without the lock, as the thread has been joined; this catches a failure in the last
    // block.
    if (!m_failure.empty()) throw Error(m_failure);
    const int status = sf_close(m_sound);
    // Cleared before the throw so that the destructor does not close the handle a second time.
    m_sound = nullptr;
    if (status != 0) throw Error("cannot write " + m_path + ": " + sf_error_number(status));
}

AudioInput readAudioFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Error("cannot read " + path + ": " + strerror(errno));
    // Checked before opening, since opening a pipe for reading would block until something writes
    // to it.
    if (!S_ISREG(st.st_mode)) throw Error("cannot read " + path + ": not a regular file");
    // Opened once just for errno's reason, such as a refused permission; a later failure of
    // sf_open can then be put down to the contents.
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
        // Samples are interleaved, so frame i starts at i * channels: 0, 2, 4 for stereo.
        for (sf_count_t i = 0; i < got; ++i) input.samples.push_back(frames[static_cast<size_t>(i * info.channels)]);
    }
    // The loop ends alike at the end of the file and on an error; the handle's status tells them
    // apart and has to be read before the close.
    const int status = sf_error(sound);
    sf_close(sound);
    if (status != 0) throw Error(path + ": cannot read its audio (" + sf_error_number(status) + ")");
    return input;
}

} // namespace render
