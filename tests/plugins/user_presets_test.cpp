// The player's preset files: which names a preset may have, every control's value back to
// the bit, a preset replaced and deleted, what a damaged or foreign file in the folder
// does, and a folder that cannot be written (an error, nothing left behind).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/varlo/user_presets.h"

namespace {

namespace fs = std::filesystem;
using varlo_presets::Entry;
using varlo_presets::Store;
using varlo_presets::Values;

// A folder of the test's own, empty, under the working folder.
std::string freshFolder() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path folder = fs::path("user-presets-work") / name;
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder, ignored);
    return folder.generic_string();
}

std::string contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(folder, ignored)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name);
    return names;
}

Values defaults() {
    Values v;
    for (int c = 0; c < instrument::CTL_COUNT; ++c) v[c] = instrument::controlInfo(c).fallback;
    return v;
}

TEST(UserPresets, NamesAcceptedAndRefused) {
    // clang-format off
    const struct {
        const char* name;
        const char* refusal; // a part of the message; null: accepted
    } cases[] = {
        {"A", nullptr},
        {"Pad 2", nullptr},
        {"my-pad_(v1.2)", nullptr},
        {"0123456789012345678901234567890123456789", nullptr}, // 40
        {".hidden", nullptr},
        {"ends with a dot.", nullptr},
        {"CON", nullptr},      // a device's name on Windows: kept under another file's name
        {"Detache", nullptr},  // not the factory's "Détaché"
        {"", "needs a name"},
        {"01234567890123456789012345678901234567890", "40 characters at most"},
        {"a/b", "letters (A to Z), digits, spaces and - _ . ( ) only"},
        {"a\\b", "only"},
        {"c:pad", "only"},
        {"tab\there", "only"},
        {"what?", "only"},
        {"D\xc3\xa9tach\xc3\xa9", "only"},
        {" pad", "neither begins nor ends with a space"},
        {"pad ", "neither begins nor ends with a space"},
        {".", "is not a name"},
        {"..", "is not a name"},
        {"Default", "the name of the defaults"},
        {"default", "the name of the defaults"},
        {"bowed LEGATO", "a factory preset's name"},
        {"Drone pad", "a factory preset's name"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = varlo_presets::nameError(c.name);
        if (c.refusal == nullptr) EXPECT_EQ(error, "");
        else EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
    // A name refused is never saved.
    const std::string folder = freshFolder();
    std::string error;
    EXPECT_FALSE(Store(folder).save("a/b", defaults(), error));
    EXPECT_NE(error.find("only"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(folder));
}

// Every control at a value that needs all of a float's digits, saved, listed and loaded
// back: the same bits, each control one SYMBOL=VALUE line as the state file has them.
TEST(UserPresets, EveryControlsValueComesBackToTheBit) {
    const std::string folder = freshFolder();
    Values saved;
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        const instrument::ControlInfo& info = instrument::controlInfo(c);
        saved[c] = info.choices != nullptr ? info.maximum
                                           : nextafterf(info.minimum + (info.maximum - info.minimum) * 0.3f, info.maximum);
    }
    saved[instrument::CTL_LEVEL] = -0.0f;
    std::string error;
    ASSERT_TRUE(Store(folder).save("Round trip", saved, error)) << error;
    const std::vector<Entry> entries = Store(folder).list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "Round trip");
    EXPECT_EQ(entries[0].path, folder + "/Round trip.preset");
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"Round trip.preset"});

    Values loaded = defaults();
    ASSERT_TRUE(Store(folder).load("round TRIP", loaded, error)) << error;
    EXPECT_EQ(memcmp(loaded.data(), saved.data(), sizeof saved), 0);
    for (int c = 0; c < instrument::CTL_COUNT; ++c) EXPECT_EQ(loaded[c], saved[c]) << instrument::controlInfo(c).symbol;
    EXPECT_TRUE(signbit(loaded[instrument::CTL_LEVEL]));

    std::istringstream lines(contents(entries[0].path));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(n, instrument::CTL_COUNT) << line;
        EXPECT_EQ(line.compare(0, strlen(instrument::controlInfo(n).symbol) + 1, std::string(instrument::controlInfo(n).symbol) + "="), 0) << line;
        EXPECT_EQ(line.find(','), std::string::npos) << line;
        ++n;
    }
    EXPECT_EQ(n, instrument::CTL_COUNT);
}

// A name saved again replaces its preset, in any case of its letters (one file, the name
// as last typed kept in it); deleting leaves the others; the list is sorted regardless
// of case.
TEST(UserPresets, ReplacedDeletedAndSorted) {
    const std::string folder = freshFolder();
    const Store store(folder);
    Values a = defaults(), b = defaults();
    a[instrument::CTL_B_POS] = 3;
    b[instrument::CTL_B_POS] = 7;
    std::string error;
    for (const char* name : {"cherry", "Pad", "apple", "Banana"}) ASSERT_TRUE(store.save(name, a, error)) << error;
    ASSERT_TRUE(store.save("pad", b, error)) << error;
    EXPECT_EQ(namesOf(store.list()), (std::vector<std::string>{"apple", "Banana", "cherry", "pad"}));
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"Banana.preset", "Pad.preset", "apple.preset", "cherry.preset"}));
    EXPECT_EQ(contents(folder + "/Pad.preset").compare(0, 9, "name=pad\n"), 0);
    Values loaded = defaults();
    ASSERT_TRUE(store.load("PAD", loaded, error)) << error;
    EXPECT_EQ(loaded[instrument::CTL_B_POS], 7.0f);

    ASSERT_TRUE(store.remove("Pad", error)) << error;
    EXPECT_EQ(namesOf(store.list()), (std::vector<std::string>{"apple", "Banana", "cherry"}));
    EXPECT_FALSE(store.remove("Pad", error));
    EXPECT_NE(error.find("there is no preset \"Pad\""), std::string::npos) << error;
    EXPECT_FALSE(store.load("Pad", loaded, error));
    EXPECT_EQ(loaded[instrument::CTL_B_POS], 7.0f) << "a failed load changes nothing";

    // A name Windows keeps for a device is kept under another file's name, and named inside.
    ASSERT_TRUE(store.save("Con", a, error)) << error;
    EXPECT_TRUE(fs::exists(folder + "/_Con.preset"));
    EXPECT_EQ(namesOf(store.list()), (std::vector<std::string>{"apple", "Banana", "cherry", "Con"}));
}

