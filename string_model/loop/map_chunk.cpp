// The mapping driver (see map_chunk.h). The mapping of a sample depends only on that
// sample's watched values and on what the samples before it left, never on the waves.
// Each check runs only where its pins' bits differ from the sample before's: equal bits
// would do again what they did there, which is nothing. Once the string's or the
// bridge's pins have moved twice in a chunk, what their values map to is worked out for
// the rest of the chunk in lanes (the candidates), and the checks take it from there;
// where, for the rest of the chunk, each check either never runs or maps anew at every
// sample (a vibrato, a glide, an LFO on the space), the candidates are the geometry.
#include "string_model/loop/map_chunk.h"

#include "string_model/loop/candidates.h"
#include "string_model/loop/chunk.h"
#include "string_model/loop/records.h"
#include "string_model/loop/simd.h"
#include "string_model/loop/watched.h"
#include "string_model/numeric.h"
#if VARLO_SSE2
#include "string_model/loop/sse2.h"
#elif VARLO_NEON
#include "string_model/loop/neon.h"
#else
#include "string_model/loop/wasm.h"
#endif

namespace {

using namespace string_model_loop;

// The apart flags of a geometry, for one sample or four: from the nearest of its integer
// distances but the first section's second, and from that second one.
template <class T>
inline T nearestFlags(T nearest) {
    return where(nearest >= 2, APART_2) | where(nearest >= 4, APART_4) | where(nearest >= 8, APART_8);
}
template <class T>
inline T space1SecondFlags(T space1_len2) {
    return where(space1_len2 >= 2, SPACE1_SECOND_APART_2) | where(space1_len2 >= 4, SPACE1_SECOND_APART_4) |
           where(space1_len2 == 1, SPACE1_SECOND_AT_ONE);
}
template <class T>
inline T apartFlags(T nearest, T space1_len2) {
    return nearestFlags(nearest) | space1SecondFlags(space1_len2);
}
template <class T>
inline T nearestOf(T far_int, T near_int, T bridge_int, T space1_len, T space2_len, T space2_len2) {
    return lesser(lesser(lesser(far_int, near_int), lesser(bridge_int, space1_len)), lesser(space2_len, space2_len2));
}


inline uint8_t apartOf(int32_t far_int, int32_t near_int, int32_t bridge_int, int32_t space1_len, int32_t space2_len,
                       int32_t space1_len2, int32_t space2_len2) {
    return static_cast<uint8_t>(
        apartFlags(nearestOf(far_int, near_int, bridge_int, space1_len, space2_len, space2_len2), space1_len2));
}

// The string's geometry from its check's state into the mapping.
inline void readString(Mapping& m) {
    m.pitch = bitsOf(m.string.last_pitch);
    m.bow_pos = bitsOf(m.string.last_bow_pos);
    const mapping::Split& split = m.string.geometry.split;
    m.same = m.far_int == split.far_int && m.near_int == split.near_int;
    m.far_int = split.far_int;
    m.near_int = split.near_int;
    m.far_frac = d(split.far_frac);
    m.near_frac = d(split.near_frac);
}

// The bridge's and the space's; `same` stays only where these distances hold too.
inline void readSpace(Mapping& m) {
    m.bridge_len = bitsOf(m.space.last_bridge_len);
    m.space_len = bitsOf(m.space.last_space_len);
    m.space_ratio = bitsOf(m.space.last_space_ratio);
    const mapping::Space& g = m.space.geometry;
    m.same = m.same && m.bridge_int == g.bridge_int && m.space1_len == g.space1_len && m.space2_len == g.space2_len &&
             m.space1_len2 == g.space1_len2 && m.space2_len2 == g.space2_len2;
    m.bridge_int = g.bridge_int;
    m.space1_len = g.space1_len;
    m.space2_len = g.space2_len;
    m.space1_len2 = g.space1_len2;
    m.space2_len2 = g.space2_len2;
    m.bridge_frac = d(g.bridge_frac);
    m.space_coef = d(g.space_coef);
}

inline void updateApart(Mapping& m) {
    m.apart = apartOf(m.far_int, m.near_int, m.bridge_int, m.space1_len, m.space2_len, m.space1_len2, m.space2_len2);
}

// The mapping's geometry at chunk index i.
ALWAYS_INLINE inline void setGeometry(const Mapping& m, ChunkGeometry& g, int32_t i) {
    setDistances(g, i, m.far_int, m.near_int, m.bridge_int, m.space1_len, m.space2_len, m.space1_len2, m.space2_len2);
    g.far_frac[i] = m.far_frac;
    g.near_frac[i] = m.near_frac;
    g.bridge_frac[i] = m.bridge_frac;
    g.space_coef[i] = m.space_coef;
}

// Samples c to e - 1 of the chunk, a run, have the mapping's geometry; the first of them
// has `first_flags` beside it (whether its distances are those of the sample before).
ALWAYS_INLINE inline void writeRun(const Mapping& m, ChunkGeometry& g, int32_t c, int32_t e, uint8_t first_flags) {
    g.flags[c] = m.apart | first_flags;
    setGeometry(m, g, c);
    const int32_t written = e - c >= HELD_RUN ? c + 1 : e;
    for (int32_t i = c + 1; i < written; ++i) {
        setGeometry(m, g, i);
        g.flags[i] = m.apart | SAME_DISTANCES;
    }
    addRun(g, c, e);
}

// The candidates of `count` samples with lanes at most `lanes` wide.
void stringCandidatesFor(Lanes lanes, float sample_rate, const float* pitch, const float* bow_pos,
                         const float* string_lpf, int32_t count, StringCandidates& out) {
#if defined(VARLO_HAS_QUAD_UNIT)
    if (lanes == Lanes::QUADS) {
        stringCandidatesQuads(sample_rate, pitch, bow_pos, string_lpf, count, out);
        return;
    }
#endif
    if (lanes != Lanes::PLAIN) {
        stringCandidatesOverlapping<Pairs>(sample_rate, pitch, bow_pos, string_lpf, count, out);
        return;
    }
    for (int32_t c = 0; c < count; ++c) {
        setCandidate(out, c, mapping::candidate(sample_rate, pitch[c], bow_pos[c], string_lpf[c]));
    }
}

void spaceCandidatesFor(Lanes lanes, float sample_rate, const float* bridge_len, const float* space_len,
                        const float* space_ratio, int32_t count, SpaceCandidates& out) {
#if defined(VARLO_HAS_QUAD_UNIT)
    if (lanes == Lanes::QUADS) {
        spaceCandidatesQuads(sample_rate, bridge_len, space_len, space_ratio, count, out);
        return;
    }
#endif
    (void)lanes;
    spaceCandidatesOverlapping<Pairs>(sample_rate, bridge_len, space_len, space_ratio, count, out);
}

typedef double Double2 __attribute__((vector_size(16)));

// Chunk indices c0 to count - 1 of a geometry's field: its values from `from` on (take),
// or one value held (hold); sixteen bytes at a time, two to an iteration.
template <class T>
inline void take(T* field, int32_t c0, int32_t count, const T* from) {
    constexpr int32_t K = 16 / sizeof(T);
    T* to = field + c0;
    const int32_t n = count - c0;
    int32_t i = 0;
    for (; i + 2 * K <= n; i += 2 * K) {
        Int4 a, b;
        memcpy(&a, from + i, sizeof a);
        memcpy(&b, from + i + K, sizeof b);
        memcpy(to + i, &a, sizeof a);
        memcpy(to + i + K, &b, sizeof b);
    }
    for (; i < n; ++i) to[i] = from[i];
}
template <class T, class V>
inline void fill(T* field, int32_t c0, int32_t count, V all) {
    constexpr int32_t K = 16 / sizeof(T);
    int32_t c = c0;
    for (; c + 2 * K <= count; c += 2 * K) {
        memcpy(field + c, &all, sizeof all);
        memcpy(field + c + K, &all, sizeof all);
    }
    for (; c < count; ++c) field[c] = all[0];
}
inline void hold(int32_t* field, int32_t c0, int32_t count, int32_t value) { fill(field, c0, count, Int4{} + value); }
inline void hold(double* field, int32_t c0, int32_t count, double value) { fill(field, c0, count, Double2{} + value); }

// The geometry of chunk indices c0 to count - 1 for mapRestFromCandidates: the string's from its
// candidates (kString) or held, the bridge's and the space's likewise (kSpace).
template <bool kString, bool kSpace>
ALWAYS_INLINE inline void geometryFromCandidates(int32_t c0, int32_t count, const StringCandidates& strings,
                                                 int32_t strings_from, const SpaceCandidates& spaces,
                                                 int32_t spaces_from, Mapping& mapped, ChunkGeometry& g) {
    if (kString) {
        const int32_t i = c0 - strings_from;
        take(g.far_int, c0, count, strings.far_int + i);
        take(g.near_int, c0, count, strings.near_int + i);
        take(g.far_frac, c0, count, strings.far_frac + i);
        take(g.near_frac, c0, count, strings.near_frac + i);
    } else {
        hold(g.far_int, c0, count, mapped.far_int);
        hold(g.near_int, c0, count, mapped.near_int);
        hold(g.far_frac, c0, count, mapped.far_frac);
        hold(g.near_frac, c0, count, mapped.near_frac);
    }
    if (kSpace) {
        const int32_t i = c0 - spaces_from;
        take(g.bridge_int, c0, count, spaces.bridge_int + i);
        take(g.space1_len, c0, count, spaces.space1_len + i);
        take(g.space2_len, c0, count, spaces.space2_len + i);
        take(g.space1_len2, c0, count, spaces.space1_len2 + i);
        take(g.space2_len2, c0, count, spaces.space2_len2 + i);
        take(g.bridge_frac, c0, count, spaces.bridge_frac + i);
        take(g.space_coef, c0, count, spaces.space_coef + i);
    } else {
        hold(g.bridge_int, c0, count, mapped.bridge_int);
        hold(g.space1_len, c0, count, mapped.space1_len);
        hold(g.space2_len, c0, count, mapped.space2_len);
        hold(g.space1_len2, c0, count, mapped.space1_len2);
        hold(g.space2_len2, c0, count, mapped.space2_len2);
        hold(g.bridge_frac, c0, count, mapped.bridge_frac);
        hold(g.space_coef, c0, count, mapped.space_coef);
    }

    // The flags: the first sample's distances against the mapping's, each other's against
    // the sample before's (only the moving ones can differ), four at a time.
    auto same = [&](int32_t c) {
        const bool string_same = !kString || (g.far_int[c] == (c == c0 ? mapped.far_int : g.far_int[c - 1]) &&
                                              g.near_int[c] == (c == c0 ? mapped.near_int : g.near_int[c - 1]));
        auto held = [&](const int32_t* field, int32_t value) { return field[c] == (c == c0 ? value : field[c - 1]); };
        return string_same &&
               (!kSpace || (held(g.bridge_int, mapped.bridge_int) && held(g.space1_len, mapped.space1_len) &&
                            held(g.space2_len, mapped.space2_len) && held(g.space1_len2, mapped.space1_len2) &&
                            held(g.space2_len2, mapped.space2_len2)));
    };
    auto flagsAt = [&](int32_t c) {
        return static_cast<uint8_t>(apartOf(g.far_int[c], g.near_int[c], g.bridge_int[c], g.space1_len[c],
                                            g.space2_len[c], g.space1_len2[c], g.space2_len2[c]) |
                                    (same(c) ? SAME_DISTANCES : 0));
    };
    g.flags[c0] = flagsAt(c0);
    // What the held distances give, worked out once.
    const Int4 string_nearest = Int4{} + lesser(mapped.far_int, mapped.near_int);
    const Int4 space_nearest =
        Int4{} + lesser(lesser(mapped.bridge_int, mapped.space1_len), lesser(mapped.space2_len, mapped.space2_len2));
    const Int4 held_space1_second = Int4{} + space1SecondFlags(mapped.space1_len2);
    int32_t c = c0 + 1;
    for (; c + 4 <= count; c += 4) {
        auto now = [c](const int32_t* field) { return load4<Int4>(field + c); };
        auto moved = [c](const int32_t* field) { return load4<Int4>(field + c) != load4<Int4>(field + c - 1); };
        Int4 moves = Int4{};
        Int4 nearest_string = string_nearest, nearest_space = space_nearest, first_section = held_space1_second;
        if (kString) {
            moves = moved(g.far_int) | moved(g.near_int);
            nearest_string = lesser(now(g.far_int), now(g.near_int));
        }
        if (kSpace) {
            moves = moves | moved(g.bridge_int) | moved(g.space1_len) | moved(g.space2_len) | moved(g.space1_len2) |
                    moved(g.space2_len2);
            nearest_space =
                lesser(lesser(now(g.bridge_int), now(g.space1_len)), lesser(now(g.space2_len), now(g.space2_len2)));
            first_section = space1SecondFlags(now(g.space1_len2));
        }
        const Int4 flags =
            nearestFlags(lesser(nearest_string, nearest_space)) | first_section | where(~moves, SAME_DISTANCES);
        memcpy(g.flags + c, &flags, sizeof flags);
    }
    for (; c < count; ++c) g.flags[c] = flagsAt(c);
    mapped.apart = static_cast<uint8_t>(g.flags[count - 1] & ~SAME_DISTANCES);
}

// Whether, from chunk index c0 on, each of the two checks either never runs (its pins
// keep their bits: `string_still`, `space_still`) or maps anew at every sample: for the
// string, "pitch" differs from the sample before at every sample (as floats: both numbers
// and unequal), which makes each sample's geometry its candidate whatever "b.pos" does;
// for the bridge, one of its three pins differs at every sample. A vibrato or glide on
// "pitch", an LFO on the space, or both.
bool everySampleMapsAnew(const Streams& in, int32_t s, int32_t c0, int32_t count, bool string_still, bool space_still,
                         const Mapping& mapped) {
    if (string_still && space_still) return false;
    if (!string_still && !movesThroughout<1>({in.pitch}, {mapped.string.last_pitch}, s, c0, count)) return false;
    return space_still || movesThroughout<3>({in.br_len, in.r_len, in.r_ratio},
                                             {mapped.space.last_bridge_len, mapped.space.last_space_len,
                                              mapped.space.last_space_ratio},
                                             s, c0, count);
}

// The chunk's geometry from c0 on where everySampleMapsAnew holds: the candidates' (or the
// geometry held) without a check at each sample; the checks' states left as the last
// sample leaves them.
void mapFromCandidates(const Streams& in, int32_t s, int32_t c0, int32_t count, bool string_still, bool space_still,
                       const StringCandidates& strings, int32_t strings_from, const SpaceCandidates& spaces,
                       int32_t spaces_from, Mapping& mapped, ChunkGeometry& g) {
    if (string_still) {
        geometryFromCandidates<false, true>(c0, count, strings, strings_from, spaces, spaces_from, mapped, g);
    } else if (space_still) {
        geometryFromCandidates<true, false>(c0, count, strings, strings_from, spaces, spaces_from, mapped, g);
    } else {
        geometryFromCandidates<true, true>(c0, count, strings, strings_from, spaces, spaces_from, mapped, g);
    }
    addRun(g, c0, count, true);

    const int32_t last = s + count - 1;
    if (!string_still) {
        mapped.string.last_pitch = in.pitch[last];
        mapped.string.last_bow_pos = in.b_pos[last];
        mapped.string.geometry = candidateAt(strings, count - 1 - strings_from);
        readString(mapped);
    }
    if (!space_still) {
        mapped.space.last_bridge_len = in.br_len[last];
        mapped.space.last_space_len = in.r_len[last];
        mapped.space.last_space_ratio = in.r_ratio[last];
        mapped.space.geometry = candidateAt(spaces, count - 1 - spaces_from);
        readSpace(mapped);
    }
}

// From chunk index c0 on, with the checks to run there: the rest of the chunk mapped
// anew at every sample where everySampleMapsAnew holds and the candidates are at hand. False,
// and nothing done, where not.
bool mapRestFromCandidates(const Streams& in, int32_t s, int32_t c0, int32_t count, uint64_t string_at,
                           uint64_t space_at, const StringCandidates& strings, int32_t strings_from,
                           const SpaceCandidates& spaces, int32_t spaces_from, Mapping& mapped, ChunkGeometry& g) {
    const bool string_still = (string_at >> c0) == 0;
    const bool space_still = (space_at >> c0) == 0;
    if (!string_still && (strings_from < 0 || strings_from > c0)) return false;
    if (!space_still && (spaces_from < 0 || spaces_from > c0)) return false;
    if (!everySampleMapsAnew(in, s, c0, count, string_still, space_still, mapped)) return false;
    mapFromCandidates(in, s, c0, count, string_still, space_still, strings, strings_from, spaces, spaces_from, mapped,
                      g);
    return true;
}

// A chunk that moves from its first two samples on (a vibrato, a glide or an LFO going on
// from the chunk before): mapped anew throughout, with no check at each sample, if it
// moves to its end. False, and nothing done, where not.
bool mapChunkFromCandidates(const Streams& in, int32_t s, int32_t count, Lanes lanes, float sample_rate,
                            Mapping& mapped, ChunkGeometry& g) {
    auto moved = [&](const float* stream, float before) {
        return numeric::differs(stream[s], before) && numeric::differs(stream[s + 1], stream[s]);
    };
    const bool string_moves = moved(in.pitch, mapped.string.last_pitch);
    const bool space_moves = moved(in.br_len, mapped.space.last_bridge_len) ||
                             moved(in.r_len, mapped.space.last_space_len) ||
                             moved(in.r_ratio, mapped.space.last_space_ratio);
    if (!string_moves && !space_moves) return false;
    const bool string_still =
        !string_moves && keepBits<2>({in.pitch, in.b_pos}, {mapped.pitch, mapped.bow_pos}, s, count);
    const bool space_still =
        !space_moves && keepBits<3>({in.br_len, in.r_len, in.r_ratio},
                                    {mapped.bridge_len, mapped.space_len, mapped.space_ratio}, s, count);
    if (!((string_moves || string_still) && (space_moves || space_still) &&
          everySampleMapsAnew(in, s, 0, count, string_still, space_still, mapped))) {
        return false;
    }
    StringCandidates strings;
    SpaceCandidates spaces;
    if (string_moves) stringCandidatesFor(lanes, sample_rate, in.pitch + s, in.b_pos + s, in.s_lpf + s, count, strings);
    if (space_moves) spaceCandidatesFor(lanes, sample_rate, in.br_len + s, in.r_len + s, in.r_ratio + s, count, spaces);
    mapFromCandidates(in, s, 0, count, string_still, space_still, strings, 0, spaces, 0, mapped, g);
    return true;
}

// The checks of a chunk, sample by sample where one runs. Once the string's or the
// bridge's pins have moved twice in the chunk they are likely to go on moving: what their
// values map to is then worked out for the rest of the chunk at once, in lanes, and each
// check takes it from there.
struct ChunkChecks {
    const Streams& in;
    const int32_t s, count;
    const Lanes lanes;
    const float sample_rate;
    Mapping& mapped;
    ChunkGeometry& g;
    const bool in_lanes;
    uint64_t string_at, space_at; // where each check runs (see checksToRun)
    StringCandidates strings;
    SpaceCandidates spaces;
    int32_t strings_from = -1, spaces_from = -1; // the chunk index of each's first candidate
    int32_t string_changes = 0, space_changes = 0;
    int32_t try_from = -1; // where new candidates may take over

