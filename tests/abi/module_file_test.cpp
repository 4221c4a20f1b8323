// Loading a module file by path: what a host is told when the file is not a module.
#include <string>

#include <gtest/gtest.h>

#include "host/module_file.h"
#include "tests/support/module_under_test.h"

namespace {

TEST(ModuleFile, LoadsTheBuiltModuleThroughItsTwoExports) {
    std::string error;
    auto file = host::ModuleFile::load(testing_support::modulePath(), error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_NE(file->getModuleProperties, nullptr);
    EXPECT_NE(file->makeModule, nullptr);
    EXPECT_EQ(file->path(), testing_support::modulePath());
}

TEST(ModuleFile, AFileThatIsNotThereOrNotALibraryGivesOneErrorNamingIt) {
    const std::string missing = testing_support::modulePath() + ".missing";
    const std::string not_a_library = __FILE__; // this test's source text
    for (const std::string& path : {missing, not_a_library}) {
        std::string error;
        EXPECT_EQ(host::ModuleFile::load(path, error), nullptr) << path;
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

} // namespace
