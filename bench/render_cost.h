// What the renderer costs on top of the module: the same note rendered by the render job
// (streams, gains, WAV writing) and by the module alone from streams computed before.
#ifndef BENCH_RENDER_COST_H
#define BENCH_RENDER_COST_H

#include <string>

namespace bench {

// Registers "render_cost/steady_note": in each round the module alone, the job without
// its WAV and the job with it; counters "module_ns", "streams_ns" and "wav_ns" (per sample).
void registerRenderCost(const std::string& demo_patch);

} // namespace bench

#endif
