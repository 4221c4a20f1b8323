// Patches: text files of `pin = value` lines, values in volts, `#` starts a comment.
//
//   value     := envelope { "~" shape ( HERTZ "Hz" | "pitch" ) DEPTH }
//   envelope  := VOLTS | VOLTS "@" SECONDS { "," VOLTS "@" SECONDS }
//   shape     := sine | triangle | square | saw
//
// Three more lines are settings of the render, not pins: `seconds = S`, its length, and
// `out.gain = G`, `r.out.gain = G`, factors on what the two channels write.
#ifndef TOOLS_RENDER_PATCH_H
#define TOOLS_RENDER_PATCH_H

#include <optional>
#include <string>
#include <vector>

#include "tools/render/signal.h"

namespace render {

struct PinSetting {
    std::string pin;
    Signal signal;
    std::string where; // "file:line" or "--set", for messages
};

struct Patch {
    std::vector<PinSetting> settings; // in the order written; a later one wins
    std::optional<double> seconds;
    double gains[2] = {1.0, 1.0}; // "out", "r.out"
};

// Parses the text after `=`; `where` and `pin` name it in messages.
Signal parseValue(const std::string& text, const std::string& where, const std::string& pin);
// Parses one `pin = value` line into `patch` (comments and blank lines add nothing).
void parseLine(const std::string& line, const std::string& where, Patch& patch);
Patch readPatchFile(const std::string& path);

// The name in `names` nearest to `name` (fewest edits), for "did you mean".
std::string nearestName(const std::string& name, const std::vector<std::string>& names);

} // namespace render

#endif
