// Bad input: one line on stderr, exit code 2, and no file written or left half-written.
#include "tests/render/render_support.h"

namespace render_test {
namespace {

struct BadCase {
    const char* name;
    const char* patch;             // written to bad.patch
    std::vector<std::string> args; // after "bad.patch -o out.wav"; "@" + name is a path in the folder
    const char* message;           // the whole line after "varlo-render: ", "@/" for the folder
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

const BadCase CASES[] = {
    {"unknown_pin", "# a patch\n\nb.forse = 3\n", {}, "@/bad.patch:3: unknown pin \"b.forse\" (nearest: \"b.force\")"},
    {"unknown_pin_in_set", "pitch = 4\n", {"--set", "r.ration=2"}, "--set: unknown pin \"r.ration\" (nearest: \"r.ratio\")"},
    {"output_pin", "r.out = 1\n", {}, "@/bad.patch:1: \"r.out\" is an output, not an input"},
    {"malformed_number", "# a patch\npitch = 4\nb.vel = 1.2.3\n", {}, "@/bad.patch:3: \"b.vel\": malformed number \"1.2.3\""},
    {"no_equals", "pitch 4\n", {}, "@/bad.patch:1: expected \"pin = value\", not \"pitch 4\""},
    {"empty_value", "pitch =\n", {}, "@/bad.patch:1: \"pitch\": no value after '='"},
    {"breakpoint_without_time", "b.force = 0 @ 0, 3\n", {}, "@/bad.patch:1: \"b.force\": every breakpoint of an envelope needs '@ seconds'"},
    {"time_missing", "b.force = 0 @ 0, 3 @\n", {}, "@/bad.patch:1: \"b.force\": expected a time in seconds after '@'"},
    {"breakpoints_out_of_order", "b.force = 0 @ 0, 3 @ 1, 2 @ 0.5\n", {}, "@/bad.patch:1: \"b.force\": breakpoints out of order: 0.5 s comes after 1 s"},
    {"negative_time", "b.force = 0 @ -1\n", {}, "@/bad.patch:1: \"b.force\": time -1 is negative"},
    {"unknown_shape", "pitch = 4 ~ wobble 5 Hz 1\n", {}, "@/bad.patch:1: \"pitch\": after '~' expected sine, triangle, square or saw, not \"wobble\""},
    {"modulation_without_hz", "pitch = 4 ~ sine 5 0.1\n", {}, "@/bad.patch:1: \"pitch\": expected \"Hz\" after the frequency 5"},
    {"modulation_frequency_misspelt", "b.vel = 1 ~ saw pitchy 15\n", {}, "@/bad.patch:1: \"b.vel\": malformed number \"pitchy\""},
    {"modulation_without_frequency", "b.vel = 1 ~ saw\n", {}, "@/bad.patch:1: \"b.vel\": expected a frequency in Hz or \"pitch\" after \"saw\""},
    {"pitch_modulation_without_depth", "b.vel = 1 ~ saw pitch\n", {}, "@/bad.patch:1: \"b.vel\": expected a depth in volts after \"pitch\""},
    {"trailing_text", "pitch = 4 volts\n", {}, "@/bad.patch:1: \"pitch\": unexpected \"volts\""},
    {"infinite_number", "pitch = 1e999\n", {}, "@/bad.patch:1: \"pitch\": number \"1e999\" is out of range"},
    {"bad_seconds", "seconds = 0\n", {}, "@/bad.patch:1: \"seconds\": the length of the render must be one number above 0"},
    {"bad_gain", "out.gain = -1\n", {}, "@/bad.patch:1: \"out.gain\": a gain is one factor, 0 or above"},
    {"in_missing", "pitch = 4\n", {"--in", "@missing.wav"}, "cannot read @/missing.wav: No such file or directory"},
    {"in_not_audio", "pitch = 4\n", {"--in", "@bad.patch"}, nullptr},
    {"in_other_rate", "pitch = 4\n", {"--in", "@in48k.wav"}, "@/in48k.wav: its sample rate is 48000 Hz, the render's 44100 Hz (set --rate)"},
    {"output_is_patch", "pitch = 4\n", {"-o", "@bad.patch"}, "output @/bad.patch is the input @/bad.patch"},
    {"output_is_in", "pitch = 4\n", {"--in", "@in.wav", "-o", "@in.wav"}, "output @/in.wav is the input @/in.wav"},
    {"plot_is_patch", "pitch = 4\n", {"--plot", "@bad.patch"}, "output @/bad.patch is the input @/bad.patch"},
    {"plot_is_output", "pitch = 4\n", {"--plot", "@out.wav"}, "--plot @/out.wav is the output file too"},
    {"output_unwritable", "pitch = 4\n", {"-o", "@no/such/folder/out.wav"}, "cannot write @/no/such/folder/out.wav: No such file or directory"},
    {"output_is_a_folder", "pitch = 4\n", {"-o", "@"}, nullptr},
    {"plot_unwritable", "pitch = 4\n", {"--plot", "@no/out.png"}, "cannot write @/no/out.png: No such file or directory"},
    {"patch_missing", "pitch = 4\n", {"@nothing.patch"}, "one patch only: \"@/bad.patch\" and \"@/nothing.patch\""},
    {"unknown_option", "pitch = 4\n", {"--loud"}, "unknown option --loud (see --help)"},
    {"bad_format", "pitch = 4\n", {"--format", "mp3"}, "--format: expected float, pcm24 or pcm16, not \"mp3\""},
    {"bad_rate", "pitch = 4\n", {"--rate", "44.1k"}, "--rate: malformed number \"44.1k\""},
    {"bad_block", "pitch = 4\n", {"--block", "0"}, "--block: must be a whole number from 1 to 65536"},
    {"bad_seconds_option", "pitch = 4\n", {"--seconds", "-2"}, "--seconds: must be above 0 and at most 3600"},
    {"option_without_value", "pitch = 4\n", {"--rate"}, "--rate: needs a value"},
    {"block_not_whole", "pitch = 4\n", {"--block", "6.5"}, "--block: must be a whole number from 1 to 65536"},
    {"module_missing", "pitch = 4\n", {"--module", "@nothing.so"}, nullptr},
};

class BadInputTest : public RenderTest, public ::testing::WithParamInterface<BadCase> {
protected:
    std::string expand(const std::string& text) const {
        std::string out = text;
        for (size_t at = out.find("@/"); at != std::string::npos; at = out.find("@/", at + m_dir.size()))
            out.replace(at, 1, m_dir);
        return out;
    }
    std::string arg(const std::string& a) const { return a.rfind("@", 0) == 0 ? path(a.substr(1)) : a; }

