// An instance as a host sees it: the link, the requests, the pin descriptions and what
// opening tells the host.
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "host/pins.h"
#include "tests/support/module_under_test.h"

namespace {

using host::HostCall;
using host::HostOptions;
using host::Instance;
using testing_support::moduleFile;
using namespace host::pins;

// What a dying process writes after the kit's report: nothing, except that qemu-user,
// which runs the arm64 build's tests, adds a line about the signal.
#if VARLO_TESTS_UNDER_QEMU
#define AFTER_ABORT "qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n"
#else
#define AFTER_ABORT ""
#endif

const char* const DEFAULTS[16] = {"0", "10", "6", "0.1", "3", "0", "0", "0", "0", "0", "0", "0", "2", "2", "5", "6"};

TEST(Link, ReadsAsMadeWithTheHostsHandle) {
    Instance instance(moduleFile());
    ASSERT_TRUE(instance.valid());
    const HostLink* link = instance.link();
    EXPECT_EQ(link->magic, 0x5345504C);
    const unsigned char magic_bytes[4] = {0x4C, 0x50, 0x45, 0x53};
    EXPECT_EQ(memcmp(&link->magic, magic_bytes, 4), 0);
    EXPECT_EQ(link->version, 1);
    EXPECT_EQ(link->host_handle, reinterpret_cast<se_word>(&instance));
    EXPECT_NE(link->instance, nullptr);
    EXPECT_EQ(link->reserved1, 0);
    EXPECT_NE(link->dispatch_entry, nullptr);
    EXPECT_NE(link->process_entry, nullptr);
    EXPECT_NE(link->event_entry, nullptr);
    const unsigned char zeros[16] = {};
    EXPECT_EQ(memcmp(link->reserved2, zeros, 16), 0);
    EXPECT_TRUE(instance.calls().empty()) << "making an instance does not call the host";
}

TEST(Link, BeforeOpenTheProcessEntryWritesNothing) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.fill(PIN_OUT, 7.0f);
    instance.fill(PIN_R_OUT, 7.0f);
    instance.fill(PIN_PITCH, 0.5f);
    instance.buffer(PIN_IN)[0] = 1.0f;
    instance.process(0, 256);
    for (int32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(instance.buffer(PIN_OUT)[i], 7.0f);
        ASSERT_EQ(instance.buffer(PIN_R_OUT)[i], 7.0f);
    }
}

TEST(Requests, UnknownOnesAnswerZero) {
    Instance instance(moduleFile());
    for (int32_t opcode : {4, 5, 9, 11, 14, 100, -1}) EXPECT_EQ(instance.request(opcode, 1, 2), 0) << opcode;
    EXPECT_EQ(instance.request(REQ_OP8, 3), 0);
    EXPECT_EQ(instance.request(REQ_OP12, 3, 4), 0);
    EXPECT_TRUE(instance.calls().empty());
}

TEST(Requests, ProcessInfoNamesTheCurrentRoutine) {
    Instance a(moduleFile());
    Instance b(moduleFile());
    b.connectPins();
    b.open();
    const auto* info_a = reinterpret_cast<const ProcessRoutineInfo*>(a.request(REQ_PROCESS_INFO));
    const auto* info_b = reinterpret_cast<const ProcessRoutineInfo*>(b.request(REQ_PROCESS_INFO));
    ASSERT_EQ(info_a, info_b);
    EXPECT_EQ(info_b->tag, 1);
    EXPECT_EQ(info_b->ref_size, static_cast<int32_t>(sizeof(ProcessRoutineRef)));
    EXPECT_EQ(info_b->zero, 0);
    EXPECT_EQ(info_b->ref->routine, b.link()->process_entry);
    EXPECT_EQ(info_b->ref->extra1, 0);
    EXPECT_EQ(info_b->ref->extra2, 0);
}

TEST(Requests, CloseAnswersOne) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.open();
    EXPECT_EQ(instance.destroy(), 1);
    EXPECT_FALSE(instance.valid());
}

TEST(Pins, EighteenDescriptionsInPinOrder) {
    Instance instance(moduleFile());
    for (int32_t i = 0; i < PIN_COUNT; ++i) {
        SEPinProperties p;
        ASSERT_TRUE(instance.describePin(i, p)) << i;
        EXPECT_STREQ(p.pin_name, PIN_TABLE[i].name);
        EXPECT_EQ(p.direction, PIN_TABLE[i].direction) << i;
        EXPECT_EQ(p.type_code, PIN_TYPE_AUDIO);
        EXPECT_EQ(p.flags, 0);
        EXPECT_EQ(p.spare_a, 0);
        EXPECT_EQ(p.spare_b, 0);
        if (i < PIN_INPUTS) {
            EXPECT_STREQ(p.default_text, DEFAULTS[i]) << i;
        } else {
            EXPECT_EQ(p.default_text, nullptr) << i;
        }
    }
}

