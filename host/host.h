// Our own host: one module instance and everything a host keeps for it (the callback,
// the pin buffers, the sample clock). It speaks to the instance only through the
// HostLink that makeModule returned, as a real host does.
#ifndef HOST_HOST_H
#define HOST_HOST_H

#include <stdint.h>

#include <vector>

#include "host/module_file.h"
#include "host/pins.h"
#include "se_sdk2/se_records.h"

namespace host {

// One call the instance made through the host callback, with the host's answer.
struct HostCall {
    int32_t opcode;
    se_word arg_a, arg_b, arg_c, arg_d;
    se_word answer;
};

// The most pins a host describes and gives buffers: a module that describes pins without
// end must not keep it describing and allocating.
constexpr int32_t MOST_PINS = 4096;

struct HostOptions {
    int32_t pin_count = pins::PIN_COUNT; // the answer to host opcode 14
    int32_t buffer_size = 8192;          // samples in every pin buffer
    bool with_callback = true;           // false: the instance is made without a callback
    bool record_calls = true;            // keep every callback in calls()
};

class Instance {
public:
    explicit Instance(ModuleFile& file, HostOptions options = {});
    ~Instance(); // request 1, unless destroy() came first
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool valid() const { return m_link != nullptr; }
    HostLink* link() const { return m_link; }

    se_word request(int32_t opcode, int32_t arg_a = 0, int32_t arg_b = 0, void* ptr = nullptr,
                    float arg_f = 0.0f);
    void setSampleRate(float sample_rate) { request(REQ_SAMPLE_RATE, 0, 0, nullptr, sample_rate); }
    void setBlockSize(int32_t block_size) { request(REQ_BLOCK_SIZE, 0, block_size); }
    // Request 6 on a zeroed record.
    bool describePin(int32_t index, SEPinProperties& properties);
    // Describes the pins from index 0 until the module refuses one (or MOST_PINS are
    // described), and gives each pin its buffer through the variable the description
    // names. Gives the number of pins.
    int32_t connectPins();
    void open() { request(REQ_OPEN); }
    // Request 1; gives its answer (0 when there was no instance).
    se_word destroy();

    // One call of the current process routine; the sample clock advances by `count`.
    void process(int32_t buffer_offset, int32_t sample_count);
    // Runs `count` samples from offset 0 in calls of at most `block` samples.
    void run(int32_t count, int32_t block);
    // Hands over an event now: its time stamp is the current sample clock.
    void sendEvent(int32_t kind, int32_t data_a = 0, int16_t data_b = 0, se_word target = 0);
    // Hands over `event` as it stands.
    void sendRawEvent(HostEvent event);

    // The host's buffer for pin number `pin` (made on demand).
    float* buffer(int32_t pin);
    void fill(int32_t pin, float value);
    int32_t bufferSize() const { return m_options.buffer_size; }
    const std::vector<SEPinProperties>& pins() const { return m_pins; }

    // The sample clock is the protocol's 32-bit count: it wraps from 2^31 - 1 to -2^31
    // (kept unsigned inside, where the wrap is defined arithmetic).
    int32_t clock() const { return static_cast<int32_t>(m_clock); }
    void setClock(int32_t clock) { m_clock = static_cast<uint32_t>(clock); }
    const std::vector<HostCall>& calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }
    // How often the instance said its process routine changed (host opcode 22).
    int32_t processChanges() const { return m_process_changes; }

private:
    static se_word SE_CDECL callback(HostLink* link, int32_t opcode, se_word arg_a, se_word arg_b,
                                     se_word arg_c, se_word arg_d);
    se_word answer(int32_t opcode, se_word arg_a);

    HostOptions m_options;
    HostLink* m_link = nullptr;
    std::vector<std::vector<float>> m_buffers;
    std::vector<SEPinProperties> m_pins;
    std::vector<HostCall> m_calls;
    uint32_t m_clock = 0;
    int32_t m_process_changes = 0;
};

} // namespace host

#endif
