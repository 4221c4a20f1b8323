// The request table of the base's dispatcher, the event handler and the assertions
// that guard the host's side of the protocol.
#include <string.h>

#include <gtest/gtest.h>

#include "tests/se_sdk2/kit_fixture.h"

namespace {

using namespace kit_fixture;

// Matches a whole assertion report as the kit writes it.
std::string report(const std::string& condition, int line) {
    std::string escaped;
    for (char c : "Assertion failed: " + condition + ", file ..\\se_sdk2\\semodule_base, line " + std::to_string(line)) {
        if (strchr("\\.()*+?[]{}|^$", c) != nullptr) escaped += '\\';
        escaped += c;
    }
    return escaped + "\n";
}

se_word dispatch(SEModule_base& m, int32_t opcode, int32_t a = 0, int32_t b = 0, void* ptr = nullptr, float f = 0) {
    return forwardDispatch(m.link(), opcode, a, b, ptr, f);
}

TEST(Dispatch, SampleRateAndBlockSizeAreStoredAsGiven) {
    Host host;
    TestModule m(&host);
    EXPECT_EQ(m.currentSampleRate(), 44100.0f);
    EXPECT_EQ(m.currentBlockSize(), 1024);
    for (float rate : {48000.0f, 0.1f, -3.0f, 1e-40f}) {
        EXPECT_EQ(dispatch(m, REQ_SAMPLE_RATE, 0, 0, nullptr, rate), 0);
        const float got = m.currentSampleRate();
        EXPECT_EQ(memcmp(&got, &rate, sizeof rate), 0) << rate;
    }
    EXPECT_EQ(dispatch(m, REQ_BLOCK_SIZE, 99, 512), 0);
    EXPECT_EQ(m.currentBlockSize(), 512);
}

TEST(Dispatch, UnknownRequestsAnswerZeroAndDoNothing) {
    Host host;
    TestModule m(&host);
    for (int32_t opcode : {4, 5, 9, 11, 14, 100, -1, 0x7fffffff}) {
        EXPECT_EQ(dispatch(m, opcode, 1, 2, &m, 3.0f), 0) << opcode;
    }
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(m.currentSampleRate(), 44100.0f);
    EXPECT_EQ(m.currentBlockSize(), 1024);
    EXPECT_EQ(m.closes, 0);
}

TEST(Dispatch, Request8RunsTheValueHookOnlyForPositiveValues) {
    Host host;
    TestModule m(&host);
    dispatch(m, REQ_OP8, 0);
    dispatch(m, REQ_OP8, -5);
    dispatch(m, REQ_OP8, 7);
    EXPECT_EQ(m.op8, (std::vector<int32_t>{-1, -1, -1, 7}));
}

TEST(Dispatch, Request12PassesArgBFirst) {
    Host host;
    TestModule m(&host);
    int anything;
    EXPECT_EQ(dispatch(m, REQ_OP12, 11, 22, &anything), 0);
    EXPECT_EQ(m.op12.a, 22);
    EXPECT_EQ(m.op12.b, 11);
    EXPECT_EQ(m.op12.ptr, &anything);
}

TEST(Dispatch, Request13SharesOneRecordThatNamesTheLastAsker) {
    Host host;
    TestModule a(&host);
    TestModule b(&host);
    const auto* first = reinterpret_cast<const ProcessRoutineInfo*>(dispatch(a, REQ_PROCESS_INFO));
    const auto* second = reinterpret_cast<const ProcessRoutineInfo*>(dispatch(b, REQ_PROCESS_INFO));
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->tag, 1);
    EXPECT_EQ(second->ref_size, static_cast<int32_t>(sizeof(ProcessRoutineRef)));
    EXPECT_EQ(second->ref, &b.currentProcess());
    EXPECT_EQ(second->zero, 0);
}

TEST(Dispatch, Request6ChecksTheFlagsOfWhatWasDescribed) {
    Host host;
    TestModule m(&host);
    auto d = audioPins(4);
    d[0].flags = IO_PATCH_STORE | IO_PRIVATE;
    d[1].flags = IO_PATCH_STORE | IO_UI_COMMUNICATION;
    d[2].flags = IO_PATCH_STORE;
    d[2].direction = DR_OUT;
    d[3].flags = IO_PATCH_STORE; // an input stored with the patch but visible to the DSP: refused
    m.describe(d);
    SEPinProperties p{};
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(dispatch(m, REQ_DESCRIBE_PIN, i, 0, &p), 1);
    EXPECT_EQ(dispatch(m, REQ_DESCRIBE_PIN, 4, 0, &p), 0);
    EXPECT_DEATH(dispatch(m, REQ_DESCRIBE_PIN, 3, 0, &p),
                 report("(((SEPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || "
                        "(((SEPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || "
                        "((SEPinProperties*)ptr)->direction == DR_OUT || "
                        "( ( (SEPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0",
                        80));
}

