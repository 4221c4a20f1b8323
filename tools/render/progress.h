// A progress bar on standard error, for a terminal only, and only once a render has
// taken longer than a second: short renders and redirected output stay quiet.
#ifndef TOOLS_RENDER_PROGRESS_H
#define TOOLS_RENDER_PROGRESS_H

#include <stdint.h>

#include <chrono>

namespace render {

class Progress {
public:
    explicit Progress(int64_t total);
    ~Progress() { finish(); }
    void update(int64_t done);
    void finish(); // clears the bar if it was shown

private:
    using Clock = std::chrono::steady_clock;
    int64_t m_total;
    bool m_terminal;
    bool m_shown = false;
    Clock::time_point m_start, m_last_draw;
};

} // namespace render

#endif
