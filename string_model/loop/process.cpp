// The loop's entry unit: the module's process routine, a block cut into chunks, each
// mapped ahead of the loop (map_chunk.cpp) and then run in the widest lanes this build
// and CPU have: plain and two-sample lanes here, four-sample lanes in process_avx2.cpp.
#include "string_model/loop.h"
#include "string_model/loop/map_chunk.h"
#include "string_model/loop/plain.h"
#include "string_model/loop/records.h"
#include "string_model/loop/runner.h"
#include "string_model/loop/simd.h"
#include "string_model/module.h"
#if VARLO_SSE2
#include "string_model/loop/sse2.h"
#elif VARLO_NEON
#include "string_model/loop/neon.h"
#else
#include "string_model/loop/wasm.h"
#endif

namespace {

using namespace string_model_loop;

// Whether this CPU runs the four-sample lanes (AVX2).
bool quadsAvailable() {
#if defined(VARLO_HAS_QUAD_UNIT)
    // Once per process; a thread-safe static.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
#else
    return false;
#endif
}

// The loop's state at a block's start, from the module's fields. The five write positions
// move together; the mask keeps the writes inside the lines whatever a caller left in the
// field.
LoopState loopStateOf(Module& m, int32_t buffer_offset) {
    const int32_t w = m.m_far_write & MASK;
    const int32_t o = buffer_offset;
    return LoopState{m.m_delay_lines[0],
                     w,
                     d(m.m_tap3_prev),
                     d(m.m_tap5_prev),
                     d(m.m_tap7_prev),
                     d(m.m_delay_lines[6][(w - 1) & MASK]),
                     Streams{m.m_pin_b_force + o, m.m_pin_b_vel + o, m.m_pin_b_grip + o, m.m_pin_b_pos + o,
                             m.m_pin_pitch + o, m.m_pin_in + o, m.m_pin_s_feed + o, m.m_pin_s_lpf + o,
                             m.m_pin_br_feed + o, m.m_pin_br_lpf + o, m.m_pin_r_feed + o, m.m_pin_r_lpf + o,
                             m.m_pin_br_len + o, m.m_pin_r_len + o, m.m_pin_r_ratio + o, m.m_pin_s_imped + o,
                             m.m_pin_out + o, m.m_pin_r_out + o}};
}

// What a block leaves in the module's fields: the checks' states, the last sample's read
// positions, taps and bow values, the filters' memories and the write positions.
void leaveFields(Module& m, const LoopState& loop, const Mapping& mapped, const LastSample& last) {
    m.setStringState(mapped.string);
    m.setSpaceState(mapped.space);
    const int32_t at = (loop.w - 1) & MASK; // the last sample's write position
    m.m_far_read = (at - mapped.far_int) & MASK;
    m.m_far_read_old = (at - mapped.far_int - 1) & MASK;
    m.m_near_read = (at - mapped.near_int) & MASK;
    m.m_near_read_old = (at - mapped.near_int - 1) & MASK;
    m.m_bridge_read = (at - mapped.bridge_int) & MASK;
    m.m_bridge_read_old = (at - mapped.bridge_int - 1) & MASK;
    m.m_space1_read = (at - mapped.space1_len) & MASK;
    m.m_space2_read = (at - mapped.space2_len) & MASK;
    m.m_space1_read2 = (at - mapped.space1_len2) & MASK;
    m.m_space2_read2 = (at - mapped.space2_len2) & MASK;
    m.m_tap0 = last.tap0;
    m.m_tap1 = last.tap1;
    m.m_tap2 = last.tap2;
    m.m_tap3 = last.tap3;
    m.m_tap4 = last.tap4;
    m.m_tap5 = last.tap5;
    m.m_tap6 = last.tap6;
    m.m_tap7 = last.tap7;
    m.m_tap3_prev = static_cast<float>(loop.tap3_prev); // exact: each holds a float
    m.m_tap5_prev = static_cast<float>(loop.tap5_prev);
    m.m_tap7_prev = static_cast<float>(loop.tap7_prev);
    m.m_bow_diff = last.bow_diff;
    m.m_bow_grip = last.bow_grip;
    m.m_bow_force = last.bow_force;
    m.m_junction = last.junction;
    m.m_far_write = loop.w;
    m.m_near_write = loop.w;
    m.m_bridge_write = loop.w;
    m.m_space1_write = loop.w;
    m.m_space2_write = loop.w;
}

} // namespace

namespace string_model_loop {

Lanes widestLanes() { return quadsAvailable() ? Lanes::QUADS : Lanes::PAIRS; }

void processString(Module& m, int32_t buffer_offset, int32_t sample_count, Lanes widest) {
    if (sample_count <= 0) return;
    if (widest == Lanes::QUADS && !quadsAvailable()) widest = Lanes::PAIRS;
    LoopState loop = loopStateOf(m, buffer_offset);
    // The mapping gets a copy of the streams: were the loop's state to escape to another
    // unit, the steps would read its pointers again after every store.
    const Streams streams = loop.in;
    Mapping mapped = mappingFrom(m.stringState(), m.spaceState());
    ChunkGeometry g;
    LastSample last{};
    for (int32_t s = 0; s < sample_count; s += CHUNK_SIZE) {
        const int32_t count = lesser(CHUNK_SIZE, sample_count - s);
        mapChunk(streams, s, count, widest, m.m_open_sample_rate, mapped, g);
        // The block's last sample leaves its values in the fields.
        const int32_t keep_at = s + count == sample_count ? count - 1 : -1;
        switch (widest) {
#if defined(VARLO_HAS_QUAD_UNIT)
        case Lanes::QUADS:
            runQuads(loop, g, s, keep_at, &last);
            break;
#endif
        case Lanes::PAIRS:
            runLanes<Pairs>(loop, g, s, keep_at, &last);
            break;
        default:
            runLanes<Plain>(loop, g, s, keep_at, &last);
            break;
        }
    }
    leaveFields(m, loop, mapped, last);
}

} // namespace string_model_loop

void Module::processString(int32_t buffer_offset, int32_t sample_count) {
    string_model_loop::processString(*this, buffer_offset, sample_count, string_model_loop::widestLanes());
}
