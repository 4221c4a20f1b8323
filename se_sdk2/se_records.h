// Records, constants and function types that cross the boundary between a host and
// a module built on this kit. Plain C layout: a host includes this header only.
//
// The reference form is 32-bit x86, little-endian: every address is 4 bytes wide and
// the offsets asserted below are those a host relies on. A 64-bit build widens every
// word that can carry an address (se_word) to 8 bytes; every other integer stays
// 32-bit. The 64-bit offsets are asserted as well.
#ifndef SE_SDK2_SE_RECORDS_H
#define SE_SDK2_SE_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The platform's C calling convention: the caller removes the arguments.
#if defined(_WIN32) && defined(__i386__)
#define SE_CDECL __cdecl
#else
#define SE_CDECL
#endif

// A word that may carry an address: 32 bits on a 32-bit host, 64 on a 64-bit one.
typedef intptr_t se_word;

typedef struct HostLink HostLink;
typedef struct HostEvent HostEvent;

// Host opcodes: what an instance asks of its host through the callback.
enum {
    HOST_PIN_STATUS = 0,      // arg_a pin number, arg_b status, arg_c sample clock
    HOST_SAMPLE_CLOCK = 3,    // result: the host's current sample clock
    HOST_PIN_BUFFER = 7,      // arg_a pin number; result: address of its sample buffer
    HOST_PIN_COUNT = 14,      // result: how many pin objects the instance creates
    HOST_PROCESS_CHANGED = 22 // process_entry of the link holds a new routine
};

// Requests: what a host sends through the dispatch entry.
enum {
    REQ_OPEN = 0,
    REQ_CLOSE = 1,        // close, then the instance is destroyed; result 1
    REQ_SAMPLE_RATE = 2,  // arg_f
    REQ_BLOCK_SIZE = 3,   // arg_b
    REQ_DESCRIBE_PIN = 6, // arg_a description index, ptr an SEPinProperties
    REQ_RESERVED_7 = 7,   // never sent by a conforming host
    REQ_OP8 = 8,          // arg_a
    REQ_RESERVED_10 = 10, // never sent by a conforming host
    REQ_OP12 = 12,        // arg_a, arg_b, ptr
    REQ_PROCESS_INFO = 13 // result: address of a ProcessRoutineInfo
};

// Pin directions, data types and flags of SEPinProperties.
enum {
    DR_IN = 0,
    DR_OUT = 1
};
// Data type codes (`type_code`). A pin described without a variable gets storage in its
// pin object by its code: the five named here have some; every other code has none.
enum {
    PIN_TYPE_INT16 = 0, // a 16-bit value
    PIN_TYPE_BYTE = 4,  // an 8-bit value
    PIN_TYPE_AUDIO = 5, // a stream of 32-bit float samples: the address of the host's buffer
    PIN_TYPE_INT32 = 6, // a 32-bit value
    PIN_TYPE_WORD32 = 8 // another 32-bit value
};
enum {
    IO_REPEATING = 0x8,
    IO_PRIVATE = 0x100,
    IO_UI_COMMUNICATION = 0x400,
    IO_UI_AND_DSP = 0x8000,
    IO_PATCH_STORE = 0x10000
};

// Event kinds of HostEvent.
enum {
    EVENT_PIN_STATUS = 0,
    EVENT_DATA = 2,
    EVENT_CALL = 21
};

enum {
    HOST_LINK_MAGIC = 0x5345504C,
    HOST_LINK_VERSION = 1,
    SE_BASE_REVISION = 2230
};

// The host's callback. The first argument is the calling instance's HostLink.
typedef se_word(SE_CDECL* HostCallback)(HostLink* link, int32_t opcode, se_word arg_a,
                                        se_word arg_b, se_word arg_c, se_word arg_d);

// The three entries of a HostLink.
typedef se_word(SE_CDECL* DispatchEntry)(HostLink* link, int32_t opcode, int32_t arg_a,
                                         int32_t arg_b, void* ptr, float arg_f);
// Called with the link's `instance` word, the offset of the block's first sample in
// every pin buffer, and the number of samples.
typedef void(SE_CDECL* ProcessEntry)(void* instance, int32_t buffer_offset,
                                     int32_t sample_count);
typedef void(SE_CDECL* EventEntry)(void* instance, HostEvent* event);

// The routine an EVENT_CALL carries in `target`: a plain C function that takes the
// module (the link's `instance` word). Its result, if any, is dropped.
typedef void(SE_CDECL* EventCallRoutine)(void* instance);

// Filled by getModuleProperties. The host owns it and may make it longer.
typedef struct ModuleDescriptor {
    const char* name;       // "varlo"
    const char* identifier; // "tq varlo"
    const char* about;      // the about text
    int32_t host_word_a;    // never written
    int32_t host_word_b;    // never written
    int32_t base_revision;  // SE_BASE_REVISION on every call
} ModuleDescriptor;

// The record inside every instance whose address identifies the instance to the host.
struct HostLink {
    int32_t magic;       // HOST_LINK_MAGIC
    int32_t version;     // HOST_LINK_VERSION
    se_word host_handle; // kept for the host, never used by the module
    void* instance;      // the module object: first argument of the entries
    int32_t reserved1;   // 0
    DispatchEntry dispatch_entry;
    ProcessEntry process_entry; // the current process routine
    EventEntry event_entry;
    uint8_t reserved2[16]; // 0
};

// Names a process routine of a module object.
typedef struct ProcessRoutineRef {
    ProcessEntry routine; // entry address
    int32_t extra1;       // 0 for every routine of this library
    int32_t extra2;       // 0 for every routine of this library
} ProcessRoutineRef;

