// Every patch of patches/ plays what its comments say: each note in tune, and the bowed
// ones with a string's harmonic tone, measured as the sound report measures a note.
#include <math.h>

#include "tests/render/render_support.h"
#include "tools/sound/metrics.h"

namespace render_test {
namespace {

struct PlayedNote {
    int key;
    double from, to; // s: the stretch of the note that is measured
};

struct PatchCase {
    const char* patch;
    bool bowed;
    std::vector<PlayedNote> notes;
};

void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.patch; }

const PatchCase kPatches[] = {
    {"sustained-note", true, {{57, 0.5, 1.7}, {57, 1.5, 2.5}}},
    // D4 E4 F#4 G4 A4 G4 F#4 E4 D4, a quarter second each: the settled middle of each stroke.
    {"detache", true, {{62, 0.08, 0.24}, {64, 0.33, 0.49}, {66, 0.58, 0.74}, {67, 0.83, 0.99}, {69, 1.08, 1.24}, {67, 1.33, 1.49}, {66, 1.58, 1.74}, {64, 1.83, 1.99}, {62, 2.08, 2.24}}},
    // G3 D4 A4 E5 G3, plucked every half second.
    {"pizzicato", false, {{55, 0.05, 0.45}, {62, 0.55, 0.95}, {69, 1.05, 1.45}, {76, 1.55, 1.95}, {55, 2.05, 2.45}}},
};

class PatchTest : public RenderTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(PatchTest, PlaysWhatItsCommentsSay) {
    const PatchCase& c = GetParam();
    const Result r = run({std::string(VARLO_PATCHES) + "/" + c.patch + ".patch", "-o", path("p.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("beyond full scale"), std::string::npos) << r.err;
    const Sound s = readSound(path("p.wav"));
    const std::vector<float> string(s.left.begin(), s.left.end()); // "out"
    for (const PlayedNote& n : c.notes) {
        const size_t from = static_cast<size_t>(n.from * s.rate), to = static_cast<size_t>(n.to * s.rate);
        const sound::Pitch p = sound::pitch(string, s.rate, from, to, n.key);
        EXPECT_LE(fabs(p.cents), sound::target::kCents) << "key " << n.key << " at " << n.from << " s";
        if (!c.bowed) continue;
        EXPECT_GE(sound::harmonicToNoiseDb(string, s.rate, from, to, p.frequency), sound::target::kHnrDb)
            << "key " << n.key << " at " << n.from << " s";
        EXPECT_GE(sound::partials(string, s.rate, from, to, p.frequency).within, sound::target::kPartialsWithin)
            << "key " << n.key << " at " << n.from << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPatch, PatchTest, ::testing::ValuesIn(kPatches),
                         [](const ::testing::TestParamInfo<PatchCase>& info) {
                             std::string name = info.param.patch;
                             for (char& ch : name) ch = ch == '-' ? '_' : ch;
                             return name;
                         });

} // namespace
} // namespace render_test
