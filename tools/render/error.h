// The one kind of failure the renderer reports: a line for the user, then exit code 2.
#ifndef TOOLS_RENDER_ERROR_H
#define TOOLS_RENDER_ERROR_H

#include <stdexcept>
#include <string>

namespace render {

struct Error : std::runtime_error {
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

} // namespace render

#endif
