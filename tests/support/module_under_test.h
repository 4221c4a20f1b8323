// The module file the end-to-end tests load, as a host would: by path, through its
// two exports. The path is the built module of this build (VARLO_MODULE_PATH), unless
// the environment names another in VARLO_MODULE.
#ifndef TESTS_SUPPORT_MODULE_UNDER_TEST_H
#define TESTS_SUPPORT_MODULE_UNDER_TEST_H

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "host/host.h"

namespace testing_support {

inline std::string modulePath() {
    const char* from_environment = getenv("VARLO_MODULE");
    return from_environment != nullptr && *from_environment != '\0' ? from_environment : VARLO_MODULE_PATH;
}

// The module file, loaded once for the whole test program.
inline host::ModuleFile& moduleFile() {
    static std::unique_ptr<host::ModuleFile> file = [] {
        std::string error;
        auto loaded = host::ModuleFile::load(modulePath(), error);
        if (!loaded) {
            ADD_FAILURE() << "cannot load the module: " << error;
            abort();
        }
        return loaded;
    }();
    return *file;
}

} // namespace testing_support

#endif
