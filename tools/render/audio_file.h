// Sound files through libsndfile: the two-channel WAV a render writes, and the audio
// file fed into "in".
#ifndef TOOLS_RENDER_AUDIO_FILE_H
#define TOOLS_RENDER_AUDIO_FILE_H

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/render/replacing_file.h"

typedef struct sf_private_tag SNDFILE;

namespace render {

enum class SampleFormat {
    Float,
    Pcm24,
    Pcm16
};

// A two-channel WAV; the target appears only when file() is committed, after finish().
// write() only copies the frames; a thread of the writer's own interleaves them, takes
// their tallies and writes them while the caller renders the next ones. A failure to
// write is thrown from the next write() or from finish().
class WavWriter {
public:
    // `stale_removed`: as for ReplacingFile.
    WavWriter(const std::string& path, int32_t rate, SampleFormat format, bool stale_removed = false);
    ~WavWriter();
    void write(const float* left, const float* right, int32_t count);
    void finish(); // completes the file under its partial name
    ReplacingFile& file() { return m_file; }

    // What PCM could not hold: samples beyond ±1 (clipped) and non-finite ones (written
    // as 0). Known once finish() is done.
    int64_t clipped() const { return m_tally.clipped; }
    int64_t nonFinite() const { return m_tally.non_finite; }
    double peak() const { return m_tally.peak; }

    // The peak of the finite samples, how many are beyond full scale, how many are not
    // finite.
    struct Tally {
        float peak = 0.0f;
        int64_t clipped = 0, non_finite = 0;
    };

private:
    // libsndfile writes through at once: a large buffer keeps the system calls few.
    static constexpr int32_t BUFFERED_FRAMES = 16384;
    struct Frames {
        std::vector<float> left, right;
    };
    void flush();       // hands the filled buffer to the writing thread
    void waitWritten(); // until the thread has written what it was handed; throws its failure
    void stopWriting();
    void writing(); // the writing thread

    std::string m_path;
    ReplacingFile m_file;
    SNDFILE* m_sound = nullptr;
    bool m_pcm;
    Frames m_filling; // filled by write()
    int32_t m_buffered = 0;
    // Handed to the thread: m_handed frames of m_handed_frames, under m_mutex.
    Frames m_handed_frames;
    int32_t m_handed = 0;
    bool m_stop = false;
    std::string m_failure;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    // The writing thread's own.
    std::vector<float> m_interleaved;
    Tally m_tally;
};

struct AudioInput {
    std::vector<float> samples; // the first channel, as libsndfile gives it (±1 full scale)
    int32_t rate = 0;
    int32_t channels = 0;
};

AudioInput readAudioFile(const std::string& path); // throws Error with the reason

} // namespace render

#endif
