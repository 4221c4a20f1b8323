// --midi: Standard MIDI Files of both types through the instrument, their timing under
// tempo changes and running status, presets and controls, and every bad input.
#include <math.h>
#include <string.h>

#include "tests/render/render_support.h"
#include "tests/support/signal.h"

namespace render_test {
namespace {

using Bytes = std::string;

Bytes u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
Bytes u16(uint16_t v) { return {char(v >> 8), char(v)}; }

Bytes varLen(uint32_t n) {
    Bytes out(1, char(n & 0x7F));
    while (n >>= 7) out.insert(out.begin(), char(0x80 | (n & 0x7F)));
    return out;
}

// A track from (delta ticks, bytes as written) pairs: running status is what the bytes
// leave out.
Bytes track(const std::vector<std::pair<uint32_t, Bytes>>& events) {
    Bytes data;
    for (const auto& [delta, bytes] : events) data += varLen(delta) + bytes;
    data += varLen(0) + Bytes("\xff\x2f\x00", 3);
    return "MTrk" + u32(static_cast<uint32_t>(data.size())) + data;
}

Bytes smf(uint16_t format, const std::vector<Bytes>& tracks, uint16_t ppqn = 480) {
    Bytes out = "MThd" + u32(6) + u16(format) + u16(static_cast<uint16_t>(tracks.size())) + u16(ppqn);
    for (const Bytes& t : tracks) out += t;
    return out;
}

Bytes tempo(uint32_t microseconds_per_beat) {
    return Bytes("\xff\x51\x03", 3) + Bytes{char(microseconds_per_beat >> 16), char(microseconds_per_beat >> 8), char(microseconds_per_beat)};
}

Bytes msg(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out += char(b);
    return out;
}

// One note, A3 at velocity 100, on at beat 2 and off at beat 3; the first beat at 120 bpm
// (0.5 s), the rest at 60 (1 s): on at 1.5 s, off at 2.5 s.
Bytes oneNoteType0() {
    return smf(0, {track({{0, tempo(500000)}, {480, tempo(1000000)}, {480, msg({0x90, 57, 100})}, {480, msg({57, 0})}})});
}
Bytes oneNoteType1() {
    return smf(1, {track({{0, tempo(500000)}, {480, tempo(1000000)}}),
                   track({{960, msg({0x90, 57, 100})}, {480, msg({0x80, 57, 64})}})});
}

class MidiTest : public RenderTest {
protected:
    std::string midi(const std::string& name, const Bytes& bytes) const {
        writeText(path(name), bytes);
        return path(name);
    }
};

TEST_F(MidiTest, TypeZeroWithRunningStatusAndTypeOneGiveTheSameSoundAtTheTempoMapsTime) {
    Result r = run({"--midi", midi("zero.mid", oneNoteType0()), "-o", path("zero.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run({"--midi", midi("one.mid", oneNoteType1()), "-o", path("one.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(readText(path("zero.wav")) == readText(path("one.wav"))) << "the two files sound different";

    const Sound s = readSound(path("zero.wav"));
    EXPECT_EQ(s.channels, 2);
    // The last event (the note off) at 2.5 s, then the tail of 2 s.
    EXPECT_EQ(s.left.size(), static_cast<size_t>(4.5 * 44100));
    size_t onset = 0;
    while (onset < s.left.size() && fabs(s.left[onset]) < 1e-5f && fabs(s.right[onset]) < 1e-5f) ++onset;
    EXPECT_GE(onset, static_cast<size_t>(1.5 * 44100));
    EXPECT_LT(onset, static_cast<size_t>(1.52 * 44100)) << "the note starts at " << onset / 44100.0 << " s";
    float peak = 0.0f;
    for (size_t i = 0; i < s.left.size(); ++i) peak = std::max({peak, fabsf(s.left[i]), fabsf(s.right[i])});
    EXPECT_GT(peak, 0.01f);
    EXPECT_LE(peak, 0.9f); // the instrument's ceiling
}

// Events of different tracks at one pulse play in track order, also where the tempo
// track changes tempo at that pulse: in mono legato the later track's note is the one
// heard. (libsmf, loaded from memory and not rewound, gave the last track's first.)
TEST_F(MidiTest, EventsAtOnePulsePlayInTrackOrder) {
    const Bytes file = smf(1, {track({{0, tempo(500000)}, {480, tempo(400000)}}),
                               track({{0, msg({0xB0, 1, 0})}, {480, msg({0x90, 57, 100})}}), track({{480, msg({0x90, 64, 100})}})});
    Result r = run({"--midi", midi("ties.mid", file), "--set", "mode=1", "--seconds", "2", "-o", path("ties.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Sound s = readSound(path("ties.wav"));
    const double f = signal_check::fundamental(s.left, static_cast<size_t>(1.0 * 44100), static_cast<size_t>(2.0 * 44100), 44100.0);
    EXPECT_NEAR(f, signal_check::noteFrequency(64), signal_check::noteFrequency(64) * 0.01) << "heard " << f << " Hz";
}

TEST_F(MidiTest, ThePhrasesPlayInBothChannelsBelowFullScale) {
    for (const char* phrase : {"scale", "melody"}) {
        const Result r = run({"--midi", std::string(VARLO_PATCHES) + "/" + phrase + ".mid", "-o", path("p.wav"), "--plot",
                              path("p.png")});
        ASSERT_EQ(r.exit_code, 0) << phrase << ": " << r.err;
        EXPECT_EQ(r.err, "") << phrase;
        const Sound s = readSound(path("p.wav"));
        for (const std::vector<float>* channel : {&s.left, &s.right}) {
            double energy = 0.0;
            float peak = 0.0f;
            for (float v : *channel) {
                energy += static_cast<double>(v) * v;
                peak = std::max(peak, fabsf(v));
            }
            EXPECT_GT(energy, 1.0) << phrase;
            EXPECT_LE(peak, 0.9f) << phrase;
        }
    }
    EXPECT_EQ(files(), (std::set<std::string>{"p.wav", "p.png"}));
}

TEST_F(MidiTest, PresetsAndControlsChangeTheSound) {
    const std::string file = std::string(VARLO_PATCHES) + "/scale.mid";
    auto render = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"--midi", file, "-o", path("x.wav"), "--seconds", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return readSound(path("x.wav")).left;
    };
    const std::vector<float> plain = render({});
    EXPECT_NE(render({"--preset", "sul_tasto"}), plain);
    // The label names a preset too.
    EXPECT_EQ(render({"--preset", "Soft sul tasto"}), render({"--preset", "sul_tasto"}));
    double loud = 0.0, soft = 0.0;
    for (float v : plain) loud += static_cast<double>(v) * v;
    for (float v : render({"--set", "level=-20"})) soft += static_cast<double>(v) * v;
    EXPECT_LT(soft, loud * 0.05) << "20 dB down is a hundredth of the energy";
}

struct BadMidi {
    const char* name;
    int bytes;                     // which file bad.mid holds (see SetUp)
    std::vector<std::string> args; // after "--midi bad.mid -o out.wav"; "@" + name is a path in the folder
    const char* message;           // the whole line after "varlo-render: ", "@/" for the folder
};

void PrintTo(const BadMidi& c, std::ostream* os) { *os << c.name; }

// clang-format off
enum { GOOD, TRUNCATED, NOT_MIDI, NO_NOTES, EMPTY, HEADER_ONLY, NOTE_OFF_ONLY, TYPE_TWO, NO_STATUS, NO_END };
// clang-format on

Bytes badFile(int which) {
    const Bytes good = oneNoteType1();
    switch (which) {
    case TRUNCATED: return good.substr(0, good.size() - 9);
    case NOT_MIDI: return "pitch = 4\n";
    case NO_NOTES: return smf(1, {track({{0, tempo(500000)}, {480, msg({0xB0, 7, 100})}})});
    case EMPTY: return "";
    case HEADER_ONLY: return good.substr(0, 14);
    case NOTE_OFF_ONLY: return smf(0, {track({{0, msg({0x90, 60, 0})}, {10, msg({0x80, 60, 0})}})});
    case TYPE_TWO: return smf(2, {track({{0, msg({0x90, 60, 90})}})});
    case NO_STATUS: return smf(0, {track({{0, msg({60, 90})}})});
    case NO_END: {
        // A track whose End of Track is cut off, its length set to what is left.
        const Bytes body = varLen(0) + msg({0x90, 60, 90});
        return smf(0, {}).replace(10, 2, u16(1)) + "MTrk" + u32(static_cast<uint32_t>(body.size())) + body;
    }
    }
    return good;
}

const BadMidi BAD[] = {
    {"truncated", TRUNCATED, {}, "@/bad.mid: truncated (a chunk runs past the end of the file)"},
    {"not_a_midi_file", NOT_MIDI, {}, "@/bad.mid: not a MIDI file (no \"MThd\" header)"},
    {"no_notes", NO_NOTES, {}, "@/bad.mid: no notes in it"},
    {"only_silent_notes", NOTE_OFF_ONLY, {}, "@/bad.mid: no notes in it"},
    {"empty", EMPTY, {}, "@/bad.mid: not a MIDI file (no \"MThd\" header)"},
    {"header_only", HEADER_ONLY, {}, "@/bad.mid: truncated (0 of 2 tracks)"},
    {"type_two", TYPE_TWO, {}, "@/bad.mid: a MIDI file of type 2 (types 0 and 1 are played)"},
    {"data_byte_first", NO_STATUS, {}, "@/bad.mid: a data byte with no status before it"},
    {"no_end_of_track", NO_END, {}, "@/bad.mid: truncated (a track without its End of Track event)"},
    {"missing", GOOD, {"--midi", "@nothing.mid"}, "cannot read @/nothing.mid: No such file or directory"},
    {"a_folder", GOOD, {"--midi", "@"}, "cannot read @/: not a regular file"},
    {"unknown_preset", GOOD, {"--preset", "loud"}, "--preset: no preset \"loud\" (there are legato, detache, sul_tasto, pizzicato, drone)"},
    {"unknown_control", GOOD, {"--set", "b.pos=2"}, "--set: no control \"b.pos\""},
    {"control_not_a_number", GOOD, {"--set", "level=soft"}, "--set: \"soft\" is not a number for level"},
    {"control_without_value", GOOD, {"--set", "level"}, "--set: \"level\" is not CONTROL=VALUE"},
    {"with_a_patch", GOOD, {"@in.patch"}, "--midi: a patch or a MIDI file, not both (\"@/in.patch\")"},
    {"with_in", GOOD, {"--in", "@in.patch"}, "--in: not with --midi"},
    {"output_is_the_midi_file", GOOD, {"-o", "@bad.mid"}, "output @/bad.mid is the input @/bad.mid"},
    {"too_long", GOOD, {"--seconds", "3601"}, "--seconds: must be above 0 and at most 3600"},
    {"bad_scale", GOOD, {"--tuning", "@bad.scl"}, "@/bad.scl: ends after 1 of its 2 pitch values"},
    {"missing_scale", GOOD, {"--tuning", "@none.scl"}, "cannot read @/none.scl: No such file or directory"},
    {"bad_keyboard_map", GOOD, {"--tuning", "@good.scl", "--kbm", "@bad.kbm"}, "@/bad.kbm: line 6: the reference frequency \"fast\" is not a number of hertz above 0"},
    {"keyboard_map_without_scale", GOOD, {"--kbm", "@bad.kbm"}, "--kbm: only with --tuning"},
    {"output_is_the_scale", GOOD, {"--tuning", "@good.scl", "-o", "@good.scl"}, "output @/good.scl is the input @/good.scl"},
};

class BadMidiTest : public MidiTest, public ::testing::WithParamInterface<BadMidi> {};

TEST_P(BadMidiTest, OneLineExitTwoAndNothingLeftBehind) {
    const BadMidi& c = GetParam();
    writeText(path("bad.mid"), badFile(c.bytes));
    writeText(path("in.patch"), "pitch = 4\n");
    writeText(path("good.scl"), "5-tone equal temperament\n5\n240.0\n480.0\n720.0\n960.0\n2/1\n");
    writeText(path("bad.scl"), "a scale\n2\n100.0\n");
    writeText(path("bad.kbm"), "0\n0\n127\n60\n69\nfast\n0\n");
    writeText(path("out.wav"), "an earlier render");
    const std::set<std::string> before = files();
    std::vector<std::string> args = {"--midi", path("bad.mid"), "-o", path("out.wav")};
    for (const std::string& a : c.args) args.push_back(a.rfind("@", 0) == 0 ? path(a.substr(1)) : a);
    const Result r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    std::string expected = c.message;
    for (size_t at = expected.find("@/"); at != std::string::npos; at = expected.find("@/", at + m_dir.size()))
        expected.replace(at, 1, m_dir);
    EXPECT_EQ(r.err, "varlo-render: " + expected + "\n");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(readText(path("out.wav")), "an earlier render");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadMidiTest, ::testing::ValuesIn(BAD),
                         [](const ::testing::TestParamInfo<BadMidi>& info) { return std::string(info.param.name); });

TEST_F(MidiTest, EveryCutOfAPhraseIsRefusedInOneLine) {
    // libsmf left to itself aborts on some of these and takes others.
    const Bytes whole = readText(std::string(VARLO_PATCHES) + "/melody.mid");
    ASSERT_GT(whole.size(), 100u);
    for (size_t length = 0; length < whole.size(); ++length) {
        const Result r = run({"--midi", midi("cut.mid", whole.substr(0, length)), "-o", path("out.wav")});
        ASSERT_EQ(r.exit_code, 2) << length << " bytes: " << r.err;
        ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << length << " bytes: " << r.err;
    }
    EXPECT_EQ(files(), std::set<std::string>{"cut.mid"});
}

TEST_F(RenderTest, PresetAndTuningAreOnlyForMidi) {
    writeText(path("p.patch"), "pitch = 4\n");
    writeText(path("t.scl"), "one\n1\n2/1\n");
    Result r = run({path("p.patch"), "-o", path("out.wav"), "--preset", "legato"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "varlo-render: --preset: only with --midi\n");
    r = run({path("p.patch"), "-o", path("out.wav"), "--tuning", path("t.scl")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "varlo-render: --tuning: only with --midi\n");
    EXPECT_EQ(files(), (std::set<std::string>{"p.patch", "t.scl"}));
}

// One A3 from 1.5 s to 2.5 s (oneNoteType0), measured over its steady middle.
double pitchOfTheNote(const Sound& s) {
    return signal_check::fundamental(s.left, static_cast<size_t>(1.9 * s.rate), static_cast<size_t>(2.5 * s.rate), s.rate);
}

TEST_F(MidiTest, TuningAndKeyboardMapRetuneTheKeys) {
    const std::string file = midi("one.mid", oneNoteType0());
    writeText(path("12.scl"), "12-tone\n12\n100.0\n200.0\n300.0\n400.0\n500.0\n600.0\n700.0\n800.0\n900.0\n1000.0\n1100.0\n2/1\n");
    // 5 equal steps to the octave from middle C: A3 is three steps below it.
    writeText(path("5.scl"), "5-tone equal temperament\n5\n240.0\n480.0\n720.0\n960.0\n2/1\n");
    // The 1/1 on A3 itself, at 200 Hz.
    writeText(path("a3.kbm"), "! linear\n0\n0\n127\n57\n57\n200.0\n0\n");
    Result r = run({"--midi", file, "-o", path("plain.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run({"--midi", file, "-o", path("12.wav"), "--tuning", path("12.scl")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(readText(path("12.wav")) == readText(path("plain.wav"))) << "12-tone equal temperament is the default";
    r = run({"--midi", file, "-o", path("5.wav"), "--tuning", path("5.scl")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NEAR(pitchOfTheNote(readSound(path("5.wav"))) / (261.6255653 * pow(2.0, -720.0 / 1200.0)), 1.0, 0.01);
    r = run({"--midi", file, "-o", path("a3.wav"), "--tuning", path("5.scl"), "--kbm", path("a3.kbm")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NEAR(pitchOfTheNote(readSound(path("a3.wav"))) / 200.0, 1.0, 0.01);
    EXPECT_NEAR(pitchOfTheNote(readSound(path("plain.wav"))) / 220.0, 1.0, 0.01);
}

TEST_F(MidiTest, TuningMessagesInTheFileArePlayed) {
    // A scale/octave tuning (non-real-time, two bytes) before the note: A a quarter tone up.
    const Bytes tuning = msg({0xF0, 0x7E, 0x7F, 0x08, 0x09, 0x03, 0x7F, 0x7F, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00,
                              0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x60, 0x00, 0x40, 0x00, 0x40, 0x00, 0xF7});
    const Bytes sysex = Bytes(1, char(0xF0)) + varLen(static_cast<uint32_t>(tuning.size() - 1)) + tuning.substr(1);
    const Bytes file = smf(0, {track({{0, tempo(500000)}, {480, tempo(1000000)}, {0, sysex}, {480, msg({0x90, 57, 100})}, {480, msg({57, 0})}})});
    const Result r = run({"--midi", midi("mts.mid", file), "-o", path("mts.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NEAR(pitchOfTheNote(readSound(path("mts.wav"))) / (220.0 * pow(2.0, 50.0 / 1200.0)), 1.0, 0.005);
}

} // namespace
} // namespace render_test
