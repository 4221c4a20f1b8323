// The chunk runner: the samples of a chunk, segment by segment, in steps of the lane
// type's width where the geometry allows, one at a time elsewhere, and the schedules that
// put several steps in flight at once.
#ifndef STRING_MODEL_LOOP_RUNNER_H
#define STRING_MODEL_LOOP_RUNNER_H

#include <type_traits>

#include "string_model/loop/chunk.h"
#include "string_model/loop/plain.h"
#include "string_model/loop/records.h"
#include "string_model/loop/simd.h"
#include "string_model/loop/step.h"

namespace {

using namespace string_model_loop;

// The lane geometry of step j of a schedule: `lanes` itself for every step (HELD), or the
// one j steps of lanes on in the chunk with the same offsets (CARRIED).
template <int32_t N, Reads kReads>
ALWAYS_INLINE inline LaneGeometry<N> lanesOfStep(const LaneGeometry<N>& lanes, int32_t j) {
    LaneGeometry<N> g = lanes;
    if (kReads == CARRIED) g.c += j * N;
    return g;
}

// `steps` (2 or more) steps from stream sample s on, three in flight: the back of step j,
// the bow of j + 1 and the front of j + 2, in that order. The caller has made sure that
// every distance the fronts read is twice the lanes or more (the front of step j + 2 then
// reads nothing that step j + 1 writes), besides what step() needs. The last step's last
// lane leaves its values in *keep if given.
template <class L, Reads kReads, FirstSection kFirstSection>
ALWAYS_INLINE inline void overlappedSteps(const LoopState& loop, Carried& carried, const LaneGeometry<L::N>& lanes,
                                          int32_t steps, int32_t s, LastSample* keep) {
    constexpr int32_t N = L::N;
    auto lanesOf = [&lanes](int32_t j) ALWAYS_INLINE { return lanesOfStep<N, kReads>(lanes, j); };
    int32_t w = carried.w;
    Front<L> a0 = front<L, kReads>(loop, carried, lanesOf(0), w, s);
    Bow<L> b0 = bow<L>(loop, a0, s);
    Front<L> a1 = front<L, kReads>(loop, carried, lanesOf(1), w + N, s + N);
    for (int32_t i = 2; i < steps; ++i) {
        back<L, kReads, kFirstSection>(loop, carried, lanesOf(i - 2), w, s, a0, b0, nullptr);
        b0 = bow<L>(loop, a1, s + N);
        a0 = a1;
        a1 = front<L, kReads>(loop, carried, lanesOf(i), w + 2 * N, s + 2 * N);
        w += N;
        s += N;
    }
    back<L, kReads, kFirstSection>(loop, carried, lanesOf(steps - 2), w, s, a0, b0, nullptr);
    back<L, kReads, kFirstSection>(loop, carried, lanesOf(steps - 1), w + N, s + N, a1, bow<L>(loop, a1, s + N), keep);
    carried.w = (w + 2 * N) & MASK;
}

// `steps` (2 or more) steps from stream sample s on, the resonant space of each among
// the front and the bow of the next: the first section's lane-after-lane chain then runs
// beside the next step's work rather than after it, and the waves that the step after
// needs are written while it still runs. The caller has made sure that the bridge's and
// the second section's distances are twice the lanes or more (the front of step j + 1
// then reads nothing that the space of step j writes), besides what step() needs. The
// last step's last lane leaves its values in *keep if given.
template <class L, Reads kReads, FirstSection kFirstSection>
ALWAYS_INLINE inline void spaceAfterNextSteps(const LoopState& loop, Carried& carried, const LaneGeometry<L::N>& lanes,
                                              int32_t steps, int32_t s, LastSample* keep) {
    constexpr int32_t N = L::N;
    auto lanesOf = [&lanes](int32_t j) ALWAYS_INLINE { return lanesOfStep<N, kReads>(lanes, j); };
    int32_t w = carried.w;
    Front<L> v = front<L, kReads>(loop, carried, lanesOf(0), w, s);
    Bow<L> b = bow<L>(loop, v, s);
    bowWrites<L>(loop, w, s, v, b);
    typename L::D section1_d, junction;
    for (int32_t i = 1; i < steps; ++i) {
        // The first section's lanes, one after another, among the next step's parts.
        SpaceStep<L, kReads, kFirstSection> r(loop, carried, lanesOf(i - 1), w, s, v);
        const Front<L> next = front<L, kReads>(loop, carried, lanesOf(i), w + N, s + N,
                                               [&r](int32_t p) ALWAYS_INLINE { r.part(p); });
        b = bow<L>(loop, next, s + N);
        r.part(3);
        bowWrites<L>(loop, w + N, s + N, next, b);
        r.end();
        section1_d = r.section1_d;
        junction = r.junction;
        v = next;
        w += N;
        s += N;
    }
    spaceStep<L, kReads, kFirstSection>(loop, carried, lanesOf(steps - 1), w, s, v, section1_d, junction);
    if (keep != nullptr) keepLast<L>(v, b, section1_d, junction, keep);
    carried.w = (w + N) & MASK;
}

// Whether every "s.lpf" of `count` samples from stream sample s on is +0.0.
ALWAYS_INLINE inline bool allPlusZero(const float* stream, int32_t s, int32_t count) {
    uint32_t any = 0;
    for (int32_t i = 0; i < count; ++i) any |= bitsOf(stream[s + i]);
    return any == 0;
}

// The samples of a chunk (stream samples from s on), L::N at a time where the geometry
// allows, else one at a time, segment by segment; chunk index keep_at leaves its values
// in *keep.
template <class L>
struct ChunkRunner {
    static constexpr int32_t N = L::N;
    static constexpr uint8_t APART = N >= 4 ? APART_4 : APART_2;
    // The runner's state lives in the caller's locals (it stays in registers so): the
    // carried values, the stream sample s and the chunk index c of the next step.
    const LoopState& loop;
    const ChunkGeometry& chunk;
    Carried& carried;
    int32_t& s;
    int32_t& c;
    const int32_t keep_at;
    LastSample* const keep;

