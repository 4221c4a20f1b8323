#include "host/pins.h"

#include <string.h>

namespace host {

namespace {

// A name as the module gave it, quoted; cut short and without control characters, since
// a module's text goes to a terminal or a log.
std::string quoted(const char* name) {
    if (name == nullptr) return "(no name)";
    constexpr size_t kLongest = 40;
    std::string text = "\"";
    size_t length = 0;
    for (; name[length] != '\0' && length < kLongest; ++length) {
        const unsigned char c = static_cast<unsigned char>(name[length]);
        text += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    text += name[length] != '\0' ? "...\"" : "\"";
    return text;
}

std::string directionName(int32_t direction) {
    if (direction == DR_IN) return "an input";
    if (direction == DR_OUT) return "an output";
    return "of direction " + std::to_string(direction);
}

} // namespace

std::string pinMismatch(const std::vector<SEPinProperties>& described) {
    using namespace pins;
    for (int32_t i = 0; i < PIN_COUNT; ++i) {
        const PinName& expected = PIN_TABLE[i];
        const std::string pin = "pin " + std::to_string(i);
        if (static_cast<size_t>(i) >= described.size()) {
            return "the module describes " + std::to_string(described.size()) + " pins: there is no " + pin + " (" +
                   quoted(expected.name) + ")";
        }
        const SEPinProperties& p = described[static_cast<size_t>(i)];
        if (p.pin_name == nullptr || strcmp(p.pin_name, expected.name) != 0) {
            return pin + " is " + quoted(p.pin_name) + " where " + quoted(expected.name) + " is expected";
        }
        if (p.direction != expected.direction) {
            return pin + " " + quoted(expected.name) + " is " + directionName(p.direction) + " where " +
                   directionName(expected.direction) + " is expected";
        }
        if (p.type_code != PIN_TYPE_AUDIO) {
            return pin + " " + quoted(expected.name) + " is not an audio stream (type code " +
                   std::to_string(p.type_code) + ")";
        }
    }
    if (described.size() > static_cast<size_t>(PIN_COUNT)) {
        return "the module describes more than " + std::to_string(PIN_COUNT) + " pins: pin " +
               std::to_string(PIN_COUNT) + " is " + quoted(described[PIN_COUNT].pin_name);
    }
    return "";
}

} // namespace host
