#include "host/host.h"

#include <string.h>

#include <algorithm>

namespace host {

Instance::Instance(ModuleFile& file, HostOptions options) : m_options(options) {
    m_link = file.makeModule(0, 1, options.with_callback ? &Instance::callback : nullptr,
                             reinterpret_cast<se_word>(this));
}

Instance::~Instance() { destroy(); }

se_word Instance::destroy() {
    if (m_link == nullptr) return 0;
    const se_word answer = request(REQ_CLOSE);
    m_link = nullptr;
    return answer;
}

se_word Instance::request(int32_t opcode, int32_t arg_a, int32_t arg_b, void* ptr, float arg_f) {
    if (m_link == nullptr) return 0;
    return m_link->dispatch_entry(m_link, opcode, arg_a, arg_b, ptr, arg_f);
}

bool Instance::describePin(int32_t index, SEPinProperties& properties) {
    memset(&properties, 0, sizeof properties);
    return request(REQ_DESCRIBE_PIN, index, 0, &properties) != 0;
}

int32_t Instance::connectPins() {
    m_pins.clear();
    SEPinProperties properties;
    for (int32_t i = 0; i < MOST_PINS && describePin(i, properties); ++i) {
        m_pins.push_back(properties);
        if (properties.type_code == PIN_TYPE_AUDIO && properties.variable_ptr != nullptr) {
            *static_cast<float**>(properties.variable_ptr) = buffer(i);
        }
    }
    return static_cast<int32_t>(m_pins.size());
}

void Instance::process(int32_t buffer_offset, int32_t sample_count) {
    if (m_link == nullptr) return;
    m_link->process_entry(m_link->instance, buffer_offset, sample_count);
    if (sample_count > 0) m_clock += static_cast<uint32_t>(sample_count);
}

void Instance::run(int32_t count, int32_t block) {
    for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(block, count - done);
        process(done, n);
        done += n;
    }
}

void Instance::sendEvent(int32_t kind, int32_t data_a, int16_t data_b, se_word target) {
    HostEvent event{};
    event.time_stamp = clock();
    event.kind = kind;
    event.data_a = data_a;
    event.data_b = data_b;
    event.target = target;
    sendRawEvent(event);
}

void Instance::sendRawEvent(HostEvent event) {
    if (m_link == nullptr) return;
    m_link->event_entry(m_link->instance, &event);
}

float* Instance::buffer(int32_t pin) {
    const size_t index = static_cast<size_t>(pin);
    if (index >= m_buffers.size()) m_buffers.resize(index + 1);
    std::vector<float>& b = m_buffers[index];
    if (b.empty()) b.assign(static_cast<size_t>(m_options.buffer_size), 0.0f);
    return b.data();
}

void Instance::fill(int32_t pin, float value) {
    float* b = buffer(pin);
    std::fill(b, b + m_options.buffer_size, value);
}

se_word Instance::answer(int32_t opcode, se_word arg_a) {
    switch (opcode) {
    case HOST_SAMPLE_CLOCK: return clock();
    case HOST_PIN_BUFFER:
        if (arg_a < 0 || arg_a >= MOST_PINS) return 0;
        return reinterpret_cast<se_word>(buffer(static_cast<int32_t>(arg_a)));
    case HOST_PIN_COUNT: return m_options.pin_count;
    case HOST_PROCESS_CHANGED: ++m_process_changes; return 0;
    default: return 0; // opcode 0 (pin status) and anything else: nothing to answer
    }
}

se_word SE_CDECL Instance::callback(HostLink* link, int32_t opcode, se_word arg_a, se_word arg_b, se_word arg_c,
                                    se_word arg_d) {
    Instance* self = reinterpret_cast<Instance*>(link->host_handle);
    const se_word result = self->answer(opcode, arg_a);
    if (self->m_options.record_calls) self->m_calls.push_back({opcode, arg_a, arg_b, arg_c, arg_d, result});
    return result;
}

} // namespace host
