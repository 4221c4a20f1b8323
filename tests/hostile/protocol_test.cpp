// Hosts that bend the protocol: what the module makes of records it did not expect.
#include <gtest/gtest.h>

#include "tests/hostile/voice.h"

namespace {

using namespace hostile;

// Request 6 writes five fields of the record and checks the flags as the host left
// them: a host that reuses a record without zeroing it can end the process.
TEST(ProtocolDeathTest, AStaleRecordWithPatchStoreOnAnInputEndsTheProcess) {
    EXPECT_DEATH(
        {
            Voice v;
            SEPinProperties record;
            memset(&record, 0, sizeof record);
            record.flags = IO_PATCH_STORE;
            v.instance().request(REQ_DESCRIBE_PIN, PIN_B_POS, 0, &record);
        },
        "^Assertion failed: \\(\\(\\(SEPinProperties\\*\\)ptr\\)->flags & IO_PATCH_STORE\\) == 0 \\|\\| .*, file "
        "\\.\\.\\\\se_sdk2\\\\semodule_base, line 80\n");
    // The check looks at the record whatever the answer: an index the module does not
    // have, on a stale record, ends the process as well.
    EXPECT_DEATH(
        {
            Voice v;
            SEPinProperties record;
            memset(&record, 0x5A, sizeof record);
            record.flags = IO_PATCH_STORE;
            v.instance().request(REQ_DESCRIBE_PIN, 18, 0, &record);
        },
        "^Assertion failed: .*line 80\n");
}

TEST(Protocol, AStaleRecordOnAnOutputOrWithPrivateIsDescribedAndKeepsItsOtherWords) {
    Voice v;
    for (int32_t index : {int32_t{PIN_OUT}, int32_t{PIN_B_POS}, 18, -1}) {
        SEPinProperties record;
        memset(&record, 0x5A, sizeof record);
        // The output passes the check by its direction, the others by IO_PRIVATE.
        record.flags = index == PIN_OUT ? IO_PATCH_STORE : IO_PATCH_STORE | IO_PRIVATE;
        const SEPinProperties before = record;
        const se_word answer = v.instance().request(REQ_DESCRIBE_PIN, index, 0, &record);
        EXPECT_EQ(answer, index == 18 || index == -1 ? 0 : 1) << index;
        EXPECT_EQ(record.flags, before.flags) << index;
        EXPECT_EQ(record.spare_a, before.spare_a) << index;
        EXPECT_EQ(record.spare_b, before.spare_b) << index;
        if (answer == 0) {
            EXPECT_EQ(memcmp(&record, &before, sizeof record), 0) << index;
        }
    }
}

// Before open the idle routine runs: no buffer is read or written, whatever the
// offset and count, and the pin variables need not be set yet.
TEST(Protocol, ProcessBeforeOpenTouchesNoBuffer) {
    // No pins given: the variables are null, so any access through them would crash.
    host::Instance bare(testing_support::moduleFile());
    bare.process(0, 1 << 30);
    bare.process(-1000, -5);
    // Pins given: every buffer keeps what the host wrote into it.
    host::Instance instance(testing_support::moduleFile());
    ASSERT_EQ(instance.connectPins(), 18);
    for (int32_t pin = 0; pin < 18; ++pin) instance.fill(pin, 7.0f + static_cast<float>(pin));
    instance.process(0, instance.bufferSize());
    instance.process(-1000, -5);
    for (int32_t pin = 0; pin < 18; ++pin) {
        const float* b = instance.buffer(pin);
        for (int32_t i = 0; i < instance.bufferSize(); ++i) {
            ASSERT_EQ(b[i], 7.0f + static_cast<float>(pin)) << PIN_TABLE[pin].name << " at " << i;
        }
    }
}

} // namespace
