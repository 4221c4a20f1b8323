// What a host reads before it makes anything: the descriptor and the refusals of makeModule.
#include <string.h>

#include <gtest/gtest.h>

#include "tests/support/module_under_test.h"

namespace {

using testing_support::moduleFile;

const char ABOUT[] =
    "varlo by vemik oddarsun\n5/26/07\n\nbowed string model\n\nb = bow\ns = string\nbr = bridge\nr = resonant space\n\n\n";

// The host's record, longer than the module's part of it, filled with a pattern.
struct HostDescriptor {
    ModuleDescriptor fields;
    unsigned char tail[64];
};

HostDescriptor patterned() {
    HostDescriptor d;
    memset(&d, 0xA5, sizeof d);
    return d;
}

TEST(Descriptor, ModuleZeroGivesItsTextsAndTouchesNothingElse) {
    HostDescriptor d = patterned();
    const HostDescriptor before = d;
    ASSERT_TRUE(moduleFile().getModuleProperties(0, &d.fields));
    EXPECT_STREQ(d.fields.name, "varlo");
    EXPECT_STREQ(d.fields.identifier, "tq varlo");
    EXPECT_STREQ(d.fields.about, ABOUT);
    EXPECT_EQ(d.fields.base_revision, 2230);
    EXPECT_EQ(d.fields.host_word_a, before.fields.host_word_a);
    EXPECT_EQ(d.fields.host_word_b, before.fields.host_word_b);
    EXPECT_EQ(memcmp(d.tail, before.tail, sizeof d.tail), 0);
}

TEST(Descriptor, OtherIndicesWriteOnlyTheRevision) {
    for (int32_t index : {1, 2, -1, 1000000}) {
        HostDescriptor d = patterned();
        const HostDescriptor before = d;
        EXPECT_FALSE(moduleFile().getModuleProperties(index, &d.fields)) << index;
        EXPECT_EQ(d.fields.base_revision, 2230) << index;
        d.fields.base_revision = before.fields.base_revision;
        EXPECT_EQ(memcmp(&d, &before, sizeof d), 0) << index;
    }
}

TEST(Descriptor, MakeModuleRefusesEveryOtherPair) {
    const int32_t pairs[][2] = {{0, 2}, {1, 1}, {-1, 1}, {0, 0}, {0, -1}, {1, 0}};
    for (const auto& pair : pairs) {
        EXPECT_EQ(moduleFile().makeModule(pair[0], pair[1], nullptr, 0), nullptr) << pair[0] << "," << pair[1];
    }
}

} // namespace