    // The candidates are left unset: each is written before it is read.
    ChunkChecks(const Streams& in_, int32_t s_, int32_t count_, Lanes lanes_, float sample_rate_, Mapping& mapped_,
                ChunkGeometry& g_)
        : in(in_), s(s_), count(count_), lanes(lanes_), sample_rate(sample_rate_), mapped(mapped_), g(g_),
          in_lanes(lanes_ != Lanes::PLAIN) {
        checksToRun(in, s, count, mapped, lanes == Lanes::QUADS, &string_at, &space_at);
    }

    // The string's check at chunk index c; true when the geometry was mapped (and, through
    // *done, when the rest of the chunk was mapped anew).
    bool checkString(int32_t c, bool* done) {
        const int32_t t = s + c;
        const mapping::Candidate* known = nullptr;
        mapping::Candidate candidate;
        if (in_lanes && bitsOf(in.pitch[t]) != mapped.pitch) {
            if (strings_from < 0 && ++string_changes >= 2 && count - c >= 8) {
                strings_from = c;
                stringCandidatesFor(lanes, sample_rate, in.pitch + t, in.b_pos + t, in.s_lpf + t, count - c, strings);
                // Neither check has run for this sample yet.
                if ((space_at >> c) == 0 && mapRestFromCandidates(in, s, c, count, string_at, space_at, strings,
                                                                  strings_from, spaces, spaces_from, mapped, g)) {
                    *done = true;
                    return false;
                }
                try_from = c + 1;
            }
            if (strings_from >= 0) {
                candidate = candidateAt(strings, c - strings_from);
                known = &candidate;
            }
        }
        if (!mapping::updateString(mapped.string, sample_rate, in.pitch[t], in.b_pos[t], in.s_lpf[t], known)) {
            return false;
        }
        readString(mapped);
        return true;
    }

