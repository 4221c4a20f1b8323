// What the renderer costs on top of the module: the same note rendered by the render job
// (streams, gains, WAV writing) and by the module alone from streams computed before.
#ifndef BENCH_RENDER_COST_H
#define BENCH_RENDER_COST_H

#include <string>

namespace bench {

// Registers "render_job/steady_note", "render_nowav/steady_note" (the job with its
// WAV left out) and "module_alone/steady_note" (items: samples).
void registerRenderCost(const std::string& demo_patch);

} // namespace bench

#endif