TEST(Pins, IndicesOutsideTheTableLeaveTheRecordAlone) {
    Instance instance(moduleFile());
    for (int32_t index : {18, 19, -1, 1 << 30}) {
        SEPinProperties p;
        memset(&p, 0x5A, sizeof p);
        const SEPinProperties before = p;
        EXPECT_EQ(instance.request(REQ_DESCRIBE_PIN, index, 0, &p), 0) << index;
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << index;
    }
}

TEST(Pins, OutputsLeaveTheirDefaultTextAsTheHostSetIt) {
    Instance instance(moduleFile());
    SEPinProperties p;
    memset(&p, 0, sizeof p);
    const char* mine = "host's";
    p.default_text = mine;
    ASSERT_EQ(instance.request(REQ_DESCRIBE_PIN, 16, 0, &p), 1);
    EXPECT_EQ(p.default_text, mine);
}

TEST(Pins, EachInstanceNamesItsOwnVariablesTheSameBeforeAndAfterOpen) {
    Instance a(moduleFile());
    Instance b(moduleFile());
    std::vector<void*> before;
    for (int32_t i = 0; i < 18; ++i) {
        SEPinProperties pa, pb;
        a.describePin(i, pa);
        b.describePin(i, pb);
        EXPECT_NE(pa.variable_ptr, pb.variable_ptr);
        EXPECT_STREQ(pa.pin_name, pb.pin_name);
        EXPECT_EQ(pa.default_text, pb.default_text);
        before.push_back(pa.variable_ptr);
    }
    // The host writes a buffer's address into each: eighteen places of their own, each
    // aligned for an address.
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(before[i]) % alignof(float*), 0u) << i;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(before[i], before[j]) << i << " " << j;
    }
    a.connectPins();
    a.open();
    for (int32_t i = 0; i < 18; ++i) {
        SEPinProperties p;
        a.describePin(i, p);
        EXPECT_EQ(p.variable_ptr, before[static_cast<size_t>(i)]);
    }
}

// ---- open ----

void expectCall(const HostCall& call, int32_t opcode, se_word a = 0, se_word b = 0, se_word c = 0) {
    EXPECT_EQ(call.opcode, opcode);
    EXPECT_EQ(call.arg_a, a);
    EXPECT_EQ(call.arg_b, b);
    EXPECT_EQ(call.arg_c, c);
    EXPECT_EQ(call.arg_d, 0);
}

TEST(Open, TellsTheHostInOrderAndAnnouncesBothOutputsAtTheClock) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.setClock(4321);
    const ProcessEntry idle = instance.link()->process_entry;
    instance.open();
    const auto& calls = instance.calls();
    ASSERT_EQ(calls.size(), 6u);
    expectCall(calls[0], HOST_PIN_COUNT);
    expectCall(calls[1], HOST_PROCESS_CHANGED);
    expectCall(calls[2], HOST_SAMPLE_CLOCK);
    expectCall(calls[3], HOST_PIN_STATUS, PIN_OUT, 2, 4321);
    expectCall(calls[4], HOST_SAMPLE_CLOCK);
    expectCall(calls[5], HOST_PIN_STATUS, PIN_R_OUT, 2, 4321);
    EXPECT_NE(instance.link()->process_entry, idle);
}

// The sample clock is 32 bits, as the protocol's is: past 2^31 - 1 (13.5 hours at
// 44.1 kHz) it wraps to -2^31 and counts on, and the module is told the wrapped time.
TEST(Open, TheSampleClockWrapsPast2To31) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.open();
    instance.setClock(INT32_MAX - 99);
    instance.process(0, 99);
    EXPECT_EQ(instance.clock(), INT32_MAX);
    instance.process(0, 1);
    EXPECT_EQ(instance.clock(), INT32_MIN);
    instance.run(700, 128);
    EXPECT_EQ(instance.clock(), INT32_MIN + 700);
    instance.clearCalls();
    instance.open();
    const auto& calls = instance.calls();
    ASSERT_EQ(calls.size(), 5u);
    expectCall(calls[1], HOST_SAMPLE_CLOCK);
    EXPECT_EQ(calls[1].answer, INT32_MIN + 700);
    expectCall(calls[2], HOST_PIN_STATUS, PIN_OUT, 2, INT32_MIN + 700);
    instance.setClock(-1);
    instance.process(0, 1);
    EXPECT_EQ(instance.clock(), 0);
}

TEST(Open, ASecondOpenDoesNotSwitchTheRoutineAgain) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.open();
    const ProcessEntry running = instance.link()->process_entry;
    instance.clearCalls();
    instance.setClock(10);
    instance.open();
    const auto& calls = instance.calls();
    ASSERT_EQ(calls.size(), 5u);
    expectCall(calls[0], HOST_PIN_COUNT);
    expectCall(calls[1], HOST_SAMPLE_CLOCK);
    expectCall(calls[2], HOST_PIN_STATUS, PIN_OUT, 2, 10);
    expectCall(calls[4], HOST_PIN_STATUS, PIN_R_OUT, 2, 10);
    EXPECT_EQ(instance.link()->process_entry, running);
    EXPECT_EQ(instance.processChanges(), 1);
}

