// The bowed string's pins as every program here that plays the module knows them: the
// number, name and direction of each, in the order the module describes them (request 6).
// The module keeps its own table; a host cannot see it, so it compares what the module
// describes with this one (pinMismatch) before it trusts a pin number.
#ifndef HOST_PINS_H
#define HOST_PINS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "se_sdk2/se_records.h"

namespace host {
// A namespace of names only, for `using namespace host::pins` where pins are played.
namespace pins {

// clang-format off
enum Pin : int32_t {
    PIN_B_FORCE, PIN_B_VEL, PIN_B_GRIP, PIN_B_POS, PIN_PITCH, PIN_IN, PIN_S_FEED, PIN_S_LPF,
    PIN_BR_FEED, PIN_BR_LPF, PIN_R_FEED, PIN_R_LPF, PIN_BR_LEN, PIN_R_LEN, PIN_R_RATIO, PIN_S_IMPED,
    PIN_OUT, PIN_R_OUT, PIN_COUNT
};
// clang-format on
constexpr int32_t PIN_INPUTS = PIN_OUT; // the sixteen inputs come first, then the two outputs

struct PinName {
    const char* name;  // as the module's description gives it
    int32_t direction; // DR_IN or DR_OUT
};

// clang-format off
constexpr PinName PIN_TABLE[PIN_COUNT] = {
    {"b.force", DR_IN}, {"b.vel", DR_IN},   {"b.grip", DR_IN},  {"b.pos", DR_IN},   {"pitch", DR_IN},
    {"in", DR_IN},      {"s.feed", DR_IN},  {"s.lpf", DR_IN},   {"br.feed", DR_IN}, {"br.lpf", DR_IN},
    {"r.feed", DR_IN},  {"r.lpf", DR_IN},   {"br.len", DR_IN},  {"r.len", DR_IN},   {"r.ratio", DR_IN},
    {"s.imped", DR_IN}, {"out", DR_OUT},    {"r.out", DR_OUT},
};
// clang-format on

} // namespace pins

// Empty when `described` (an instance's descriptions, as Instance::connectPins read
// them) are the table's pins, each an audio stream; else what differs at the first pin
// that does, as a sentence's end ("pin 5 is \"input\" where \"in\" is expected").
std::string pinMismatch(const std::vector<SEPinProperties>& described);

} // namespace host

#endif
