// The framework's saved state, read back whole and checked: the mended CLAP and VST3 glue
// both read it through here. As the framework writes it, a state is NUL-ended strings: an
// optional "__dpf_program__" and its number, then "__dpf_parameters_begin__", pairs of a
// parameter's symbol and its value, "__dpf_parameters_end__"; then one byte 0xFE. Numbers
// are written in the C locale ("%.12g", exact for every float) and read in it here.
#ifndef VARLO_PLUGINS_SAVED_STATE_H
#define VARLO_PLUGINS_SAVED_STATE_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "extra/ScopedSafeLocale.hpp"

namespace varlo_saved_state {

// The largest state read: the plug-in's is about a kilobyte.
constexpr size_t kLargest = 1 << 20;

struct Parsed {
    int program = -1; // none saved
    std::vector<std::pair<std::string, double>> values;
};

inline bool number(const char* text, double& value) {
    const DISTRHO_NAMESPACE::ScopedSafeLocale locale;
    char* end = nullptr;
    value = strtod(text, &end);
    return end != text && *end == '\0' && value == value;
}

// A value as a float: held to the float's range first (a double beyond it has no float).
inline float asFloat(double value) {
    const double largest = 3.4028234663852886e38;
    if (value < -largest) return -static_cast<float>(largest);
    return static_cast<float>(value > largest ? largest : value);
}

// False for anything but a whole state of this form (empty, foreign, cut short or damaged):
// then `out` means nothing and the caller changes nothing.
inline bool parse(const std::vector<char>& data, Parsed& out) {
    std::vector<const char*> words;
    size_t start = 0;
    bool terminated = false;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\xfe' && start == i) {
            terminated = true;
            break;
        }
        if (data[i] == '\0') {
            words.push_back(&data[start]);
            start = i + 1;
        }
    }
    if (!terminated) return false;

    out = Parsed();
    size_t w = 0;
    if (w + 1 < words.size() && strcmp(words[w], "__dpf_program__") == 0) {
        double value;
        if (!number(words[w + 1], value) || value < 0.0 || value > 1e6 || value != static_cast<double>(static_cast<int>(value))) return false;
        out.program = static_cast<int>(value);
        w += 2;
    }
    if (w < words.size()) {
        if (strcmp(words[w], "__dpf_parameters_begin__") != 0) return false;
        for (++w; w < words.size() && strcmp(words[w], "__dpf_parameters_end__") != 0; w += 2) {
            double value;
            if (w + 1 >= words.size() || !number(words[w + 1], value)) return false;
            out.values.emplace_back(words[w], value);
        }
        if (w + 1 != words.size()) return false;
    }
    return out.program >= 0 || !out.values.empty();
}

} // namespace varlo_saved_state

#endif
