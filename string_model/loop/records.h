// The records the loop's units hand each other: a block's streams, a chunk's geometry,
// the candidates, the loop's state and what the last sample leaves. Plain data only, no
// functions (they would be shared between units built for different instructions); the
// functions on them are in the headers that use them.
#ifndef STRING_MODEL_LOOP_RECORDS_H
#define STRING_MODEL_LOOP_RECORDS_H

#include <stdint.h>

namespace string_model_loop {

// A chunk is at most this many samples of a block.
constexpr int32_t CHUNK_SIZE = 64;
// A held run, samples that share one geometry, is at least this long (twice the widest
// lanes); shorter runs go with the samples around them, each with its geometry written.
constexpr int32_t HELD_RUN = 8;

// The input and output streams of one block, each at the block's first sample.
struct Streams {
    const float* __restrict b_force;
    const float* __restrict b_vel;
    const float* __restrict b_grip;
    const float* __restrict b_pos;
    const float* __restrict pitch;
    const float* __restrict in;
    const float* __restrict s_feed;
    const float* __restrict s_lpf;
    const float* __restrict br_feed;
    const float* __restrict br_lpf;
    const float* __restrict r_feed;
    const float* __restrict r_lpf;
    const float* __restrict br_len;
    const float* __restrict r_len;
    const float* __restrict r_ratio;
    const float* __restrict s_imped;
    float* __restrict out;
    float* __restrict r_out;
};

// What the block's last sample leaves in the module's fields.
struct LastSample {
    float tap0, tap1, tap2, tap3, tap4, tap5, tap6, tap7;
    float bow_diff, bow_grip, bow_force, junction;
};

// The geometry of the samples of a chunk, in segments: a held one is a run of at least
// HELD_RUN samples that share one geometry (a run starts where a watched pin's bits
// change), written only for its first sample; the samples of any other segment each have
// their geometry written. The names are the module's fields'.
struct ChunkGeometry {
    int32_t far_int[CHUNK_SIZE], near_int[CHUNK_SIZE], bridge_int[CHUNK_SIZE];
    int32_t space1_len[CHUNK_SIZE], space2_len[CHUNK_SIZE], space1_len2[CHUNK_SIZE], space2_len2[CHUNK_SIZE];
    double far_frac[CHUNK_SIZE], near_frac[CHUNK_SIZE], bridge_frac[CHUNK_SIZE], space_coef[CHUNK_SIZE];
    int32_t flags[CHUNK_SIZE]; // see chunk.h (as wide as the distances: filled as they are)
    int32_t segments;
    int32_t segment_start[CHUNK_SIZE + 1]; // segment i: from segment_start[i] to segment_start[i + 1]
    bool held[CHUNK_SIZE];
};

// The string's geometry for each sample of a chunk as a change of "pitch" at that sample
// would make it (the mapping of "pitch", "s.lpf" and "b.pos" of that sample alone), field
// by field, as the lanes compute them and as a chunk's geometry takes them.
struct StringCandidates {
    float string_len[CHUNK_SIZE], far_len[CHUNK_SIZE], near_len[CHUNK_SIZE];
    double far_frac[CHUNK_SIZE], near_frac[CHUNK_SIZE]; // floats, held as doubles (exactly)
    int32_t far_int[CHUNK_SIZE], near_int[CHUNK_SIZE];
};

// The same for the bridge and the resonant space.
struct SpaceCandidates {
    float bridge_len[CHUNK_SIZE], space_base_len[CHUNK_SIZE];
    double bridge_frac[CHUNK_SIZE], space_coef[CHUNK_SIZE]; // floats, held as doubles (exactly)
    int32_t bridge_int[CHUNK_SIZE], space1_len[CHUNK_SIZE], space2_len[CHUNK_SIZE];
    int32_t space1_len2[CHUNK_SIZE], space2_len2[CHUNK_SIZE];
};

// The loop's state while it runs a block: kept in locals, stored into the fields once a
// block.
struct LoopState {
    float* lines; // line n starts at lines + n * LINE_LENGTH
    int32_t w;    // every line's write position
    // The filters' memories and what the sample before wrote into the first section's
    // line: floats, kept as doubles (exactly) so that each is converted once.
    double tap3_prev, tap5_prev, tap7_prev;
    double space1_written;
    Streams in;
};

// The entry points of the four-sample unit (built for AVX2; the only symbols it defines).

// `count` samples of a chunk's geometry from stream sample s on, four at a time where the
// geometry allows it; the sample at chunk index `keep_at` leaves its values in *keep.
void runQuads(LoopState& loop, const ChunkGeometry& g, int32_t s, int32_t keep_at, LastSample* keep);

// The candidates of `count` samples (at most a chunk) from the streams' first sample on,
// four at a time.
void stringCandidatesQuads(float sample_rate, const float* pitch, const float* bow_pos, const float* string_lpf,
                           int32_t count, StringCandidates& out);
void spaceCandidatesQuads(float sample_rate, const float* bridge_len, const float* space_len, const float* space_ratio,
                          int32_t count, SpaceCandidates& out);

// How many of the `count` samples of the five watched streams (a multiple of 8 from the
// first on) hold the given bits, eight at a time: up to the first eight where one does not.
int32_t heldQuads(const float* const streams[5], const uint32_t bits[5], int32_t count);

} // namespace string_model_loop

#endif
