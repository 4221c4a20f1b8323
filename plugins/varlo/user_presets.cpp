/*
 * Turns control values into files of symbol=value lines and back, and keeps named presets as such
 * files in one folder. Saving checks the name, makes the folder, looks for an entry of the same
 * name to reuse its file, and hands the text to writeWhole, which goes through a temporary file.
 * Loading scans the folder, picks the entry, reads its file again and fills in defaults for
 * controls it lacks. Store holds nothing but the folder's path, so changes by another instance
 * show at the next call. Failures come back as false or an empty result, not as exceptions of this
 * code's own.
 */
#include "user_presets.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>

namespace varlo_presets {

namespace {

// Counted in bytes. The message in nameError spells out the 40, so the two change together.
constexpr size_t kLongestName = 40;
// Far more than a file of ours holds (about a kilobyte): anything larger is not ours.
constexpr long kLargestFile = 64 * 1024;
constexpr const char* kSuffix = ".preset";

// Windows paths here mix both kinds: APPDATA usually comes with backslashes, and this code appends
// its own parts with a slash.
bool isSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Masks the mode by hand because Windows' headers lack S_ISDIR. stat follows links, so a link to a
// folder counts as one.
bool isFolder(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && (s.st_mode & S_IFMT) == S_IFDIR;
}

bool exists(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0;
}

// An existing name counts as success, since another instance may make the same folder first.
// EEXIST also comes up for a plain file, which is why makeFolders checks with isFolder at the end.
bool makeFolder(const std::string& path) {
#ifdef _WIN32
    return _mkdir(path.c_str()) == 0 || errno == EEXIST;
#else
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
#endif
}

// Changes A to Z only and ignores the locale, so names compare alike in every host.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips spaces and tabs at both ends, so " a b " gives "a b". Text of blanks alone gives "",
// which readSettings then skips when it is a key.
std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool allowedInName(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_' ||
           c == '.' || c == '(' || c == ')';
}

// A number as the file has it: the whole text, finite, within a float's range. Read without
// the C library (which would follow a host's locale).
bool number(const std::string& text, float& value) {
    const char* first = text.c_str();
    const char* last = first + text.size();
    // from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
    if (first != last && *first == '+') ++first;
    const std::from_chars_result r = std::from_chars(first, last, value);
    // Comparing the end pointer refuses "0.5x", the finite check refuses "inf" and "nan", which
    // from_chars accepts, and an empty text or a lone "+" fails the first test.
    return first != last && r.ec == std::errc() && r.ptr == last && std::isfinite(value);
}

// Names Windows keeps for its devices, whatever follows them after a dot: a file named
// so cannot be made there (and the folder may be shared with it).
bool isDeviceName(const std::string& name) {
    std::string base = name.substr(0, name.find('.'));
    // Spaces before the dot do not count either: "COM1 .x" becomes "COM1". With nothing but
    // spaces, or nothing at all, npos + 1 wraps to 0 and the base is empty.
    base = base.substr(0, base.find_last_not_of(' ') + 1);
    for (char& c : base) c = lower(c);
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    return base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

std::string fileNameOf(const std::string& path) {
    size_t i = path.size();
    while (i > 0 && !isSeparator(path[i - 1])) --i;
    return path.substr(i);
}

// The names in a folder, or false when it cannot be read.
bool folderNames(const std::string& folder, std::vector<std::string>& names) {
#ifdef _WIN32
    WIN32_FIND_DATAA found;
    const HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    // FindFirstFileA has already delivered the first entry, so it is stored before the next is
    // asked for. Folders and the dot entries come along too; list() sorts them out.
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
#else
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return false;
    while (const dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
#endif
    return true;
}

int processId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

} // namespace

std::string configFolder() {
#ifdef _WIN32
    const char* appdata = getenv("APPDATA");
    return appdata != nullptr && appdata[0] != '\0' ? std::string(appdata) + "/varlo" : "";
#else
    // Only an absolute XDG_CONFIG_HOME counts (a relative one is to be ignored).
    const char* config = getenv("XDG_CONFIG_HOME");
    // An "/cfg" here gives "/cfg/varlo"; otherwise HOME is tried. An empty result is passed on by
    // statePath and presetFolder, so callers test for "" rather than getting a path at the root.
    if (config != nullptr && config[0] == '/') return std::string(config) + "/varlo";
    const char* home = getenv("HOME");
    return home != nullptr && home[0] != '\0' ? std::string(home) + "/.config/varlo" : "";
#endif
}

std::string statePath() {
    const std::string folder = configFolder();
    return folder.empty() ? "" : folder + "/state";
}

std::string presetFolder() {
    const std::string folder = configFolder();
    return folder.empty() ? "" : folder + "/presets";
}

bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    if (isFolder(path)) return true;
    // Each folder on the way, from the top (the root and a drive's letter are there already).
    for (size_t i = 1; i < path.size(); ++i) {
        // Makes the part before each separator: "/a/b/c" gives "/a", then "/a/b", and the call
        // after the loop makes the whole. Starting at 1 skips the root, and a doubled separator is
        // passed over. Results are ignored because a folder above may exist yet refuse creation;
        // only the last check decides.
        if (isSeparator(path[i]) && !isSeparator(path[i - 1]) && path[i - 1] != ':') makeFolder(path.substr(0, i));
    }
    makeFolder(path);
    return isFolder(path);
}

bool replaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    // The flag is needed because a plain rename on Windows fails when the target exists.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool writeWhole(const std::string& path, const std::string& text, std::string& error) {
    // A name of this process's own, so that two instances saving at once do not write into
    // one file; it never ends in the presets' suffix, so a list never shows it.
    static std::atomic<int> written{0};
    // Process 4711's first write of "state" goes to "state.4711-1.new". The counter is atomic so
    // that threads of one process get different names too. Staying in the same folder keeps the
    // rename within one file system.
    const std::string temporary = path + "." + std::to_string(processId()) + "-" + std::to_string(++written) + ".new";
    // Binary mode keeps each newline a single byte on Windows as well.
    FILE* f = fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write \"" + path + "\": " + strerror(errno);
        return false;
    }
    // fflush must come before the sync: the sync covers only what the system has received, not
    // what still sits in the stream's buffer.
    bool good = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0;
    // On the disk before the rename, so that a crash leaves the old file rather than an empty one.
#ifdef _WIN32
    good = good && _commit(_fileno(f)) == 0;
#else
    good = good && fsync(fileno(f)) == 0;
#endif
    // Saved now, because fclose and remove below may change errno.
    int reason = good ? 0 : errno;
    // fclose stands first so that it runs even after a failed write. If it alone fails, reason is
    // still 0 and the message falls back to EIO.
    good = fclose(f) == 0 && good;
    if (good && !replaceFile(temporary, path)) {
        good = false;
#ifdef _WIN32
        // MoveFileExA reports through GetLastError and leaves errno alone, so a fixed reason
        // stands in.
        reason = EACCES;
#else
        reason = errno;
#endif
    }
    if (!good) {
        remove(temporary.c_str());
        error = "cannot write \"" + path + "\": " + strerror(reason != 0 ? reason : EIO);
    }
    return good;
}

