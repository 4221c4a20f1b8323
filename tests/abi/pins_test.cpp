// The host's table of the bowed string's pins against what the module file describes,
// and what a host is told when a module's descriptions differ from it.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pins.h"
#include "tests/support/module_under_test.h"

namespace {

using namespace host::pins;

std::vector<SEPinProperties> describedPins() {
    host::Instance instance(testing_support::moduleFile());
    instance.connectPins();
    return instance.pins();
}

TEST(HostPinTable, IsWhatTheModuleDescribes) {
    const std::vector<SEPinProperties> described = describedPins();
    ASSERT_EQ(described.size(), static_cast<size_t>(PIN_COUNT));
    EXPECT_EQ(host::pinMismatch(described), "");
}

// Each way the descriptions can differ, from the module's own with one thing changed;
// the first pin that differs is the one named.
TEST(HostPinTable, AMismatchNamesTheFirstPinThatDiffers) {
    using Pins = std::vector<SEPinProperties>;
    const struct {
        const char* what;
        std::function<void(Pins&)> change;
        const char* says;
    } cases[] = {
        {"renamed", [](Pins& p) { p[PIN_PITCH].pin_name = "tone"; }, "pin 4 is \"tone\" where \"pitch\" is expected"},
        {"two renamed", [](Pins& p) { p[PIN_R_LPF].pin_name = "x"; p[PIN_B_POS].pin_name = "y"; },
         "pin 3 is \"y\" where \"b.pos\" is expected"},
        {"a prefix", [](Pins& p) { p[PIN_S_LPF].pin_name = "s.lp"; }, "pin 7 is \"s.lp\" where \"s.lpf\" is expected"},
        {"longer", [](Pins& p) { p[PIN_S_LPF].pin_name = "s.lpf2"; }, "pin 7 is \"s.lpf2\" where \"s.lpf\" is expected"},
        {"no name", [](Pins& p) { p[PIN_B_FORCE].pin_name = nullptr; },
         "pin 0 is (no name) where \"b.force\" is expected"},
        {"outputs swapped", [](Pins& p) { std::swap(p[PIN_OUT], p[PIN_R_OUT]); },
         "pin 16 is \"r.out\" where \"out\" is expected"},
        {"an output as input", [](Pins& p) { p[PIN_R_OUT].direction = DR_IN; },
         "pin 17 \"r.out\" is an input where an output is expected"},
        {"an input as output", [](Pins& p) { p[PIN_IN].direction = DR_OUT; },
         "pin 5 \"in\" is an output where an input is expected"},
        {"no direction", [](Pins& p) { p[PIN_B_GRIP].direction = 7; },
         "pin 2 \"b.grip\" is of direction 7 where an input is expected"},
        {"not audio", [](Pins& p) { p[PIN_B_POS].type_code = PIN_TYPE_INT32; },
         "pin 3 \"b.pos\" is not an audio stream (type code 6)"},
        {"none", [](Pins& p) { p.clear(); }, "the module describes 0 pins: there is no pin 0 (\"b.force\")"},
        {"one short", [](Pins& p) { p.pop_back(); }, "the module describes 17 pins: there is no pin 17 (\"r.out\")"},
        {"one more", [](Pins& p) { p.push_back(p[PIN_B_VEL]); },
         "the module describes more than 18 pins: pin 18 is \"b.vel\""},
        {"unprintable and long", [](Pins& p) { p[PIN_B_VEL].pin_name = "b.vel\n\x1b[2J and so on, far beyond any pin name"; },
         "pin 1 is \"b.vel??[2J and so on, far beyond any pin...\" where \"b.vel\" is expected"},
    };
    const Pins right = describedPins();
    for (const auto& c : cases) {
        Pins described = right;
        c.change(described);
        EXPECT_EQ(host::pinMismatch(described), c.says) << c.what;
    }
}

} // namespace
