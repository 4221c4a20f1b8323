// The module file's two exports and the texts that describe the module.
#include <new>

#include "string_model/exports.h"
#include "string_model/module.h"

namespace {
const char MODULE_NAME[] = "varlo";
const char MODULE_IDENTIFIER[] = "tq varlo";
const char MODULE_ABOUT[] =
    "varlo by vemik oddarsun\n5/26/07\n\nbowed string model\n\nb = bow\ns = string\nbr = bridge\n"
    "r = resonant space\n\n\n";
} // namespace

// In the module file the two are its exports; linked into a program (a plug-in) they are
// the program's own functions, exported by nothing, so that no host takes the program for
// a module file.
#ifdef VARLO_MODEL_LINKED
#define MODEL_ENTRY extern "C"
#else
#define MODEL_ENTRY SE_EXPORT
#endif

MODEL_ENTRY bool SE_CDECL getModuleProperties(int32_t module_index, ModuleDescriptor* descriptor) {
    if (descriptor == nullptr) return false;
    descriptor->base_revision = SE_BASE_REVISION;
    if (module_index != 0) return false;
    descriptor->name = MODULE_NAME;
    descriptor->identifier = MODULE_IDENTIFIER;
    descriptor->about = MODULE_ABOUT;
    return true;
}

MODEL_ENTRY HostLink* SE_CDECL makeModule(int32_t module_index, int32_t instance_kind, HostCallback callback,
                                          se_word host_handle) {
    if (module_index != 0 || instance_kind != 1) return nullptr;
    Module* module = new (std::nothrow) Module(callback, host_handle);
    return module != nullptr ? module->link() : nullptr;
}
