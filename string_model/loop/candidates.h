// The candidates: what the watched pins' values of each sample of a chunk map to, worked
// out many samples at once in lanes, for a chunk where those pins move.
//
// The string's: for each sample, the geometry that a change of "pitch" there gives
// (mapping::stringLength, then mapping::splitString), lane by lane with the same
// operations in the same order, but for 2^y: only the string's float length depends on
// it, so a 2^y within 2^-51 or so and a rounding test on that length take the place of
// the correctly rounded one. A lane whose test cannot decide, whose exponent is outside
// -1000..1000, or whose segments convert to integers outside the plain range (NaN
// included) is mapped by the plain functions instead. `./run pow2-check` holds the lanes
// to the plain functions for every float pitch in [0, 1].
#ifndef STRING_MODEL_LOOP_CANDIDATES_H
#define STRING_MODEL_LOOP_CANDIDATES_H

#include "string_model/loop/records.h"
#include "string_model/loop/simd.h"
#include "string_model/mapping.h"
#include "string_model/pow2_fast_table.h"

namespace {

using namespace string_model_loop;

// Sample i's candidate as the mapping's records hold it, and back.
inline mapping::Candidate candidateAt(const StringCandidates& out, int32_t i) {
    return {out.string_len[i],
            {out.far_len[i], out.near_len[i], static_cast<float>(out.far_frac[i]), static_cast<float>(out.near_frac[i]),
             out.far_int[i], out.near_int[i]}};
}
inline void setCandidate(StringCandidates& out, int32_t i, const mapping::Candidate& c) {
    out.string_len[i] = c.string_len;
    out.far_len[i] = c.split.far_len;
    out.near_len[i] = c.split.near_len;
    out.far_frac[i] = d(c.split.far_frac);
    out.near_frac[i] = d(c.split.near_frac);
    out.far_int[i] = c.split.far_int;
    out.near_int[i] = c.split.near_int;
}
inline mapping::Space candidateAt(const SpaceCandidates& out, int32_t i) {
    return {out.bridge_len[i], static_cast<float>(out.bridge_frac[i]), out.space_base_len[i],
            static_cast<float>(out.space_coef[i]), out.bridge_int[i], out.space1_len[i],
            out.space2_len[i], out.space1_len2[i], out.space2_len2[i]};
}
inline void setCandidate(SpaceCandidates& out, int32_t i, const mapping::Space& g) {
    out.bridge_len[i] = g.bridge_len;
    out.space_base_len[i] = g.space_base_len;
    out.bridge_frac[i] = d(g.bridge_frac);
    out.space_coef[i] = d(g.space_coef);
    out.bridge_int[i] = g.bridge_int;
    out.space1_len[i] = g.space1_len;
    out.space2_len[i] = g.space2_len;
    out.space1_len2[i] = g.space1_len2;
    out.space2_len2[i] = g.space2_len2;
}

constexpr double SHIFTER = 0x1.8p52; // (x + this) - this is x rounded to an integer

// The string's candidates are worked out in passes, each a chain of dependent operations
// short enough for the lanes of several iterations to be in flight at once: the reduction
// of y, 2^-y, the string's length, its split. What one pass leaves for the next:
struct StringPasses {
    double reduced[CHUNK_SIZE], powers[CHUNK_SIZE], lengths[CHUNK_SIZE];
    int32_t indices[CHUNK_SIZE], exponents[CHUNK_SIZE];
    int32_t decided[CHUNK_SIZE]; // per N lanes: a bit for each lane the lanes decide
};

// The length is rate / (2^y 440) / 2 with y = 10 p - 5: taken as rate / 880 times 2^-y, a
// product rather than a quotient. -y = 5 - 10 p (the plain -y to the bit: rounding is
// symmetric) = (k 512 + j + r') / 512, r = r' / 512 at most 2^-10 in magnitude.
template <class L>
ALWAYS_INLINE inline void reduceExponents(const float* pitch, int32_t whole, StringPasses& p) {
    using D = typename L::D;
    using M = typename L::M;
    using namespace pow2_fast_table;
    constexpr int32_t N = L::N;
    for (int32_t c = 0; c < whole; c += N) {
        const D y = L::sub(L::set(5.0), L::mul(L::set(10.0), L::loadD(pitch + c)));
        const M ok = L::both(L::greater(y, L::set(-1000.0)), L::less(y, L::set(1000.0)));
        const D scaled = L::mul(y, L::set(STEPS));
        const D m = L::sub(L::add(scaled, L::set(SHIFTER)), L::set(SHIFTER));
        L::toArray(L::mul(L::sub(scaled, m), L::set(1.0 / STEPS)), p.reduced + c);
        const typename L::I steps = L::truncate(m);
        const typename L::I j = L::andI(steps, STEPS - 1);
        L::storeI(p.indices + c, j);
        L::storeI(p.exponents + c, L::shiftRight9(L::subI(steps, j)));
        p.decided[c / N] = L::bits(ok);
    }
}

// 2^-y = 2^k 2^(j / 512) 2^r to within 2^-51 or so (the correctly rounded 2^y is not
// needed: see stringLengths), 2^r - 1 = r ln 2 + r^2 (ln 2^2 / 2 + ...).
template <class L>
ALWAYS_INLINE inline void powersOfTwo(int32_t whole, StringPasses& p) {
    using D = typename L::D;
    using namespace pow2_fast_table;
    constexpr int32_t N = L::N;
    for (int32_t c = 0; c < whole; c += N) {
        const D r = L::loadFrac(p.reduced + c);
        const D poly = L::add(
            L::set(TAYLOR[0]),
            L::mul(r, L::add(L::set(TAYLOR[1]),
                             L::mul(r, L::add(L::set(TAYLOR[2]),
                                              L::mul(r, L::add(L::set(TAYLOR[3]), L::mul(r, L::set(TAYLOR[4])))))))));
        const D q = L::add(L::mul(r, L::set(LN2_HEAD + LN2_TAIL)), L::mul(L::mul(r, r), poly));
        const D t = L::gatherHi(STEP, L::loadI(p.indices + c));
        L::toArray(L::mul(L::add(t, L::mul(t, q)), L::twoTo(L::loadI(p.exponents + c))), p.powers + c);
    }
}

// The string's length, held to 2..8191, shortened for the string filter. From the power
// (2^-51 or so) and rate / 880 (2^-53), the length is within 2^-49 of the quotient that
// the correctly rounded 2^y gives (itself within 3 2^-53 of the exact one); rounding to
// float is monotonic, so where both ends of a wider interval round to the same float, so
// does that quotient. Where it decides, the quotient itself rounds to the float that its
// low end does.
template <class L>
ALWAYS_INLINE inline void stringLengths(float sample_rate, const float* string_lpf, int32_t whole, StringPasses& p,
                                        StringCandidates& out) {
    using D = typename L::D;
    constexpr int32_t N = L::N;
    const double rate_over_880 = d(sample_rate) / 880.0;
    for (int32_t c = 0; c < whole; c += N) {
        const D quotient = L::mul(L::set(rate_over_880), L::loadFrac(p.powers + c));
        const D margin = L::mul(quotient, L::set(0x1p-46));
        D length = L::toD(L::toF(L::sub(quotient, margin)));
        p.decided[c / N] &= L::bits(L::equal(length, L::toD(L::toF(L::add(quotient, margin)))));
        length = L::select(L::greaterOrEqual(length, L::set(2.0)), length, L::set(2.0));
        length = L::select(L::greater(length, L::set(8191.0)), L::set(8191.0), length);
        const typename L::F string_len =
            L::toF(L::mul(L::sub(L::set(1.0), L::mul(L::loadD(string_lpf + c), L::set(d(0.04f)))), length));
        L::storeF(out.string_len + c, string_len);
        L::toArray(L::toD(string_len), p.lengths + c);
    }
}

// The split at the bow; lanes the passes did not decide go to the plain mapping.
template <class L>
ALWAYS_INLINE inline void splitStrings(float sample_rate, const float* pitch, const float* bow_pos,
                                       const float* string_lpf, int32_t whole, const StringPasses& p,
                                       StringCandidates& out) {
    using D = typename L::D;
    constexpr int32_t N = L::N;
    for (int32_t c = 0; c < whole; c += N) {
        const D string_len = L::loadFrac(p.lengths + c);
        D near = L::toD(L::toF(L::mul(L::loadD(bow_pos + c), L::set(50.0))));
        const D shortened = L::toD(L::toF(L::sub(string_len, L::set(1.0))));
        const D at_least_one = L::select(L::greaterOrEqual(near, L::set(1.0)), near, L::set(1.0));
        near = L::select(L::greaterOrEqual(L::sub(string_len, L::set(1.0)), near), at_least_one, shortened);
        const typename L::F far_f = L::toF(L::sub(string_len, near));
        const D far = L::toD(far_f);
        auto plain = [](D x) ALWAYS_INLINE {
            return L::both(L::greater(x, L::set(-2147483649.0)), L::less(x, L::set(2147483648.0)));
        };
        const int32_t lanes_decided = p.decided[c / N] & L::bits(L::both(plain(far), plain(near)));
        // A lane whose segments are outside the integer range goes to the plain mapping,
        // so the integer parts held to 0..MASK are those of the truncated lengths.
        const typename L::I far_i = L::truncate(far);
        const typename L::I near_i = L::truncate(near);
        const D far_frac = L::sub(far, L::fromInt(far_i));
        const D near_frac = L::sub(near, L::fromInt(near_i));
        L::storeI(out.far_int + c, L::clampI(far_i, MASK));
        L::storeI(out.near_int + c, L::clampI(near_i, MASK));
        // Each a float already (a fraction of a float is one): the conversions are exact.
        L::storeF(out.far_len + c, far_f);
        L::storeF(out.near_len + c, L::toF(near));
        L::toArray(far_frac, out.far_frac + c);
        L::toArray(near_frac, out.near_frac + c);
        if (lanes_decided != (1 << N) - 1) {
            for (int32_t lane = 0; lane < N; ++lane) {
                const int32_t t = c + lane;
                if (!((lanes_decided >> lane) & 1)) {
                    setCandidate(out, t, mapping::candidate(sample_rate, pitch[t], bow_pos[t], string_lpf[t]));
                }
            }
        }
    }
}

template <class L>
ALWAYS_INLINE inline void stringCandidates(float sample_rate, const float* pitch, const float* bow_pos,
                                           const float* string_lpf, int32_t count, StringCandidates& out) {
    const int32_t whole = count / L::N * L::N;
    StringPasses p;
    reduceExponents<L>(pitch, whole, p);
    powersOfTwo<L>(whole, p);
    stringLengths<L>(sample_rate, string_lpf, whole, p, out);
    splitStrings<L>(sample_rate, pitch, bow_pos, string_lpf, whole, p, out);
    for (int32_t c = whole; c < count; ++c) {
        setCandidate(out, c, mapping::candidate(sample_rate, pitch[c], bow_pos[c], string_lpf[c]));
    }
}

// The same with the last lanes overlapping the ones before them rather than leaving a
// remainder to the plain mapping (where there are at least N samples).
template <class L>
ALWAYS_INLINE inline void stringCandidatesOverlapping(float sample_rate, const float* pitch, const float* bow_pos,
                                                      const float* string_lpf, int32_t count, StringCandidates& out) {
    constexpr int32_t N = L::N;
    const int32_t whole = count / N * N;
    if (whole == count || count < N) {
        stringCandidates<L>(sample_rate, pitch, bow_pos, string_lpf, count, out);
        return;
    }
    stringCandidates<L>(sample_rate, pitch, bow_pos, string_lpf, whole, out);
    StringCandidates tail;
    const int32_t from = count - N;
    stringCandidates<L>(sample_rate, pitch + from, bow_pos + from, string_lpf + from, N, tail);
    for (int32_t i = whole - from; i < N; ++i) setCandidate(out, from + i, candidateAt(tail, i));
}

// The bridge's and the resonant space's mapping, many samples at once: for each sample,
// mapping::bridgeAndSpace of its values, lane by lane with the same operations in the
// same order. Every clamp sends a NaN to its low limit, as the plain one does, so every
// lane is mapped here.
template <class L>
ALWAYS_INLINE inline void spaceCandidates(float sample_rate, const float* bridge_len, const float* space_len,
                                          const float* space_ratio, int32_t count, SpaceCandidates& out) {
    using D = typename L::D;
    constexpr int32_t N = L::N;
    // Unless x >= low, low; otherwise, if x > high, high.
    auto clamp = [](D x, double low, double high) ALWAYS_INLINE {
        x = L::select(L::greaterOrEqual(x, L::set(low)), x, L::set(low));
        return L::select(L::greater(x, L::set(high)), L::set(high), x);
    };
    // The conversion to an integer held to 1..8191: the same for NaN and every value
    // beyond the integer range as the plain toInt then clamp.
    auto index = [](D x) ALWAYS_INLINE {
        return L::truncate(L::min(L::max(x, L::set(1.0)), L::set(static_cast<double>(MASK))));
    };
    int32_t c = 0;
    for (; c + N <= count; c += N) {
        const D bridge = clamp(L::toD(L::toF(L::mul(L::loadD(bridge_len + c), L::set(100.0)))), 1.0, 8191.0);
        const D bridge_int = L::fromInt(L::truncate(bridge)); // within 1..8191
        const D bridge_frac = L::sub(bridge, bridge_int);
        D ratio = clamp(L::toD(L::toF(L::add(L::loadD(space_ratio + c), L::set(1.0)))), 1.0, 2.0);
        ratio = L::toD(L::toF(L::mul(L::set(d(0.70710677f)), ratio)));
        ratio = L::toD(L::toF(L::mul(ratio, ratio)));
        const D base = L::toD(L::toF(L::mul(L::mul(L::set(1.0 / 190.0), L::set(d(sample_rate))),
                                            L::loadD(space_len + c))));
        const D scaled = L::mul(base, ratio);
        const D one = L::set(1.0);
        const D plain = L::div(L::sub(scaled, base), L::add(scaled, base));
        const D special = L::div(L::sub(ratio, one), L::add(ratio, one));
        const typename L::M finite = L::equal(L::sub(base, base), L::set(0.0));
        const D coef = L::toD(L::toF(
            L::select(L::equal(base, L::set(0.0)), special, L::select(finite, plain, special))));
        L::storeI(out.bridge_int + c, L::truncate(bridge_int));
        L::storeI(out.space1_len + c, index(scaled));
        L::storeI(out.space2_len + c, index(base));
        L::storeI(out.space1_len2 + c, index(L::mul(L::mul(base, coef), L::set(d(0.7f)))));
        L::storeI(out.space2_len2 + c, index(L::mul(base, L::set(d(0.8f)))));
        // Each a float already (the bridge's fraction of a float is one): exact.
        L::storeF(out.bridge_len + c, L::toF(bridge));
        L::storeF(out.space_base_len + c, L::toF(base));
        L::toArray(bridge_frac, out.bridge_frac + c);
        L::toArray(coef, out.space_coef + c);
    }
    for (; c < count; ++c) {
        setCandidate(out, c, mapping::bridgeAndSpace(sample_rate, bridge_len[c], space_len[c], space_ratio[c]));
    }
}

template <class L>
ALWAYS_INLINE inline void spaceCandidatesOverlapping(float sample_rate, const float* bridge_len, const float* space_len,
                                                     const float* space_ratio, int32_t count, SpaceCandidates& out) {
    constexpr int32_t N = L::N;
    const int32_t whole = count / N * N;
    spaceCandidates<L>(sample_rate, bridge_len, space_len, space_ratio, whole, out);
    if (whole == count) return;
    SpaceCandidates tail;
    const int32_t from = count - N;
    spaceCandidates<L>(sample_rate, bridge_len + from, space_len + from, space_ratio + from, N, tail);
    for (int32_t i = whole - from; i < N; ++i) setCandidate(out, from + i, candidateAt(tail, i));
}

} // namespace

#endif
