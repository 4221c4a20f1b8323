// A file that replaces its target only when complete: written under a temporary name
// in the target's directory (so the rename cannot cross file systems) and renamed over
// the target on commit. Until then the target, if any, stays as it was; a file never
// committed is removed.
#ifndef TOOLS_RENDER_REPLACING_FILE_H
#define TOOLS_RENDER_REPLACING_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace render {

class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& target); // throws Error when it cannot be written
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    int fd() const { return m_fd; }
    // Gives up ownership of the descriptor (to a library that closes it).
    int releaseFd();
    void writeAll(const std::vector<uint8_t>& bytes); // throws Error on failure
    void commit(); // closes (if still owned) and renames; throws Error on failure

private:
    std::string m_target, m_temporary;
    int m_fd = -1;
    bool m_committed = false;
};

} // namespace render

#endif
