// What a new instance holds before the host has described its pins or opened it.
#include <stdlib.h>
#include <string.h>

#include <new>

#include <gtest/gtest.h>

#include "string_model/module.h"

namespace {

// The pin variables are null until the host writes its buffers into them, whatever the
// memory held before: a host that forgets a pin fails on a null address at once.
TEST(Construction, EveryPinVariableIsNullUntilTheHostSetsIt) {
    void* memory = malloc(sizeof(Module));
    ASSERT_NE(memory, nullptr);
    memset(memory, 0xA5, sizeof(Module)); // what a reused heap block might hold
    Module* module = new (memory) Module(nullptr, 0);
    for (int32_t i = 0; i < PIN_COUNT; ++i) {
        EXPECT_EQ(module->*MODULE_PINS[i].variable, nullptr) << MODULE_PINS[i].name;
        SEPinProperties p{};
        ASSERT_TRUE(module->describePin(i, &p));
        EXPECT_EQ(p.variable_ptr, &(module->*MODULE_PINS[i].variable)) << MODULE_PINS[i].name;
    }
    module->~Module();
    free(memory);
}

} // namespace
