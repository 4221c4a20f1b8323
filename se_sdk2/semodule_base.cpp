#include "se_sdk2/semodule_base.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <new>

namespace {

// Hosts and their users know these failures by the file and line of the kit they were
// built against; the reports keep them so.
const char* const ASSERT_FILE = "..\\se_sdk2\\semodule_base";
constexpr int LINE_PIN_FLAGS = 80;
constexpr int LINE_REQUEST_7 = 99;
constexpr int LINE_REQUEST_10 = 119;
constexpr int LINE_PIN_AT = 150;
constexpr int LINE_EVENT_TIME = 276;

// The one record that request 13 answers with, shared by every instance.
ProcessRoutineInfo g_process_info;

bool eligible(const SEPinProperties& p) {
    return (p.flags & IO_UI_COMMUNICATION) == 0 || (p.flags & IO_UI_AND_DSP) != 0;
}

} // namespace

void seAssertionFailed(const char* condition, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, ASSERT_FILE, line);
    fflush(stderr);
    abort();
}

// ---- SEPin ----

void SEPin::attach(SEModule_base* owner_module, int32_t pin_number, uint32_t code, void* variable) {
    owner = owner_module;
    index = pin_number;
    type_code = code;
    value_address = variable;
    status = 0;
    inline_value = {};
    if (variable != nullptr) return;
    switch (code) {
    case PIN_TYPE_INT16: inline_value.i16 = 0; break;
    case PIN_TYPE_BYTE: inline_value.u8 = 0; break;
    case PIN_TYPE_AUDIO: inline_value.word = owner->askHost(HOST_PIN_BUFFER, index); break;
    case PIN_TYPE_INT32:
    case PIN_TYPE_WORD32: inline_value.i32 = 0; break;
    default: return; // no storage for this type
    }
    value_address = &inline_value;
}

se_word SEPin::sendPinStatus(int32_t time, int32_t new_status) {
    return owner->askHost(HOST_PIN_STATUS, index, new_status, time, 0);
}

void SEPin::receivePinStatus(int32_t new_status) {
    status = new_status;
    owner->onPinUpdate(this);
    if (new_status == 1) status = 0;
}

// ---- SEModule_base ----

SEModule_base::SEModule_base(HostCallback callback, se_word host_handle)
    : m_host_callback(callback), m_sample_rate(44100.0f), m_block_size(1024), m_pins(nullptr),
      m_process_ref{}, m_pin_count(0) {
    memset(&m_link, 0, sizeof m_link);
    m_link.magic = HOST_LINK_MAGIC;
    m_process_ref = processRef<SEModule_base, &SEModule_base::idleProcess>();
    m_link.process_entry = m_process_ref.routine;
    m_link.event_entry = &forwardEvent;
    m_link.dispatch_entry = &forwardDispatch;
    m_link.host_handle = host_handle;
    m_link.instance = this;
    m_link.version = HOST_LINK_VERSION;
}

SEModule_base::~SEModule_base() { releasePins(); }

void SEModule_base::releasePins() {
    delete[] m_pins; // pin objects last first, then the table
    m_pins = nullptr;
    m_pin_count = 0;
}

void SEModule_base::onPinUpdate(SEPin*) {}

void SEModule_base::onEvent(HostEvent* e) {
    if (e == nullptr) return;
    if (e->time_stamp != SampleClock()) seAssertionFailed("e->time_stamp == SampleClock()", LINE_EVENT_TIME);
    switch (e->kind) {
    case EVENT_PIN_STATUS: {
        // A number no table can hold is looked up as -1: no pin, but still the table check.
        const bool representable = e->target >= 0 && e->target <= std::numeric_limits<int32_t>::max();
        SEPin* pin = pinAt(representable ? static_cast<int32_t>(e->target) : -1);
        if (pin != nullptr && pin->attached()) pin->receivePinStatus(e->data_a);
        break;
    }
    case EVENT_DATA: onEvent2(e->time_stamp, e->data_a, e->data_b); break;
    case EVENT_CALL:
        if (e->target != 0) reinterpret_cast<EventCallRoutine>(e->target)(this);
        break;
    default: break;
    }
}

