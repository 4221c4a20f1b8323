/*
 * Keeps one line of standard error up to date while a render reports its frames done, going back
 * to the line's start for each redraw and wiping it at the end.
 */
#include "tools/render/progress.h"

#include <stdio.h>
#include <unistd.h>

namespace render {

Progress::Progress(int64_t total) : m_total(total), m_terminal(isatty(STDERR_FILENO) == 1), m_start(Clock::now()) {}

void Progress::update(int64_t done) {
    if (!m_terminal || m_total <= 0) return;
    const Clock::time_point now = Clock::now();
    if (now - m_start < std::chrono::seconds(1)) return;
    // The last update skips the 100 ms limit, so a bar already shown ends at 100%.
    if (m_shown && now - m_last_draw < std::chrono::milliseconds(100) && done < m_total) return;
    m_shown = true;
    m_last_draw = now;
    constexpr int WIDTH = 40;
    const int filled = static_cast<int>(done * WIDTH / m_total);
    char bar[WIDTH + 1];
    for (int i = 0; i < WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
    bar[WIDTH] = '\0';
    fprintf(stderr, "\rrendering [%s] %3d%%", bar, static_cast<int>(done * 100 / m_total));
    fflush(stderr);
}

void Progress::finish() {
    if (!m_shown) return;
    m_shown = false;
    // Sixty spaces cover the 57 characters the bar takes.
    fprintf(stderr, "\r%*s\r", 60, "");
    fflush(stderr);
}

} // namespace render
