// The picture of a render: for each channel a spectrogram (log frequency) with its
// waveform under it, on one time axis, as the bytes of a PNG file. It is built as the
// render goes: each column of the spectrogram is reduced to the picture's rows as soon
// as its window is in, so the memory stays a few MB per channel whatever the rate or
// the length; each channel on threads of its own, beside the render.
//
// The parts, in the order a reader may take them: plot_layout.h (where everything goes),
// plot_colours and plot_labels (the palette, the words and numbers), log10_quick (the
// levels), spectrogram (the analysis), plot_drawing (the pixels and the bands),
// plot_pipeline (the threads), and this class, which puts them together.
#ifndef TOOLS_RENDER_PLOT_H
#define TOOLS_RENDER_PLOT_H

#include <stdint.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace render {

class Image;
class SharedPlan;
struct Colours;
struct DrawnChannel;
struct Bands;
struct Ring;
struct Share;

class Plot {
public:
    // `frames`: the render's whole length, which places every column.
    Plot(const std::vector<std::string>& names, double rate, int64_t frames);
    ~Plot();
    Plot(const Plot&) = delete;
    Plot& operator=(const Plot&) = delete;

    // The next `count` samples of every channel, in order.
    void add(const float* const* channels, int32_t count);
    // Once every frame has been added: the picture's last steps begin (png() does this
    // if it was not done).
    void close();
    // Once every frame has been added.
    std::vector<uint8_t> png();

private:
    void prepare(int helpers, size_t deflaters); // on m_prepare
    void startThreads(int helpers);
    void drawFrame(size_t deflaters);
    void handOver(); // the filled chunk, to each channel's shares
    void shareDone();
    void startBands();
    void drawnChannels();

    std::vector<std::string> m_names;
    double m_rate;
    int64_t m_frames;
    std::unique_ptr<SharedPlan> m_fft; // the transforms' plan
    std::unique_ptr<Bands> m_bands;
    std::vector<std::unique_ptr<Share>> m_shares; // each channel's, channel by channel
    std::unique_ptr<Ring> m_ring;                 // the chunks handed over
    size_t m_chunk = 0, m_filled = 0;             // the chunk being filled, and how far
    std::vector<std::thread> m_helpers;           // they only draw and deflate
    std::mutex m_done_mutex;
    std::condition_variable m_done_changed;
    size_t m_shares_done = 0; // these three under m_done_mutex
    bool m_closed = false, m_prepared = false;
    std::exception_ptr m_failure;       // a share's or m_prepare's, once the bands start
    std::vector<DrawnChannel> m_drawn;  // the channels as drawn
    std::unique_ptr<Colours> m_colours; // made on m_prepare
    std::unique_ptr<Image> m_image;     // made, with its labels and time axis, on m_prepare
    std::thread m_prepare;
    std::exception_ptr m_prepare_failure;
};

} // namespace render

#endif
