// How the base's open turns the host's pin count and the module's descriptions into
// pin objects.
#include <gtest/gtest.h>

#include "tests/se_sdk2/kit_fixture.h"

namespace {

using namespace kit_fixture;

std::vector<int32_t> range(int32_t first, int32_t last) {
    std::vector<int32_t> v;
    for (int32_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

int countOpcode(const Host& host, int32_t opcode) {
    int n = 0;
    for (const Call& c : host.calls) n += c.opcode == opcode;
    return n;
}

TEST(PinTable, HostCountAtOrBelowZeroBuildsNoTable) {
    for (se_word count : {0, -1, -1000}) {
        Host host;
        host.pin_count = count;
        TestModule m(&host);
        m.describe(audioPins(18));
        m.open();
        EXPECT_EQ(m.m_pins, nullptr);
        EXPECT_EQ(m.asked, (std::vector<int32_t>{0, -1})) << count;
        EXPECT_DEATH(m.pinAt(0), "Assertion failed: m_pins != 0, file \\.\\.\\\\se_sdk2\\\\semodule_base, line 150\n");
    }
}

TEST(PinTable, DescriptionsAreAskedUpToTheOneThatEndsTheLoopThenTheLastAgain) {
    struct Case {
        se_word host_count;
        int descriptions;
        std::vector<int32_t> asked;
        int attached;
    } cases[] = {
        {18, 18, [] { auto v = range(0, 18); v.push_back(17); return v; }(), 18},
        {5, 18, [] { auto v = range(0, 5); v.push_back(4); return v; }(), 5},
        {20, 18, [] { auto v = range(0, 18); v.push_back(17); return v; }(), 18},
    };
    for (const Case& c : cases) {
        Host host;
        host.pin_count = c.host_count;
        TestModule m(&host);
        m.describe(audioPins(c.descriptions));
        m.open();
        EXPECT_EQ(m.asked, c.asked) << c.host_count;
        for (int32_t p = 0; p < static_cast<int32_t>(c.host_count); ++p) {
            SEPin* pin = m.pinAt(p);
            ASSERT_NE(pin, nullptr);
            EXPECT_EQ(pin->attached(), p < c.attached) << p;
            if (p < c.attached) {
                EXPECT_EQ(pin->index, p);
                EXPECT_EQ(pin->value_address, &m.variables[static_cast<size_t>(p)]);
                EXPECT_EQ(pin->inline_value.word, 0);
                EXPECT_EQ(pin->status, 0);
            }
        }
        EXPECT_EQ(countOpcode(host, HOST_PIN_BUFFER), 0) << "pins with variables never ask for a buffer";
    }
}

TEST(PinTable, ARepeatingLastPinFillsTheRestOfTheHostsCount) {
    Host host;
    host.pin_count = 6;
    TestModule m(&host);
    auto d = audioPins(4);
    d[3].with_variable = false;
    d[3].flags = IO_REPEATING;
    m.describe(d);
    m.open();
    std::vector<se_word> asked_buffers;
    for (const Call& c : host.calls) {
        if (c.opcode == HOST_PIN_BUFFER) asked_buffers.push_back(c.arg_a);
    }
    EXPECT_EQ(asked_buffers, (std::vector<se_word>{3, 4, 5}));
    for (int32_t p = 3; p < 6; ++p) {
        SEPin* pin = m.pinAt(p);
        EXPECT_EQ(pin->type_code, static_cast<uint32_t>(PIN_TYPE_AUDIO));
        EXPECT_EQ(pin->inline_value.word, Host::bufferOf(p));
        EXPECT_EQ(pin->value_address, &pin->inline_value);
    }
}

TEST(PinTable, WithoutRepeatingOrWhenTheLastIsIneligibleTheRestStaysUnattached) {
    for (int32_t flags : {0, IO_REPEATING | IO_UI_COMMUNICATION}) {
        Host host;
        host.pin_count = 6;
        TestModule m(&host);
        auto d = audioPins(4);
        d[3].with_variable = false;
        d[3].flags = flags;
        m.describe(d);
        m.open();
        EXPECT_FALSE(m.pinAt(4)->attached()) << flags;
        EXPECT_FALSE(m.pinAt(5)->attached()) << flags;
    }
}

TEST(PinTable, UiOnlyDescriptionsTakeNoPinNumber) {
    Host host;
    host.pin_count = 4;
    TestModule m(&host);
    auto d = audioPins(4);
    d[1].flags = IO_UI_COMMUNICATION;                 // skipped
    d[2].flags = IO_UI_COMMUNICATION | IO_UI_AND_DSP; // kept
    m.describe(d);
    m.open();
    EXPECT_EQ(m.pinAt(0)->value_address, &m.variables[0]);
    EXPECT_EQ(m.pinAt(1)->value_address, &m.variables[2]);
    EXPECT_EQ(m.pinAt(2)->value_address, &m.variables[3]);
    EXPECT_FALSE(m.pinAt(3)->attached());
}

TEST(PinTable, StorageWithoutAVariableFollowsTheTypeCode) {
    const struct {
        int32_t type_code;
        bool has_storage;
    } cases[] = {{PIN_TYPE_INT16, true}, {1, false}, {2, false}, {3, false}, {PIN_TYPE_BYTE, true}, {PIN_TYPE_INT32, true}, {7, false}, {PIN_TYPE_WORD32, true}, {9, false}, {1000, false}};
    for (const auto& c : cases) {
        Host host;
        host.pin_count = 1;
        TestModule m(&host);
        auto d = audioPins(1);
        d[0].type_code = c.type_code;
        d[0].with_variable = false;
        m.describe(d);
        m.open();
        SEPin* pin = m.pinAt(0);
        EXPECT_EQ(pin->type_code, static_cast<uint32_t>(c.type_code));
        EXPECT_EQ(pin->value_address, c.has_storage ? static_cast<void*>(&pin->inline_value) : nullptr) << c.type_code;
        EXPECT_EQ(countOpcode(host, HOST_PIN_BUFFER), 0);
    }
}

TEST(PinTable, ASecondOpenReplacesTheTable) {
    Host host;
    host.pin_count = 3;
    TestModule m(&host);
    m.describe(audioPins(3));
    m.open();
    host.pin_count = 2;
    m.open();
    EXPECT_EQ(m.pinCount(), 2);
    EXPECT_EQ(m.pinAt(2), nullptr);
    host.pin_count = 0; // keeps the table it has
    m.open();
    EXPECT_EQ(m.pinCount(), 2);
}

TEST(PinTable, NoCallbackMeansNoTable) {
    TestModule m(nullptr);
    m.describe(audioPins(2));
    m.open();
    EXPECT_EQ(m.m_pins, nullptr);
    EXPECT_EQ(m.askHost(HOST_SAMPLE_CLOCK), 0);
    EXPECT_EQ(m.SampleClock(), 0);
}

TEST(PinTable, PinNumbersOutsideTheTableGiveNoPin) {
    Host host;
    host.pin_count = 2;
    TestModule m(&host);
    m.describe(audioPins(2));
    m.open();
    EXPECT_EQ(m.pinAt(-1), nullptr);
    EXPECT_EQ(m.pinAt(2), nullptr);
    EXPECT_NE(m.pinAt(1), nullptr);
}

TEST(PinStatus, StatusOneIsSeenOnlyDuringTheUpdate) {
    Host host;
    host.pin_count = 2;
    TestModule m(&host);
    m.describe(audioPins(2));
    m.open();
    m.pinAt(1)->receivePinStatus(1);
    ASSERT_EQ(m.updates.size(), 1u);
    EXPECT_EQ(m.updates[0].pin, 1);
    EXPECT_EQ(m.updates[0].status, 1);
    EXPECT_EQ(m.pinAt(1)->status, 0);
    m.pinAt(1)->receivePinStatus(2);
    EXPECT_EQ(m.pinAt(1)->status, 2);
}

TEST(PinStatus, SendingAStatusAsksTheHostWithPinStatusAndTime) {
    Host host;
    host.pin_count = 2;
    TestModule m(&host);
    m.describe(audioPins(2));
    m.open();
    host.calls.clear();
    m.pinAt(1)->sendPinStatus(777, 2);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].opcode, HOST_PIN_STATUS);
    EXPECT_EQ(host.calls[0].arg_a, 1);
    EXPECT_EQ(host.calls[0].arg_b, 2);
    EXPECT_EQ(host.calls[0].arg_c, 777);
    EXPECT_EQ(m.pinAt(1)->status, 0) << "sending does not change the pin's own status";
}

} // namespace