float held(int control, float value) {
    const instrument::ControlInfo& c = instrument::controlInfo(control);
    // Written as a negated comparison because every comparison with a NaN is false; it therefore
    // lands on the minimum.
    if (!(value >= c.minimum)) value = c.minimum; // a NaN too
    if (value > c.maximum) value = c.maximum;
    // Rounds to the nearest whole number, halves upwards: 1.4 becomes 1 and 1.5 becomes 2.
    if (c.choices != nullptr) value = floorf(value + 0.5f);
    return value;
}

std::string settingsText(const Values& values) {
    std::string text;
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        char number[32];
        // Without a precision, to_chars picks the shortest text that reads back the same, so 0.1f
        // is written as "0.1". It adds no terminating zero, so the append below goes by r.ptr.
        const std::to_chars_result r = std::to_chars(number, number + sizeof number, values[c]);
        text += instrument::controlInfo(c).symbol;
        text += '=';
        text.append(number, r.ptr);
        text += '\n';
    }
    return text;
}

const std::string* Settings::other(const char* key) const {
    // Searched from the back, so that the last line of a key wins, as it does for controls.
    for (auto i = others.rbegin(); i != others.rend(); ++i) {
        if (i->first == key) return &i->second;
    }
    return nullptr;
}

bool readSettings(const std::string& path, Settings& out) {
    struct stat s;
    // Only regular files go further: opening a pipe, say, could block. The size is checked before
    // anything is read.
    if (stat(path.c_str(), &s) != 0 || (s.st_mode & S_IFMT) != S_IFREG || s.st_size > kLargestFile) return false;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // One byte more than allowed, so that a file that grew after the stat shows up as too long:
    // 65536 bytes pass, 65537 do not.
    std::string data(static_cast<size_t>(kLargestFile) + 1, '\0');
    const size_t n = fread(&data[0], 1, data.size(), f);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || n > static_cast<size_t>(kLargestFile)) return false;
    data.resize(n);

    // Cleared only once the data is in memory: a failed read leaves the caller's object alone, and
    // a reused one carries nothing over.
    out = Settings();
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        // A last line without a newline still counts; start then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first equals sign divides the line, so "a=b=c" is the key "a" with the text "b=c".
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, equals)), text = trimmed(line.substr(equals + 1));
        if (key.empty()) continue;
        const int control = instrument::findControl(key.c_str());
        if (control < 0) {
            out.others.emplace_back(key, text);
            continue;
        }
        float value = 0;
        if (!number(text, value)) continue;
        out.values[control] = held(control, value);
        // Must come before given is set: a control repeated in the file is counted once, while its
        // last readable value stands.
        out.count += !out.given[control];
        out.given[control] = true;
    }
    return true;
}

