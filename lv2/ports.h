// The plug-in's ports in index order. The instrument's controls are ports 4 to 26 and 28
// on, in control order; 27 is the "resets" output (where it was before the later controls
// came, so that sessions saved with the first ones still load).
#ifndef LV2_PORTS_H
#define LV2_PORTS_H

#include <stdint.h>

#include "instrument/instrument.h"

namespace varlo_lv2 {

// clang-format off
enum Port : uint32_t { PORT_MIDI_IN = 0, PORT_IN = 1, PORT_OUT = 2, PORT_R_OUT = 3, PORT_FIRST_CONTROL = 4, PORT_RESETS = 27 };
// clang-format on
constexpr uint32_t kPortCount = 5 + instrument::CTL_COUNT;

inline uint32_t controlPort(int control) {
    return static_cast<uint32_t>(control < instrument::CTL_STROKE ? PORT_FIRST_CONTROL + control : PORT_FIRST_CONTROL + 1 + control);
}
// The control on `port`, or -1 for a port that is none.
inline int portControl(uint32_t port) {
    if (port < PORT_FIRST_CONTROL || port == PORT_RESETS || port >= kPortCount) return -1;
    return static_cast<int>(port < PORT_RESETS ? port - PORT_FIRST_CONTROL : port - PORT_FIRST_CONTROL - 1);
}
static_assert(PORT_FIRST_CONTROL + instrument::CTL_STROKE == PORT_RESETS, "resets follows the level");

} // namespace varlo_lv2

#endif
