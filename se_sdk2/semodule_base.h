// The module side of the host's plug-in protocol: the base class every module instance
// derives from, its pin objects and the routines behind the three HostLink entries.
//
// A module overrides only the virtual operations it needs; every default does nothing
// or answers 0 or false. The host reaches an instance only through its HostLink.
#ifndef SE_SDK2_SEMODULE_BASE_H
#define SE_SDK2_SEMODULE_BASE_H

#include <stdint.h>

#include "se_sdk2/se_records.h"

#if defined(_WIN32)
#define SE_EXPORT extern "C" __declspec(dllexport)
#else
#define SE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

class SEModule_base;

// Reports a broken host contract the way the host's users know it, then ends the
// process: "Assertion failed: <condition>, file ..\se_sdk2\semodule_base, line <n>".
[[noreturn]] void seAssertionFailed(const char* condition, int line);

// One pin of an instance, as the base's open builds it from a pin description.
class SEPin {
public:
    SEPin() = default;
    virtual ~SEPin() = default;
    SEPin(const SEPin&) = delete;
    SEPin& operator=(const SEPin&) = delete;

    void attach(SEModule_base* owner, int32_t index, uint32_t type_code, void* variable);
    // Tells the host that this pin's status changes at sample clock `time`.
    se_word sendPinStatus(int32_t time, int32_t status);
    // A status the host delivered; status 1 is seen only by onPinUpdate.
    void receivePinStatus(int32_t status);
    bool attached() const { return owner != nullptr; }

    // Where the value lives: the module's variable, inline_value, or nowhere.
    void* value_address = nullptr;
    SEModule_base* owner = nullptr; // null until attached
    int32_t index = 0;              // pin number: position in the pin table
    int32_t status = 0;
    uint32_t type_code = 0;
    union {
        int16_t i16;
        uint8_t u8;
        int32_t i32;
        se_word word; // an audio pin's buffer address, from the host
    } inline_value{};
};

class SEModule_base {
public:
    SEModule_base(HostCallback callback, se_word host_handle);
    SEModule_base(const SEModule_base&) = delete;
    SEModule_base& operator=(const SEModule_base&) = delete;

    // The virtual operations, in their slot order.
    virtual ~SEModule_base();               // 0
    virtual void onPinUpdate(SEPin* pin);   // 1
    virtual void onEvent(HostEvent* event); // 2
    virtual se_word dispatch(int32_t opcode, int32_t arg_a, int32_t arg_b, void* ptr,
                             float arg_f);                                     // 3
    virtual void open();                                                       // 4
    virtual void close();                                                      // 5
    virtual void spareHook6();                                                 // 6
    virtual void setSampleRate(float sample_rate);                             // 7
    virtual void setBlockSize(int32_t block_size);                             // 8
    virtual float currentSampleRate();                                         // 9
    virtual int32_t currentBlockSize();                                        // 10
    virtual bool describePin(int32_t index, SEPinProperties* properties);      // 11
    virtual int32_t spareQuery12();                                            // 12
    virtual int32_t spareQuery13();                                            // 13
    virtual void onOp8();                                                      // 14
    virtual void onOp8Value(int32_t value);                                    // 15
    virtual void onEvent2(int32_t time_stamp, int32_t data_a, int16_t data_b); // 16
    virtual void onOp12(int32_t a, int32_t b, void* ptr);                      // 17

    // Calls the host; 0 when the instance has no callback.
    se_word askHost(int32_t opcode, se_word arg_a = 0, se_word arg_b = 0, se_word arg_c = 0,
                    se_word arg_d = 0);
    int32_t SampleClock();
    // Makes `ref` the current process routine; tells the host only on a real change.
    void installProcess(const ProcessRoutineRef& ref);
    void idleProcess(int32_t buffer_offset, int32_t sample_count);

    // Pin object `i`. Asserts that the table exists; gives null for a number outside it.
    SEPin* pinAt(int32_t i);
    int32_t pinCount() const { return m_pin_count; }

    HostLink* link() { return &m_link; }
    const ProcessRoutineRef& currentProcess() const { return m_process_ref; }

    // The reference of a member routine `Routine` of module class `M`: its entry takes
    // the module object's address, then buffer_offset and sample_count.
    template <class M, void (M::*Routine)(int32_t, int32_t)>
    static ProcessRoutineRef processRef() {
        return ProcessRoutineRef{&callProcess<M, Routine>, 0, 0};
    }

protected:
    HostCallback m_host_callback;
    HostLink m_link;
    float m_sample_rate;
    int32_t m_block_size;
    SEPin* m_pins;
    ProcessRoutineRef m_process_ref;
    int32_t m_pin_count; // length of m_pins

private:
    template <class M, void (M::*Routine)(int32_t, int32_t)>
    static void SE_CDECL callProcess(void* instance, int32_t buffer_offset, int32_t sample_count) {
        (static_cast<M*>(static_cast<SEModule_base*>(instance))->*Routine)(buffer_offset,
                                                                           sample_count);
    }
    void releasePins();
};

// The routines behind a link's dispatch and event entries.
extern "C" se_word SE_CDECL forwardDispatch(HostLink* link, int32_t opcode, int32_t arg_a,
                                            int32_t arg_b, void* ptr, float arg_f);
extern "C" void SE_CDECL forwardEvent(void* instance, HostEvent* event);

#endif
