// Switching process routines: the host hears of a change only when there is one.
#include <vector>

#include <gtest/gtest.h>

#include "se_sdk2/semodule_base.h"

namespace {

std::vector<int32_t> g_opcodes;

se_word SE_CDECL recordingHost(HostLink*, int32_t opcode, se_word, se_word, se_word, se_word) {
    g_opcodes.push_back(opcode);
    return 0;
}

class TwoRoutines : public SEModule_base {
public:
    TwoRoutines() : SEModule_base(&recordingHost, 0) {}
    void other(int32_t, int32_t) {}
};

TEST(InstallProcess, OnlyARealChangeTellsTheHost) {
    g_opcodes.clear();
    TwoRoutines m;
    const ProcessRoutineRef idle = m.currentProcess();
    m.installProcess(idle);
    EXPECT_TRUE(g_opcodes.empty());

    ProcessRoutineRef changed = idle;
    changed.extra1 = 7; // the same entry, another reference
    m.installProcess(changed);
    EXPECT_EQ(g_opcodes, std::vector<int32_t>{HOST_PROCESS_CHANGED});
    EXPECT_EQ(m.currentProcess().extra1, 7);

    const ProcessRoutineRef other = SEModule_base::processRef<TwoRoutines, &TwoRoutines::other>();
    m.installProcess(other);
    m.installProcess(other);
    EXPECT_EQ(g_opcodes.size(), 2u);
    EXPECT_EQ(m.link()->process_entry, other.routine);
}

} // namespace
