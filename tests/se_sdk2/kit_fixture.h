// A module of the tests' own, whose pin descriptions each test sets, and a host
// callback that records every call and answers as a minimal host does.
#ifndef TESTS_SE_SDK2_KIT_FIXTURE_H
#define TESTS_SE_SDK2_KIT_FIXTURE_H

#include <vector>

#include "se_sdk2/semodule_base.h"

namespace kit_fixture {

struct Call {
    int32_t opcode;
    se_word arg_a, arg_b, arg_c;
};

struct Host {
    se_word pin_count = 0;
    se_word clock = 0;
    std::vector<Call> calls;
    // The address a host would hand out for pin p's buffer (host opcode 7).
    static se_word bufferOf(se_word pin) { return 0x1000 + pin; }
};

inline se_word SE_CDECL hostCallback(HostLink* link, int32_t opcode, se_word a, se_word b, se_word c, se_word) {
    Host* host = reinterpret_cast<Host*>(link->host_handle);
    host->calls.push_back({opcode, a, b, c});
    switch (opcode) {
    case HOST_SAMPLE_CLOCK: return host->clock;
    case HOST_PIN_BUFFER: return Host::bufferOf(a);
    case HOST_PIN_COUNT: return host->pin_count;
    default: return 0;
    }
}

struct Description {
    int32_t type_code = PIN_TYPE_AUDIO;
    int32_t flags = 0;
    bool with_variable = true;
    int32_t direction = DR_IN;
};

class TestModule : public SEModule_base {
public:
    explicit TestModule(Host* host) : SEModule_base(host != nullptr ? &hostCallback : nullptr, reinterpret_cast<se_word>(host)) {}

    bool describePin(int32_t index, SEPinProperties* p) override {
        asked.push_back(index);
        if (index < 0 || index >= static_cast<int32_t>(descriptions.size())) return false;
        const Description& d = descriptions[static_cast<size_t>(index)];
        p->variable_ptr = d.with_variable ? &variables[static_cast<size_t>(index)] : nullptr;
        p->type_code = d.type_code;
        p->flags = d.flags;
        p->direction = d.direction;
        p->pin_name = "p";
        return true;
    }
    void onPinUpdate(SEPin* pin) override { updates.push_back({pin->index, pin->status}); }
    void onEvent2(int32_t t, int32_t a, int16_t b) override { data_events.push_back({t, a, b}); }
    void close() override { ++closes; }
    void onOp8() override { op8.push_back(-1); }
    void onOp8Value(int32_t v) override { op8.push_back(v); }
    void onOp12(int32_t a, int32_t b, void* ptr) override { op12 = {a, b, ptr}; }

    void describe(std::vector<Description> d) {
        descriptions = std::move(d);
        variables.assign(descriptions.size(), nullptr);
    }

    std::vector<Description> descriptions;
    std::vector<float*> variables;
    std::vector<int32_t> asked;
    struct Update {
        int32_t pin, status;
    };
    std::vector<Update> updates;
    struct Data {
        int32_t t, a;
        int16_t b;
    };
    std::vector<Data> data_events;
    std::vector<int32_t> op8;
    struct Op12 {
        int32_t a = 0, b = 0;
        void* ptr = nullptr;
    } op12;
    int closes = 0;

    using SEModule_base::m_block_size;
    using SEModule_base::m_pins;
};

inline std::vector<Description> audioPins(int count) { return std::vector<Description>(static_cast<size_t>(count)); }

} // namespace kit_fixture

#endif
