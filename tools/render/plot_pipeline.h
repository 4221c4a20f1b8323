// The picture's threads: the ring of chunks the render hands over, the shares that make
// each channel's transforms beside the render, and the bands that every free thread
// draws and deflates once the sound is in. Plot (plot.h) puts them together.
#ifndef TOOLS_RENDER_PLOT_PIPELINE_H
#define TOOLS_RENDER_PLOT_PIPELINE_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/render/image.h"
#include "tools/render/plot_colours.h"
#include "tools/render/plot_drawing.h"
#include "tools/render/spectrogram.h"

namespace render {

constexpr size_t CHUNK = 8192; // samples of each channel handed over at once

// The picture's bands of rows, each drawn where it is the sound's and deflated on its
// own, by every thread that has nothing else to do once the sound is in: the channels'
// threads, a few more waiting from the start, and the one that asked for the picture.
struct Bands {
    explicit Bands(size_t channels);

    std::vector<Band> bands;   // in the picture's order
    std::vector<size_t> order; // the order they are taken in: the costly ones first
    std::vector<Image::DeflatedRows> deflated;
    std::vector<uint8_t> deflater_memory;                // made ahead (on Plot's preparing thread),
    std::vector<std::unique_ptr<RowDeflater>> deflaters; // one for each thread, in it
    std::atomic<size_t> next_band{0}, next_deflater{0};

    std::mutex mutex;
    std::condition_variable changed;
    enum State {
        WAITING,
        DRAWING,
        STOPPED
    } state = WAITING;
    size_t finished = 0; // bands drawn and deflated
    std::exception_ptr failure;

    // What is drawn on, once the state is DRAWING.
    Image* image = nullptr;
    const Colours* colours = nullptr;
    const std::vector<DrawnChannel>* channels = nullptr;
    double rate = 0.0;

    // Waits until the bands may be drawn (or are not wanted), then takes them one by one.
    void work();
    // Until every band is done (the threads themselves end meanwhile).
    void waitDone();
    void start(State how);

private:
    void drawAndDeflate(size_t b, RowDeflater*& deflater, std::unique_ptr<RowDeflater>& own);
};

// The chunks on their way to the channels' threads: a ring of slots, each one chunk of
// every channel, used over and over. A slot is reused only once every share is done
// with it: a share's queue holds at most Share::QUEUE chunks and it works on one more,
// so QUEUE + 2 slots suffice. Their pages are touched ahead of the render by the thread
// that starts the others, so that the render does not stop for a page fault on every few
// kilobytes it hands over; a slot the render reaches first it touches itself.
struct Ring {
    Ring(size_t slots, size_t channels);
    // Takes the next slot not yet claimed and touches it; false when there is none.
    bool touchNext();
    // Slot k % slots, its pages touched.
    float* slot(size_t k);
    void touch(size_t k);

    const size_t slots, slot_size;
    std::unique_ptr<float[]> samples;
    std::unique_ptr<std::atomic<bool>[]> ready;
    std::atomic<size_t> claimed{0};
};

// A share of a channel's spectrogram, made and fed on a thread of its own while the
// render goes on (the transform's planning and the first touch of its memory are not the
// render's to wait for): chunks of samples handed over through a short queue (the render
// waits when it is full, so the memory stays bounded). Once the sound is in, the thread
// finishes its transforms, says so (`done`), then draws and deflates bands of the picture
// with the others.
struct Share {
    static constexpr size_t QUEUE = 16;
    struct Chunk {
        const float* samples;
        int32_t count;
    };

    Share(double rate, int64_t frames, size_t part, size_t parts, SharedPlan& fft, Bands& bands,
          std::function<void()> done)
        : rate(rate), frames(frames), part(part), parts(parts), fft(fft), bands(bands), done(std::move(done)) {}

    void run();
    // Where its thread could not be started: the render does not wait for it.
    void notStarted(std::exception_ptr why);
    void handOver(Chunk chunk);
    // Once it has every chunk: lets the thread finish its transforms, or with `finish`
    // false (the picture is not wanted) only stop.
    void close(bool finish);

    double rate;
    int64_t frames;
    size_t part, parts;
    SharedPlan& fft;
    Bands& bands;
    std::function<void()> done;
    std::unique_ptr<ChannelPlot> plot; // made on the thread
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    bool closing = false, broken = false, wanted = false;
    std::exception_ptr failure; // read once the thread is done with the sound

private:
    void takeChunks();
};

} // namespace render

#endif
