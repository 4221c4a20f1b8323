// Files that replace their targets only when complete, all of one render together.
// Each is written under a visible name beside its target, `NAME.partial-PID` (same
// directory, so the rename cannot cross file systems): one left behind by a killed
// render says what it is, and the next render of that target removes it. Until the
// commit every target stays as it was; a file never committed is removed.
#ifndef TOOLS_RENDER_REPLACING_FILE_H
#define TOOLS_RENDER_REPLACING_FILE_H

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/render/interrupt.h"

namespace render {

class ReplacingFile {
public:
    // Throws Error when it cannot be written. With `stale_removed`, removeStalePartials
    // has been called for the target already.
    explicit ReplacingFile(const std::string& target, bool stale_removed = false);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    int fd() const { return m_fd; }
    const std::string& target() const { return m_target; }
    void writeAll(const std::vector<uint8_t>& bytes); // throws Error on failure
    // Once the file is complete: starts flushing it to the disk on a thread of its own,
    // while the render completes its other files.
    void flushMeanwhile();
    void finish(); // flushes to the disk (or waits for flushMeanwhile) and closes; throws Error on failure

private:
    friend void commitTogether(const std::vector<ReplacingFile*>& files);
    std::string m_target, m_partial;
    PartialFileName m_registered;
    int m_fd = -1;
    bool m_committed = false;
    std::thread m_flushing;
    int m_flush_error = 0; // fsync's errno, once m_flushing is joined
};

// Removes the partial files that renders no longer running (killed, or the machine went
// down) left beside these targets: ours by owner and name, and the process in the name
// is gone. Each directory is read once.
void removeStalePartials(const std::vector<std::string>& targets);

// Renames every finished file over its target, or none: when one rename fails, the
// targets renamed before it get their earlier files back (or go, if there were none),
// and the error is thrown. Null entries are skipped. SIGINT and SIGTERM wait meanwhile.
void commitTogether(const std::vector<ReplacingFile*>& files);

} // namespace render

#endif