    // Whether the bridge's and the second section's distances at chunk index g are twice
    // the lanes or more (see spaceAfterNextSteps).
    ALWAYS_INLINE bool spaceApart(int32_t g) const {
        return chunk.bridge_int[g] >= 2 * N && chunk.space2_len[g] >= 2 * N && chunk.space2_len2[g] >= 2 * N;
    }
    // How many steps from write position w on read a tap `distance` back, `span` samples
    // wide, without crossing a line's end.
    ALWAYS_INLINE static int32_t room(int32_t w, int32_t distance, int32_t span) {
        const int32_t first = (w - distance) & MASK;
        return first <= MASK - span + 1 ? (MASK - span + 1 - first) / N + 1 : 0;
    }
    // How many steps of N samples, from write position w on, read and write no sample
    // across the end of a line (the interpolated taps read N + 1 consecutive samples),
    // with the geometry of chunk index g.
    ALWAYS_INLINE int32_t stepsBeforeEnd(int32_t w, int32_t g) const {
        int32_t n = room(w, 0, N);
        n = lesser(n, room(w, chunk.far_int[g] + 1, N + 1));
        n = lesser(n, room(w, chunk.near_int[g] + 1, N + 1));
        n = lesser(n, room(w, chunk.bridge_int[g] + 1, N + 1));
        n = lesser(n, room(w, chunk.space1_len[g], N));
        n = lesser(n, room(w, chunk.space1_len2[g], N));
        n = lesser(n, room(w, chunk.space2_len[g], N));
        return lesser(n, room(w, chunk.space2_len2[g], N));
    }
    ALWAYS_INLINE bool fitsOneStep(int32_t w, int32_t g) const {
        auto fits = [w](int32_t distance, int32_t span) { return ((w - distance) & MASK) <= MASK - span + 1; };
        return fits(0, N) && fits(chunk.far_int[g] + 1, N + 1) && fits(chunk.near_int[g] + 1, N + 1) &&
               fits(chunk.bridge_int[g] + 1, N + 1) && fits(chunk.space1_len[g], N) && fits(chunk.space1_len2[g], N) &&
               fits(chunk.space2_len[g], N) && fits(chunk.space2_len2[g], N);
    }
    // The flags of the N lanes from chunk index at on, ANDed.
    ALWAYS_INLINE int32_t lanesFlags(int32_t at) const {
        int32_t all = 0xFF;
        VARLO_EACH_LANE
        for (int32_t k = 0; k < N; ++k) all &= chunk.flags[at + k];
        return all;
    }

    // One sample, with the geometry written at chunk index g.
    ALWAYS_INLINE void one(int32_t g) {
        step<Plain, OWN, PACKED>(loop, carried, LaneGeometry<1>(chunk, g), s, keep_at == c ? keep : nullptr);
        ++s;
        ++c;
    }