TEST(Open, AHostWithFewerPinsHearsOfNoOutputItLacks) {
    const struct {
        int32_t pin_count;
        size_t announced;
    } cases[] = {{17, 1}, {16, 0}, {5, 0}, {0, 0}, {-3, 0}};
    for (const auto& c : cases) {
        HostOptions options;
        options.pin_count = c.pin_count;
        Instance instance(moduleFile(), options);
        instance.connectPins();
        instance.open();
        size_t announced = 0;
        for (const HostCall& call : instance.calls()) announced += call.opcode == HOST_PIN_STATUS;
        EXPECT_EQ(announced, c.announced) << c.pin_count;
        EXPECT_EQ(instance.processChanges(), 1);
    }
}

TEST(Open, WithoutACallbackTheInstanceStillOpensAndSounds) {
    HostOptions options;
    options.with_callback = false;
    Instance instance(moduleFile(), options);
    instance.connectPins();
    const ProcessEntry idle = instance.link()->process_entry;
    instance.open();
    EXPECT_NE(instance.link()->process_entry, idle);
    instance.fill(PIN_PITCH, 0.5f);
    instance.fill(PIN_B_POS, 0.1f);
    instance.fill(PIN_S_FEED, 1.0f);
    instance.buffer(PIN_IN)[0] = 1.0f;
    instance.process(0, 8);
    EXPECT_EQ(instance.buffer(PIN_OUT)[5], 1.0f);
}

// ---- events ----

void* g_called_with = nullptr;
void SE_CDECL recordCall(void* instance) { g_called_with = instance; }

TEST(Events, ACallRunsTheHostsRoutineOnTheInstance) {
    Instance instance(moduleFile());
    instance.sendEvent(EVENT_CALL, 0, 0, reinterpret_cast<se_word>(&recordCall));
    EXPECT_EQ(g_called_with, instance.link()->instance);
}

TEST(Events, EveryKindIsTakenAtItsTimeAndChangesNoSound) {
    Instance quiet(moduleFile());
    Instance busy(moduleFile());
    for (Instance* i : {&quiet, &busy}) {
        i->connectPins();
        i->open();
        i->fill(PIN_PITCH, 0.5f);
        i->fill(PIN_B_POS, 0.1f);
        i->fill(PIN_S_FEED, 1.0f);
        i->buffer(PIN_IN)[0] = 1.0f;
    }
    quiet.process(0, 64);
    busy.process(0, 32);
    for (int32_t pin : {0, 5, 16, 17, 18, 1000, -1}) busy.sendEvent(EVENT_PIN_STATUS, 2, 0, pin);
    busy.sendEvent(EVENT_PIN_STATUS, 1, 0, 16);
    busy.sendEvent(EVENT_DATA, 1, 2);
    for (int32_t kind : {3, 6, 99}) busy.sendEvent(kind);
    busy.process(32, 32);
    EXPECT_EQ(memcmp(quiet.buffer(PIN_OUT), busy.buffer(PIN_OUT), 64 * sizeof(float)), 0);
}

TEST(Events, AnEventOutOfTimeEndsTheProcessWithTheAssertion) {
    Instance instance(moduleFile());
    instance.connectPins();
    instance.open();
    instance.process(0, 10);
    HostEvent e{};
    e.time_stamp = 9;
    e.kind = EVENT_DATA;
    EXPECT_DEATH(instance.sendRawEvent(e),
                 "^Assertion failed: e->time_stamp == SampleClock\\(\\), file \\.\\.\\\\se_sdk2\\\\semodule_base, line 276\n" AFTER_ABORT "$");
}

TEST(Requests, ReservedRequestsEndTheProcessWithTheAssertion) {
    Instance instance(moduleFile());
    EXPECT_DEATH(instance.request(REQ_RESERVED_7),
                 "^Assertion failed: false, file \\.\\.\\\\se_sdk2\\\\semodule_base, line 99\n" AFTER_ABORT "$");
    EXPECT_DEATH(instance.request(REQ_RESERVED_10),
                 "^Assertion failed: false, file \\.\\.\\\\se_sdk2\\\\semodule_base, line 119\n" AFTER_ABORT "$");
}

TEST(Events, APinStatusBeforeOpenEndsTheProcessWithTheAssertion) {
    Instance instance(moduleFile());
    EXPECT_DEATH(instance.sendEvent(EVENT_PIN_STATUS, 2, 0, 16),
                 "^Assertion failed: m_pins != 0, file \\.\\.\\\\se_sdk2\\\\semodule_base, line 150\n" AFTER_ABORT "$");
}

} // namespace