Values presetValues(const Settings& settings) {
    Values values;
    for (int c = 0; c < instrument::CTL_COUNT; ++c) {
        values[c] = settings.given[c] ? settings.values[c] : instrument::controlInfo(c).fallback;
    }
    return values;
}

// Tests run in order, and the empty name must go first because front() and back() need a
// character. The permitted characters include no separator, equals sign or newline, so an accepted
// name stays one part of a path and one line of a file.
std::string nameError(const std::string& name) {
    if (name.empty()) return "a preset needs a name";
    if (name.size() > kLongestName) return "a preset's name has 40 characters at most";
    for (char c : name) {
        if (!allowedInName(c)) {
            return "\"" + name + "\": a preset's name has letters (A to Z), digits, spaces and - _ . ( ) only";
        }
    }
    if (name.front() == ' ' || name.back() == ' ') return "a preset's name neither begins nor ends with a space";
    if (name == "." || name == "..") return "\"" + name + "\" is not a name for a preset";
    if (sameName(name, "Default")) return "\"" + name + "\" is the name of the defaults";
    for (int p = 0; p < instrument::presetCount(); ++p) {
        if (sameName(name, instrument::preset(p).label)) return "\"" + name + "\" is a factory preset's name";
    }
    return "";
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::vector<Entry> Store::list() const {
    std::vector<Entry> entries;
    std::vector<std::string> names;
    const size_t suffix = strlen(kSuffix);
    if (m_folder.empty() || !folderNames(m_folder, names)) return entries;
    for (const std::string& file : names) {
        // The size test refuses a file called just ".preset", whose stem would be empty, and keeps
        // the subtraction from wrapping.
        if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kSuffix) != 0) continue;
        const std::string path = m_folder + "/" + file;
        Settings settings;
        if (!readSettings(path, settings)) continue;
        const std::string* named = settings.other("name");
        // An empty or foreign file that happens to end in .preset is no preset.
        if (settings.count == 0 && named == nullptr) continue;
        const std::string stem = file.substr(0, file.size() - suffix);
        // A name= line that nameError refuses does not lose the preset: the file's stem is tried
        // instead.
        if (named != nullptr && nameError(*named).empty()) entries.push_back({*named, path});
        else if (nameError(stem).empty()) entries.push_back({stem, path});
    }
    // Compares regardless of case first, a shorter name before a longer one that begins with it.
    // Exact spelling and then the path break ties, so the order does not depend on how the system
    // lists the folder.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        for (size_t i = 0; i < a.name.size() && i < b.name.size(); ++i) {
            if (lower(a.name[i]) != lower(b.name[i])) return lower(a.name[i]) < lower(b.name[i]);
        }
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.name != b.name ? a.name < b.name : a.path < b.path;
    });
    return entries;
}

