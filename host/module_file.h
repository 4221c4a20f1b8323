// A module file loaded the way a host loads it: by path, through its two exports. Or the
// same two entry functions linked into the caller's own binary, so that a plug-in is one
// file that carries its model (nothing then is loaded or unloaded).
#ifndef HOST_MODULE_FILE_H
#define HOST_MODULE_FILE_H

#include <memory>
#include <string>

#include "se_sdk2/se_records.h"

namespace host {

class ModuleFile {
public:
    // Loads `path`; on failure gives null and says why in `error`.
    static std::unique_ptr<ModuleFile> load(const std::string& path, std::string& error);
    // The module linked in: `name` stands for the path in messages. Null, with the
    // reason in `error`, when either function is missing.
    static std::unique_ptr<ModuleFile> linked(const std::string& name, GetModulePropertiesFn get_module_properties,
                                              MakeModuleFn make_module, std::string& error);
    ~ModuleFile();
    ModuleFile(const ModuleFile&) = delete;
    ModuleFile& operator=(const ModuleFile&) = delete;

    const std::string& path() const { return m_path; }

    GetModulePropertiesFn getModuleProperties = nullptr;
    MakeModuleFn makeModule = nullptr;

private:
    ModuleFile() = default;
    void* m_handle = nullptr;
    std::string m_path;
};

} // namespace host

#endif