// The one record that request 13 fills and returns (shared by all instances).
typedef struct ProcessRoutineInfo {
    int32_t tag;                  // 1
    int32_t ref_size;             // sizeof(ProcessRoutineRef)
    const ProcessRoutineRef* ref; // the asking instance's current routine
    int32_t zero;                 // 0
} ProcessRoutineInfo;

// Describes one pin (request 6, and the base's open).
typedef struct SEPinProperties {
    void* variable_ptr; // the module's variable for this pin
    int32_t direction;  // DR_IN or DR_OUT
    int32_t type_code;  // PIN_TYPE_AUDIO, ...
    const char* pin_name;
    const char* default_text; // inputs only
    int32_t spare_a;          // neither written nor read by the module
    int32_t flags;            // IO_...
    int32_t spare_b;          // neither written nor read by the module
} SEPinProperties;

// A timed event. The host owns it; the module reads these fields during the call.
struct HostEvent {
    int32_t time_stamp; // sample clock at which it takes effect
    int32_t kind;       // EVENT_...
    int32_t data_a;     // EVENT_PIN_STATUS: new status; EVENT_DATA: first value
    int16_t data_b;     // EVENT_DATA: second value
    int16_t unused;     // not read
    se_word target;     // EVENT_PIN_STATUS: pin number; EVENT_CALL: an EventCallRoutine
};

// The two exports of a module file.
typedef bool(SE_CDECL* GetModulePropertiesFn)(int32_t module_index, ModuleDescriptor* descriptor);
typedef HostLink*(SE_CDECL* MakeModuleFn)(int32_t module_index, int32_t instance_kind,
                                          HostCallback callback, se_word host_handle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define SE_STATIC_ASSERT static_assert
#else
#define SE_STATIC_ASSERT _Static_assert
#endif

#define SE_LAYOUT(type, field, at32, at64) \
    SE_STATIC_ASSERT(offsetof(type, field) == (sizeof(void*) == 4 ? (at32) : (at64)), \
                     #type "." #field " is at the wrong offset")
#define SE_SIZE(type, size32, size64) \
    SE_STATIC_ASSERT(sizeof(type) == (sizeof(void*) == 4 ? (size32) : (size64)), \
                     #type " has the wrong size")

SE_STATIC_ASSERT(sizeof(void*) == 4 || sizeof(void*) == 8, "32-bit or 64-bit addresses only");
SE_STATIC_ASSERT(sizeof(se_word) == sizeof(void*), "a word carries an address");
SE_STATIC_ASSERT(sizeof(float) == 4, "samples are 32-bit floats");

SE_LAYOUT(ModuleDescriptor, name, 0, 0);
SE_LAYOUT(ModuleDescriptor, identifier, 4, 8);
SE_LAYOUT(ModuleDescriptor, about, 8, 16);
SE_LAYOUT(ModuleDescriptor, host_word_a, 12, 24);
SE_LAYOUT(ModuleDescriptor, host_word_b, 16, 28);
SE_LAYOUT(ModuleDescriptor, base_revision, 20, 32);

SE_SIZE(HostLink, 48, 72);
SE_LAYOUT(HostLink, magic, 0, 0);
SE_LAYOUT(HostLink, version, 4, 4);
SE_LAYOUT(HostLink, host_handle, 8, 8);
SE_LAYOUT(HostLink, instance, 12, 16);
SE_LAYOUT(HostLink, reserved1, 16, 24);
SE_LAYOUT(HostLink, dispatch_entry, 20, 32);
SE_LAYOUT(HostLink, process_entry, 24, 40);
SE_LAYOUT(HostLink, event_entry, 28, 48);
SE_LAYOUT(HostLink, reserved2, 32, 56);

SE_SIZE(ProcessRoutineRef, 12, 16);
SE_LAYOUT(ProcessRoutineRef, routine, 0, 0);
SE_LAYOUT(ProcessRoutineRef, extra1, 4, 8);
SE_LAYOUT(ProcessRoutineRef, extra2, 8, 12);

SE_SIZE(ProcessRoutineInfo, 16, 24);
SE_LAYOUT(ProcessRoutineInfo, tag, 0, 0);
SE_LAYOUT(ProcessRoutineInfo, ref_size, 4, 4);
SE_LAYOUT(ProcessRoutineInfo, ref, 8, 8);
SE_LAYOUT(ProcessRoutineInfo, zero, 12, 16);

SE_SIZE(SEPinProperties, 32, 48);
SE_LAYOUT(SEPinProperties, variable_ptr, 0, 0);
SE_LAYOUT(SEPinProperties, direction, 4, 8);
SE_LAYOUT(SEPinProperties, type_code, 8, 12);
SE_LAYOUT(SEPinProperties, pin_name, 12, 16);
SE_LAYOUT(SEPinProperties, default_text, 16, 24);
SE_LAYOUT(SEPinProperties, spare_a, 20, 32);
SE_LAYOUT(SEPinProperties, flags, 24, 36);
SE_LAYOUT(SEPinProperties, spare_b, 28, 40);

SE_SIZE(HostEvent, 20, 24);
SE_LAYOUT(HostEvent, time_stamp, 0, 0);
SE_LAYOUT(HostEvent, kind, 4, 4);
SE_LAYOUT(HostEvent, data_a, 8, 8);
SE_LAYOUT(HostEvent, data_b, 12, 12);
SE_LAYOUT(HostEvent, unused, 14, 14);
SE_LAYOUT(HostEvent, target, 16, 16);

#undef SE_LAYOUT
#undef SE_SIZE

#endif
