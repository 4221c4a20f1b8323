#include "tools/render/patch.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>

#include "tools/render/error.h"

namespace render {

namespace {

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool isPunctuation(char c) { return c == ',' || c == '@' || c == '~'; }

std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (isPunctuation(c)) {
            out.emplace_back(1, c);
            ++i;
        } else {
            size_t j = i;
            while (j < text.size() && !isPunctuation(text[j]) && text[j] != ' ' && text[j] != '\t' && text[j] != '\r') ++j;
            out.push_back(text.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

// Walks the tokens of one value and says where it went wrong.
class ValueParser {
public:
    ValueParser(const std::string& text, const std::string& where, const std::string& pin)
        : m_tokens(tokens(text)), m_where(where), m_pin(pin) {}

    Signal parse() {
        Signal signal;
        if (m_tokens.empty()) fail("no value after '='");
        parseEnvelope(signal);
        while (accept("~")) signal.modulations.push_back(parseModulation());
        if (!atEnd()) fail("unexpected \"" + peek() + "\"");
        return signal;
    }

private:
    void parseEnvelope(Signal& signal) {
        bool timed = false;
        for (size_t index = 0;; ++index) {
            Breakpoint point{number("a value in volts"), 0.0};
            if (accept("@")) {
                point.seconds = number("a time in seconds after '@'");
                if (point.seconds < 0.0) fail("time " + m_last + " is negative");
                if (index > 0 && !timed) fail("every breakpoint of an envelope needs '@ seconds'");
                timed = true;
            } else if (index > 0 || peek() == ",") {
                fail("every breakpoint of an envelope needs '@ seconds'");
            }
            if (!signal.points.empty() && point.seconds < signal.points.back().seconds) {
                fail("breakpoints out of order: " + m_last + " s comes after " +
                     formatSeconds(signal.points.back().seconds) + " s");
            }
            signal.points.push_back(point);
            if (!accept(",")) break;
        }
    }

    Modulation parseModulation() {
        Modulation m{};
        const std::string shape = atEnd() ? "" : next();
        if (shape == "sine") m.shape = Shape::Sine;
        else if (shape == "triangle") m.shape = Shape::Triangle;
        else if (shape == "square") m.shape = Shape::Square;
        else if (shape == "saw") m.shape = Shape::Saw;
        else fail("after '~' expected sine, triangle, square or saw" + (shape.empty() ? "" : ", not \"" + shape + "\""));
        if (accept("pitch")) {
            m.at_pitch = true;
            m.depth_volts = number("a depth in volts after \"pitch\"");
            return m;
        }
        m.hertz = number("a frequency in Hz or \"pitch\" after \"" + shape + "\"");
        if (m.hertz < 0.0) fail("frequency " + m_last + " Hz is negative");
        if (!accept("Hz")) fail("expected \"Hz\" after the frequency " + m_last);
        m.depth_volts = number("a depth in volts after \"Hz\"");
        return m;
    }

    double number(const std::string& what) {
        if (atEnd() || isPunctuation(peek()[0])) fail("expected " + what + (atEnd() ? "" : ", not \"" + peek() + "\""));
        m_last = next();
        char* end = nullptr;
        errno = 0;
        const double value = strtod(m_last.c_str(), &end);
        if (end == m_last.c_str() || *end != '\0') fail("malformed number \"" + m_last + "\"");
        if (!isfinite(value) || errno == ERANGE) fail("number \"" + m_last + "\" is out of range");
        return value;
    }

    static std::string formatSeconds(double s) {
        char text[32];
        snprintf(text, sizeof text, "%g", s);
        return text;
    }

    bool atEnd() const { return m_pos >= m_tokens.size(); }
    const std::string& peek() const {
        static const std::string none;
        return atEnd() ? none : m_tokens[m_pos];
    }
    std::string next() { return m_tokens[m_pos++]; }
    bool accept(const char* token) {
        if (atEnd() || m_tokens[m_pos] != token) return false;
        ++m_pos;
        return true;
    }
    [[noreturn]] void fail(const std::string& why) const { throw Error(m_where + ": \"" + m_pin + "\": " + why); }

    std::vector<std::string> m_tokens;
    size_t m_pos = 0;
    std::string m_where, m_pin, m_last;
};

size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

Signal parseValue(const std::string& text, const std::string& where, const std::string& pin) {
    return ValueParser(text, where, pin).parse();
}

void parseLine(const std::string& raw, const std::string& where, Patch& patch) {
    const std::string line = trim(raw.substr(0, raw.find('#')));
    if (line.empty()) return;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) throw Error(where + ": expected \"pin = value\", not \"" + line + "\"");
    const std::string name = trim(line.substr(0, equals));
    const std::string value = line.substr(equals + 1);
    if (name.empty()) throw Error(where + ": no pin name before '='");
    Signal signal = parseValue(value, where, name);
    if (name == "seconds") {
        if (!signal.isConstant() || !(signal.volts(0.0) > 0.0))
            throw Error(where + ": \"seconds\": the length of the render must be one number above 0");
        patch.seconds = signal.volts(0.0);
        return;
    }
    if (name == "out.gain" || name == "r.out.gain") {
        if (!signal.isConstant() || !(signal.volts(0.0) >= 0.0))
            throw Error(where + ": \"" + name + "\": a gain is one factor, 0 or above");
        patch.gains[name == "out.gain" ? 0 : 1] = signal.volts(0.0);
        return;
    }
    patch.settings.push_back({name, std::move(signal), where});
}

Patch readPatchFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw Error("cannot read patch " + path + ": " + strerror(errno));
    Patch patch;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) parseLine(line, path + ":" + std::to_string(number), patch);
    if (file.bad()) throw Error("cannot read patch " + path + ": " + strerror(errno));
    return patch;
}

std::string nearestName(const std::string& name, const std::vector<std::string>& names) {
    std::string best;
    size_t best_distance = static_cast<size_t>(-1);
    for (const std::string& candidate : names) {
        const size_t distance = editDistance(name, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

} // namespace render
