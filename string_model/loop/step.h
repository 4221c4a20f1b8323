// One step of the waveguide for the lanes of a lane type: the front (taps, bridge clip,
// filters, flush, gains, the bow's velocity difference and the writes that need no bow),
// the bow, and the back (the bow's writes and the resonant space), written once over the
// lane type L. Lanes can go at once when every read distance is at least the lane count:
// then no lane reads what another lane of the same step writes. The three one-pole
// filters, and the resonant space's first section when its second tap is nearer than
// that, depend on the sample before; they go lane after lane.
//
// A single IEEE operation on float operands, rounded to float, gives the same bits as the
// operation in double rounded to float (double has more than twice float's precision),
// so those operations run in float; formulas of several operations stay in double with a
// rounding at every store, as written. Forms that look simplifiable are not:
// y = x - (x - y') * c is not (1 - c) * x + c * y', (x + eps) - eps is not x.
#ifndef STRING_MODEL_LOOP_STEP_H
#define STRING_MODEL_LOOP_STEP_H

#include <type_traits>

#include "string_model/loop/chunk.h"
#include "string_model/loop/records.h"
#include "string_model/loop/simd.h"

namespace {

using namespace string_model_loop;

// What the loop carries from step to step, in locals so that it stays in registers: the
// write position, the filters' memories (floats, kept as doubles) and what the sample
// before wrote into the first section's line.
struct Carried {
    int32_t w;
    double tap3_prev;
    FilterPair bridge_space_prev; // the bridge's and the second section's, side by side
    double space1_written;
    // Every coefficient of the chunk's string filter is +0.0.
    bool string_passes;
};

// ---------------------------------------------------------------------------------------
// The step.

// The loop-carried parts, lane after lane: the three one-pole filters, y = x - (x - y') * c
// with y' the lane before's output (or the memory), and the memories left by the last lane.
//
// The string's filter where every "s.lpf" of the chunk is +0.0 (the pin's default): with
// x and y' finite, x - y' is finite and its product with +0.0 a zero, and x less a zero is
// x, but for -0.0 less -0.0 (+0.0). So the filter passes finite taps as they are, but a
// -0.0 after an output without sign, which becomes +0.0; no recurrence is left but the
// signs of zeros (see passedByZeroCoefficient). Any other step goes through the filter as
// written. The bridge's and the second section's filters always do (docs/performance.md
// says why).
template <class L>
ALWAYS_INLINE inline void stringLowPass(Carried& carried, typename L::F x, const float* coef, typename L::F& y,
                                        typename L::D& y_d) {
    if (carried.string_passes && L::allFinite(x) && __builtin_isfinite(carried.tap3_prev)) {
        y = L::passedByZeroCoefficient(x, __builtin_signbit(carried.tap3_prev));
        y_d = L::toD(y);
        carried.tap3_prev = d(L::last(y));
        return;
    }
    constexpr int32_t N = L::N;
    double xs[N], cs[N], ys[N];
    L::toArray(L::toD(x), xs);
    L::toArray(L::loadD(coef), cs);
    double p = carried.tap3_prev;
    VARLO_EACH_LANE
    for (int32_t k = 0; k < N; ++k) ys[k] = p = d(static_cast<float>(xs[k] - (xs[k] - p) * cs[k]));
    carried.tap3_prev = p;
    // Each value is a float: converting back is exact.
    y_d = L::fromArray(ys);
    y = L::toF(y_d);
}

// The bridge's and the second section's filters, side by side.
template <class L>
ALWAYS_INLINE inline void bridgeAndSpaceLowPass(Carried& carried, typename L::F bridge_x, typename L::F space_x,
                                                const float* bridge_coef, const float* space_coef,
                                                typename L::F& bridge_y, typename L::F& space_y) {
    constexpr int32_t N = L::N;
    FilterPair x[N], c[N], y[N];
    L::pairLanes(L::toD(bridge_x), L::toD(space_x), x);
    L::pairLanes(L::loadD(bridge_coef), L::loadD(space_coef), c);
    FilterPair p = carried.bridge_space_prev;
    VARLO_EACH_LANE
    for (int32_t k = 0; k < N; ++k) y[k] = p = lowPassPair(x[k], p, c[k]);
    carried.bridge_space_prev = p;
    typename L::D bridge_yd, space_yd;
    L::unpairLanes(y, bridge_yd, space_yd);
    bridge_y = L::toF(bridge_yd);
    space_y = L::toF(space_yd);
}

// The resonant space's first section when its second tap may be what an earlier lane of
// this step writes: each lane reads the section's line, then writes it, before the next reads. With
// kSecondAtOne every lane's second tap is the sample before's write, taken from a
// register rather than from the line; with kOneCoef every lane has coef[0]. The lanes go
// one call of lane() each, so that a caller can place them among other work.
template <class L, bool kSecondAtOne, bool kOneCoef, class P>
struct FirstSectionLanes {
    static constexpr int32_t N = L::N;
    float* space1_line;
    int32_t w;
    const P* main_at;
    const P* second_at;
    const double* coef;
    double& space1_written;
    float feeds[N];
    double wave2[N], drives[N], waves[N], junctions[N];

