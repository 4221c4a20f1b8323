#include "instrument/tuning.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#if !defined(__wasm__)
#include <thread>
#endif

namespace instrument {

namespace {

constexpr int kMostNotes = 65536;       // far more than any scale in use; the file's size bounds it anyway
constexpr int kLargestDegree = 1 << 20; // keeps a key's degree (at most 127 patterns of it) in an int
constexpr int kLargestMap = 1024;       // keys in one pattern of a keyboard mapping
constexpr long kLargestFile = 1 << 20;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

const char* skipBlanks(const char* p, const char* end) {
    while (p < end && blank(*p)) ++p;
    return p;
}

bool onlyBlanks(const std::string& s) { return skipBlanks(s.data(), s.data() + s.size()) == s.data() + s.size(); }

// The lines of a file that are not comments ('!' first), numbered from 1, without the
// line ending (LF or CR LF).
class Lines {
public:
    explicit Lines(const std::string& text) {
        for (size_t at = 0; at < text.size();) {
            size_t stop = text.find('\n', at);
            if (stop == std::string::npos) stop = text.size();
            m_lines.emplace_back(text, at, stop - at);
            if (!m_lines.back().empty() && m_lines.back().back() == '\r') m_lines.back().pop_back();
            at = stop + 1;
        }
    }
    bool next(std::string& line, int& number) {
        while (m_next < m_lines.size()) {
            const std::string& l = m_lines[m_next++];
            if (!l.empty() && l[0] == '!') continue;
            line = l;
            number = static_cast<int>(m_next);
            return true;
        }
        return false;
    }

private:
    std::vector<std::string> m_lines;
    size_t m_next = 0;
};

// A decimal number, [+-]digits[.digits], read without the C library (whose strtod follows
// the locale's decimal point) and rounded the same way on every build: up to 18
// significant digits are kept as an integer (at most 15 before the point), which is then
// divided by an exact power of ten: one correctly rounded IEEE division where the number
// has up to 15 significant digits, as every tuning file's numbers have.
bool readDecimal(const char*& p, const char* end, double& value, bool& had_point, bool& too_large) {
    const char* q = p;
    bool negative = false;
    if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
    int64_t mantissa = 0;
    int digits = 0, integer_digits = 0, decimals = 0;
    too_large = had_point = false;
    for (; q < end && digit(*q); ++q, ++digits, ++integer_digits) {
        if (mantissa < 100000000000000000) mantissa = mantissa * 10 + (*q - '0');
    }
    if (q < end && *q == '.') {
        had_point = true;
        for (++q; q < end && digit(*q); ++q, ++digits) {
            if (mantissa < 100000000000000000) {
                mantissa = mantissa * 10 + (*q - '0');
                ++decimals;
            }
        }
    }
    if (digits == 0) return false;
    p = q;
    if (integer_digits > 15) {
        too_large = true;
        return false;
    }
    const double v = static_cast<double>(mantissa);
    double scale = 1.0;
    for (int i = 0; i < decimals; ++i) scale *= 10.0; // exact up to 10^22
    value = negative ? -(v / scale) : v / scale;
    return true;
}

// A whole number from 0 to `largest`, alone on its line but for blanks.
bool readWhole(const std::string& line, int largest, int& value) {
    const char* p = skipBlanks(line.data(), line.data() + line.size());
    const char* end = line.data() + line.size();
    long long v = 0;
    const char* first = p;
    for (; p < end && digit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > largest) return false;
    }
    if (p == first || skipBlanks(p, end) != end) return false;
    value = static_cast<int>(v);
    return true;
}

// An integer of a ratio: at most 18 digits (the format asks for 2^31 - 1 at least).
bool readInteger(const char*& p, const char* end, int64_t& value, bool& too_large) {
    const char* q = p;
    value = 0;
    too_large = false;
    for (; q < end && digit(*q); ++q) {
        if (q - p >= 18) too_large = true;
        else value = value * 10 + (*q - '0');
    }
    if (q == p) return false;
    p = q;
    return !too_large;
}

std::string quoted(const std::string& s) {
    const char* p = skipBlanks(s.data(), s.data() + s.size());
    std::string t(p, s.data() + s.size());
    while (!t.empty() && blank(t.back())) t.pop_back();
    if (t.size() > 40) t = t.substr(0, 37) + "...";
    for (char& c : t) // the message is one line of text, whatever the file holds
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return "\"" + t + "\"";
}

std::string at(const std::string& name, int line) { return name + ": line " + std::to_string(line) + ": "; }

// A pitch value of a scale: cents where the number has a '.', else a ratio (an integer n
// is n/1). Blanks around it are allowed and anything after it is ignored.
bool readPitch(const std::string& line, double& cents, std::string& why) {
    const char* end = line.data() + line.size();
    const char* p = skipBlanks(line.data(), end);
    const bool negative = p < end && *p == '-';
    const char* number = p < end && (*p == '-' || *p == '+') ? p + 1 : p;
    const char* after_digits = number;
    while (after_digits < end && digit(*after_digits)) ++after_digits;
    if (after_digits < end && *after_digits == '.') {
        bool point = false, too_large = false;
        if (readDecimal(p, end, cents, point, too_large)) return true;
        why = too_large ? "a number too large for cents: " + quoted(line) : quoted(line) + " is not a pitch (cents with a '.', or a ratio)";
        return false;
    }
    int64_t numerator = 0, denominator = 1;
    bool too_large = false;
    p = number;
    if (!readInteger(p, end, numerator, too_large)) {
        why = too_large ? "a number too large for a ratio: " + quoted(line) : quoted(line) + " is not a pitch (cents with a '.', or a ratio)";
        return false;
    }
    const char* slash = skipBlanks(p, end);
    if (slash < end && *slash == '/') {
        p = skipBlanks(slash + 1, end);
        if (!readInteger(p, end, denominator, too_large)) {
            why = too_large ? "a number too large for a ratio: " + quoted(line) : "a ratio without its denominator: " + quoted(line);
            return false;
        }
    }
    if (negative) {
        why = "a negative ratio: " + quoted(line);
        return false;
    }
    if (numerator == 0 || denominator == 0) {
        why = "a ratio with a zero: " + quoted(line);
        return false;
    }
    cents = 1200.0 * log2Exact(static_cast<double>(numerator) / static_cast<double>(denominator));
    return true;
}

int floorDivide(int a, int b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// A degree's cents: the period for every whole turn of the scale, then the step within.
double degreeCents(const Scale& scale, int degree) {
    const int n = static_cast<int>(scale.cents.size());
    if (n == 0) return 0.0; // only the 1/1
    const int turns = floorDivide(degree, n), step = degree - turns * n;
    return turns * scale.cents[static_cast<size_t>(n - 1)] + (step == 0 ? 0.0 : scale.cents[static_cast<size_t>(step - 1)]);
}

// A key's degree of the scale, or false where the mapping leaves it out ("x", or past the
// entries given). The key range is not looked at here.
bool keyDegree(const KeyboardMap& map, int n, int key, int& degree) {
    const int offset = key - map.middle;
    if (map.size == 0) {
        degree = offset;
        return true;
    }
    const int turns = floorDivide(offset, map.size), index = offset - turns * map.size;
    if (index >= static_cast<int>(map.entries.size()) || map.entries[static_cast<size_t>(index)] < 0) return false;
    const int octave = map.octave_degree != 0 ? map.octave_degree : n;
    degree = turns * octave + map.entries[static_cast<size_t>(index)];
    return true;
}

bool readFile(const std::string& path, std::string& text, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read " + path + ": not a regular file";
        return false;
    }
    if (st.st_size > kLargestFile) {
        error = path + ": larger than 1 MB, not a tuning file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

KeyTable KeyTable::equal() {
    KeyTable keys;
    for (int k = 0; k < kKeys; ++k) {
        keys.semitones[k] = k - 69;
        keys.mapped[k] = true;
    }
    return keys;
}

double log2Exact(double x) {
    constexpr double kSqrtHalf = 0.70710678118654752440;
    constexpr double kTwoOverLn2 = 2.8853900817779268147; // 2 / ln 2
    int exponent = 0;
    double m = frexp(x, &exponent); // x = m 2^exponent, m in [0.5, 1)
    if (m < kSqrtHalf) {            // m in [sqrt(1/2), sqrt(2)): 1 is exactly 0
        m *= 2.0;
        --exponent;
    }
    // ln m = 2 atanh(s) = 2 (s + s^3/3 + s^5/5 + ...), |s| at most 0.1716: the 15 terms
    // take it below a unit in the last place.
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double series = 1.0 / 29.0;
    for (int k = 13; k >= 0; --k) series = series * s2 + 1.0 / (2 * k + 1);
    return exponent + s * series * kTwoOverLn2;
}

bool parseScale(const std::string& text, const std::string& name, Scale& scale, std::string& error) {
    Lines lines(text);
    std::string line;
    int number = 0;
    Scale read;
    if (!lines.next(line, number)) {
        error = name + ": no description line (the file is empty or only comments)";
        return false;
    }
    read.description = line;
    if (!lines.next(line, number)) {
        error = name + ": ends before the number of notes";
        return false;
    }
    int count = 0;
    if (!readWhole(line, kMostNotes, count)) {
        error = at(name, number) + quoted(line) + " is not a number of notes (a whole number from 0 to " +
                std::to_string(kMostNotes) + ")";
        return false;
    }
    const int count_line = number;
    for (int i = 0; i < count; ++i) {
        if (!lines.next(line, number)) {
            error = name + ": ends after " + std::to_string(i) + " of its " + std::to_string(count) + " pitch values";
            return false;
        }
        double cents = 0.0;
        std::string why;
        if (!readPitch(line, cents, why)) {
            error = at(name, number) + why;
            return false;
        }
        read.cents.push_back(cents);
    }
    while (lines.next(line, number)) {
        if (onlyBlanks(line)) continue;
        error = at(name, number) + "more pitch values than the " + std::to_string(count) + " of line " + std::to_string(count_line);
        return false;
    }
    scale = std::move(read);
    return true;
}

bool parseKeyboardMap(const std::string& text, const std::string& name, KeyboardMap& map, std::string& error) {
    Lines lines(text);
    std::string line;
    int number = 0;
    KeyboardMap read;
    struct Field {
        const char* what;
        int* value;
        int largest;
        const char* range;
    };
    const Field before[] = {
        {"the size of the map", &read.size, kLargestMap, "a whole number from 0 to 1024"},
        {"the first note", &read.first, kKeys - 1, "a key from 0 to 127"},
        {"the last note", &read.last, kKeys - 1, "a key from 0 to 127"},
        {"the middle note", &read.middle, kKeys - 1, "a key from 0 to 127"},
        {"the reference note", &read.reference, kKeys - 1, "a key from 0 to 127"},
    };
    for (const Field& f : before) {
        if (!lines.next(line, number)) {
            error = name + ": ends before " + f.what;
            return false;
        }
        if (!readWhole(line, f.largest, *f.value)) {
            error = at(name, number) + f.what + " " + quoted(line) + " is not " + f.range;
            return false;
        }
        if (f.value == &read.last && read.last < read.first) {
            error = at(name, number) + "the last note " + std::to_string(read.last) + " is below the first note " +
                    std::to_string(read.first);
            return false;
        }
        if (f.value == &read.reference) read.reference_line = number;
    }
    if (!lines.next(line, number)) {
        error = name + ": ends before the reference frequency";
        return false;
    }
    {
        const char* end = line.data() + line.size();
        const char* p = skipBlanks(line.data(), end);
        double hertz = 0.0;
        bool point = false, too_large = false;
        if (p == end || *p == '-' || *p == '+' || !readDecimal(p, end, hertz, point, too_large) || skipBlanks(p, end) != end ||
            !(hertz > 0.0)) {
            error = at(name, number) + "the reference frequency " + quoted(line) + " is not a number of hertz above 0";
            return false;
        }
        read.reference_semitones = 12.0 * log2Exact(hertz / 440.0);
    }
    if (!lines.next(line, number)) {
        error = name + ": ends before the formal octave";
        return false;
    }
    if (!readWhole(line, kLargestDegree, read.octave_degree)) {
        error = at(name, number) + "the formal octave " + quoted(line) + " is not a scale degree (a whole number from 0)";
        return false;
    }
    // The mapping: at most one entry per key of the pattern; the last ones may be left out
    // (unmapped), and blank lines may follow.
    int blank_line = 0;
    while (lines.next(line, number)) {
        if (onlyBlanks(line)) {
            if (blank_line == 0) blank_line = number;
            continue;
        }
        if (blank_line != 0) {
            error = at(name, blank_line) + "a blank line inside the mapping";
            return false;
        }
        if (static_cast<int>(read.entries.size()) == read.size) {
            error = at(name, number) + "more entries than the map's size of " + std::to_string(read.size);
            return false;
        }
        const char* end = line.data() + line.size();
        const char* p = skipBlanks(line.data(), end);
        int degree = 0;
        if (p < end && (*p == 'x' || *p == 'X') && skipBlanks(p + 1, end) == end) {
            degree = -1;
        } else if (!readWhole(line, kLargestDegree, degree)) {
            error = at(name, number) + "the mapping's entry " + quoted(line) + " is neither a scale degree nor x";
            return false;
        }
        read.entries.push_back(degree);
    }
    map = std::move(read);
    return true;
}

bool buildKeyTable(const Scale& scale, const KeyboardMap& map, const std::string& map_name, KeyTable& keys, std::string& error) {
    const int n = static_cast<int>(scale.cents.size());
    int reference = 0;
    if (!keyDegree(map, n, map.reference, reference)) {
        error = at(map_name, map.reference_line) + "the reference note " + std::to_string(map.reference) + " is unmapped";
        return false;
    }
    const double reference_cents = degreeCents(scale, reference);
    KeyTable built = KeyTable::equal();
    for (int key = 0; key < kKeys; ++key) {
        int degree = 0;
        built.mapped[key] = key >= map.first && key <= map.last && keyDegree(map, n, key, degree);
        if (built.mapped[key]) built.semitones[key] = map.reference_semitones + (degreeCents(scale, degree) - reference_cents) / 100.0;
    }
    keys = built;
    return true;
}

bool readTuning(const std::string& scl_path, const std::string& kbm_path, KeyTable& keys, std::string& error) {
    std::string text;
    Scale scale;
    if (!readFile(scl_path, text, error) || !parseScale(text, scl_path, scale, error)) return false;
    KeyboardMap map;
    if (!kbm_path.empty() && (!readFile(kbm_path, text, error) || !parseKeyboardMap(text, kbm_path, map, error))) return false;
    return buildKeyTable(scale, map, kbm_path, keys, error);
}

bool applyTuningMessage(const uint8_t* m, int size, KeyTable& keys) {
    // F0, universal real-time (7F) or non-real-time (7E), any device, tuning (08), F7.
    if (m == nullptr || size < 6 || m[0] != 0xF0 || m[size - 1] != 0xF7) return false;
    for (int i = 1; i < size - 1; ++i) {
        if (m[i] & 0x80) return false;
    }
    const bool realtime = m[1] == 0x7F;
    if ((!realtime && m[1] != 0x7E) || m[3] != 0x08) return false;
    switch (m[4]) {
    case 0x02: { // single note tuning change: program, count, then key and pitch for each
        if (!realtime || size < 8 || size != 8 + 4 * m[6]) return false;
        bool changed = false;
        for (int i = 7; i + 4 <= size - 1; i += 4) {
            const int key = m[i], semitone = m[i + 1], fraction = m[i + 2] << 7 | m[i + 3];
            if (semitone == 0x7F && fraction == 0x3FFF) continue; // "no change"
            keys.semitones[key] = (semitone - 69) + fraction / 16384.0;
            keys.mapped[key] = true;
            changed = true;
        }
        return changed;
    }
    case 0x08:   // scale/octave tuning, one byte a pitch class: cents from -64 to +63
    case 0x09: { // two bytes: -100 to +100 cents in 8192ths of a semitone
        const bool wide = m[4] == 0x09;
        if (size != (wide ? 33 : 21) || m[5] > 0x03) return false;
        if (m[5] == 0 && m[6] == 0 && m[7] == 0) return false; // no channel: nothing retuned
        double offset[12];
        for (int c = 0; c < 12; ++c) {
            offset[c] = wide ? ((m[8 + 2 * c] << 7 | m[9 + 2 * c]) - 8192) / 8192.0 : (m[8 + c] - 64) / 100.0;
        }
        for (int key = 0; key < kKeys; ++key) {
            keys.semitones[key] = (key - 69) + offset[key % 12];
            keys.mapped[key] = true;
        }
        return true;
    }
    default: return false;
    }
}

void TuningMailbox::offer(const KeyTable& keys) {
    for (;;) {
        int state = m_state.load(std::memory_order_acquire);
        // An offer not yet taken is replaced; while the playing thread copies one, wait.
        if ((state == EMPTY || state == FULL) &&
            m_state.compare_exchange_weak(state, WRITING, std::memory_order_acquire, std::memory_order_relaxed))
            break;
#if !defined(__wasm__)
        std::this_thread::yield();
#endif
        // (WebAssembly here is one thread, which never finds the mailbox held.)
    }
    m_keys = keys;
    m_state.store(FULL, std::memory_order_release);
}

bool TuningMailbox::take(KeyTable& keys) {
    int state = FULL;
    if (m_state.load(std::memory_order_relaxed) != FULL ||
        !m_state.compare_exchange_strong(state, TAKING, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    keys = m_keys;
    m_state.store(EMPTY, std::memory_order_release);
    return true;
}

} // namespace instrument
