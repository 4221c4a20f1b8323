#include "tools/render/replacing_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "tools/render/error.h"

namespace render {

namespace {

const char PARTIAL[] = ".partial-";

struct Place {
    std::string directory; // "" for the working directory, else ending in '/'
    std::string name;
};

Place placeOf(const std::string& target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return {"", target};
    return {target.substr(0, slash + 1), target.substr(slash + 1)};
}

std::string partialName(const std::string& target) { return target + PARTIAL + std::to_string(getpid()); }

// Whether `name` is a partial file (`prefix` and a process number) left by a render that
// no longer runs: the process in its name is gone.
bool isStalePartial(const char* name, const std::string& prefix) {
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = strtol(digits, &end, 10);
    if (*digits < '1' || *digits > '9' || *end != '\0' || errno != 0 || pid > INT32_MAX) return false;
    return pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

[[noreturn]] void cannotWrite(const std::string& target, int error) {
    throw Error("cannot write " + target + ": " + strerror(error));
}

} // namespace

// One look at each directory: reading a large one takes a while.
void removeStalePartials(const std::vector<std::string>& targets) {
    std::vector<Place> places;
    std::vector<std::string> prefixes;
    for (const std::string& target : targets) {
        places.push_back(placeOf(target));
        prefixes.push_back(places.back().name + PARTIAL);
    }
    for (size_t first = 0; first < places.size(); ++first) {
        const std::string& directory = places[first].directory;
        bool seen = false;
        for (size_t j = 0; j < first && !seen; ++j) seen = places[j].directory == directory;
        if (seen) continue;
        DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir)) {
            for (size_t j = first; j < places.size(); ++j) {
                if (places[j].directory != directory || !isStalePartial(entry->d_name, prefixes[j])) continue;
                // Ours by owner, and a file.
                const std::string path = directory + entry->d_name;
                struct stat st;
                if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) unlink(path.c_str());
                break;
            }
        }
        closedir(dir);
    }
}

ReplacingFile::ReplacingFile(const std::string& target, bool stale_removed)
    : m_target(target), m_partial(partialName(target)), m_registered(m_partial) {
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        throw Error("cannot write " + target + ": not a regular file");
    if (!stale_removed) removeStalePartials({target});
    // The usual permissions (open applies the umask), and never through a link planted
    // under the partial's name.
    m_fd = open(m_partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (m_fd < 0) cannotWrite(target, errno);
}

ReplacingFile::~ReplacingFile() {
    if (m_flushing.joinable()) m_flushing.join();
    if (m_committed) return;
    if (m_fd >= 0) close(m_fd);
    unlink(m_partial.c_str());
}

void ReplacingFile::writeAll(const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            cannotWrite(m_target, errno);
        }
        done += static_cast<size_t>(wrote);
    }
}

void ReplacingFile::flushMeanwhile() {
    if (m_fd < 0 || m_flushing.joinable()) return;
    try {
        SignalsHeld held; // the main thread takes SIGINT and SIGTERM
        std::atomic<bool> started{false};
        m_flushing = std::thread([this, fd = m_fd, &started] {
            started = true;
            m_flush_error = fsync(fd) == 0 ? 0 : errno;
        });
        // Until the flush is under way: a new thread can wait milliseconds to run first
        // while its caller stays busy, as the picture's last steps keep it.
        while (!started) std::this_thread::yield();
    } catch (const std::system_error&) {
        // No thread: finish() flushes it then.
    }
}

void ReplacingFile::finish() {
    if (m_fd < 0) return;
    const int fd = m_fd;
    const bool flushed = m_flushing.joinable();
    if (flushed) m_flushing.join();
    m_fd = -1;
    if (flushed ? m_flush_error != 0 : fsync(fd) != 0) {
        const int error = flushed ? m_flush_error : errno;
        close(fd);
        cannotWrite(m_target, error);
    }
    if (close(fd) != 0) cannotWrite(m_target, errno);
}

void commitTogether(const std::vector<ReplacingFile*>& given) {
    std::vector<ReplacingFile*> files;
    for (ReplacingFile* f : given)
        if (f != nullptr) files.push_back(f);
    SignalsHeld held;
    stopIfInterrupted();
    for (ReplacingFile* f : files) f->finish();

    // Every target but the last keeps its earlier file under a second name until all are
    // in place (the last one's rename is the final step: if it fails, its target is as
    // it was). A hard link keeps the target in place meanwhile; where the file system
    // has none, the earlier file is moved aside for that moment.
    struct Earlier {
        std::string aside; // "" when there was no earlier file
        bool linked = false;
    };
    std::vector<Earlier> earlier(files.size());
    auto undoAside = [&](size_t j) {
        if (earlier[j].aside.empty()) return;
        if (earlier[j].linked) unlink(earlier[j].aside.c_str());
        else rename(earlier[j].aside.c_str(), files[j]->m_target.c_str());
    };
    auto putBack = [&](size_t j) { // j's new file is in place already
        if (earlier[j].aside.empty()) unlink(files[j]->m_target.c_str());
        else rename(earlier[j].aside.c_str(), files[j]->m_target.c_str());
    };
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        const std::string& target = files[i]->m_target;
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue; // then its rename fails
        for (int n = 0;; ++n) {
            const std::string aside = target + ".previous-" + std::to_string(getpid()) + (n > 0 ? "-" + std::to_string(n) : "");
            if (link(target.c_str(), aside.c_str()) == 0) {
                earlier[i] = {aside, true};
                break;
            }
            if (errno == EEXIST) continue;
            if (rename(target.c_str(), aside.c_str()) == 0) {
                earlier[i] = {aside, false};
                break;
            }
            const int error = errno;
            for (size_t j = 0; j < i; ++j) undoAside(j);
            cannotWrite(target, error);
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (rename(files[i]->m_partial.c_str(), files[i]->m_target.c_str()) == 0) continue;
        const int error = errno;
        for (size_t j = 0; j < i; ++j) putBack(j);
        for (size_t j = i; j < files.size(); ++j) undoAside(j);
        cannotWrite(files[i]->m_target, error);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        files[i]->m_committed = true;
        if (!earlier[i].aside.empty()) unlink(earlier[i].aside.c_str());
    }
}

} // namespace render