    // The bridge's check at chunk index c, after the string's (`changed`: it mapped).
    bool checkSpace(int32_t c, bool changed) {
        const int32_t t = s + c;
        const mapping::Space* known = nullptr;
        mapping::Space candidate;
        if (in_lanes) {
            if (spaces_from < 0 && ++space_changes >= 2 && count - c >= 8) {
                spaces_from = c;
                spaceCandidatesFor(lanes, sample_rate, in.br_len + t, in.r_len + t, in.r_ratio + t, count - c, spaces);
                try_from = c + 1;
            }
            if (spaces_from >= 0) {
                candidate = candidateAt(spaces, c - spaces_from);
                known = &candidate;
            }
        }
        if (!mapping::updateSpace(mapped.space, sample_rate, in.br_len[t], in.r_len[t], in.r_ratio[t], known)) {
            return false;
        }
        if (!changed) mapped.same = true;
        readSpace(mapped);
        return true;
    }

    void run() {
        const uint64_t checks = string_at | space_at;
        int32_t c = 0;
        while (c < count) {
            bool changed = false, done = false;
            if ((string_at >> c) & 1) {
                changed = checkString(c, &done);
                if (done) return;
            }
            if ((space_at >> c) & 1) changed = checkSpace(c, changed) || changed;
            if (changed && !mapped.same) updateApart(mapped);
            // This sample and those after it up to the next where a check runs: one geometry.
            const uint64_t later = c + 1 < 64 ? checks >> (c + 1) : 0;
            const int32_t e = later != 0 ? lesser(count, c + 1 + __builtin_ctzll(later)) : count;
            writeRun(mapped, g, c, e, changed && !mapped.same ? 0 : SAME_DISTANCES);
            c = e;
            // New candidates: perhaps the rest of the chunk maps anew at every sample.
            if (try_from == c && c < count &&
                mapRestFromCandidates(in, s, c, count, string_at, space_at, strings, strings_from, spaces, spaces_from,
                                      mapped, g)) {
                return;
            }
        }
    }
};

} // namespace

