// Whether the watched pins ("pitch", "b.pos", "br.len", "r.len", "r.ratio") hold or move
// within a chunk, as the mapping driver asks it: where each check has to run, whether a
// pin moves at every sample, whether pins keep their bits. In the compiler's vector
// extension where it serves, in SSE2 and AVX2 where a bit mask is wanted.
#ifndef STRING_MODEL_LOOP_WATCHED_H
#define STRING_MODEL_LOOP_WATCHED_H

#include "string_model/loop/map_chunk.h"
#include "string_model/loop/records.h"
#include "string_model/loop/simd.h"
#include "string_model/numeric.h"

namespace {

using namespace string_model_loop;

// Four integers at once, in the compiler's vector extension (SSE2 or Advanced SIMD where
// there is one): a comparison gives -1 where it holds, 0 elsewhere.
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef float Float4 __attribute__((vector_size(16)));
template <class V>
inline V load4(const void* p) {
    V v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline Int4 lesser(Int4 a, Int4 b) {
    const Int4 less = a < b;
    return (a & less) | (b & ~less);
}
inline int32_t where(bool holds, int32_t value) { return holds ? value : 0; }
inline Int4 where(Int4 holds, int32_t value) { return holds & value; }

// Where in a chunk (stream samples s to s + count - 1) each check has to run: bit c of
// *string_at (*space_at) is set where a bit of the string's (the bridge's) pins differs
// from the sample before, or, at the chunk's first sample, from the last-seen value.
// Where the bits equal the sample before's, the check does what it did there: nothing.
inline void checksToRun(const Streams& in, int32_t s, int32_t count, const Mapping& mapped, bool quads,
                        uint64_t* string_at, uint64_t* space_at) {
    uint64_t strings = ((bitsOf(in.pitch[s]) ^ mapped.pitch) | (bitsOf(in.b_pos[s]) ^ mapped.bow_pos)) != 0;
    uint64_t spaces = ((bitsOf(in.br_len[s]) ^ mapped.bridge_len) | (bitsOf(in.r_len[s]) ^ mapped.space_len) |
                       (bitsOf(in.r_ratio[s]) ^ mapped.space_ratio)) != 0;
    int32_t c = 1;
#if defined(VARLO_HAS_QUAD_UNIT)
    if ((strings | spaces) == 0 && quads) {
        const float* const streams[5] = {in.pitch + s + c, in.b_pos + s + c, in.br_len + s + c, in.r_len + s + c,
                                         in.r_ratio + s + c};
        const uint32_t bits[5] = {mapped.pitch, mapped.bow_pos, mapped.bridge_len, mapped.space_len,
                                  mapped.space_ratio};
        c += heldQuads(streams, bits, count - c);
    }
#endif
    (void)quads;
#if VARLO_SSE2
    if ((strings | spaces) == 0) {
        // Up to the first sample whose bits differ from the last-seen ones (and so from
        // the sample before's), no check runs: the common case of a held note.
        const __m128i pitch = _mm_set1_epi32(static_cast<int32_t>(mapped.pitch));
        const __m128i bow_pos = _mm_set1_epi32(static_cast<int32_t>(mapped.bow_pos));
        const __m128i bridge_len = _mm_set1_epi32(static_cast<int32_t>(mapped.bridge_len));
        const __m128i space_len = _mm_set1_epi32(static_cast<int32_t>(mapped.space_len));
        const __m128i space_ratio = _mm_set1_epi32(static_cast<int32_t>(mapped.space_ratio));
        for (; c + 4 <= count; c += 4) {
            const int32_t t = s + c;
            auto same = [t](const float* stream, __m128i value) {
                return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + t)), value);
            };
            const __m128i all = _mm_and_si128(
                _mm_and_si128(_mm_and_si128(same(in.pitch, pitch), same(in.b_pos, bow_pos)),
                              _mm_and_si128(same(in.br_len, bridge_len), same(in.r_len, space_len))),
                same(in.r_ratio, space_ratio));
            if (_mm_movemask_ps(_mm_castsi128_ps(all)) != 0xF) break;
        }
    }
    for (; c + 4 <= count; c += 4) {
        const int32_t t = s + c;
        auto moved = [t](const float* stream) {
            const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + t));
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + t - 1));
            return _mm_xor_si128(now, before);
        };
        const __m128i zero = _mm_setzero_si128();
        const __m128i string = _mm_or_si128(moved(in.pitch), moved(in.b_pos));
        const __m128i space = _mm_or_si128(_mm_or_si128(moved(in.br_len), moved(in.r_len)), moved(in.r_ratio));
        const int string_same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(string, zero)));
        const int space_same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(space, zero)));
        strings |= static_cast<uint64_t>(~string_same & 0xF) << c;
        spaces |= static_cast<uint64_t>(~space_same & 0xF) << c;
    }
