#include "tools/render/interrupt.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "tools/render/error.h"

namespace render {

namespace {

// A render has at most a few files open at once: each of its outputs, and for a moment
// the earlier file beside it.
constexpr int SLOTS = 8;

// Written only with the signals held (see PartialFileName); the handler reads a slot
// only when its flag says the path in it is whole.
char g_paths[SLOTS][PATH_MAX];
volatile sig_atomic_t g_used[SLOTS];
volatile sig_atomic_t g_signal = 0;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

extern "C" void onStopSignal(int signal) {
    if (g_signal == 0) {
        g_signal = signal;
        return;
    }
    for (int i = 0; i < SLOTS; ++i)
        if (g_used[i]) unlink(g_paths[i]);
    _exit(128 + signal);
}

} // namespace

void installInterruptHandlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    // Both signals are held while either handler runs, so the two never interleave.
    action.sa_mask = stopSignals();
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void stopIfInterrupted() {
    if (g_signal != 0) throw Interrupted{g_signal};
}

PartialFileName::PartialFileName(const std::string& path) : m_slot(-1) {
    if (path.size() >= PATH_MAX) throw Error("cannot write " + path + ": the name is too long");
    SignalsHeld held;
    for (int i = 0; i < SLOTS && m_slot < 0; ++i) {
        if (g_used[i]) continue;
        memcpy(g_paths[i], path.c_str(), path.size() + 1);
        g_used[i] = 1;
        m_slot = i;
    }
    if (m_slot < 0) throw Error("cannot write " + path + ": too many files at once");
}

PartialFileName::~PartialFileName() { g_used[m_slot] = 0; }

SignalsHeld::SignalsHeld() {
    const sigset_t set = stopSignals();
    sigprocmask(SIG_BLOCK, &set, &m_before);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &m_before, nullptr); }

} // namespace render
