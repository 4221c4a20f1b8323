#include "tools/render/instrument_render.h"

#include <math.h>

#include <algorithm>

#include "instrument/instrument.h"
#include "tools/render/error.h"

namespace render {

struct InstrumentRender::State {
    std::unique_ptr<instrument::Instrument> synth;
};

namespace {

std::string presetNames() {
    std::string names;
    for (int i = 0; i < instrument::presetCount(); ++i) names += (i > 0 ? ", " : "") + std::string(instrument::preset(i).symbol);
    return names;
}

} // namespace

InstrumentRender::InstrumentRender(const InstrumentJob& job) : m_job(job), m_state(std::make_unique<State>()) {
    const instrument::Preset* preset = nullptr;
    if (!job.preset.empty()) {
        preset = instrument::findPreset(job.preset.c_str());
        if (preset == nullptr) throw Error("--preset: no preset \"" + job.preset + "\" (there are " + presetNames() + ")");
    }
    std::vector<std::pair<int, float>> settings;
    for (const std::string& set : job.sets) {
        int control = -1;
        float value = 0.0f;
        std::string why;
        if (!instrument::parseSetting(set.c_str(), control, value, why)) throw Error("--set: " + why);
        settings.push_back({control, value});
    }
    std::string error;
    m_state->synth = instrument::Instrument::create(job.module, job.rate, error);
    if (!m_state->synth) throw Error("cannot load the module: " + error);
    if (preset != nullptr) m_state->synth->applyPreset(*preset);
    for (const auto& [control, value] : settings) m_state->synth->set(control, value);
    // The files name themselves in the reason, with the line.
    if (!job.tuning.empty() && !m_state->synth->loadTuning(job.tuning, job.kbm, error)) throw Error(error);
}

InstrumentRender::~InstrumentRender() = default;

void InstrumentRender::run(const BlockSink& sink, const ProgressSink& progress) {
    instrument::Instrument& synth = *m_state->synth;
    std::vector<float> left(static_cast<size_t>(m_job.block)), right(static_cast<size_t>(m_job.block));
    std::vector<instrument::Event> events;
    size_t next = 0;
    for (int64_t done = 0; done < m_job.frames;) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(m_job.block, m_job.frames - done));
        // The messages that fall in this block, each at its own frame (the nearest sample
        // to its time).
        events.clear();
        for (; next < m_job.messages.size(); ++next) {
            const TimedMessage& m = m_job.messages[next];
            const double at = m.seconds * m_job.rate;
            const int64_t frame = at < 9e18 ? llround(at) : INT64_MAX;
            if (frame >= done + count) break;
            instrument::Event event{static_cast<uint32_t>(std::max<int64_t>(0, frame - done)), m.size, {0, 0, 0}};
            std::copy(m.data, m.data + m.size, event.data);
            if (!m.sysex.empty()) {
                event.sysex = m.sysex.data();
                event.sysex_size = static_cast<uint32_t>(m.sysex.size());
            }
            events.push_back(event);
        }
        synth.process(events.data(), static_cast<int>(events.size()), left.data(), right.data(), count);
        // A string the instrument took out of the mix is reopened here, off its own path.
        if (synth.needsRepair()) synth.repair();
        sink(left.data(), right.data(), count);
        done += count;
        progress(done);
    }
}

} // namespace render