#endif
    for (; c < count; ++c) {
        const int32_t t = s + c;
        strings |= static_cast<uint64_t>(((bitsOf(in.pitch[t]) ^ bitsOf(in.pitch[t - 1])) |
                                          (bitsOf(in.b_pos[t]) ^ bitsOf(in.b_pos[t - 1]))) != 0)
                   << c;
        spaces |= static_cast<uint64_t>(((bitsOf(in.br_len[t]) ^ bitsOf(in.br_len[t - 1])) |
                                         (bitsOf(in.r_len[t]) ^ bitsOf(in.r_len[t - 1])) |
                                         (bitsOf(in.r_ratio[t]) ^ bitsOf(in.r_ratio[t - 1]))) != 0)
                  << c;
    }
    *string_at = strings;
    *space_at = spaces;
}

// Whether the streams' samples c0 to count - 1 (from stream sample s on) move at every
// sample: one of the `k` streams differs from the sample before (as numeric::differs
// says: both numbers, unequal), the sample before c0 being `before`.
template <int32_t k>
inline bool movesThroughout(const float* const (&streams)[k], const float (&before)[k], int32_t s, int32_t c0,
                            int32_t count) {
    if (c0 >= count) return true;
    bool first = false;
    for (int32_t i = 0; i < k; ++i) first = first || numeric::differs(streams[i][s + c0], before[i]);
    if (!first) return false;
    Int4 all = Int4{} - 1;
    int32_t c = c0 + 1;
    for (; c + 4 <= count; c += 4) {
        Int4 moves = Int4{};
        VARLO_EACH_LANE
        for (int32_t i = 0; i < k; ++i) {
            const Float4 now = load4<Float4>(streams[i] + s + c), was = load4<Float4>(streams[i] + s + c - 1);
            moves = moves | (now < was) | (now > was);
        }
        all = all & moves;
    }
    bool moving = (all[0] & all[1] & all[2] & all[3]) != 0;
    for (; c < count && moving; ++c) {
        bool moves = false;
        for (int32_t i = 0; i < k; ++i) moves = moves || numeric::differs(streams[i][s + c], streams[i][s + c - 1]);
        moving = moves;
    }
    return moving;
}

// Whether the streams' samples from stream sample s on, `count` of them, all have the
// given bits.
template <int32_t k>
inline bool keepBits(const float* const (&streams)[k], const uint32_t (&bits)[k], int32_t s, int32_t count) {
    Int4 all = Int4{} - 1, held[k];
    VARLO_EACH_LANE
    for (int32_t i = 0; i < k; ++i) held[i] = Int4{} + static_cast<int32_t>(bits[i]);
    int32_t c = 0;
    for (; c + 4 <= count; c += 4) {
        VARLO_EACH_LANE
        for (int32_t i = 0; i < k; ++i) all = all & (load4<Int4>(streams[i] + s + c) == held[i]);
    }
    bool kept = (all[0] & all[1] & all[2] & all[3]) != 0;
    for (; c < count; ++c) {
        for (int32_t i = 0; i < k; ++i) kept = kept && bitsOf(streams[i][s + c]) == bits[i];
    }
    return kept;
}

} // namespace

#endif