// The result points into entries, so callers keep that vector alive while they use it. Of several
// matches the first in list()'s order is taken.
const Entry* Store::find(const std::vector<Entry>& entries, const std::string& name) const {
    for (const Entry& e : entries) {
        if (sameName(e.name, name)) return &e;
    }
    return nullptr;
}

// A file for a new preset: its name, unless Windows keeps that name for a device or a file
// that is not this preset has it already; then the name with a number after it.
std::string Store::freePath(const std::string& name) const {
    const std::string stem = isDeviceName(name) ? "_" + name : name;
    std::string path = m_folder + "/" + stem + kSuffix;
    // With "Lead.preset" taken, the next try is "Lead (2).preset". save() comes here only when no
    // entry has the name, so a file in the way belongs to something else, such as a preset whose
    // name= line differs.
    for (int n = 2; exists(path) && n < 1000; ++n) path = m_folder + "/" + stem + " (" + std::to_string(n) + ")" + kSuffix;
    return path;
}

bool Store::load(const std::string& name, Values& values, std::string& error) const {
    const std::vector<Entry> entries = list();
    const Entry* e = find(entries, name);
    Settings settings;
    // An entry holds only a name and a path, so the file is read again here; one deleted since the
    // scan gives the same error as an unknown name.
    if (e == nullptr || !readSettings(e->path, settings)) {
        error = "there is no preset \"" + name + "\" in " + m_folder;
        return false;
    }
    values = presetValues(settings);
    return true;
}

bool Store::save(const std::string& name, const Values& values, std::string& error) const {
    error = nameError(name);
    if (!error.empty()) return false;
    if (m_folder.empty()) {
#ifdef _WIN32
        error = "there is no folder for presets (APPDATA is not set)";
#else
        error = "there is no folder for presets (neither XDG_CONFIG_HOME nor HOME is set)";
#endif
        return false;
    }
    if (!makeFolders(m_folder)) {
        error = "cannot make the folder \"" + m_folder + "\": " + strerror(errno);
        return false;
    }
    const std::vector<Entry> entries = list();
    const Entry* e = find(entries, name);
    // Saving "LEAD" over "Lead" reuses Lead.preset rather than adding a second file, and the text
    // then gets the line "name=LEAD".
    const std::string path = e != nullptr ? e->path : freePath(name);
    // The name as typed, where the file's name says otherwise (another case, a number added).
    const std::string text = (fileNameOf(path) == name + kSuffix ? "" : "name=" + name + "\n") + settingsText(values);
    return writeWhole(path, text, error);
}

bool Store::remove(const std::string& name, std::string& error) const {
    const std::vector<Entry> entries = list();
    const Entry* e = find(entries, name);
    if (e == nullptr) {
        error = "there is no preset \"" + name + "\" in " + m_folder;
        return false;
    }
    // The leading colons reach the C library's function; without them the name would mean this
    // method. The entry's own path is used since the file may be called "Lead (2).preset" or the
    // like.
    if (::remove(e->path.c_str()) != 0) {
        error = "cannot delete \"" + e->path + "\": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace varlo_presets
