#include "tools/render/replacing_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/render/error.h"

namespace render {

ReplacingFile::ReplacingFile(const std::string& target) : m_target(target) {
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        throw Error("cannot write " + target + ": not a regular file");
    const size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::vector<char> pattern;
    const std::string temporary = (slash == std::string::npos ? "" : directory) + "." + name + ".partial-XXXXXX";
    pattern.assign(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    m_fd = mkstemp(pattern.data());
    if (m_fd < 0) throw Error("cannot write " + target + ": " + strerror(errno));
    m_temporary = pattern.data();
    // mkstemp makes the file private; the finished file gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(m_fd, 0666 & ~mask);
}

ReplacingFile::~ReplacingFile() {
    if (m_committed) return;
    if (m_fd >= 0) close(m_fd);
    unlink(m_temporary.c_str());
}

int ReplacingFile::releaseFd() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void ReplacingFile::writeAll(const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw Error("cannot write " + m_target + ": " + strerror(errno));
        }
        done += static_cast<size_t>(wrote);
    }
}

void ReplacingFile::commit() {
    if (m_fd >= 0) {
        const int fd = releaseFd();
        if (fsync(fd) != 0 || close(fd) != 0) throw Error("cannot write " + m_target + ": " + strerror(errno));
    }
    if (rename(m_temporary.c_str(), m_target.c_str()) != 0)
        throw Error("cannot write " + m_target + ": " + strerror(errno));
    m_committed = true;
}

} // namespace render
