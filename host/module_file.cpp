#include "host/module_file.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#elif !defined(__wasm__)
#include <dlfcn.h>
#endif

namespace host {

namespace {

#if defined(_WIN32)
std::string systemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message(text != nullptr ? text : "", length);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

void* openLibrary(const std::string& path, std::string& error) {
    // LoadLibrary wants backslashes; a bare name would be searched for on the system's
    // DLL path, and a name without a dot would get ".dll" added: a module is named by
    // its file. (Under Wine an absolute Unix path works as is: it resolves on the
    // current drive, and Wine's drive for / is the one Unix working folders are on.)
    std::string file = path;
    for (char& c : file) {
        if (c == '/') c = '\\';
    }
    if (file.find_first_of("\\:") == std::string::npos) file = ".\\" + file;
    if (file.find('.', file.find_last_of("\\:") + 1) == std::string::npos) file += '.';
    // No dialog box for a missing or broken file: the caller reports it.
    DWORD previous_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
    HMODULE handle = LoadLibraryA(file.c_str());
    const DWORD code = handle == nullptr ? GetLastError() : 0;
    SetThreadErrorMode(previous_mode, nullptr);
    if (handle == nullptr) {
        const std::string why = systemMessage(code);
        error = path + ": cannot load (error " + std::to_string(code) + (why.empty() ? "" : ": " + why) + ")";
    }
    return reinterpret_cast<void*>(handle);
}
void* findExport(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void closeLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#elif defined(__wasm__)
// WebAssembly has no libraries to load at run time: the model is linked in (linked()).
void* openLibrary(const std::string& path, std::string& error) {
    error = path + ": cannot load (no module files in WebAssembly; link the model in)";
    return nullptr;
}
void* findExport(void*, const char*) { return nullptr; }
void closeLibrary(void*) {}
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

std::unique_ptr<ModuleFile> ModuleFile::linked(const std::string& name, GetModulePropertiesFn get_module_properties,
                                               MakeModuleFn make_module, std::string& error) {
    if (get_module_properties == nullptr || make_module == nullptr) {
        error = name + ": not a module (it lacks getModuleProperties or makeModule)";
        return nullptr;
    }
    std::unique_ptr<ModuleFile> file(new ModuleFile());
    file->m_path = name;
    file->getModuleProperties = get_module_properties;
    file->makeModule = make_module;
    return file;
}

ModuleFile::~ModuleFile() {
    if (m_handle != nullptr) closeLibrary(m_handle);
}

} // namespace host
