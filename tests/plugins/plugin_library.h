// Opens a plug-in's binary and finds its entry points, on Linux and on Windows (where
// the test hosts run under Wine and name the file by its Unix path).
#ifndef TESTS_PLUGINS_PLUGIN_LIBRARY_H
#define TESTS_PLUGINS_PLUGIN_LIBRARY_H

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace plugin_library {

// Null when it cannot be opened, with the reason in `error`. Never closed: the hosts keep
// one for the program.
inline void* open(const char* path, std::string& error) {
#if defined(_WIN32)
    // Backslashes, on the current drive: Wine's drive for / is the one its Unix working
    // folders are on.
    std::string file = path;
    for (char& c : file) {
        if (c == '/') c = '\\';
    }
    HMODULE handle = LoadLibraryA(file.c_str());
    if (handle == nullptr) error = std::string(path) + ": cannot load (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(handle);
#else
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = dlerror();
    return handle;
#endif
}

inline void* symbol(void* library, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

} // namespace plugin_library

#endif