TEST(Dispatch, ReservedRequestsAssert) {
    Host host;
    TestModule m(&host);
    EXPECT_DEATH(dispatch(m, REQ_RESERVED_7), report("false", 99));
    EXPECT_DEATH(dispatch(m, REQ_RESERVED_10), report("false", 119));
}

TEST(Dispatch, CloseRunsBeforeTheInstanceGoes) {
    static int closes_seen_by_destructor = -1;
    struct Watched : TestModule {
        using TestModule::TestModule;
        ~Watched() override { closes_seen_by_destructor = closes; }
    };
    Host host;
    auto* m = new Watched(&host);
    EXPECT_EQ(forwardDispatch(m->link(), REQ_CLOSE, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(closes_seen_by_destructor, 1);
}

// ---- events ----

class Events : public ::testing::Test {
protected:
    void SetUp() override {
        host.pin_count = 3;
        module.describe(audioPins(2)); // pin 2 stays unattached
        module.open();
        host.clock = 500;
    }
    void send(int32_t kind, int32_t data_a, int16_t data_b, se_word target, int32_t time_stamp = 500) {
        HostEvent e{};
        e.time_stamp = time_stamp;
        e.kind = kind;
        e.data_a = data_a;
        e.data_b = data_b;
        e.target = target;
        module.link()->event_entry(module.link()->instance, &e);
    }
    Host host;
    TestModule module{&host};
};

TEST_F(Events, PinStatusReachesTheAddressedPinAndTheModule) {
    send(EVENT_PIN_STATUS, 2, 0, 1);
    ASSERT_EQ(module.updates.size(), 1u);
    EXPECT_EQ(module.updates[0].pin, 1);
    EXPECT_EQ(module.pinAt(1)->status, 2);
    EXPECT_TRUE(module.data_events.empty()) << "a pin status is no data event";
}

TEST_F(Events, PinStatusForAPinThatIsNotThereIsIgnored) {
    for (se_word target : {se_word{2}, se_word{3}, se_word{-1}, se_word{1000000}}) send(EVENT_PIN_STATUS, 2, 0, target);
    EXPECT_TRUE(module.updates.empty());
    EXPECT_TRUE(module.data_events.empty());
}

TEST_F(Events, DataGoesToTheDataHook) {
    send(EVENT_DATA, -7, 12345, 0);
    ASSERT_EQ(module.data_events.size(), 1u);
    EXPECT_EQ(module.data_events[0].t, 500);
    EXPECT_EQ(module.data_events[0].a, -7);
    EXPECT_EQ(module.data_events[0].b, 12345);
    EXPECT_TRUE(module.updates.empty()) << "a data event reaches no pin";
}

void SE_CDECL markCalled(void* instance) { static_cast<TestModule*>(static_cast<SEModule_base*>(instance))->closes = 42; }

TEST_F(Events, CallRunsTheRoutineOnTheModule) {
    send(EVENT_CALL, 0, 0, reinterpret_cast<se_word>(&markCalled));
    EXPECT_EQ(module.closes, 42);
    send(EVENT_CALL, 0, 0, 0); // no routine: nothing to run
}

TEST_F(Events, OtherKindsOnlyCheckTheTime) {
    host.calls.clear();
    for (int32_t kind : {1, 3, 6, 20, 22, -1}) send(kind, 1, 1, 1);
    EXPECT_TRUE(module.updates.empty());
    EXPECT_TRUE(module.data_events.empty());
    EXPECT_EQ(host.calls.size(), 6u);
    for (const Call& c : host.calls) EXPECT_EQ(c.opcode, HOST_SAMPLE_CLOCK);
}

TEST_F(Events, AnEventOutOfTimeAsserts) {
    EXPECT_DEATH(send(EVENT_DATA, 0, 0, 0, 499), report("e->time_stamp == SampleClock()", 276));
}

TEST(EventsWithoutTable, PinStatusAssertsThatThereIsATable) {
    Host host;
    TestModule m(&host);
    HostEvent e{};
    e.kind = EVENT_PIN_STATUS;
    EXPECT_DEATH(forwardEvent(&m, &e), report("m_pins != 0", 150));
}

} // namespace
