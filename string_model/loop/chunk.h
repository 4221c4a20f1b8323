// A chunk's geometry as the steps read it: the flags that say how lanes may go, the runs
// of one geometry, and the geometry of the lanes of one step.
#ifndef STRING_MODEL_LOOP_CHUNK_H
#define STRING_MODEL_LOOP_CHUNK_H

#include "string_model/loop/records.h"
#include "string_model/loop/simd.h"

namespace {

using namespace string_model_loop;

// Properties of a geometry, for choosing how lanes may go (ChunkGeometry::flags).
enum : uint8_t {
    APART_2 = 1,               // every read distance but the first section's second is 2 or more
    APART_4 = 2,               // ... 4 or more
    SPACE1_SECOND_APART_2 = 4, // the first section's second distance is 2 or more
    SPACE1_SECOND_APART_4 = 8, // ... 4 or more
    APART_8 = 16,              // every read distance but the first section's second is 8 or more
};

// Flags of a sample's geometry beside the distances themselves.
enum : uint8_t {
    SAME_DISTANCES = 32,       // the integer distances of the sample before, unchanged
    SPACE1_SECOND_AT_ONE = 64, // the first section's second distance is 1
};

// The integer distances of chunk index i.
ALWAYS_INLINE inline void setDistances(ChunkGeometry& g, int32_t i, int32_t far, int32_t near, int32_t bridge,
                                       int32_t space1, int32_t space2, int32_t space1_2, int32_t space2_2) {
    g.far_int[i] = far;
    g.near_int[i] = near;
    g.bridge_int[i] = bridge;
    g.space1_len[i] = space1;
    g.space2_len[i] = space2;
    g.space1_len2[i] = space1_2;
    g.space2_len2[i] = space2_2;
}

// Samples c to e - 1 form a run (or, with `own`, samples that each have their own
// geometry written).
ALWAYS_INLINE inline void addRun(ChunkGeometry& g, int32_t c, int32_t e, bool own = false) {
    const bool is_held = !own && e - c >= HELD_RUN;
    if (g.segments > 0 && !is_held && !g.held[g.segments - 1]) {
        g.segment_start[g.segments] = e; // one more in the segment before
        return;
    }
    g.segment_start[g.segments] = c;
    g.held[g.segments] = is_held;
    g.segment_start[++g.segments] = e;
}

// The geometry of N consecutive samples of a chunk: lane k's values at index k (the
// chunk and an index rather than a pointer for each: an index into the chunk is part of
// each load's address).
template <int32_t N>
struct LaneGeometry {
    const ChunkGeometry& chunk;
    int32_t c;
    // For steps of one set of integer distances from write position w0 on that read across
    // no line's end: the first lane's read position of each tap less the write position,
    // the same for every step (set by offsetsFrom).
    struct Offsets { // as wide as a pointer: added to the write position, an index as it is
        ptrdiff_t far_read = 0, near_read = 0, bridge_read = 0, space1_read = 0, space2_read = 0, space1_read2 = 0,
                  space2_read2 = 0;
    } at;

    LaneGeometry(const ChunkGeometry& g, int32_t index) : chunk(g), c(index) {}
    const int32_t* far_int() const { return chunk.far_int + c; }
    const int32_t* near_int() const { return chunk.near_int + c; }
    const int32_t* bridge_int() const { return chunk.bridge_int + c; }
    const int32_t* space1_len() const { return chunk.space1_len + c; }
    const int32_t* space2_len() const { return chunk.space2_len + c; }
    const int32_t* space1_len2() const { return chunk.space1_len2 + c; }
    const int32_t* space2_len2() const { return chunk.space2_len2 + c; }
    const double* far_frac() const { return chunk.far_frac + c; }
    const double* near_frac() const { return chunk.near_frac + c; }
    const double* bridge_frac() const { return chunk.bridge_frac + c; }
    const double* space_coef() const { return chunk.space_coef + c; }
};

// Fixes the read offsets of steps of lane geometry g from write position w0 on.
template <int32_t N>
ALWAYS_INLINE inline void offsetsFrom(LaneGeometry<N>& g, int32_t w0) {
    auto at = [w0](const int32_t* distance) { return ((w0 - distance[0]) & MASK) - w0; };
    g.at.far_read = at(g.far_int());
    g.at.near_read = at(g.near_int());
    g.at.bridge_read = at(g.bridge_int());
    g.at.space1_read = at(g.space1_len());
    g.at.space2_read = at(g.space2_len());
    g.at.space1_read2 = at(g.space1_len2());
    g.at.space2_read2 = at(g.space2_len2());
}

} // namespace

#endif
