// Programs a test starts and ends: JACK servers, the standalone program, a virtual display,
// Ardour.
#ifndef TESTS_SUPPORT_CHILDREN_H
#define TESTS_SUPPORT_CHILDREN_H

#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace children {

inline void sleepFor(double seconds) {
    timespec t{static_cast<time_t>(seconds), static_cast<long>((seconds - floor(seconds)) * 1e9)};
    nanosleep(&t, nullptr);
}

// A child process with `env` added to this environment, output to `log`.
inline pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    std::vector<char*> envp, args;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy(argv);
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    return failed == 0 ? pid : -1;
}

// Ends a child: SIGTERM, then SIGKILL after `grace` seconds. Its exit status, or -1 when
// it had to be killed.
inline int stop(pid_t pid, double grace) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (double waited = 0; waited < grace; waited += 0.05) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        sleepFor(0.05);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Runs `argv` to its end, with `env` added to this environment and output to `log`, for at
// most `seconds` (timeout(1) stops it, and kills it if it does not stop). "" when it exits
// with 0, else what happened; `signal` is the signal that ended it (0 when none did).
inline std::string runBounded(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
                              int seconds, int& signal) {
    signal = 0;
    std::vector<std::string> bounded = {"timeout", "--kill-after=10", std::to_string(seconds)};
    bounded.insert(bounded.end(), argv.begin(), argv.end());
    const pid_t pid = start(bounded, env, log);
    if (pid <= 0) return "cannot start timeout(1)";
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
        return "did not finish within " + std::to_string(seconds) + " s";
    // timeout(1) gives 128 + N for a program that signal N ended.
    if (WIFEXITED(status) && WEXITSTATUS(status) > 128) signal = WEXITSTATUS(status) - 128;
    if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    if (signal != 0) return "was ended by signal " + std::to_string(signal);
    return "exited with " + std::to_string(WEXITSTATUS(status));
}

// What a command prints on its standard output (its errors go to the test's own).
inline std::string output(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    pclose(p);
    return text;
}

// An X server of the test's own (Xvfb, 24-bit colour, room for a window at twice its
// default size beside one at its default size) on a display number it chooses itself, so that tests running at the same
// time each have their own; made the one this process and its children draw on, and ended
// with the object.
class VirtualDisplay {
public:
    // False, with the reason in `error`, when none starts.
    bool start(const std::string& xvfb, const std::string& log, std::string& error) {
        int number[2];
        if (pipe(number) != 0) return error = "no pipe", false;
        // Xvfb writes the number it chose to file descriptor 3, once it takes connections.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addclose(&files, number[0]); // first: it may be 3 itself
        posix_spawn_file_actions_adddup2(&files, number[1], 3);
        std::vector<std::string> argv = {xvfb, "-displayfd", "3", "-screen", "0", "3000x1400x24", "-nolisten", "tcp"};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int failed = posix_spawnp(&m_pid, args[0], &files, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        close(number[1]);
        if (failed != 0) {
            close(number[0]);
            m_pid = -1;
            return error = "cannot start " + xvfb, false;
        }
        std::string text;
        pollfd ready{number[0], POLLIN, 0};
        char c = 0;
        while (poll(&ready, 1, 10000) == 1 && read(number[0], &c, 1) == 1 && c != '\n') text += c;
        close(number[0]);
        if (text.empty()) return error = "Xvfb did not start (see " + log + ")", false;
        m_name = ":" + text;
        setenv("DISPLAY", m_name.c_str(), 1);
        return true;
    }
    ~VirtualDisplay() {
        if (m_pid <= 0) return;
        stop(m_pid, 5);
        unsetenv("DISPLAY");
    }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    pid_t m_pid = -1;
};

} // namespace children

#endif
