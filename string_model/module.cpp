#include "string_model/module.h"

#include <string.h>

const PinInfo MODULE_PINS[PIN_COUNT] = {
    {"b.force", "0", DR_IN, &Module::m_pin_b_force},
    {"b.vel", "10", DR_IN, &Module::m_pin_b_vel},
    {"b.grip", "6", DR_IN, &Module::m_pin_b_grip},
    {"b.pos", "0.1", DR_IN, &Module::m_pin_b_pos},
    {"pitch", "3", DR_IN, &Module::m_pin_pitch},
    {"in", "0", DR_IN, &Module::m_pin_in},
    {"s.feed", "0", DR_IN, &Module::m_pin_s_feed},
    {"s.lpf", "0", DR_IN, &Module::m_pin_s_lpf},
    {"br.feed", "0", DR_IN, &Module::m_pin_br_feed},
    {"br.lpf", "0", DR_IN, &Module::m_pin_br_lpf},
    {"r.feed", "0", DR_IN, &Module::m_pin_r_feed},
    {"r.lpf", "0", DR_IN, &Module::m_pin_r_lpf},
    {"br.len", "2", DR_IN, &Module::m_pin_br_len},
    {"r.len", "2", DR_IN, &Module::m_pin_r_len},
    {"r.ratio", "5", DR_IN, &Module::m_pin_r_ratio},
    {"s.imped", "6", DR_IN, &Module::m_pin_s_imped},
    {"out", nullptr, DR_OUT, &Module::m_pin_out},
    {"r.out", nullptr, DR_OUT, &Module::m_pin_r_out},
};

namespace {
constexpr int32_t OUTPUT_PINS[] = {16, 17};
constexpr int32_t STATUS_ANNOUNCE = 2;
} // namespace

// The model's state gets its values in open; nothing reads it before. The pin variables
// are null until the host writes its buffers into them: a host that processes an opened
// instance without describing its pins then fails at once on a null address, not later
// on whatever the heap held.
Module::Module(HostCallback callback, se_word host_handle) : SEModule_base(callback, host_handle) {
    for (const PinInfo& pin : MODULE_PINS) this->*pin.variable = nullptr;
}

// The design clears the lines here, before the base part is torn down. Nothing reads
// them afterwards; what the clear buys is that an instance's signal does not outlive it
// in the host's heap (the compilers used keep the fill: it is a call before an opaque
// operator delete). The price is one 256 KiB fill when an instance is destroyed, never
// on the audio path.
Module::~Module() { clearDelayLines(); }

void Module::onPinUpdate(SEPin*) {}

bool Module::describePin(int32_t index, SEPinProperties* properties) {
    if (static_cast<uint32_t>(index) > static_cast<uint32_t>(PIN_COUNT - 1)) return false;
    const PinInfo& pin = MODULE_PINS[index];
    properties->variable_ptr = &(this->*pin.variable);
    properties->direction = pin.direction;
    properties->type_code = PIN_TYPE_AUDIO;
    properties->pin_name = pin.name;
    if (pin.direction == DR_IN) properties->default_text = pin.default_text;
    return true;
}

void Module::open() {
    SEModule_base::open();
    installProcess(processRef<Module, &Module::processString>());
    clearDelayLines();
    m_open_sample_rate = currentSampleRate();
    resetState();
    // An output without an attached pin object (a host that gave fewer pins) is not
    // announced.
    for (int32_t pin : OUTPUT_PINS) {
        if (pin >= pinCount() || !pinAt(pin)->attached()) continue;
        const int32_t clock = SampleClock();
        pinAt(pin)->sendPinStatus(clock, STATUS_ANNOUNCE);
    }
}

void Module::clearDelayLines() { memset(m_delay_lines, 0, sizeof m_delay_lines); }

void Module::resetState() {
    m_string_len = 0.0f;
    m_far_len = 0.0f;
    m_near_len = 0.0f;
    m_bridge_len = 0.0f;
    m_far_frac = 0.0f;
    m_near_frac = 0.0f;
    m_bridge_frac = 0.0f;
    m_last_pitch = 0.0f;
    m_last_bow_pos = 0.0f;
    m_last_bridge_len = 0.0f;
    m_last_space_len = 0.0f;
    m_last_space_ratio = 0.0f;
    m_far_int = 0;
    m_near_int = 0;
    m_bridge_int = 0;
    m_space1_len = 0;
    m_space2_len = 0;
    m_space1_len2 = 0;
    m_space2_len2 = 0;
    // The first sample goes to index 8191 of every line, the next to index 0.
    m_far_write = LINE_LENGTH - 1;
    m_near_write = LINE_LENGTH - 1;
    m_bridge_write = LINE_LENGTH - 1;
    m_space1_write = LINE_LENGTH - 1;
    m_space2_write = LINE_LENGTH - 1;
    m_far_read_old = 0;
    m_near_read_old = 0;
    m_bridge_read_old = 0;
    m_far_read = 0;
    m_near_read = 0;
    m_bridge_read = 0;
    m_space1_read = 0;
    m_space2_read = 0;
    m_space1_read2 = 0;
    m_space2_read2 = 0;
    m_junction = 0.0f;
    m_space_coef = 0.0f;
    m_space_base_len = 0.0f;
    m_tap0 = 0.0f;
    m_tap1 = 0.0f;
    m_tap2 = 0.0f;
    m_tap3 = 0.0f;
    m_tap4 = 0.0f;
    m_tap5 = 0.0f;
    m_tap6 = 0.0f;
    m_tap7 = 0.0f;
    m_tap3_prev = 0.0f;
    m_tap5_prev = 0.0f;
    m_tap7_prev = 0.0f;
    m_bow_diff = 0.0f;
    m_bow_grip = 0.0f;
    m_bow_force = 0.0f;
}
