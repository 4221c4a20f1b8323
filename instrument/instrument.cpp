#include "instrument/instrument.h"

#include "instrument/engine.h"

namespace instrument {

std::unique_ptr<Instrument> Instrument::create(const std::string& module_path, double sample_rate, std::string& error) {
    std::unique_ptr<Engine> engine = Engine::create(module_path, sample_rate, error);
    if (!engine) return nullptr;
    std::unique_ptr<Instrument> self(new Instrument());
    self->m_engine = std::move(engine);
    return self;
}

std::unique_ptr<Instrument> Instrument::create(std::unique_ptr<host::ModuleFile> module, double sample_rate,
                                               std::string& error) {
    std::unique_ptr<Engine> engine = Engine::create(std::move(module), sample_rate, error);
    if (!engine) return nullptr;
    std::unique_ptr<Instrument> self(new Instrument());
    self->m_engine = std::move(engine);
    return self;
}

Instrument::~Instrument() = default;

void Instrument::set(int control, float value) { m_engine->set(control, value); }
float Instrument::get(int control) const { return m_engine->get(control); }

void Instrument::applyPreset(const Preset& preset) {
    for (int c = 0; c < CTL_COUNT; ++c) {
        float value = controlInfo(c).fallback;
        for (int i = 0; i < preset.count; ++i) {
            if (preset.values[i].control == c) value = preset.values[i].value;
        }
        m_engine->set(c, value);
    }
}

void Instrument::process(const Event* events, int count, float* left, float* right, int frames, const float* in) {
    if (frames < 0) frames = 0;
    m_engine->takeTuning();
    int done = 0;
    for (int i = 0; i < count; ++i) {
        const Event& e = events[i];
        const int frame = e.frame < static_cast<uint32_t>(frames) ? static_cast<int>(e.frame) : frames;
        if (frame > done) {
            m_engine->render(in != nullptr ? in + done : nullptr, left != nullptr ? left + done : nullptr,
                             right != nullptr ? right + done : nullptr, frame - done);
            done = frame;
        }
        // (No message the instrument reads is near 64 KB; a longer one is passed on as empty.)
        if (e.sysex != nullptr) m_engine->midi(e.sysex, e.sysex_size > 65536 ? 0 : static_cast<int>(e.sysex_size));
        else m_engine->midi(e.data, e.size > 3 ? 3 : e.size);
    }
    if (frames > done) {
        m_engine->render(in != nullptr ? in + done : nullptr, left != nullptr ? left + done : nullptr,
                         right != nullptr ? right + done : nullptr, frames - done);
    }
}

bool Instrument::loadTuning(const std::string& scl_path, const std::string& kbm_path, std::string& error) {
    KeyTable keys;
    if (!readTuning(scl_path, kbm_path, keys, error)) return false;
    m_engine->offerTuning(keys);
    return true;
}

void Instrument::resetTuning() { m_engine->offerTuning(KeyTable::equal()); }

bool Instrument::needsRepair() const { return m_engine->needsRepair(); }
int Instrument::repair() { return m_engine->repair(); }
uint32_t Instrument::resets() const { return m_engine->resets(); }
uint64_t Instrument::limitedFrames() const { return m_engine->limitedFrames(); }
int Instrument::activeVoices() const { return m_engine->activeVoices(); }
void Instrument::watch(StringView (&strings)[kWatchedStrings]) const { m_engine->watch(strings); }

} // namespace instrument
