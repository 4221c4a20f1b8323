#include "tools/render/plot_pipeline.h"

#include <string.h>

namespace render {

Bands::Bands(size_t channels) : bands(layBands(channels)) {
    for (Band::Kind kind : {Band::WAVE, Band::SPECTRUM, Band::PLAIN})
        for (size_t b = 0; b < bands.size(); ++b)
            if (bands[b].kind == kind) order.push_back(b);
    deflated.resize(bands.size());
}

void Bands::work() {
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return state != WAITING; });
        if (state == STOPPED) return;
    }
    const size_t d = next_deflater.fetch_add(1);
    RowDeflater* deflater = d < deflaters.size() ? deflaters[d].get() : nullptr;
    std::unique_ptr<RowDeflater> own;
    for (size_t n; (n = next_band.fetch_add(1)) < order.size();) {
        drawAndDeflate(order[n], deflater, own);
        bool all = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all = ++finished == bands.size();
        }
        if (all) changed.notify_all();
    }
}

// A thread without a deflater made ahead makes its own.
void Bands::drawAndDeflate(size_t b, RowDeflater*& deflater, std::unique_ptr<RowDeflater>& own) {
    try {
        if (deflater == nullptr) deflater = (own = std::make_unique<RowDeflater>()).get();
        const Band& band = bands[b];
        drawBand(band, *image, *colours, *channels, rate);
        deflated[b].first = band.first;
        deflated[b].end = band.end;
        deflater->deflate(*image, deflated[b]);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
    }
}

void Bands::waitDone() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return finished == bands.size() || state == STOPPED; });
}

void Bands::start(State how) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state != WAITING) return;
        state = how;
    }
    changed.notify_all();
}

Ring::Ring(size_t slots, size_t channels)
    : slots(slots), slot_size(channels * CHUNK), samples(new float[slots * channels * CHUNK]),
      ready(new std::atomic<bool>[slots]) {
    for (size_t k = 0; k < slots; ++k) ready[k] = false;
}

bool Ring::touchNext() {
    size_t k = claimed.load();
    while (k < slots && !claimed.compare_exchange_weak(k, k + 1)) {}
    if (k >= slots) return false;
    touch(k);
    return true;
}

float* Ring::slot(size_t k) {
    k %= slots;
    if (!ready[k].load(std::memory_order_acquire)) {
        size_t first = claimed.load();
        while (first <= k && !claimed.compare_exchange_weak(first, k + 1)) {}
        if (first <= k)
            for (size_t j = first; j <= k; ++j) touch(j); // ours to touch
        else
            while (!ready[k].load(std::memory_order_acquire)) std::this_thread::yield(); // being touched
    }
    return samples.get() + k * slot_size;
}

void Ring::touch(size_t k) {
    memset(samples.get() + k * slot_size, 0, slot_size * sizeof(float));
    ready[k].store(true, std::memory_order_release);
}

void Share::run() {
    try {
        plot = std::make_unique<ChannelPlot>(rate, frames, part, parts, part == 0, fft);
        takeChunks();
    } catch (...) {
        failure = std::current_exception();
        std::lock_guard<std::mutex> lock(mutex);
        queue.clear();
        broken = true;
    }
    changed.notify_all();
    done();
    bands.work();
}

// Until the render closes the queue, then the last transforms if the picture is wanted.
void Share::takeChunks() {
    bool finish = false;
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return !queue.empty() || closing; });
            if (queue.empty()) {
                finish = wanted;
                break;
            }
            chunk = queue.front();
            queue.pop_front();
        }
        changed.notify_all();
        plot->add(chunk.samples, chunk.count);
    }
    if (finish) plot->finish();
}

void Share::notStarted(std::exception_ptr why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        failure = why;
        queue.clear();
        broken = true;
    }
    changed.notify_all();
    done();
}

void Share::handOver(Chunk chunk) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return queue.size() < QUEUE || broken; });
        if (!broken) queue.push_back(chunk);
    }
    changed.notify_all();
}

void Share::close(bool finish) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        wanted = finish;
    }
    changed.notify_all();
}

} // namespace render
