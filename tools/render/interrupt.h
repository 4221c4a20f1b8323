// Ctrl-C and kill: SIGINT or SIGTERM asks the render to stop. The first signal only sets
// a flag, which the render looks at between blocks; it then unwinds, removes its partial
// files and exits with 128 + the signal (130, 143). A second signal removes them from the
// handler itself (unlink and _exit only) and ends at once.
#ifndef TOOLS_RENDER_INTERRUPT_H
#define TOOLS_RENDER_INTERRUPT_H

#include <signal.h>

#include <string>

namespace render {

// Thrown at the next check after a first signal.
struct Interrupted {
    int signal;
};

void installInterruptHandlers();
// Throws Interrupted if a signal has come.
void stopIfInterrupted();

// A partial file the handler removes on a second signal, from construction to destruction.
class PartialFileName {
public:
    explicit PartialFileName(const std::string& path); // throws Error if the table is full
    ~PartialFileName();
    PartialFileName(const PartialFileName&) = delete;
    PartialFileName& operator=(const PartialFileName&) = delete;

private:
    int m_slot;
};

// While one lives, the two signals wait: the files of a render go in place as a whole.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld(); // back to the mask before: a nested hold keeps the outer one
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t m_before;
};

} // namespace render

#endif
