// The four-sample unit, built with -mavx2 -mno-fma for x86-64 CPUs that have AVX2 (the
// module chooses it at run time). It defines its entry points (records.h) and nothing
// else: every function it compiles comes from headers whose code is internal to each unit
// that includes them, so no AVX instruction can reach the two-sample path.
// `avx2_unit_defines_only_its_entry_points` checks that, in a Debug build as well.
#define VARLO_QUAD_UNIT 1

#include "string_model/loop/avx2.h"
#include "string_model/loop/candidates.h"
#include "string_model/loop/records.h"
#include "string_model/loop/runner.h"

void string_model_loop::runQuads(LoopState& loop, const ChunkGeometry& g, int32_t s, int32_t keep_at,
                                 LastSample* keep) {
    runLanes<Quads>(loop, g, s, keep_at, keep);
}

int32_t string_model_loop::heldQuads(const float* const streams[5], const uint32_t bits[5], int32_t count) {
    __m256i held[5];
    for (int32_t k = 0; k < 5; ++k) held[k] = _mm256_set1_epi32(static_cast<int32_t>(bits[k]));
    auto moved = [&](int32_t k, int32_t c) {
        return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(streams[k] + c)), held[k]);
    };
    int32_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(moved(0, c), moved(1, c)),
                                                            _mm256_or_si256(moved(2, c), moved(3, c))),
                                            moved(4, c));
        if (!_mm256_testz_si256(any, any)) break;
    }
    return c;
}

void string_model_loop::stringCandidatesQuads(float sample_rate, const float* pitch, const float* bow_pos,
                                              const float* string_lpf, int32_t count, StringCandidates& out) {
    stringCandidatesOverlapping<Quads>(sample_rate, pitch, bow_pos, string_lpf, count, out);
}

void string_model_loop::spaceCandidatesQuads(float sample_rate, const float* bridge_len, const float* space_len,
                                             const float* space_ratio, int32_t count, SpaceCandidates& out) {
    spaceCandidatesOverlapping<Quads>(sample_rate, bridge_len, space_len, space_ratio, count, out);
}