    ALWAYS_INLINE void run() {
        for (int32_t segment = 0; segment < chunk.segments; ++segment) {
            const int32_t start = chunk.segment_start[segment];
            const int32_t end = chunk.segment_start[segment + 1];
            if (N == 1) {
                while (c < end) one(chunk.held[segment] ? start : c);
            } else if (chunk.held[segment]) {
                heldSegment(start, end);
            } else {
                ownSegment(end);
            }
        }
    }

    // What the loop carries on to the next chunk.
    ALWAYS_INLINE void finish(LoopState& loop_io) const {
        loop_io.w = carried.w;
        loop_io.tap3_prev = carried.tap3_prev;
        loop_io.tap5_prev = first(carried.bridge_space_prev);
        loop_io.tap7_prev = second(carried.bridge_space_prev);
        loop_io.space1_written = carried.space1_written;
    }

    // Samples of one geometry, written at the segment's start only.
    ALWAYS_INLINE void heldSegment(int32_t start, int32_t end) {
        const int32_t flags = chunk.flags[start];
        while (c < end) {
            int32_t steps = (flags & APART) ? lesser((end - c) / N, stepsBeforeEnd(carried.w, start)) : 0;
            // The sample that keeps its values, if among these, must be a step's last.
            LastSample* kept = nullptr;
            if (steps > 0 && keep_at >= c && keep_at < c + steps * N) {
                steps = (keep_at - c) / N + 1;
                if ((keep_at - c) % N == N - 1) {
                    kept = keep;
                } else {
                    --steps;
                }
            }
            if (steps == 0) {
                one(start);
                continue;
            }
            LaneGeometry<N> lanes(chunk, start);
            offsetsFrom(lanes, carried.w);
            const bool overlapped = (flags & (N >= 4 ? APART_8 : APART_4)) != 0;
            const bool space_apart = spaceApart(start);
            withFirstSection(firstSectionOf<N>(flags), [&](auto section_kind) ALWAYS_INLINE {
                heldSteps<decltype(section_kind)::value>(lanes, overlapped, space_apart, steps, kept);
            });
            c += steps * N;
        }
    }

    // `steps` steps of a held run: three in flight where every distance the front reads is
    // twice the lanes or more (the front of step j + 2 then reads nothing that step j + 1
    // writes); else, where the bridge's and the second section's distances are twice the
    // lanes or more, each step's resonant space among the next step's front and bow; else
    // one after another.
    template <FirstSection kind>
    ALWAYS_INLINE void heldSteps(const LaneGeometry<N>& lanes, bool overlapped, bool space_apart, int32_t steps,
                                 LastSample* kept) {
        if (overlapped && steps >= 2) {
            overlappedSteps<L, HELD, kind>(loop, carried, lanes, steps, s, kept);
        } else if (space_apart && steps >= 2) {
            spaceAfterNextSteps<L, HELD, kind>(loop, carried, lanes, steps, s, kept);
        } else {
            for (int32_t i = 1; i < steps; ++i) {
                step<L, HELD, kind>(loop, carried, lanes, s, nullptr);
                s += N;
            }
            step<L, HELD, kind>(loop, carried, lanes, s, kept);
            s += N;
            return;
        }
        s += steps * N;
    }

    // Samples each with a geometry of its own: every lane reads with its own. While the
    // integer distances hold (a vibrato's fractions move, its distances seldom), the read
    // offsets of the step before hold too, for `carry_steps` more steps.
    ALWAYS_INLINE void ownSegment(int32_t end) {
        typename LaneGeometry<N>::Offsets held;
        int32_t carry_steps = 0;
        while (c < end) {
            if (end - c < N || carried.w > MASK - (N - 1) || (keep_at >= c && keep_at < c + N - 1)) {
                one(c);
                carry_steps = 0;
                continue;
            }
            const int32_t all = lanesFlags(c);
            if (!(all & APART)) {
                one(c);
                carry_steps = 0;
                continue;
            }
            LaneGeometry<N> lanes(chunk, c);
            // Offsets are worked out where the distances have held since the step before
            // (where they move at every step they would not be used again).
            if (!(all & SAME_DISTANCES)) {
                carry_steps = 0;
            } else if (carry_steps == 0) {
                carry_steps = stepsBeforeEnd(carried.w, c);
                if (carry_steps > 0) {
                    offsetsFrom(lanes, carried.w);
                    held = lanes.at;
                }
            }
            const int32_t steps = carriedSteps(end, all, carry_steps);
            if (steps >= 2) {
                carry_steps -= steps;
                lanes.at = held;
                carriedRun(lanes, all, steps);
                continue;
            }
            ownStep(lanes, all, carry_steps, held);
        }
    }