se_word SEModule_base::dispatch(int32_t opcode, int32_t arg_a, int32_t arg_b, void* ptr, float arg_f) {
    switch (opcode) {
    case REQ_OPEN: open(); return 0;
    case REQ_CLOSE:
        close();
        delete this;
        return 1;
    case REQ_SAMPLE_RATE: setSampleRate(arg_f); return 0;
    case REQ_BLOCK_SIZE: setBlockSize(arg_b); return 0;
    case REQ_DESCRIBE_PIN: {
        if (ptr == nullptr) return 0; // nothing to describe into
        auto* p = static_cast<SEPinProperties*>(ptr);
        const bool described = describePin(arg_a, p);
        if (!((p->flags & IO_PATCH_STORE) == 0 || (p->flags & IO_PRIVATE) != 0 || p->direction == DR_OUT ||
              (p->flags & IO_UI_COMMUNICATION) != 0)) {
            seAssertionFailed("(((SEPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || "
                              "(((SEPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || "
                              "((SEPinProperties*)ptr)->direction == DR_OUT || "
                              "( ( (SEPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0",
                              LINE_PIN_FLAGS);
        }
        return described ? 1 : 0;
    }
    case REQ_RESERVED_7: seAssertionFailed("false", LINE_REQUEST_7);
    case REQ_OP8:
        onOp8();
        if (arg_a > 0) onOp8Value(arg_a);
        return 0;
    case REQ_RESERVED_10: seAssertionFailed("false", LINE_REQUEST_10);
    // arg_b first, then arg_a: the order in which modules written for this kit have
    // always received them. It looks like a slip and is not; a test holds it.
    case REQ_OP12: onOp12(arg_b, arg_a, ptr); return 0;
    case REQ_PROCESS_INFO:
        g_process_info.tag = 1;
        g_process_info.ref_size = sizeof(ProcessRoutineRef);
        g_process_info.ref = &m_process_ref;
        g_process_info.zero = 0;
        return reinterpret_cast<se_word>(&g_process_info);
    default: return 0;
    }
}

void SEModule_base::open() {
    const se_word answer = askHost(HOST_PIN_COUNT);
    // The host's count is a 32-bit number; a wider answer is taken by its low word.
    int32_t n = static_cast<int32_t>(static_cast<uint32_t>(answer & 0xFFFFFFFF));
    if (n > 0) {
        SEPin* table = nullptr;
        if (static_cast<size_t>(n) <= std::numeric_limits<size_t>::max() / sizeof(SEPin)) {
            table = new (std::nothrow) SEPin[static_cast<size_t>(n)];
        }
        if (table != nullptr) {
            releasePins(); // a second open replaces the first one's table
            m_pins = table;
            m_pin_count = n;
        } else {
            n = 0; // as for a count of 0: nothing is attached
        }
    }

    SEPinProperties record;
    int32_t p = 0;
    int32_t d = 0;
    for (;;) {
        memset(&record, 0, sizeof record);
        if (!describePin(d, &record)) break;
        if (p >= n) break;
        if (eligible(record)) {
            m_pins[p].attach(this, p, static_cast<uint32_t>(record.type_code), record.variable_ptr);
            ++p;
        }
        ++d;
    }
    memset(&record, 0, sizeof record);
    describePin(d - 1, &record);
    if (eligible(record) && (record.flags & IO_REPEATING) != 0) {
        for (int32_t q = p; q < n; ++q) m_pins[q].attach(this, q, static_cast<uint32_t>(record.type_code), nullptr);
    }
}

void SEModule_base::close() {}
void SEModule_base::spareHook6() {}
void SEModule_base::setSampleRate(float sample_rate) { m_sample_rate = sample_rate; }
void SEModule_base::setBlockSize(int32_t block_size) { m_block_size = block_size; }
float SEModule_base::currentSampleRate() { return m_sample_rate; }
int32_t SEModule_base::currentBlockSize() { return m_block_size; }
bool SEModule_base::describePin(int32_t, SEPinProperties*) { return false; }
int32_t SEModule_base::spareQuery12() { return 0; }
int32_t SEModule_base::spareQuery13() { return 0; }
void SEModule_base::onOp8() {}
void SEModule_base::onOp8Value(int32_t) {}
void SEModule_base::onEvent2(int32_t, int32_t, int16_t) {}
void SEModule_base::onOp12(int32_t, int32_t, void*) {}

se_word SEModule_base::askHost(int32_t opcode, se_word arg_a, se_word arg_b, se_word arg_c, se_word arg_d) {
    if (m_host_callback == nullptr) return 0;
    return m_host_callback(&m_link, opcode, arg_a, arg_b, arg_c, arg_d);
}

int32_t SEModule_base::SampleClock() {
    return static_cast<int32_t>(static_cast<uint32_t>(askHost(HOST_SAMPLE_CLOCK) & 0xFFFFFFFF));
}

void SEModule_base::installProcess(const ProcessRoutineRef& ref) {
    if (ref.routine == m_process_ref.routine && ref.extra1 == m_process_ref.extra1 &&
        ref.extra2 == m_process_ref.extra2) {
        return;
    }
    m_process_ref = ref;
    m_link.process_entry = ref.routine;
    askHost(HOST_PROCESS_CHANGED);
}

void SEModule_base::idleProcess(int32_t, int32_t) {}

SEPin* SEModule_base::pinAt(int32_t i) {
    if (m_pins == nullptr) seAssertionFailed("m_pins != 0", LINE_PIN_AT);
    if (i < 0 || i >= m_pin_count) return nullptr;
    return &m_pins[i];
}

extern "C" se_word SE_CDECL forwardDispatch(HostLink* link, int32_t opcode, int32_t arg_a, int32_t arg_b,
                                            void* ptr, float arg_f) {
    return static_cast<SEModule_base*>(link->instance)->dispatch(opcode, arg_a, arg_b, ptr, arg_f);
}

extern "C" void SE_CDECL forwardEvent(void* instance, HostEvent* event) {
    static_cast<SEModule_base*>(instance)->onEvent(event);
}