    ALWAYS_INLINE FirstSectionLanes(float* space1_line_, int32_t w_, const P* main_at_, const P* second_at_,
                                    typename L::F feed, const double* coef_, typename L::D space2_wave,
                                    typename L::D drive, double& space1_written_)
        : space1_line(space1_line_), w(w_), main_at(main_at_), second_at(second_at_), coef(coef_), space1_written(space1_written_) {
        L::toArray(feed, feeds);
        L::toArray(space2_wave, wave2);
        L::toArray(drive, drives);
    }
    ALWAYS_INLINE void lane(int32_t k) {
        const double second = kSecondAtOne ? space1_written : d(space1_line[second_at[k]]);
        const float raw = static_cast<float>((d(space1_line[main_at[k]]) + second) * -0.5);
        waves[k] = d(feeds[k] * raw);
        junctions[k] = d(static_cast<float>((waves[k] - wave2[k]) * coef[kOneCoef ? 0 : k]));
        const float written = static_cast<float>(drives[k] + junctions[k]);
        space1_line[w + k] = written;
        space1_written = d(written);
    }
    ALWAYS_INLINE void finish(typename L::D& section1_wave, typename L::D& junction) const {
        section1_wave = L::fromArray(waves);
        junction = L::fromArray(junctions);
    }
};

// How the first section of the resonant space goes: packed (its second tap at least as
// far back as the lanes are wide), lane after lane from the line, or lane after lane
// with every second tap 1 sample back, taken from a register.
enum FirstSection {
    PACKED,
    LANE_BY_LANE,
    FROM_REGISTER
};

// How the first section goes in lanes N wide, from the flags of every lane (ANDed).
template <int32_t N>
ALWAYS_INLINE inline FirstSection firstSectionOf(int32_t flags) {
    constexpr int32_t SPACE1_SECOND_APART = N >= 4 ? SPACE1_SECOND_APART_4 : SPACE1_SECOND_APART_2;
    return (flags & SPACE1_SECOND_APART)    ? PACKED
           : (flags & SPACE1_SECOND_AT_ONE) ? FROM_REGISTER
                                            : LANE_BY_LANE;
}

// f with the first section's kind as a compile-time constant.
template <class F>
ALWAYS_INLINE inline void withFirstSection(FirstSection kind, F&& f) {
    if (kind == FROM_REGISTER) {
        f(std::integral_constant<FirstSection, FROM_REGISTER>{});
    } else if (kind == LANE_BY_LANE) {
        f(std::integral_constant<FirstSection, LANE_BY_LANE>{});
    } else {
        f(std::integral_constant<FirstSection, PACKED>{});
    }
}

// How a step finds its read positions: each lane from its own distances; with one load
// of consecutive samples per line (equal integer distances, no read across a line's
// end); or so, each position a constant offset from the write position (see offsetsFrom)
// that holds from step to step: in a run of one geometry (HELD, whose steps take the
// run's fractions and coefficient for every lane) or while the integer distances hold
// (CARRIED, each lane with its own fractions and coefficient).
enum Reads {
    OWN,
    CONSECUTIVE,
    HELD,
    CARRIED
};

// A read position: with offsets from the write position, as wide as a pointer (no
// widening at each load); else a lane's own, as the gathers take them.
template <Reads kReads>
using Position = typename std::conditional<kReads == HELD || kReads == CARRIED, ptrdiff_t, int32_t>::type;

// Read positions, lane by lane, at write position w for the first lane: the sample at a
// distance back and, for the interpolated taps, the one written a sample before it.
// `offset` is the tap's offset for HELD reads.
template <class L, Reads kReads>
ALWAYS_INLINE inline void positions(int32_t w, const int32_t* distance, ptrdiff_t offset, Position<kReads>* now,
                                    Position<kReads>* old) {
    constexpr int32_t N = L::N;
    if (kReads == HELD || kReads == CARRIED) {
        // No read crosses a line's end: neither does the sample before the first lane's.
        const ptrdiff_t first = static_cast<ptrdiff_t>(w) + offset;
        VARLO_EACH_LANE
        for (int32_t k = 0; k < N; ++k) {
            now[k] = static_cast<Position<kReads>>(first + k);
            if (old != nullptr) old[k] = static_cast<Position<kReads>>(first + k - 1);
        }
        return;
    }
    if (kReads == CONSECUTIVE) {
        // Equal distances, no line's end in between: each lane one sample on.
        const int32_t first = (w - distance[0]) & MASK;
        VARLO_EACH_LANE
        for (int32_t k = 0; k < N; ++k) {
            now[k] = first + k;
            if (old != nullptr) old[k] = first + k - 1;
        }
        if (old != nullptr) old[0] = (first - 1) & MASK;
        return;
    }
    if constexpr (kReads == OWN) L::ownPositions(w, distance, now, old);
}

// A fraction or coefficient of every lane: the steps of a steady run have only the
// first lane's written.
template <class L, Reads kReads>
ALWAYS_INLINE inline typename L::D geometryLanes(const double* p) {
    return kReads == HELD ? L::set(p[0]) : L::loadFrac(p);
}

template <class L, Reads kReads>
ALWAYS_INLINE inline typename L::D readLine(const float* line_n, const Position<kReads>* at) {
    if constexpr (kReads == OWN) {
        return L::gatherD(line_n, at);
    } else {
        return L::loadD(line_n + at[0]);
    }
}

// What the front of a step leaves for the rest: the waves as they arrive, filtered,
// flushed and scaled, and the bow's velocity difference.
template <class L>
struct Front {
    typename L::F from_far, at_bridge_end, at_far_end, from_bridge_end, into_space, from_space, section2, bow_diff;
    typename L::D from_far_d, from_bridge_end_d;
};

// The bow's grip and force.
template <class L>
struct Bow {
    typename L::D grip, force;
};

// The front of a step: taps, bridge clip, filters, flush, gains, the bow's velocity
// difference, and the writes that need no bow (lines 0, 3 and 4, "out"), made as soon as
// their values are there: the next step reads lines 1 and 3 from where this one wrote, a
// load that waits until the stores before it are done. Reads lines 0 to 5 and 7.
// between(0) to between(2) are called among its parts: room for the long chain of a step
// before it (see spaceAfterNextSteps); by default, nothing.
struct NoParts {
    ALWAYS_INLINE void operator()(int32_t) const {}
};
template <class L, Reads kReads, class Between = NoParts>
ALWAYS_INLINE inline Front<L> front(const LoopState& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t w,
                                    int32_t s, Between between = Between{}) {
    using D = typename L::D;
    using F = typename L::F;
    constexpr int32_t N = L::N;
    const float* const lines = loop.lines;
    const Streams& in = loop.in;
    using P = Position<kReads>;
    P far_old[N], far_now[N], near_old[N], near_now[N], bridge_old[N], bridge_now[N];
    P space2_at[N], space2_at2[N];
    positions<L, kReads>(w, g.far_int(), g.at.far_read, far_now, far_old);
    positions<L, kReads>(w, g.near_int(), g.at.near_read, near_now, near_old);
    positions<L, kReads>(w, g.bridge_int(), g.at.bridge_read, bridge_now, bridge_old);
    positions<L, kReads>(w, g.space2_len(), g.at.space2_read, space2_at, nullptr);
    positions<L, kReads>(w, g.space2_len2(), g.at.space2_read2, space2_at2, nullptr);
    between(0);
    // Linear interpolation between the sample at the read position and the one before.
    auto interpolate = [](const float* line_n, const P* old, const P* now, D frac) ALWAYS_INLINE {
        const D current = readLine<L, kReads>(line_n, now);
        return L::toF(L::add(L::mul(L::sub(readLine<L, kReads>(line_n, old), current), frac), current));
    };
    const D far_frac = geometryLanes<L, kReads>(g.far_frac());
    const D near_frac = geometryLanes<L, kReads>(g.near_frac());
    const D bridge_frac = geometryLanes<L, kReads>(g.bridge_frac());

    // The waves as they arrive: at the bow from the far end (tap 0) and from the bridge
    // end (tap 3), at the bridge end (tap 1), at the far end (tap 2), at the resonant space
    // (tap 4), at the string from the resonant space (tap 5), and the second section's
    // output (tap 7: the negated mean of its two taps).
    Front<L> v;
    v.from_far = interpolate(lines + 0 * LINE_LENGTH, far_old, far_now, far_frac);
    v.at_bridge_end = interpolate(lines + 1 * LINE_LENGTH, near_old, near_now, near_frac);
    v.at_far_end = interpolate(lines + 2 * LINE_LENGTH, far_old, far_now, far_frac);
    const F from_bridge_end_raw = interpolate(lines + 3 * LINE_LENGTH, near_old, near_now, near_frac);
    v.into_space = interpolate(lines + 4 * LINE_LENGTH, bridge_old, bridge_now, bridge_frac);
    const F from_space_raw = interpolate(lines + 5 * LINE_LENGTH, bridge_old, bridge_now, bridge_frac);
    const float* const space2_line = lines + 7 * LINE_LENGTH;
    const F section2_raw = L::toF(L::mul(
        L::add(readLine<L, kReads>(space2_line, space2_at), readLine<L, kReads>(space2_line, space2_at2)), L::set(-0.5)));

    // The bridge passes at most unit amplitude; a NaN ends at -1.
    v.into_space = L::clampUnit(v.into_space);

    between(1);

    // The string's, the bridge's and the second section's filters.
    stringLowPass<L>(carried, from_bridge_end_raw, in.s_lpf + s, v.from_bridge_end, v.from_bridge_end_d);
    bridgeAndSpaceLowPass<L>(carried, from_space_raw, section2_raw, in.br_lpf + s, in.r_lpf + s, v.from_space,
                             v.section2);

    // Keeps the decaying feedback loops out of subnormal arithmetic: (x + eps) - eps,
    // two roundings to float that must not be simplified to x.
    const F epsilon = L::toF(L::set(d(EPSILON)));
    v.from_far = L::subF(L::addF(v.from_far, epsilon), epsilon);
    v.from_space = L::subF(L::addF(v.from_space, epsilon), epsilon);
    v.section2 = L::subF(L::addF(v.section2, epsilon), epsilon);
    between(2);

    // The string's and the bridge's losses.
    const F string_feed = L::loadF(in.s_feed + s);
    v.at_bridge_end = L::mulF(string_feed, v.at_bridge_end);
    v.at_far_end = L::mulF(string_feed, v.at_far_end);
    v.into_space = L::mulF(L::loadF(in.br_feed + s), v.into_space);

    // Bow point: the bow's velocity against the string's.
    v.from_far_d = L::toD(v.from_far);
    v.bow_diff = L::toF(L::sub(L::loadD(in.b_vel + s), L::add(v.from_far_d, v.from_bridge_end_d)));

    // The far end reflects with inverted sign; the bridge end sends the wave back toward
    // the bow with half the bridge's returning wave, and into the bridge less that wave.
    // "out" is the wave at the bridge end.
    float* const write = loop.lines + w;
    L::storeF(write + 0 * LINE_LENGTH, L::negF(v.at_far_end));
    L::storeF(write + 3 * LINE_LENGTH,
              L::toF(L::sub(L::mul(L::toD(v.from_space), L::set(-0.5)), L::toD(v.at_bridge_end))));
    L::storeF(write + 4 * LINE_LENGTH, L::subF(v.at_bridge_end, v.from_space));
    L::storeF(in.out + s, v.at_bridge_end);
    return v;
}

// The friction curve of the velocity difference and the force it adds.
template <class L>
ALWAYS_INLINE inline Bow<L> bow(const LoopState& loop, const Front<L>& v, int32_t s) {
    using D = typename L::D;
    using F = typename L::F;
    const Streams& in = loop.in;
    const D grip_product = L::mul(L::toD(v.bow_diff), L::loadD(in.b_grip + s));
    const D impedance = L::loadD(in.s_imped + s);
    // A string impedance of 0 makes the grip infinite for a moving bow; with nothing to
    // grip (0/0) the grip is 0 rather than NaN.
    F grip = L::toF(L::zeroWhereBothZero(impedance, grip_product, L::div(grip_product, impedance)));
    const typename L::I n = L::magnitudes(v.bow_diff);
    grip = L::selectGreater(L::magnitudes(grip), n, v.bow_diff, grip);
    const D n_d = L::fromInt(n);
    Bow<L> b;
    // n grip rounded to float is the float product of n and the grip, one float
    // multiplication rather than a double one and its rounding on the way to the force: n
    // is a float's integer part, so a float itself, and n grip exact in double; where n
    // saturates at 2^31 - 1, its float is 2^31, and 2^31 grip is a float within 2^-31 of
    // itself of (2^31 - 1) grip (and of its double), far nearer than half a float step.
    b.grip = L::toD(L::mulF(L::floatOf(n), grip));
    // At the curve's pole (grip -15) the bow adds nothing instead of an infinity.
    const D pole = L::add(b.grip, L::set(15.0));
    const F friction = L::toF(L::zeroWhereZero(pole, L::div(b.grip, pole)));
    b.force = L::toD(L::toF(L::mul(L::mul(n_d, L::loadD(in.b_force + s)), L::toD(friction))));
    return b;
}

// The waves that leave the bow point: the bow and "in" add to both.
template <class L>
ALWAYS_INLINE inline void bowWrites(const LoopState& loop, int32_t w, int32_t s, const Front<L>& v, const Bow<L>& b) {
    float* const write = loop.lines + w;
    const typename L::D input = L::loadD(loop.in.in + s);
    L::storeF(write + 1 * LINE_LENGTH, L::toF(L::add(L::add(v.from_far_d, b.force), input)));
    L::storeF(write + 2 * LINE_LENGTH, L::toF(L::add(L::add(v.from_bridge_end_d, b.force), input)));
}

// The resonant space: both sections get 0.7 of the bridge's wave, each the other's output
// and the junction's term k (section 1 - section 2); the bridge's returning line gets
// 0.7 of both outputs less the wave it passed on. Reads and writes line 6, writes lines 5
// and 7 and "r.out". In three parts: the constructor (and, packed, the first section),
// the first section's lanes lane after lane (part(0) to part(3), see there), and end().
template <class L, Reads kReads, FirstSection kFirstSection>
struct SpaceStep {
    using D = typename L::D;
    using F = typename L::F;
    static constexpr int32_t N = L::N;
    using SectionLanes = FirstSectionLanes<L, kFirstSection == FROM_REGISTER, kReads == HELD, Position<kReads>>;
    const LoopState& loop;
    int32_t w, s;
    F section2;
    D into_space_d, section2_d, bridge_drive, section1_d, junction;
    Position<kReads> space1_at[N], space1_at2[N];
    typename std::conditional<kFirstSection == PACKED, char, SectionLanes>::type section_lanes;