// A damaged line is skipped, the rest counts, a control it lacks is at its default and a
// value out of range is held to it; a file that is no preset is not listed, and a new
// preset never writes over one.
TEST(UserPresets, DamagedAndForeignFiles) {
    const std::string folder = freshFolder();
    fs::create_directories(folder + "/folder.preset");
    write(folder + "/damaged.preset", "b_pos=3\r\ngarbage\nwidth=abc\nb_force = 2 \nlevel=1e99\n=5\nnote_force=9x\nring=1000\nmode=0.7\nb_grip=1,5\n");
    write(folder + "/foreign.preset", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write(folder + "/empty.preset", "");
    write(folder + "/huge.preset", "b_pos=3\n" + std::string(100000, '#') + "\n");
    write(folder + "/notes.txt", "b_pos=3\n");
    write(folder + "/bad name!.preset", "b_pos=3\n");
    write(folder + "/renamed.preset", "name=Shown\nb_pos=4\n");
    write(folder + "/.preset", "b_pos=3\n");
    const Store store(folder);
    EXPECT_EQ(namesOf(store.list()), (std::vector<std::string>{"damaged", "Shown"}));

    Values v;
    std::string error;
    ASSERT_TRUE(store.load("damaged", v, error)) << error;
    Values expected = defaults();
    expected[instrument::CTL_B_POS] = 3;
    expected[instrument::CTL_B_FORCE] = 2;
    expected[instrument::CTL_RING] = 20; // held to its range
    expected[instrument::CTL_MODE] = 1;  // a choice's nearest label
    for (int c = 0; c < instrument::CTL_COUNT; ++c) EXPECT_EQ(v[c], expected[c]) << instrument::controlInfo(c).symbol;

    // "foreign" is taken by a file that is not a preset: the new one goes beside it.
    ASSERT_TRUE(store.save("foreign", expected, error)) << error;
    EXPECT_EQ(contents(folder + "/foreign.preset").size(), 16u);
    ASSERT_TRUE(store.load("foreign", v, error)) << error;
    EXPECT_EQ(v[instrument::CTL_RING], 20.0f);
    EXPECT_TRUE(fs::exists(folder + "/foreign (2).preset"));
}

#ifndef _WIN32
// A folder that cannot be written: saving, new or over an old preset, fails with the reason
// and leaves the folder as it was. (As root, by another user: root writes anywhere.)
TEST(UserPresets, AReadOnlyFolderGivesAnErrorAndLeavesNothing) {
    const std::string folder = freshFolder();
    const Store store(folder);
    Values old = defaults(), changed = defaults();
    changed[instrument::CTL_B_POS] = 9;
    std::string error;
    ASSERT_TRUE(store.save("Kept", old, error)) << error;
    const std::string before = contents(folder + "/Kept.preset");
    chmod("user-presets-work", 0755);
    chmod(folder.c_str(), 0555);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    std::string refused_new, refused_old, refused_delete;
    const bool saved_new = store.save("New", changed, refused_new);
    const bool saved_old = store.save("Kept", changed, refused_old);
    const bool deleted = store.remove("Kept", refused_delete);
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    chmod(folder.c_str(), 0755);

    EXPECT_FALSE(saved_new);
    EXPECT_FALSE(saved_old);
    EXPECT_FALSE(deleted);
    EXPECT_NE(refused_new.find("cannot write \"" + folder + "/New.preset\": "), std::string::npos) << refused_new;
    EXPECT_NE(refused_old.find("cannot write \"" + folder + "/Kept.preset\": "), std::string::npos) << refused_old;
    EXPECT_NE(refused_delete.find("cannot delete \"" + folder + "/Kept.preset\": "), std::string::npos) << refused_delete;
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"Kept.preset"});
    EXPECT_EQ(contents(folder + "/Kept.preset"), before);
}
#endif

// The folders on the way are made; a file in the way of one is an error.
TEST(UserPresets, SavingMakesTheFolders) {
    const std::string top = freshFolder();
    std::string error;
    ASSERT_TRUE(Store(top + "/varlo/presets").save("First", defaults(), error)) << error;
    EXPECT_EQ(filesIn(top + "/varlo/presets"), std::vector<std::string>{"First.preset"});
    write(top + "/file", "");
    EXPECT_FALSE(Store(top + "/file/presets").save("First", defaults(), error));
    EXPECT_NE(error.find("cannot make the folder \"" + top + "/file/presets\""), std::string::npos) << error;
}

} // namespace