namespace string_model_loop {

Mapping mappingFrom(const mapping::StringState& string, const mapping::SpaceState& space) {
    Mapping m;
    m.string = string;
    m.space = space;
    // So that the first read finds the distances changed.
    m.far_int = m.near_int = m.bridge_int = m.space1_len = m.space2_len = m.space1_len2 = m.space2_len2 = -1;
    readString(m);
    readSpace(m);
    m.same = false;
    updateApart(m);
    return m;
}

// The string's and the bridge's checks run only where their pins' bits differ from the
// last-seen ones: equal bits are never a change.
void mapChunk(const Streams& in, int32_t s, int32_t count, Lanes lanes, float sample_rate, Mapping& mapped,
              ChunkGeometry& g) {
    g.segments = 0;
    g.segment_start[0] = 0;
    if (lanes != Lanes::PLAIN && count >= 8 && mapChunkFromCandidates(in, s, count, lanes, sample_rate, mapped, g)) {
        return;
    }
    ChunkChecks(in, s, count, lanes, sample_rate, mapped, g).run();
}

void mapStrings(Lanes widest, float sample_rate, const float* pitch, const float* bow_pos, const float* string_lpf,
                int32_t count, mapping::Candidate* out) {
    if (widest == Lanes::QUADS && widestLanes() != Lanes::QUADS) widest = Lanes::PAIRS;
    StringCandidates chunk;
    for (int32_t s = 0; s < count; s += CHUNK_SIZE) {
        const int32_t n = lesser(CHUNK_SIZE, count - s);
        stringCandidatesFor(widest, sample_rate, pitch + s, bow_pos + s, string_lpf + s, n, chunk);
        for (int32_t i = 0; i < n; ++i) out[s + i] = candidateAt(chunk, i);
    }
}

} // namespace string_model_loop
