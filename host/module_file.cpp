#include "host/module_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace host {

namespace {

#if defined(_WIN32)
void* openLibrary(const std::string& path, std::string& error) {
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) error = path + ": cannot load (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(handle);
}
void* findExport(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void closeLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void* openLibrary(const std::string& path, std::string& error) {
    // A bare name would be searched for on the library path; a module is named by its file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : path + ": cannot load";
    }
    return handle;
}
void* findExport(void* handle, const char* name) { return dlsym(handle, name); }
void closeLibrary(void* handle) { dlclose(handle); }
#endif

} // namespace

std::unique_ptr<ModuleFile> ModuleFile::load(const std::string& path, std::string& error) {
    std::unique_ptr<ModuleFile> file(new ModuleFile());
    file->m_path = path;
    file->m_handle = openLibrary(path, error);
    if (file->m_handle == nullptr) return nullptr;
    file->getModuleProperties = reinterpret_cast<GetModulePropertiesFn>(findExport(file->m_handle, "getModuleProperties"));
    file->makeModule = reinterpret_cast<MakeModuleFn>(findExport(file->m_handle, "makeModule"));
    if (file->getModuleProperties == nullptr || file->makeModule == nullptr) {
        error = path + ": not a module (it lacks getModuleProperties or makeModule)";
        return nullptr;
    }
    return file;
}

ModuleFile::~ModuleFile() {
    if (m_handle != nullptr) closeLibrary(m_handle);
}

} // namespace host
