#include "tools/render/plot.h"

#include <string.h>

#include <algorithm>
#include <system_error>

#include "tools/render/image.h"
#include "tools/render/interrupt.h"
#include "tools/render/plot_colours.h"
#include "tools/render/plot_drawing.h"
#include "tools/render/plot_labels.h"
#include "tools/render/plot_layout.h"
#include "tools/render/plot_pipeline.h"
#include "tools/render/spectrogram.h"

namespace render {

namespace {
// The threads that draw and deflate the picture at the end, and the shares of each
// channel's transforms (two where there are cores for them).
int bandThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }
size_t sharesPerChannel(size_t channels) { return std::thread::hardware_concurrency() >= 4 * channels ? 2 : 1; }
} // namespace

Plot::Plot(const std::vector<std::string>& names, double rate, int64_t frames)
    : m_names(names), m_rate(rate), m_frames(frames), m_fft(std::make_unique<SharedPlan>()),
      m_bands(std::make_unique<Bands>(names.size())) {
    const size_t shares = sharesPerChannel(names.size());
    for (size_t c = 0; c < names.size(); ++c)
        for (size_t part = 0; part < shares; ++part)
            m_shares.push_back(std::make_unique<Share>(rate, frames, part, shares, *m_fft, *m_bands, [this] { shareDone(); }));
    m_ring = std::make_unique<Ring>(Share::QUEUE + 2, names.size());

    const int helpers = std::max(0, bandThreads() - 1 - static_cast<int>(m_shares.size()));
    const size_t deflaters = m_shares.size() + static_cast<size_t>(helpers) + 1;
    // One thread, started with SIGINT and SIGTERM held (the render's thread takes them, and
    // the threads it starts inherit the mask), prepares the rest: a thread takes a while
    // to start on a virtual machine, not the render's to wait for.
    SignalsHeld held;
    m_prepare = std::thread([this, helpers, deflaters] { prepare(helpers, deflaters); });
}

Plot::~Plot() {
    for (auto& share : m_shares) share->close(false);
    m_bands->start(Bands::STOPPED);
    if (m_prepare.joinable()) m_prepare.join(); // every thread is started then
    for (auto& share : m_shares)
        if (share->thread.joinable()) share->thread.join();
    for (std::thread& helper : m_helpers)
        if (helper.joinable()) helper.join();
}

// Starts the other threads and touches the ring's pages, then makes what the picture
// needs before any sound is in.
void Plot::prepare(int helpers, size_t deflaters) {
    startThreads(helpers);
    try {
        drawFrame(deflaters);
    } catch (...) {
        m_prepare_failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        m_prepared = true;
    }
    m_done_changed.notify_all();
}

void Plot::startThreads(int helpers) {
    for (auto& share : m_shares) {
        try {
            share->thread = std::thread(&Share::run, share.get());
        } catch (...) {
            share->notStarted(std::current_exception());
        }
    }
    while (m_ring->touchNext()) {}
    try {
        for (int h = 0; h < helpers; ++h) m_helpers.emplace_back(&Bands::work, m_bands.get());
    } catch (const std::system_error&) {
        // Fewer helpers, then.
    }
}

// The picture's colours, background, labels and time axis, and zlib's memory for each
// thread that deflates, touched ahead of time (on a busy machine, threads that touch
// fresh pages at once wait on each other), in one block.
void Plot::drawFrame(size_t deflaters) {
    const int height = pictureHeight(m_names.size());
    m_colours = std::make_unique<Colours>(makeColours());
    m_image = std::make_unique<Image>(LEFT + PLOT_WIDTH + RIGHT, height, m_colours->palette, m_colours->background);
    for (size_t c = 0; c < m_names.size(); ++c) drawFrequencyLabels(*m_image, *m_colours, channelTop(c), m_rate);
    drawTimeAxis(*m_image, m_colours->label, height - AXIS_HEIGHT + 4, static_cast<double>(m_frames) / m_rate);
    m_bands->deflater_memory.assign(deflaters * RowDeflater::MEMORY, 0);
    for (size_t d = 0; d < deflaters; ++d)
        m_bands->deflaters.push_back(std::make_unique<RowDeflater>(m_bands->deflater_memory.data() + d * RowDeflater::MEMORY));
}

// The last share to finish (or close(), if every share finished before it) starts the
// bands, so that they do not wait for the render's thread to complete the WAV.
void Plot::shareDone() {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        ++m_shares_done;
        start = m_closed && m_shares_done == m_shares.size();
    }
    m_done_changed.notify_all();
    if (start) startBands();
}

// Once every share is finished (or failed): the channels as drawn, and the bands begin.
void Plot::startBands() {
    {
        std::unique_lock<std::mutex> lock(m_done_mutex);
        m_done_changed.wait(lock, [&] { return m_prepared; });
    }
    std::exception_ptr failure = m_prepare_failure;
    for (auto& share : m_shares)
        if (!failure) failure = share->failure;
    try {
        if (!failure) drawnChannels();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        m_failure = failure;
    }
    m_bands->start(failure ? Bands::STOPPED : Bands::DRAWING);
}

void Plot::drawnChannels() {
    const size_t shares = m_shares.size() / m_names.size();
    m_drawn.resize(m_names.size());
    for (size_t c = 0; c < m_names.size(); ++c) {
        DrawnChannel& channel = m_drawn[c];
        for (size_t part = 0; part < shares; ++part) channel.parts.push_back(m_shares[c * shares + part]->plot.get());
        channel.top = channelTop(c);
        channel.colour = m_colours->wave[c % 2];
        channel.name = m_names[c];
        channel.prepare();
    }
    m_bands->image = m_image.get();
    m_bands->colours = m_colours.get();
    m_bands->channels = &m_drawn;
    m_bands->rate = m_rate;
}

void Plot::handOver() {
    const float* slot = m_ring->slot(m_chunk);
    const size_t shares = m_shares.size() / m_names.size();
    for (size_t c = 0; c < m_names.size(); ++c)
        for (size_t part = 0; part < shares; ++part)
            m_shares[c * shares + part]->handOver({slot + c * CHUNK, static_cast<int32_t>(m_filled)});
    ++m_chunk;
    m_filled = 0;
}

void Plot::add(const float* const* channels, int32_t count) {
    for (int32_t done = 0; done < count;) {
        const size_t take = std::min<size_t>(static_cast<size_t>(count - done), CHUNK - m_filled);
        float* slot = m_ring->slot(m_chunk);
        for (size_t c = 0; c < m_names.size(); ++c) memcpy(slot + c * CHUNK + m_filled, channels[c] + done, take * sizeof(float));
        m_filled += take;
        done += static_cast<int32_t>(take);
        if (m_filled == CHUNK) handOver();
    }
}

void Plot::close() {
    if (m_closed) return;
    if (m_filled > 0) handOver();
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        m_closed = true;
        start = m_shares_done == m_shares.size(); // every share has failed already
    }
    for (auto& share : m_shares) share->close(true);
    if (start) startBands();
}

std::vector<uint8_t> Plot::png() {
    close();
    m_bands->work();
    m_bands->waitDone();
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        if (m_failure) std::rethrow_exception(m_failure);
    }
    if (m_bands->failure) std::rethrow_exception(m_bands->failure);
    return m_image->png(m_bands->deflated);
}

} // namespace render
