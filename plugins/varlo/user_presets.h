// The player's own presets and the standalone program's state: files of SYMBOL=VALUE lines,
// one a control, kept in the configuration folder ($XDG_CONFIG_HOME/varlo, ~/.config/varlo
// without it, %APPDATA%\varlo on Windows). A preset is presets/NAME.preset, shared by every
// format and the standalone program; the state is the file `state`.
//
// Files are written beside their place and renamed over it, so a reader (another instance,
// the next run) finds the old file or the new one, never half of one. Numbers are written
// and read without the C library's locale: a host may have set one with a decimal comma.
//
// No framework types here: the window's tests use it without a display.
#ifndef PLUGINS_VARLO_USER_PRESETS_H
#define PLUGINS_VARLO_USER_PRESETS_H

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "instrument/instrument.h"

namespace varlo_presets {

using Values = std::array<float, instrument::CTL_COUNT>;

// ---- the configuration folder and its files ----

// Where the configuration lives, without a trailing separator; "" where the environment
// names none (no HOME, no APPDATA).
std::string configFolder();
std::string statePath();    // configFolder() + "/state", or ""
std::string presetFolder(); // configFolder() + "/presets", or ""

// The folder and each missing folder above it; true when it is there afterwards.
bool makeFolders(const std::string& path);

// Puts `from` in the place of `to` in one step, so that `to` is whole before and after.
bool replaceFile(const std::string& from, const std::string& to);

// `text` as the whole of the file at `path`: written beside it under a name of this
// process's own and renamed over it. On failure, with the reason in `error`, the file is as
// it was and nothing is left beside it.
bool writeWhole(const std::string& path, const std::string& text, std::string& error);

// ---- SYMBOL=VALUE lines ----

// A value held to its control's range, a choice's to its nearest label (as the window
// sets a control).
float held(int control, float value);

// Every control, one "symbol=value" line each, in the table's order; the value in the
// fewest digits that read back as the same float.
std::string settingsText(const Values& values);

// A file of such lines read: a line that is no control's setting, or whose number does not
// read, is skipped; one of another KEY=TEXT form is kept in `others` (a state's `preset=`, a
// preset's `name=`). The values are held to their ranges.
struct Settings {
    Values values{}; // where `given`
    bool given[instrument::CTL_COUNT] = {};
    int count = 0; // controls given
    std::vector<std::pair<std::string, std::string>> others;
    const std::string* other(const char* key) const; // the last line of that key, or null
};

// False when the file cannot be read (missing, a folder, larger than any of ours could be).
bool readSettings(const std::string& path, Settings& out);

// Every control at its default, then those the file gives: what a preset sets.
Values presetValues(const Settings& settings);

// ---- the player's presets ----

// Why a name typed for a preset cannot be one ("" when it can): 1 to 40 characters,
// letters, digits, space, - _ . ( ), no space at either end, not . or .., not a factory
// preset's name or "Default".
std::string nameError(const std::string& name);

// Whether two names are the same preset: letters compare regardless of case, as the file
// systems of Windows and macOS compare the files' names.
bool sameName(const std::string& a, const std::string& b);

struct Entry {
    std::string name; // as typed when it was saved
    std::string path;
};

class Store {
public:
    explicit Store(std::string folder) : m_folder(std::move(folder)) {}
    const std::string& folder() const { return m_folder; }

    // The presets in the folder, sorted by name regardless of case: every readable .preset
    // file with at least one setting or a name in it, named by its `name=` line or else
    // its file's name (skipped where neither is a name a preset can have).
    std::vector<Entry> list() const;

    // False, with the reason, when there is no preset of that name or its file cannot be
    // read; `values` is then as it was.
    bool load(const std::string& name, Values& values, std::string& error) const;

    // Replaces any preset of that name. False, with the reason, for a name refused (above)
    // or a file that cannot be written: then the folder is as it was.
    bool save(const std::string& name, const Values& values, std::string& error) const;

    bool remove(const std::string& name, std::string& error) const;

private:
    const Entry* find(const std::vector<Entry>& entries, const std::string& name) const;
    std::string freePath(const std::string& name) const;

    std::string m_folder;
};

} // namespace varlo_presets

#endif
