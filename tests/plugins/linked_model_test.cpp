// The model linked into the program gives the same instrument as the module file loaded
// by path: the same samples to the bit for the same MIDI, on the defaults and on presets.
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "instrument/instrument.h"
#include "string_model/exports.h"
#include "tests/support/module_under_test.h"

namespace {

using instrument::Event;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
// Three seconds, 144000 frames. That is 562 full blocks of 256 and a last one of 128, so a short
// block is rendered too. The phrase's last note starts at frame 110000 and has no note-off, which
// leaves 34000 frames of it held at the end.
constexpr int kFrames = 48000 * 3;

// Gives null with the reason in `error` if either step fails. On success the module has been moved
// into the instrument's creation, so the caller holds just the instrument.
std::unique_ptr<instrument::Instrument> linkedInstrument(std::string& error) {
    std::unique_ptr<host::ModuleFile> module =
        host::ModuleFile::linked("varlo (linked in)", &getModuleProperties, &makeModule, error);
    if (!module) return nullptr;
    return instrument::Instrument::create(std::move(module), kRate, error);
}

// A phrase that reaches most of the voice logic: notes apart and overlapping, a chord,
// the mod wheel, a bend, pressure, a note held through the end.
std::vector<Event> phrase() {
    // clang-format off
    return {
        {100, 3, {0x90, 57, 90}},     {24000, 3, {0x90, 60, 127}}, {24010, 3, {0x80, 57, 0}},
        {30000, 3, {0xB0, 1, 100}},   {40000, 3, {0xE0, 0, 80}},   {48000, 3, {0x80, 60, 0}},
        {60000, 3, {0x90, 64, 40}},   {60000, 3, {0x90, 67, 70}},  {60001, 3, {0x90, 71, 110}},
        {70000, 2, {0xD0, 90, 0}},    {90000, 3, {0x80, 64, 0}},   {90000, 3, {0x80, 67, 0}},
        {100000, 3, {0x80, 71, 0}},   {110000, 3, {0x90, 45, 100}},
    };
    // clang-format on
}

struct Render {
    std::vector<float> left, right;
};

// Renders the whole phrase from the instrument's present state, so a comparison needs a newly
// created instrument for each call. A null `preset` keeps the defaults; any other name must exist,
// since the result of findPreset is dereferenced unchecked here.
Render play(instrument::Instrument& synth, const char* preset) {
    if (preset != nullptr) synth.applyPreset(*instrument::findPreset(preset));
    const std::vector<Event> events = phrase();
    Render out{std::vector<float>(kFrames), std::vector<float>(kFrames)};
    size_t next = 0;
    std::vector<Event> block;
    for (int start = 0; start < kFrames; start += kBlock) {
        const int n = std::min(kBlock, kFrames - start);
        block.clear();
        // `next` carries on from block to block, so each event is sent once, and the phrase must
        // be in order of frame: a late entry would hold back those after it.
        for (; next < events.size() && events[next].frame < static_cast<uint32_t>(start + n); ++next) {
            Event e = events[next];
            // Event frames count from the start of the block. The events at 24000 and 24010 both
            // fall in the block starting at 23808 and become 192 and 202.
            e.frame -= static_cast<uint32_t>(start);
            block.push_back(e);
        }
        synth.process(block.data(), static_cast<int>(block.size()), &out.left[start], &out.right[start], n);
    }
    return out;
}

double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p = std::max(p, static_cast<double>(v < 0 ? -v : v));
    return p;
}

class LinkedModel : public testing::TestWithParam<const char*> {};

TEST_P(LinkedModel, GivesTheSamplesOfTheModuleFile) {
    const char* preset = GetParam();
    // Stops before `play` would dereference a preset that was not found.
    ASSERT_TRUE(preset == nullptr || instrument::findPreset(preset) != nullptr) << preset;
    std::string error;
    auto loaded = instrument::Instrument::create(testing_support::modulePath(), kRate, error);
    ASSERT_TRUE(loaded) << error;
    auto linked = linkedInstrument(error);
    ASSERT_TRUE(linked) << error;

    const Render a = play(*loaded, preset), b = play(*linked, preset);
    // Silence on both sides would be equal too: the phrase must sound.
    EXPECT_GT(peak(a.left), 0.01);
    EXPECT_GT(peak(a.right), 0.01);
    for (int i = 0; i < kFrames; ++i) {
        // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while NaNs with the same bits
        // match. FAIL leaves the test at the first difference, so a mismatch gives one message,
        // not thousands.
        if (memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 || memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0) {
            FAIL() << "the linked model first differs at frame " << i << ": " << a.left[i] << ", " << a.right[i]
                   << " from the file, " << b.left[i] << ", " << b.right[i] << " linked in";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, LinkedModel, testing::Values(nullptr, "legato", "detache"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // A std::string cannot be made from a null pointer, so the case
                             // without a preset needs a name of its own.
                             return std::string(info.param != nullptr ? info.param : "defaults");
                         });

TEST(LinkedModule, DescribesItselfAsTheFileDoes) {
    std::string error;
    auto module = host::ModuleFile::linked("varlo (linked in)", &getModuleProperties, &makeModule, error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(module->path(), "varlo (linked in)");
    ModuleDescriptor linked{}, file{};
    ASSERT_TRUE(module->getModuleProperties(0, &linked));
    ASSERT_TRUE(testing_support::moduleFile().getModuleProperties(0, &file));
    EXPECT_STREQ(linked.identifier, file.identifier);
    EXPECT_STREQ(linked.name, file.name);
}

// Leaves out each entry function in turn, then passes no module at all. `error` is cleared between
// the attempts so that a message left by one cannot satisfy the check of the next.
TEST(LinkedModule, RefusesAMissingEntryFunction) {
    std::string error;
    EXPECT_FALSE(host::ModuleFile::linked("half", &getModuleProperties, nullptr, error));
    EXPECT_NE(error.find("half: not a module"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(host::ModuleFile::linked("half", nullptr, &makeModule, error));
    EXPECT_NE(error.find("half: not a module"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(instrument::Instrument::create(std::unique_ptr<host::ModuleFile>(), kRate, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