    ALWAYS_INLINE SpaceStep(const LoopState& loop_, Carried& carried, const LaneGeometry<N>& g, int32_t w_, int32_t s_,
                            const Front<L>& v)
        : loop(loop_), w(w_), s(s_), section2(v.section2), into_space_d(L::toD(v.into_space)),
          section2_d(L::toD(v.section2)), bridge_drive(L::mul(into_space_d, L::set(BRIDGE_WEIGHT))),
          section_lanes(make(carried, g)) {}

    ALWAYS_INLINE auto make(Carried& carried, const LaneGeometry<N>& g) {
        positions<L, kReads>(w, g.space1_len(), g.at.space1_read, space1_at, nullptr);
        positions<L, kReads>(w, g.space1_len2(), g.at.space1_read2, space1_at2, nullptr);
        float* const space1_line = loop.lines + 6 * LINE_LENGTH;
        const D drive1 = L::add(bridge_drive, section2_d);
        if constexpr (kFirstSection != PACKED) {
            return SectionLanes(space1_line, w, space1_at, space1_at2, L::loadF(loop.in.r_feed + s), g.space_coef(), section2_d, drive1,
                                carried.space1_written);
        } else {
            const F section1_raw = L::toF(L::mul(
                L::add(readLine<L, kReads>(space1_line, space1_at), readLine<L, kReads>(space1_line, space1_at2)), L::set(-0.5)));
            section1_d = L::toD(L::mulF(L::loadF(loop.in.r_feed + s), section1_raw));
            junction = L::toD(L::toF(L::mul(L::sub(section1_d, section2_d), geometryLanes<L, kReads>(g.space_coef()))));
            const F written = L::toF(L::add(drive1, junction));
            L::storeF(space1_line + w, written);
            float last_written[N];
            L::toArray(written, last_written);
            carried.space1_written = d(last_written[N - 1]);
            return char{};
        }
    }
    // Part p of four of the first section's lanes: lane p N / 4 where that is whole (so
    // parts 0 to 3 make every lane, in order, whatever N).
    ALWAYS_INLINE void part(int32_t p) {
        if constexpr (kFirstSection != PACKED) {
            if ((p * N) % 4 == 0) section_lanes.lane(p * N / 4);
        }
    }
    ALWAYS_INLINE void end() {
        if constexpr (kFirstSection != PACKED) section_lanes.finish(section1_d, junction);
        float* const write = loop.lines + w;
        L::storeF(write + 5 * LINE_LENGTH,
                  L::toF(L::sub(L::mul(L::add(section1_d, section2_d), L::set(BRIDGE_WEIGHT)), into_space_d)));
        L::storeF(write + 7 * LINE_LENGTH, L::toF(L::add(L::add(bridge_drive, section1_d), junction)));
        // "r.out" is the second section's output.
        L::storeF(loop.in.r_out + s, section2);
    }
};

// The resonant space of a step at once.
template <class L, Reads kReads, FirstSection kFirstSection>
ALWAYS_INLINE inline void spaceStep(const LoopState& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t w, int32_t s,
                                    const Front<L>& v, typename L::D& section1_d, typename L::D& junction) {
    SpaceStep<L, kReads, kFirstSection> r(loop, carried, g, w, s, v);
    VARLO_EACH_LANE
    for (int32_t p = 0; p < 4; ++p) r.part(p);
    r.end();
    section1_d = r.section1_d;
    junction = r.junction;
}

// The last lane's values into *keep, as the fields keep them.
template <class L>
ALWAYS_INLINE inline void keepLast(const Front<L>& v, const Bow<L>& b, typename L::D section1_d,
                                   typename L::D junction, LastSample* keep) {
    constexpr int32_t N = L::N;
    float f[8][N];
    double e[4][N];
    L::toArray(v.from_far, f[0]);
    L::toArray(v.at_bridge_end, f[1]);
    L::toArray(v.at_far_end, f[2]);
    L::toArray(v.from_bridge_end, f[3]);
    L::toArray(v.into_space, f[4]);
    L::toArray(v.from_space, f[5]);
    L::toArray(v.section2, f[6]);
    L::toArray(v.bow_diff, f[7]);
    L::toArray(section1_d, e[0]);
    L::toArray(b.grip, e[1]);
    L::toArray(b.force, e[2]);
    L::toArray(junction, e[3]);
    constexpr int32_t last = N - 1;
    *keep = LastSample{f[0][last], f[1][last], f[2][last], f[3][last], f[4][last], f[5][last],
                       static_cast<float>(e[0][last]), f[6][last], f[7][last], static_cast<float>(e[1][last]),
                       static_cast<float>(e[2][last]), static_cast<float>(e[3][last])};
}

// The back of a step: the bow's writes and the resonant space. With `keep`, the last
// lane's values go there.
template <class L, Reads kReads, FirstSection kFirstSection>
ALWAYS_INLINE inline void back(const LoopState& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t w, int32_t s,
                               const Front<L>& v, const Bow<L>& b, LastSample* keep) {
    bowWrites<L>(loop, w, s, v, b);
    typename L::D section1_d, junction;
    spaceStep<L, kReads, kFirstSection>(loop, carried, g, w, s, v, section1_d, junction);
    if (keep != nullptr) keepLast<L>(v, b, section1_d, junction, keep);
}

// One step of the waveguide for L::N consecutive samples: stream sample s on, write
// position loop.w for the first lane, every lane with its own geometry, its read
// positions found as kReads says. The caller has made sure that every read
// distance is at least N (the first section's second one as kFirstSection says) and that
// the writes do not cross the lines' end.
template <class L, Reads kReads, FirstSection kFirstSection>
ALWAYS_INLINE inline void step(const LoopState& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t s,
                               LastSample* keep) {
    const int32_t w = carried.w;
    const Front<L> v = front<L, kReads>(loop, carried, g, w, s);
    back<L, kReads, kFirstSection>(loop, carried, g, w, s, v, bow<L>(loop, v, s), keep);
    carried.w = (w + L::N) & MASK;
}

} // namespace

#endif
