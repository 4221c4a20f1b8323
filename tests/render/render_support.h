// Runs the built varlo-render in a scratch folder of its own and reads what it wrote.
#ifndef TESTS_RENDER_RENDER_SUPPORT_H
#define TESTS_RENDER_RENDER_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

extern "C" char** environ;

namespace render_test {

struct Result {
    int exit_code = -1;
    std::string out, err;
};

inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct Sound {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> left, right;
};

inline Sound readSound(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    for (sf_count_t i = 0; i < info.frames; ++i) {
        sound.left.push_back(frames[static_cast<size_t>(i * info.channels)]);
        if (info.channels > 1) sound.right.push_back(frames[static_cast<size_t>(i * info.channels + 1)]);
    }
    return sound;
}

inline void writeMonoFloat(const std::string& path, const std::vector<float>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// The worked example of the model: every pin at its stated value, "in" left to the test.
inline const char* const IMPULSE_SETTINGS =
    "pitch = 5\nb.pos = 1\ns.feed = 10\nb.force = 0\nb.grip = 6\ns.imped = 6\n"
    "br.len = 2\nr.len = 2\nr.ratio = 5\n"
    "b.vel = 0\ns.lpf = 0\nbr.feed = 0\nbr.lpf = 0\nr.feed = 0\nr.lpf = 0\n";

// A scratch folder per test, removed afterwards.
class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varlo-render-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        const int ignored = system(("rm -rf " + shellQuoted(m_dir)).c_str());
        (void)ignored;
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string patch(const std::string& name, const std::string& text) const {
        writeText(path(name), text);
        return path(name);
    }

    Result run(const std::vector<std::string>& args) const {
        std::string command = VARLO_RENDER_EMULATOR + shellQuoted(VARLO_RENDER);
        for (const std::string& a : args) command += " " + shellQuoted(a);
        command += " >" + shellQuoted(path(".stdout")) + " 2>" + shellQuoted(path(".stderr")) + " </dev/null";
        const int status = system(command.c_str());
        Result result;
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readText(path(".stdout"));
        result.err = readText(path(".stderr"));
        unlink(path(".stdout").c_str());
        unlink(path(".stderr").c_str());
        return result;
    }

    // Starts a render and returns at once; finish() waits for it. Through the shell, which
    // makes way for the renderer (or its emulator) with exec: the process that gets the
    // signals is the one started.
    pid_t start(const std::vector<std::string>& args) const {
        std::string command = "exec " + std::string(VARLO_RENDER_EMULATOR) + shellQuoted(VARLO_RENDER);
        for (const std::string& a : args) command += " " + shellQuoted(a);
        std::vector<std::string> all = {"/bin/sh", "-c", command};
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, path(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << "cannot start " << VARLO_RENDER;
        return error == 0 ? pid : -1;
    }

    // Waits for a render from start(); a render ended by a signal has exit code -1 and
    // the signal in `signal`.
    Result finish(pid_t pid, int* signal = nullptr) const {
        int status = 0;
        Result result;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        result.out = readText(path(".stdout"));
        result.err = readText(path(".stderr"));
        unlink(path(".stdout").c_str());
        unlink(path(".stderr").c_str());
        return result;
    }

    // Waits (up to 20 s) until every name exists in the scratch folder.
    bool waitForFiles(const std::vector<std::string>& names) const {
        for (int tries = 0; tries < 20000; ++tries) {
            bool all = true;
            for (const std::string& name : names) all = all && exists(path(name));
            if (all) return true;
            const struct timespec millisecond = {0, 1000000};
            nanosleep(&millisecond, nullptr);
        }
        return false;
    }

    // Every name in the scratch folder.
    std::set<std::string> files() const {
        std::set<std::string> names;
        DIR* dir = opendir(m_dir.c_str());
        if (dir == nullptr) return names;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
        return names;
    }

    std::string m_dir;
};

} // namespace render_test

#endif
