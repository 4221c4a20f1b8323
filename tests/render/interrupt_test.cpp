// Stopping a render with real signals, and the commit of its two files as one: earlier
// files stay as they were, partial files go, and a killed render's leftover is named
// for what it is and does not stand in the next render's way.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "tests/render/render_support.h"

namespace render_test {
namespace {

// Long enough never to end on its own within a test: the demo for an hour.
const std::vector<std::string> LONG = {std::string(VARLO_PATCHES) + "/sustained-note.patch", "--seconds", "3600"};

class InterruptTest : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        writeText(path("out.wav"), "an earlier render");
        writeText(path("out.png"), "an earlier picture");
    }

    // The render of LONG to out.wav and out.png, started and seen writing both.
    pid_t startLong() {
        std::vector<std::string> args = LONG;
        args.insert(args.end(), {"-o", path("out.wav"), "--plot", path("out.png")});
        const pid_t pid = start(args);
        const std::string suffix = ".partial-" + std::to_string(pid);
        EXPECT_TRUE(waitForFiles({"out.wav" + suffix, "out.png" + suffix}));
        return pid;
    }

    void expectEarlierFilesOnly() {
        EXPECT_EQ(files(), (std::set<std::string>{"out.wav", "out.png"}));
        EXPECT_TRUE(readText(path("out.wav")) == "an earlier render") << "out.wav was replaced";
        EXPECT_TRUE(readText(path("out.png")) == "an earlier picture") << "out.png was replaced";
    }
};

struct Stop {
    int signal;
    int exit_code;
};

class StopSignalTest : public InterruptTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(StopSignalTest, RemovesThePartialFilesAndExitsWith128PlusTheSignal) {
    const pid_t pid = startLong();
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
    const Result r = finish(pid);
    EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
    EXPECT_EQ(r.err, "varlo-render: interrupted; nothing written\n");
    expectEarlierFilesOnly();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(Stop{SIGINT, 130}, Stop{SIGTERM, 143}),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                             return std::string(info.param.signal == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(InterruptTest, ASecondSignalEndsAtOnceAndStillRemovesThePartialFiles) {
    // Stopped, the render gets both signals pending; on waking it takes SIGINT first and
    // SIGTERM straight after, before it can look at the flag the first one set.
    const pid_t pid = startLong();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    const Result r = finish(pid);
    EXPECT_EQ(r.exit_code, 143) << r.err;
    EXPECT_EQ(r.err, "");
    expectEarlierFilesOnly();
}

TEST_F(InterruptTest, AKilledRendersPartialFilesAreNamedAndTheNextRenderClearsThem) {
    const pid_t pid = startLong();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int signal = 0;
    finish(pid, &signal);
    EXPECT_EQ(signal, SIGKILL);
    const std::string suffix = ".partial-" + std::to_string(pid);
    EXPECT_EQ(files(), (std::set<std::string>{"out.wav", "out.png", "out.wav" + suffix, "out.png" + suffix}));
    EXPECT_EQ(readText(path("out.wav")), "an earlier render");

    // A partial of another target, and one whose render still runs, are left alone.
    writeText(path("other.wav" + std::string(".partial-") + std::to_string(pid)), "not this target's");
    writeText(path("out.wav.partial-" + std::to_string(getpid())), "a render still running");

    const Result r = run({std::string(VARLO_PATCHES) + "/sustained-note.patch", "--seconds", "0.5", "-o",
                          path("out.wav"), "--plot", path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files(), (std::set<std::string>{"out.wav", "out.png", "other.wav.partial-" + std::to_string(pid),
                                              "out.wav.partial-" + std::to_string(getpid())}));
    EXPECT_EQ(readSound(path("out.wav")).left.size(), 22050u);
}

// A write that fails in the middle of a render (here at the file size limit, with its
// signal ignored, as on a full disk) ends the render with one line; the partial files
// go and the earlier ones stay. The sound is written on a thread of its own: its failure
// must still reach the render.
TEST_F(InterruptTest, AWriteThatFailsMidwayEndsTheRenderAndLeavesTheEarlierFiles) {
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 1 << 20; // about six seconds of the render's float frames
    void (*const handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> args = LONG;
    args.insert(args.end(), {"-o", path("out.wav"), "--plot", path("out.png")});
    const pid_t pid = start(args); // the limit and the ignored signal go with it
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);

    const Result r = finish(pid);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("varlo-render: cannot write " + path("out.wav") + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    expectEarlierFilesOnly();
}

// The render is held just before its end while one target is turned into a folder, so
// that its rename fails.
struct FailingRename {
    const char* name;
    const char* fails;  // "out.wav" (renamed first) or "out.png" (second)
    bool earlier_files; // whether out.wav and out.png existed before
};

void PrintTo(const FailingRename& c, std::ostream* os) { *os << c.name; }

class BothOrNeitherTest : public RenderTest, public ::testing::WithParamInterface<FailingRename> {};

TEST_P(BothOrNeitherTest, AFailingRenameLeavesBothEarlierFilesAsTheyWere) {
    const FailingRename& c = GetParam();
    std::set<std::string> expected = {c.fails};
    if (c.earlier_files) {
        writeText(path("out.wav"), "an earlier render");
        writeText(path("out.png"), "an earlier picture");
        expected = {"out.wav", "out.png"};
    }
    const pid_t pid = start({std::string(VARLO_PATCHES) + "/sustained-note.patch", "--seconds", "60", "-o",
                             path("out.wav"), "--plot", path("out.png")});
    const std::string suffix = ".partial-" + std::to_string(pid);
    ASSERT_TRUE(waitForFiles({"out.wav" + suffix, "out.png" + suffix}));
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    unlink(path(c.fails).c_str());
    ASSERT_EQ(mkdir(path(c.fails).c_str(), 0755), 0);
    writeText(path(c.fails) + "/keeps-it-from-being-replaced", "");
    ASSERT_EQ(kill(pid, SIGCONT), 0);

    const Result r = finish(pid);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "varlo-render: cannot write " + path(c.fails) + ": Is a directory\n");
    EXPECT_EQ(files(), expected);
    const std::string other = std::string(c.fails) == "out.wav" ? "out.png" : "out.wav";
    if (c.earlier_files)
        EXPECT_TRUE(readText(path(other)) == (other == "out.wav" ? "an earlier render" : "an earlier picture"))
            << other << " was replaced";
}

const FailingRename RENAMES[] = {
    {"second_over_earlier_files", "out.png", true},
    {"first_over_earlier_files", "out.wav", true},
    {"second_with_no_earlier_files", "out.png", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, BothOrNeitherTest, ::testing::ValuesIn(RENAMES),
                         [](const ::testing::TestParamInfo<FailingRename>& info) { return std::string(info.param.name); });

} // namespace
} // namespace render_test