    // How many steps from chunk index c on, where the lanes' flags are `all`, can go at
    // once as carriedRun takes them: those whose lanes all keep the distances and take
    // this first-section kind, up to the one that keeps its values, where they read far
    // enough back: pairs three steps in flight; quads each step's resonant space among the
    // next step's front and bow, where the bridge's and the second section's distances are
    // 8 or more (quads overlap three steps only where every distance is 8 or more, which
    // the bow's distance to the bridge seldom is; docs/performance.md). The distances hold
    // throughout, so the first lane's tell.
    static constexpr int32_t OVERLAP = N == 2 ? APART_4 : 0;
    ALWAYS_INLINE int32_t carriedSteps(int32_t end, int32_t all, int32_t carry_steps) const {
        const bool kept = keep_at == c + N - 1;
        if (!(carry_steps > 1 && !kept && (N == 2 ? (all & OVERLAP) != 0 : spaceApart(c)))) return 0;
        const FirstSection first_section = firstSectionOf<N>(all);
        int32_t steps = 1;
        while (steps < carry_steps && c + (steps + 1) * N <= end) {
            const int32_t at = c + steps * N;
            if (keep_at >= at && keep_at < at + N - 1) break;
            const int32_t next = lanesFlags(at);
            const int32_t needed = SAME_DISTANCES | APART | OVERLAP;
            if ((next & needed) != needed || firstSectionOf<N>(next) != first_section) break;
            ++steps;
            if (keep_at == at + N - 1) break;
        }
        return steps;
    }
    ALWAYS_INLINE void carriedRun(const LaneGeometry<N>& lanes, int32_t all, int32_t steps) {
        LastSample* const last_kept = keep_at == c + steps * N - 1 ? keep : nullptr;
        withFirstSection(firstSectionOf<N>(all), [&](auto section_kind) ALWAYS_INLINE {
            constexpr FirstSection kind = decltype(section_kind)::value;
            if constexpr (N == 2) {
                overlappedSteps<L, CARRIED, kind>(loop, carried, lanes, steps, s, last_kept);
            } else {
                spaceAfterNextSteps<L, CARRIED, kind>(loop, carried, lanes, steps, s, last_kept);
            }
        });
        s += steps * N;
        c += steps * N;
    }

    // One step of lanes with their own geometry: with the offsets carried from the step
    // before, with one load of consecutive samples per line where the lanes' distances
    // agree, or each lane from its own positions.
    ALWAYS_INLINE void ownStep(LaneGeometry<N>& lanes, int32_t all, int32_t& carry_steps,
                               const typename LaneGeometry<N>::Offsets& held) {
        LastSample* const kept = keep_at == c + N - 1 ? keep : nullptr;
        auto oneStep = [&](auto reads) ALWAYS_INLINE {
            withFirstSection(firstSectionOf<N>(all), [&](auto section_kind) ALWAYS_INLINE {
                step<L, decltype(reads)::value, decltype(section_kind)::value>(loop, carried, lanes, s, kept);
            });
        };
        if (carry_steps > 0) {
            --carry_steps;
            lanes.at = held;
            oneStep(std::integral_constant<Reads, CARRIED>{});
        } else if (laterSame() && fitsOneStep(carried.w, c)) {
            oneStep(std::integral_constant<Reads, CONSECUTIVE>{});
        } else {
            oneStep(std::integral_constant<Reads, OWN>{});
        }
        s += N;
        c += N;
    }
    // Whether the lanes after the first keep the distances of the lane before.
    ALWAYS_INLINE bool laterSame() const {
        int32_t later = 0xFF;
        VARLO_EACH_LANE
        for (int32_t k = 1; k < N; ++k) later &= chunk.flags[c + k];
        return (later & SAME_DISTANCES) != 0;
    }
};

template <class L>
ALWAYS_INLINE inline void runLanes(LoopState& loop, const ChunkGeometry& chunk, int32_t s, int32_t keep_at,
                                   LastSample* keep) {
    Carried carried{loop.w, loop.tap3_prev, filterPair(loop.tap5_prev, loop.tap7_prev), loop.space1_written,
                    allPlusZero(loop.in.s_lpf, s, chunk.segment_start[chunk.segments])};
    int32_t c = 0;
    ChunkRunner<L> runner{loop, chunk, carried, s, c, keep_at, keep};
    runner.run();
    runner.finish(loop);
}

} // namespace

#endif