    // Runs the case against `output` and checks the error line and the folder.
    void check(const BadCase& c, const std::set<std::string>& before) {
        std::vector<std::string> args = {path("bad.patch"), "-o", path("out.wav")};
        for (const std::string& a : c.args) args.push_back(arg(a));
        if (std::string(c.name) == "patch_missing") args = {path("bad.patch"), arg("@nothing.patch"), "-o", path("out.wav")};
        const Result r = run(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
        EXPECT_EQ(r.err.rfind("varlo-render: ", 0), 0u) << r.err;
        if (c.message != nullptr) EXPECT_EQ(r.err, "varlo-render: " + expand(c.message) + "\n");
        EXPECT_EQ(files(), before) << "files were added or removed";
    }
};

TEST_P(BadInputTest, OneLineExitTwoAndNoOutputFile) {
    const BadCase& c = GetParam();
    writeText(path("bad.patch"), c.patch);
    writeMonoFloat(path("in.wav"), std::vector<float>(10, 0.0f), 44100);
    writeMonoFloat(path("in48k.wav"), std::vector<float>(10, 0.0f), 48000);
    check(c, {"bad.patch", "in.wav", "in48k.wav"});
}

TEST_P(BadInputTest, AnExistingOutputIsLeftAsItWas) {
    const BadCase& c = GetParam();
    writeText(path("bad.patch"), c.patch);
    writeMonoFloat(path("in.wav"), std::vector<float>(10, 0.0f), 44100);
    writeMonoFloat(path("in48k.wav"), std::vector<float>(10, 0.0f), 48000);
    writeText(path("out.wav"), "an earlier render");
    const std::string patch_text = readText(path("bad.patch"));
    const std::string in_bytes = readText(path("in.wav"));
    check(c, {"bad.patch", "in.wav", "in48k.wav", "out.wav"});
    EXPECT_EQ(readText(path("out.wav")), "an earlier render");
    EXPECT_EQ(readText(path("bad.patch")), patch_text);
    EXPECT_EQ(readText(path("in.wav")), in_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST_F(RenderTest, NonAudioInAndMissingModuleSayWhy) {
    writeText(path("p.patch"), "pitch = 4\n");
    Result r = run({path("p.patch"), "-o", path("out.wav"), "--in", path("p.patch")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("varlo-render: " + path("p.patch") + ": not an audio file (", 0), 0u) << r.err;
    r = run({path("p.patch"), "-o", path("out.wav"), "--module", path("nothing.so")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("varlo-render: cannot load the module: ", 0), 0u) << r.err;
    EXPECT_EQ(files(), std::set<std::string>{"p.patch"});
}

} // namespace
} // namespace render_test
