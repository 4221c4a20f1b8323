// A module file that is not the bowed string: its pins are the bowed string's but for
// one thing the build chooses (WRONG_PINS_COUNT pins, those past the bowed string's
// called "extra"; pin WRONG_PINS_RENAMED called "input"; pin WRONG_PINS_TURNED of the
// other direction). It describes its pins and does
// nothing else: a host that trusts pin numbers would play it.
#include <new>

#include "host/pins.h"
#include "se_sdk2/se_records.h"

#ifndef WRONG_PINS_COUNT
#define WRONG_PINS_COUNT 18
#endif
#ifndef WRONG_PINS_RENAMED
#define WRONG_PINS_RENAMED -1
#endif
#ifndef WRONG_PINS_TURNED
#define WRONG_PINS_TURNED -1
#endif

namespace {

using namespace host::pins;

struct WrongModule {
    HostLink link{};
    float* buffers[WRONG_PINS_COUNT] = {}; // one for every pin: a host gives each a buffer
};

bool describe(WrongModule& module, int32_t index, SEPinProperties& properties) {
    if (index < 0 || index >= WRONG_PINS_COUNT) return false;
    const bool known = index < PIN_COUNT;
    properties.variable_ptr = &module.buffers[index];
    properties.type_code = PIN_TYPE_AUDIO;
    properties.pin_name = index == WRONG_PINS_RENAMED ? "input"
                          : known                     ? PIN_TABLE[index].name
                                                      : "extra";
    properties.direction = known ? PIN_TABLE[index].direction : DR_IN;
    if (index == WRONG_PINS_TURNED) properties.direction = properties.direction == DR_IN ? DR_OUT : DR_IN;
    return true;
}

se_word SE_CDECL dispatch(HostLink* link, int32_t opcode, int32_t arg_a, int32_t, void* ptr, float) {
    WrongModule* module = static_cast<WrongModule*>(link->instance);
    switch (opcode) {
    case REQ_CLOSE: delete module; return 1;
    case REQ_DESCRIBE_PIN: return describe(*module, arg_a, *static_cast<SEPinProperties*>(ptr));
    default: return 0;
    }
}
void SE_CDECL process(void*, int32_t, int32_t) {}
void SE_CDECL event(void*, HostEvent*) {}

} // namespace

extern "C" __attribute__((visibility("default"))) bool SE_CDECL getModuleProperties(int32_t module_index,
                                                                                    ModuleDescriptor* descriptor) {
    if (descriptor == nullptr || module_index != 0) return false;
    descriptor->name = "wrong pins";
    descriptor->identifier = "wrong pins";
    descriptor->about = "";
    descriptor->base_revision = SE_BASE_REVISION;
    return true;
}

extern "C" __attribute__((visibility("default"))) HostLink* SE_CDECL makeModule(int32_t module_index,
                                                                                int32_t instance_kind,
                                                                                HostCallback, se_word host_handle) {
    if (module_index != 0 || instance_kind != 1) return nullptr;
    WrongModule* module = new (std::nothrow) WrongModule();
    if (module == nullptr) return nullptr;
    module->link.magic = HOST_LINK_MAGIC;
    module->link.version = HOST_LINK_VERSION;
    module->link.host_handle = host_handle;
    module->link.instance = module;
    module->link.dispatch_entry = dispatch;
    module->link.process_entry = process;
    module->link.event_entry = event;
    return &module->link;
}
