// The module's two entry functions, for a program that links the model into itself (a
// plug-in that is one file) and hands them to its host layer instead of loading a file.
// A host that loads the module file finds the same two by name.
#ifndef STRING_MODEL_EXPORTS_H
#define STRING_MODEL_EXPORTS_H

#include "se_sdk2/se_records.h"

#ifdef __cplusplus
extern "C" {
#endif

bool SE_CDECL getModuleProperties(int32_t module_index, ModuleDescriptor* descriptor);
HostLink* SE_CDECL makeModule(int32_t module_index, int32_t instance_kind, HostCallback callback,
                              se_word host_handle);

#ifdef __cplusplus
}
#endif

#endif
