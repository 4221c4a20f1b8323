/*
 * Lends every caller the same loaded module, which stays owned here until the process exits.
 */
#include "bench/voices.h"

#include <stdio.h>

namespace bench {

host::ModuleFile& moduleFile() {
    // The lambda runs on the first call only; changing VARLO_MODULE after that has no effect.
    static std::unique_ptr<host::ModuleFile> file = [] {
        std::string error;
        auto loaded = host::ModuleFile::load(modulePath(), error);
        if (!loaded) {
            fprintf(stderr, "cannot load the module %s: %s\n", modulePath().c_str(), error.c_str());
            exit(1);
        }
        return loaded;
    }();
    return *file;
}

} // namespace bench
