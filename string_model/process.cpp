// The per-sample waveguide: taps, bridge clip, filters, flush, gains, bow, writes.
//
// The arithmetic is fixed to the bit; the speed comes from how it is laid out:
// - The five watched pins are compared by their bits with the last-seen values, four
//   samples at a time, before any exact check: equal bits can never be a change, so the
//   mapping runs only where bits differ, and a stretch of equal bits is one "run" with
//   its geometry in locals.
// - Within a run the state (write position, filter memories) lives in locals and the
//   fields are stored once, by the block's last sample.
// - When every read distance is 2 samples or more, sample t+1 reads nothing that sample
//   t writes, so two samples go at once: each formula is one packed double operation and
//   each read or store of a line one 8-byte access (with the one-at-a-time step near the
//   end of a line, for distances of 1 sample or less, and for a run's odd sample). The
//   three filters and, when its second tap is 1 sample away, the resonant space's first
//   section depend on the sample before; they go one lane after the other.
// - A single IEEE operation on float operands, rounded to float, gives the same bits as
//   the operation in double rounded to float (double has more than twice float's
//   precision), so those steps run in float; formulas of several operations stay in
//   double with a rounding at every store, as written.
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "string_model/module.h"
#include "string_model/numeric.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <emmintrin.h>
#define VARLO_PAIRS 1
#else
#define VARLO_PAIRS 0
#endif

#if VARLO_PAIRS && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARLO_QUADS 1
#else
#define VARLO_QUADS 0
#endif

#if defined(__GNUC__)
#define ALWAYS_INLINE __attribute__((always_inline))
#else
#define ALWAYS_INLINE
#endif

namespace {

constexpr int32_t WRAP = LINE_LENGTH;
constexpr int32_t MASK = LINE_LENGTH - 1; // for positions from -8192 to 8191, p & MASK is p wrapped once
constexpr double BRIDGE_WEIGHT = static_cast<double>(0.7f);
constexpr float EPSILON = 1e-18f; // 1.000000045813705e-18

inline double d(float x) { return static_cast<double>(x); }

inline uint32_t bitsOf(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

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

// What the mapping decided, as the loop uses it.
struct Geometry {
    int32_t far_int, near_int, bridge_int;
    int32_t space1, space2, space1b, space2b;
    double far_frac, near_frac, bridge_frac, coef;
};

// What one sample leaves in the fields.
struct Sample {
    float tap0, tap1, tap2, tap3, tap4, tap5, tap6, tap7;
    float bow_diff, bow_grip, bow_force, junction;
};

// The one-pole memories, carried from sample to sample.
struct Filters {
    float tap3, tap5, tap7;
};

// The lines one after the other: line n starts at lines + n * LINE_LENGTH.
inline float* line(float* lines, int32_t n) { return lines + n * LINE_LENGTH; }

inline float interpolate(const float* line, int32_t read_old, int32_t read, double frac) {
    const double current = d(line[read]);
    return static_cast<float>((d(line[read_old]) - current) * frac + current);
}

inline float lowPass(float x, float previous, float coefficient) {
    return static_cast<float>(d(x) - (d(x) - d(previous)) * d(coefficient));
}

// Sends every value below 2^-84 in magnitude to exactly 0, subnormals included. The two
// roundings to float are what does it: (x + eps) - eps must not be simplified to x. Each
// is one float operation, the same bits as in double rounded to float.
inline float flushTiny(float x) {
    const float raised = x + EPSILON;
    return raised - EPSILON;
}

// |toInt(x)| saturated, as numeric::magnitude: NaN gives 0, beyond the 32-bit range
// (and -2^31 itself) 2^31 - 1.
inline int32_t magnitude(float x) {
#if VARLO_PAIRS
    // cvttss2si is defined for every input: it gives 0x80000000 for NaN and out of range.
    const uint32_t i = static_cast<uint32_t>(_mm_cvttss_si32(_mm_set_ss(x)));
    const uint32_t sign = 0u - (i >> 31);
    uint32_t a = (i ^ sign) - sign; // 0x80000000 stays
    a -= a >> 31;                   // and becomes 0x7FFFFFFF
    return x == x ? static_cast<int32_t>(a) : 0;
#else
    return numeric::magnitude(x);
#endif
}

// The bow's friction term from the velocity difference, as fields keep it.
inline void bow(float b_vel, float b_grip, float s_imped, float b_force, float tap0, float tap3, Sample& v) {
    v.bow_diff = static_cast<float>(d(b_vel) - (d(tap0) + d(tap3)));
    const double grip_product = d(v.bow_diff) * d(b_grip);
    // A string impedance of 0 makes the grip infinite for a moving bow; with nothing to
    // grip (0/0) the grip is 0 rather than NaN.
    const float quotient = static_cast<float>(grip_product / d(s_imped));
    float grip = (s_imped == 0.0f && grip_product == 0.0) ? 0.0f : quotient;
    const int32_t n = magnitude(v.bow_diff);
    const int32_t g = magnitude(grip);
    grip = n < g ? v.bow_diff : grip;
    v.bow_grip = static_cast<float>(static_cast<double>(n) * d(grip));
    // At the curve's pole (grip -15) the bow adds nothing instead of an infinity.
    const double pole = d(v.bow_grip) + 15.0;
    const float force = pole == 0.0 ? 0.0f : static_cast<float>(d(v.bow_grip) / pole);
    v.bow_force = static_cast<float>(static_cast<double>(n) * d(b_force) * d(force));
}

// One sample at write position w (every line's), the formulas one after the other.
inline Sample step(float* lines, int32_t w, const Geometry& g, Filters& f, const Streams& in, int32_t s) {
    const int32_t far_read = (w - g.far_int) & MASK;
    const int32_t far_old = (w - g.far_int - 1) & MASK;
    const int32_t near_read = (w - g.near_int) & MASK;
    const int32_t near_old = (w - g.near_int - 1) & MASK;
    const int32_t bridge_read = (w - g.bridge_int) & MASK;
    const int32_t bridge_old = (w - g.bridge_int - 1) & MASK;

    Sample v;
    v.tap0 = interpolate(line(lines, 0), far_old, far_read, g.far_frac);
    v.tap1 = interpolate(line(lines, 1), near_old, near_read, g.near_frac);
    v.tap2 = interpolate(line(lines, 2), far_old, far_read, g.far_frac);
    v.tap3 = interpolate(line(lines, 3), near_old, near_read, g.near_frac);
    v.tap4 = interpolate(line(lines, 4), bridge_old, bridge_read, g.bridge_frac);
    v.tap5 = interpolate(line(lines, 5), bridge_old, bridge_read, g.bridge_frac);
    const float* line6 = line(lines, 6);
    const float* line7 = line(lines, 7);
    v.tap6 = static_cast<float>((d(line6[(w - g.space1) & MASK]) + d(line6[(w - g.space1b) & MASK])) * -0.5);
    v.tap7 = static_cast<float>((d(line7[(w - g.space2) & MASK]) + d(line7[(w - g.space2b) & MASK])) * -0.5);

    // The bridge passes at most unit amplitude; a NaN ends at -1.
    v.tap4 = numeric::clamp(v.tap4, -1.0f, 1.0f);

    v.tap3 = lowPass(v.tap3, f.tap3, in.s_lpf[s]);
    v.tap5 = lowPass(v.tap5, f.tap5, in.br_lpf[s]);
    v.tap7 = lowPass(v.tap7, f.tap7, in.r_lpf[s]);
    f.tap3 = v.tap3;
    f.tap5 = v.tap5;
    f.tap7 = v.tap7;

    // Keeps the decaying feedback loops out of subnormal arithmetic.
    v.tap0 = flushTiny(v.tap0);
    v.tap5 = flushTiny(v.tap5);
    v.tap7 = flushTiny(v.tap7);

    v.tap1 = in.s_feed[s] * v.tap1;
    v.tap2 = in.s_feed[s] * v.tap2;
    v.tap4 = in.br_feed[s] * v.tap4;
    v.tap6 = in.r_feed[s] * v.tap6;

    bow(in.b_vel[s], in.b_grip[s], in.s_imped[s], in.b_force[s], v.tap0, v.tap3, v);

    const double input = d(in.in[s]);
    line(lines, 1)[w] = static_cast<float>(d(v.tap0) + d(v.bow_force) + input);
    line(lines, 2)[w] = static_cast<float>(d(v.tap3) + d(v.bow_force) + input);
    line(lines, 0)[w] = -v.tap2;
    line(lines, 3)[w] = static_cast<float>(d(v.tap5) * -0.5 - d(v.tap1));
    line(lines, 4)[w] = v.tap1 - v.tap5;
    line(lines, 5)[w] = static_cast<float>((d(v.tap6) + d(v.tap7)) * BRIDGE_WEIGHT - d(v.tap4));
    v.junction = static_cast<float>((d(v.tap6) - d(v.tap7)) * g.coef);
    const double bridge_drive = d(v.tap4) * BRIDGE_WEIGHT;
    line(lines, 6)[w] = static_cast<float>(bridge_drive + d(v.tap7) + d(v.junction));
    line(lines, 7)[w] = static_cast<float>(bridge_drive + d(v.tap6) + d(v.junction));

    in.out[s] = v.tap1;
    in.r_out[s] = v.tap7;
    return v;
}

#if VARLO_PAIRS

inline __m128 load2(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
inline __m128d load2d(const float* p) { return _mm_cvtps_pd(load2(p)); }
inline void store2(float* p, __m128 v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v)); }

// Two consecutive taps at `old`..`old + 2`: the pairs (old, current) of both samples.
inline __m128 interpolate2(const float* at_old, __m128d frac) {
    const __m128d old = load2d(at_old);
    const __m128d current = load2d(at_old + 1);
    return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(old, current), frac), current));
}

// The same with `held`, the pair at `old` as doubles that the pair before converted (the
// next pair's old values are this one's `old + 2`, `old + 3`), so that each line value is
// converted once. Only where no write comes between that load and this use.
template <bool kHold>
inline __m128 interpolate2(__m128d& held, const float* at_old, __m128d frac) {
    if (!kHold) return interpolate2(at_old, frac);
    const __m128d old = held;
    const __m128d next = load2d(at_old + 2);
    const __m128d current = _mm_shuffle_pd(old, next, 1);
    held = next;
    return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(old, current), frac), current));
}

// The filter of two samples, the second taking the first's output as its memory:
// y = x - (x - previous) * c, rounded to float. `previous` holds the last output as a
// double in its low lane; gives both outputs as floats, and as doubles in `as_double`.
inline __m128 lowPass2(__m128d x, __m128d c, __m128d& previous, __m128d& as_double) {
    const __m128d y0 = _mm_sub_sd(x, _mm_mul_sd(_mm_sub_sd(x, previous), c));
    const __m128 y0f = _mm_cvtsd_ss(_mm_castpd_ps(y0), y0);
    const __m128d y0d = _mm_cvtss_sd(y0, y0f);
    const __m128d x1 = _mm_unpackhi_pd(x, x);
    const __m128d y1 = _mm_sub_sd(x1, _mm_mul_sd(_mm_sub_sd(x1, y0d), _mm_unpackhi_pd(c, c)));
    const __m128 y1f = _mm_cvtsd_ss(_mm_castpd_ps(y1), y1);
    previous = _mm_cvtss_sd(y1, y1f);
    as_double = _mm_unpacklo_pd(y0d, previous);
    return _mm_unpacklo_ps(y0f, y1f);
}

// magnitude() of both lanes.
inline __m128i magnitude2(__m128 x) {
    const __m128i i = _mm_cvttps_epi32(x);
    const __m128i sign = _mm_srai_epi32(i, 31);
    __m128i a = _mm_sub_epi32(_mm_xor_si128(i, sign), sign);
    a = _mm_sub_epi32(a, _mm_srli_epi32(a, 31));
    return _mm_and_si128(a, _mm_castps_si128(_mm_cmpord_ps(x, x)));
}

// Pairs from write position w on: how many fit before a read or a write of 8 bytes would
// cross the end of a line.
inline int32_t pairsBeforeWrap(int32_t w, const Geometry& g) {
    auto room = [](int32_t first, int32_t span) {
        const int32_t b = first & MASK;
        return b <= MASK - span ? (MASK - span - b) / 2 + 1 : 0;
    };
    int32_t n = room(w, 1);
    // The interpolated taps: 3 samples a pair, and the next pair's first two (loaded ahead
    // when they are held).
    n = std::min(n, room(w - g.far_int - 1, 3));
    n = std::min(n, room(w - g.near_int - 1, 3));
    n = std::min(n, room(w - g.bridge_int - 1, 3));
    n = std::min(n, room(w - g.space1, 1));
    n = std::min(n, room(w - g.space2, 1));
    n = std::min(n, room(w - g.space2b, 1));
    return std::min(n, room(w - g.space1b, 1));
}

// `count` pairs of samples from sample s at write position w. Every read distance is 2 or
// more, except the second tap of the resonant space's first section when kNearTap6 (1
// sample): then that section goes one lane after the other. kHoldFar (lines 0, 2, 4 and 5)
// and kHoldNear (lines 1 and 3): the line values a pair converted are kept for the next,
// which needs read distances of 5 or more with three pairs in flight (the writes of pair
// j come after the front of pair j+1 has loaded what pair j+2 uses).
template <bool kNearTap6, bool kOverlapped, bool kHoldFar, bool kHoldNear>
void pairs(float* lines, int32_t& w_io, const Geometry& g, Filters& f_io, const Streams& in, int32_t s,
           int32_t count, Sample* keep) {
    // Everything in locals: the stores into the lines may alias anything the compiler
    // cannot see is a local.
    const int32_t w = w_io;
    // The line pointers are not restrict: the writes of one pair are read by a later one.
    // Lines read at the same distance share one offset.
    const float* const far0 = line(lines, 0) + ((w - g.far_int - 1) & MASK);
    const float* const near1 = line(lines, 1) + ((w - g.near_int - 1) & MASK);
    const float* const far2 = far0 + 2 * LINE_LENGTH;
    const float* const near3 = near1 + 2 * LINE_LENGTH;
    const float* const bridge4 = line(lines, 4) + ((w - g.bridge_int - 1) & MASK);
    const float* const bridge5 = bridge4 + LINE_LENGTH;
    const float* const space6 = line(lines, 6) + ((w - g.space1) & MASK);
    const float* const space6b = line(lines, 6) + ((w - g.space1b) & MASK);
    const float* const space7 = line(lines, 7) + ((w - g.space2) & MASK);
    const float* const space7b = line(lines, 7) + ((w - g.space2b) & MASK);
    float* const write = lines + w;
    const float* __restrict b_force = in.b_force + s;
    const float* __restrict b_vel = in.b_vel + s;
    const float* __restrict b_grip = in.b_grip + s;
    const float* __restrict input = in.in + s;
    const float* __restrict s_feed = in.s_feed + s;
    const float* __restrict s_lpf = in.s_lpf + s;
    const float* __restrict br_feed = in.br_feed + s;
    const float* __restrict br_lpf = in.br_lpf + s;
    const float* __restrict r_feed = in.r_feed + s;
    const float* __restrict r_lpf = in.r_lpf + s;
    const float* __restrict s_imped = in.s_imped + s;
    float* __restrict out = in.out + s;
    float* __restrict r_out = in.r_out + s;

    const __m128d far_frac = _mm_set1_pd(g.far_frac);
    const __m128d near_frac = _mm_set1_pd(g.near_frac);
    const __m128d bridge_frac = _mm_set1_pd(g.bridge_frac);
    const __m128d coef = _mm_set1_pd(g.coef);
    const __m128d minus_half = _mm_set1_pd(-0.5);
    const __m128d bridge_weight = _mm_set1_pd(BRIDGE_WEIGHT);
    const __m128d pole_offset = _mm_set1_pd(15.0);
    const __m128d zero = _mm_setzero_pd();
    const __m128 epsilon = _mm_set1_ps(EPSILON);
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128d tap3_prev = _mm_set_sd(d(f_io.tap3));
    __m128d tap5_prev = _mm_set_sd(d(f_io.tap5));
    __m128d tap7_prev = _mm_set_sd(d(f_io.tap7));
    // Line 6 as sample t wrote it, for sample t+1's near tap.
    __m128d written6 = _mm_set_sd(d(space6b[0]));
    __m128d held[6] = {load2d(far0), load2d(near1), load2d(far2), load2d(near3), load2d(bridge4), load2d(bridge5)};

    // The front of a pair: taps, clip, filters, flush, gains and the bow's velocity
    // difference and grip; it reads lines 0 to 5 and 7.
    struct Front {
        __m128d tap0_d, tap3_d;
        __m128 tap1, tap2, tap4, tap5, tap7, diff;
    };
    auto front = [&](int32_t i) ALWAYS_INLINE {
        Front v;
        const __m128 tap0 = interpolate2<kHoldFar>(held[0], far0 + i, far_frac);
        const __m128 tap1 = interpolate2<kHoldNear>(held[1], near1 + i, near_frac);
        const __m128 tap2 = interpolate2<kHoldFar>(held[2], far2 + i, far_frac);
        const __m128 tap3_raw = interpolate2<kHoldNear>(held[3], near3 + i, near_frac);
        const __m128 tap4 = interpolate2<kHoldFar>(held[4], bridge4 + i, bridge_frac);
        const __m128 tap5_raw = interpolate2<kHoldFar>(held[5], bridge5 + i, bridge_frac);
        const __m128 tap7_raw =
            _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(load2d(space7 + i), load2d(space7b + i)), minus_half));

        const __m128 clipped = _mm_min_ps(_mm_max_ps(tap4, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));

        __m128d unused;
        lowPass2(_mm_cvtps_pd(tap3_raw), load2d(s_lpf + i), tap3_prev, v.tap3_d);
        const __m128 tap5 = lowPass2(_mm_cvtps_pd(tap5_raw), load2d(br_lpf + i), tap5_prev, unused);
        const __m128 tap7 = lowPass2(_mm_cvtps_pd(tap7_raw), load2d(r_lpf + i), tap7_prev, unused);

        v.tap0_d = _mm_cvtps_pd(_mm_sub_ps(_mm_add_ps(tap0, epsilon), epsilon));
        v.tap5 = _mm_sub_ps(_mm_add_ps(tap5, epsilon), epsilon);
        v.tap7 = _mm_sub_ps(_mm_add_ps(tap7, epsilon), epsilon);

        const __m128 feed = load2(s_feed + i);
        v.tap1 = _mm_mul_ps(feed, tap1);
        v.tap2 = _mm_mul_ps(feed, tap2);
        v.tap4 = _mm_mul_ps(load2(br_feed + i), clipped);

        v.diff = _mm_cvtpd_ps(_mm_sub_pd(load2d(b_vel + i), _mm_add_pd(v.tap0_d, v.tap3_d)));
        return v;
    };

    // The middle: the bow's grip and friction term.
    struct Bow {
        __m128d grip_d, force_d;
    };
    auto middle = [&](int32_t i, const Front& v) ALWAYS_INLINE {
        const __m128d grip_product = _mm_mul_pd(_mm_cvtps_pd(v.diff), load2d(b_grip + i));
        const __m128d impedance = load2d(s_imped + i);
        const __m128d nothing = _mm_and_pd(_mm_cmpeq_pd(impedance, zero), _mm_cmpeq_pd(grip_product, zero));
        __m128 grip = _mm_cvtpd_ps(_mm_andnot_pd(nothing, _mm_div_pd(grip_product, impedance)));
        const __m128i n = magnitude2(v.diff);
        const __m128 diff_wins = _mm_castsi128_ps(_mm_cmpgt_epi32(magnitude2(grip), n));
        grip = _mm_or_ps(_mm_and_ps(diff_wins, v.diff), _mm_andnot_ps(diff_wins, grip));
        const __m128d n_d = _mm_cvtepi32_pd(n);
        const __m128d grip_d = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(n_d, _mm_cvtps_pd(grip))));
        const __m128d pole = _mm_add_pd(grip_d, pole_offset);
        const __m128 force = _mm_cvtpd_ps(_mm_andnot_pd(_mm_cmpeq_pd(pole, zero), _mm_div_pd(grip_d, pole)));
        return Bow{grip_d,
                   _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(n_d, load2d(b_force + i)), _mm_cvtps_pd(force))))};
    };

    // The back: the writes (line 6 read here) and the outputs.
    // With `last`, the second sample's values go there, as the fields keep them.
    auto back = [&](int32_t i, const Front& v, const Bow& bowed, Sample* last) ALWAYS_INLINE {
        const __m128d force_d = bowed.force_d;
        const __m128d in_d = load2d(input + i);
        const __m128d tap1_d = _mm_cvtps_pd(v.tap1);
        const __m128d tap5_d = _mm_cvtps_pd(v.tap5);
        store2(write + 1 * LINE_LENGTH + i, _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(v.tap0_d, force_d), in_d)));
        store2(write + 2 * LINE_LENGTH + i, _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(v.tap3_d, force_d), in_d)));
        store2(write + 0 * LINE_LENGTH + i, _mm_xor_ps(v.tap2, sign));
        store2(write + 3 * LINE_LENGTH + i, _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(tap5_d, minus_half), tap1_d)));
        store2(write + 4 * LINE_LENGTH + i, _mm_sub_ps(v.tap1, v.tap5));

        const __m128d tap4_d = _mm_cvtps_pd(v.tap4);
        const __m128d tap7_d = _mm_cvtps_pd(v.tap7);
        const __m128d bridge_drive = _mm_mul_pd(tap4_d, bridge_weight);
        const __m128d drive6 = _mm_add_pd(bridge_drive, tap7_d);
        const __m128 feed6 = load2(r_feed + i);
        __m128d tap6_d;
        __m128d junction_d;
        if (kNearTap6) {
            // Sample t+1's second tap is what sample t writes into line 6: lane after lane.
            const __m128d first = load2d(space6 + i);
            const __m128d raw0 = _mm_mul_sd(_mm_add_sd(first, written6), minus_half);
            const __m128 tap6_0 = _mm_mul_ss(feed6, _mm_cvtsd_ss(feed6, raw0));
            const __m128d tap6_0d = _mm_cvtss_sd(raw0, tap6_0);
            const __m128d junction0 = _mm_mul_sd(_mm_sub_sd(tap6_0d, tap7_d), coef);
            const __m128d junction0d = _mm_cvtss_sd(junction0, _mm_cvtsd_ss(_mm_castpd_ps(junction0), junction0));
            const __m128d sum0 = _mm_add_sd(drive6, junction0d);
            const __m128 written0 = _mm_cvtsd_ss(_mm_castpd_ps(sum0), sum0);
            const __m128d written0d = _mm_cvtss_sd(sum0, written0);

            const __m128d first1 = _mm_unpackhi_pd(first, first);
            const __m128d raw1 = _mm_mul_sd(_mm_add_sd(first1, written0d), minus_half);
            const __m128 feed1 = _mm_shuffle_ps(feed6, feed6, _MM_SHUFFLE(1, 1, 1, 1));
            const __m128 tap6_1 = _mm_mul_ss(feed1, _mm_cvtsd_ss(feed1, raw1));
            const __m128d tap6_1d = _mm_cvtss_sd(raw1, tap6_1);
            const __m128d tap7_1d = _mm_unpackhi_pd(tap7_d, tap7_d);
            const __m128d junction1 = _mm_mul_sd(_mm_sub_sd(tap6_1d, tap7_1d), coef);
            const __m128d junction1d = _mm_cvtss_sd(junction1, _mm_cvtsd_ss(_mm_castpd_ps(junction1), junction1));
            const __m128d sum1 = _mm_add_sd(_mm_unpackhi_pd(drive6, drive6), junction1d);
            const __m128 written1 = _mm_cvtsd_ss(_mm_castpd_ps(sum1), sum1);
            written6 = _mm_cvtss_sd(sum1, written1);

            store2(write + 6 * LINE_LENGTH + i, _mm_unpacklo_ps(written0, written1));
            tap6_d = _mm_unpacklo_pd(tap6_0d, tap6_1d);
            junction_d = _mm_unpacklo_pd(junction0d, junction1d);
        } else {
            const __m128 tap6_raw =
                _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(load2d(space6 + i), load2d(space6b + i)), minus_half));
            tap6_d = _mm_cvtps_pd(_mm_mul_ps(feed6, tap6_raw));
            junction_d = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(_mm_sub_pd(tap6_d, tap7_d), coef)));
            store2(write + 6 * LINE_LENGTH + i, _mm_cvtpd_ps(_mm_add_pd(drive6, junction_d)));
        }
        store2(write + 5 * LINE_LENGTH + i,
               _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(_mm_add_pd(tap6_d, tap7_d), bridge_weight), tap4_d)));
        store2(write + 7 * LINE_LENGTH + i, _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(bridge_drive, tap6_d), junction_d)));

        store2(out + i, v.tap1);
        store2(r_out + i, v.tap7);
        if (last != nullptr) {
            auto high = [](__m128 x) { return _mm_cvtss_f32(_mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1))); };
            auto high_d = [](__m128d x) { return static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(x, x))); };
            last->tap0 = high_d(v.tap0_d);
            last->tap1 = high(v.tap1);
            last->tap2 = high(v.tap2);
            last->tap3 = high_d(v.tap3_d);
            last->tap4 = high(v.tap4);
            last->tap5 = high(v.tap5);
            last->tap6 = high_d(tap6_d);
            last->tap7 = high(v.tap7);
            last->bow_diff = high(v.diff);
            last->bow_grip = high_d(bowed.grip_d);
            last->bow_force = high_d(force_d);
            last->junction = high_d(junction_d);
        }
    };

    if (kOverlapped && count >= 2) {
        // Three pairs in flight: the back of pair j, the middle of pair j+1 and the front
        // of pair j+2, in that order. Pair j+2 reads nothing that pair j+1 writes (read
        // distances of 4 and more), and pair j's writes come before it.
        Front a0 = front(0);
        Bow b0 = middle(0, a0);
        Front a1 = front(2);
        for (int32_t i = 0; i < 2 * (count - 2); i += 2) {
            back(i, a0, b0, nullptr);
            b0 = middle(i + 2, a1);
            a0 = a1;
            a1 = front(i + 4);
        }
        back(2 * (count - 2), a0, b0, nullptr);
        back(2 * (count - 1), a1, middle(2 * (count - 1), a1), keep);
    } else {
        for (int32_t i = 0; i < 2 * (count - 1); i += 2) {
            const Front a = front(i);
            back(i, a, middle(i, a), nullptr);
        }
        const Front a = front(2 * (count - 1));
        back(2 * (count - 1), a, middle(2 * (count - 1), a), keep);
    }
    w_io = (w + 2 * count) & MASK;
    f_io.tap3 = static_cast<float>(_mm_cvtsd_f64(tap3_prev));
    f_io.tap5 = static_cast<float>(_mm_cvtsd_f64(tap5_prev));
    f_io.tap7 = static_cast<float>(_mm_cvtsd_f64(tap7_prev));
}

#endif

#if VARLO_QUADS

// Four samples at once in 256-bit packed double, for CPUs with AVX2 (chosen at run time:
// the rest of the module stays SSE2). Only plain AVX arithmetic is used, and no FMA: each
// operation rounds exactly as its SSE2 form.
#define VARLO_AVX2 __attribute__((target("avx2")))

VARLO_AVX2 inline __m256d load4d(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// Four consecutive taps at `old`..`old + 4`: the pairs (old, current) of four samples.
VARLO_AVX2 inline __m128 interpolate4(const float* at_old, __m256d frac) {
    const __m256d old = load4d(at_old);
    const __m256d current = load4d(at_old + 1);
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(old, current), frac), current));
}

// The filter of four samples, each taking the one before as its memory (two pairs).
VARLO_AVX2 inline __m128 lowPass4(__m128 x, const float* c, __m128d& previous, __m256d& as_double) {
    __m128d low_d;
    __m128d high_d;
    const __m128 low = lowPass2(_mm_cvtps_pd(x), load2d(c), previous, low_d);
    const __m128 high = lowPass2(_mm_cvtps_pd(_mm_movehl_ps(x, x)), load2d(c + 2), previous, high_d);
    as_double = _mm256_set_m128d(high_d, low_d);
    return _mm_movelh_ps(low, high);
}

// Two filters of four samples side by side, `a` in the low lane of each pair and `b` in
// the high one, each sample taking the one before as its memory: one packed operation a
// step for both. `previous` holds their last outputs as doubles in those lanes.
VARLO_AVX2 inline void lowPass4x2(__m128& a, __m128& b, __m128 c_a, __m128 c_b, __m128d& previous) {
    const __m128 x01 = _mm_unpacklo_ps(a, b);
    const __m128 x23 = _mm_unpackhi_ps(a, b);
    const __m128 c01 = _mm_unpacklo_ps(c_a, c_b);
    const __m128 c23 = _mm_unpackhi_ps(c_a, c_b);
    auto sample = [&previous](__m128 x, __m128 c) VARLO_AVX2 ALWAYS_INLINE {
        const __m128d xd = _mm_cvtps_pd(x);
        const __m128 y = _mm_cvtpd_ps(_mm_sub_pd(xd, _mm_mul_pd(_mm_sub_pd(xd, previous), _mm_cvtps_pd(c))));
        previous = _mm_cvtps_pd(y);
        return y;
    };
    const __m128 y0 = sample(x01, c01);
    const __m128 y1 = sample(_mm_movehl_ps(x01, x01), _mm_movehl_ps(c01, c01));
    const __m128 y2 = sample(x23, c23);
    const __m128 y3 = sample(_mm_movehl_ps(x23, x23), _mm_movehl_ps(c23, c23));
    const __m128 y01 = _mm_movelh_ps(y0, y1);
    const __m128 y23 = _mm_movelh_ps(y2, y3);
    a = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0));
    b = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(3, 1, 3, 1));
}

// The resonant space's first section for two samples whose second tap is 1 sample away:
// lane after lane, each taking what the one before wrote into line 6 (`written6`).
VARLO_AVX2 inline __m128 nearSpace2(__m128d first, __m128 feed6, __m128d tap7_d, __m128d drive6, __m128d coef,
                                    __m128d& written6, __m128d& tap6_d, __m128d& junction_d) {
    const __m128d minus_half = _mm_set1_pd(-0.5);
    const __m128d raw0 = _mm_mul_sd(_mm_add_sd(first, written6), minus_half);
    const __m128 tap6_0 = _mm_mul_ss(feed6, _mm_cvtsd_ss(feed6, raw0));
    const __m128d tap6_0d = _mm_cvtss_sd(raw0, tap6_0);
    const __m128d junction0 = _mm_mul_sd(_mm_sub_sd(tap6_0d, tap7_d), coef);
    const __m128d junction0d = _mm_cvtss_sd(junction0, _mm_cvtsd_ss(_mm_castpd_ps(junction0), junction0));
    const __m128d sum0 = _mm_add_sd(drive6, junction0d);
    const __m128 written0 = _mm_cvtsd_ss(_mm_castpd_ps(sum0), sum0);
    const __m128d written0d = _mm_cvtss_sd(sum0, written0);

    const __m128d first1 = _mm_unpackhi_pd(first, first);
    const __m128d raw1 = _mm_mul_sd(_mm_add_sd(first1, written0d), minus_half);
    const __m128 feed1 = _mm_shuffle_ps(feed6, feed6, _MM_SHUFFLE(1, 1, 1, 1));
    const __m128 tap6_1 = _mm_mul_ss(feed1, _mm_cvtsd_ss(feed1, raw1));
    const __m128d tap6_1d = _mm_cvtss_sd(raw1, tap6_1);
    const __m128d tap7_1d = _mm_unpackhi_pd(tap7_d, tap7_d);
    const __m128d junction1 = _mm_mul_sd(_mm_sub_sd(tap6_1d, tap7_1d), coef);
    const __m128d junction1d = _mm_cvtss_sd(junction1, _mm_cvtsd_ss(_mm_castpd_ps(junction1), junction1));
    const __m128d sum1 = _mm_add_sd(_mm_unpackhi_pd(drive6, drive6), junction1d);
    const __m128 written1 = _mm_cvtsd_ss(_mm_castpd_ps(sum1), sum1);
    written6 = _mm_cvtss_sd(sum1, written1);

    tap6_d = _mm_unpacklo_pd(tap6_0d, tap6_1d);
    junction_d = _mm_unpacklo_pd(junction0d, junction1d);
    return _mm_unpacklo_ps(written0, written1);
}

// Quads from write position w on: how many fit before a read or a write of 16 bytes would
// cross the end of a line.
inline int32_t quadsBeforeWrap(int32_t w, const Geometry& g) {
    auto room = [](int32_t first, int32_t span) {
        const int32_t b = first & MASK;
        return b <= MASK - span ? (MASK - span - b) / 4 + 1 : 0;
    };
    int32_t n = room(w, 3);
    n = std::min(n, room(w - g.far_int - 1, 4));
    n = std::min(n, room(w - g.near_int - 1, 4));
    n = std::min(n, room(w - g.bridge_int - 1, 4));
    n = std::min(n, room(w - g.space1, 3));
    n = std::min(n, room(w - g.space2, 3));
    n = std::min(n, room(w - g.space2b, 3));
    return std::min(n, room(w - g.space1b, 3));
}

// `count` quads of samples from sample s at write position w. Every read distance is 4 or
// more, except the second tap of the resonant space's first section when kNearTap6 (1
// sample): then that section goes one lane after the other, as do the three filters.
template <bool kNearTap6>
VARLO_AVX2 void quads(float* lines, int32_t& w_io, const Geometry& g, Filters& f_io, const Streams& in, int32_t s,
                      int32_t count, Sample* keep) {
    const int32_t w = w_io;
    const float* const far0 = line(lines, 0) + ((w - g.far_int - 1) & MASK);
    const float* const near1 = line(lines, 1) + ((w - g.near_int - 1) & MASK);
    const float* const far2 = far0 + 2 * LINE_LENGTH;
    const float* const near3 = near1 + 2 * LINE_LENGTH;
    const float* const bridge4 = line(lines, 4) + ((w - g.bridge_int - 1) & MASK);
    const float* const bridge5 = bridge4 + LINE_LENGTH;
    const float* const space6 = line(lines, 6) + ((w - g.space1) & MASK);
    const float* const space6b = line(lines, 6) + ((w - g.space1b) & MASK);
    const float* const space7 = line(lines, 7) + ((w - g.space2) & MASK);
    const float* const space7b = line(lines, 7) + ((w - g.space2b) & MASK);
    float* const write = lines + w;
    const float* __restrict b_force = in.b_force + s;
    const float* __restrict b_vel = in.b_vel + s;
    const float* __restrict b_grip = in.b_grip + s;
    const float* __restrict input = in.in + s;
    const float* __restrict s_feed = in.s_feed + s;
    const float* __restrict s_lpf = in.s_lpf + s;
    const float* __restrict br_feed = in.br_feed + s;
    const float* __restrict br_lpf = in.br_lpf + s;
    const float* __restrict r_feed = in.r_feed + s;
    const float* __restrict r_lpf = in.r_lpf + s;
    const float* __restrict s_imped = in.s_imped + s;
    float* __restrict out = in.out + s;
    float* __restrict r_out = in.r_out + s;

    const __m256d far_frac = _mm256_set1_pd(g.far_frac);
    const __m256d near_frac = _mm256_set1_pd(g.near_frac);
    const __m256d bridge_frac = _mm256_set1_pd(g.bridge_frac);
    const __m256d coef = _mm256_set1_pd(g.coef);
    const __m256d minus_half = _mm256_set1_pd(-0.5);
    const __m256d bridge_weight = _mm256_set1_pd(BRIDGE_WEIGHT);
    const __m256d pole_offset = _mm256_set1_pd(15.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m128 epsilon = _mm_set1_ps(EPSILON);
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128d tap3_prev = _mm_set_sd(d(f_io.tap3));
    __m128d tap57_prev = _mm_set_pd(d(f_io.tap7), d(f_io.tap5));
    // Line 6 as sample t wrote it, for sample t+1's near tap.
    __m128d written6 = _mm_set_sd(d(space6b[0]));

    for (int32_t q = 0; q < count; ++q) {
        const int32_t i = 4 * q;
        // The taps, clip, filters, flush, gains and the bow's velocity difference.
        const __m128 tap0 = interpolate4(far0 + i, far_frac);
        const __m128 tap1 = interpolate4(near1 + i, near_frac);
        const __m128 tap2 = interpolate4(far2 + i, far_frac);
        const __m128 tap3_raw = interpolate4(near3 + i, near_frac);
        const __m128 tap4 = interpolate4(bridge4 + i, bridge_frac);
        const __m128 tap5_raw = interpolate4(bridge5 + i, bridge_frac);
        const __m128 tap7_raw =
            _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(load4d(space7 + i), load4d(space7b + i)), minus_half));

        const __m128 clipped = _mm_min_ps(_mm_max_ps(tap4, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f));

        __m256d tap3_d;
        __m256d unused;
        lowPass4(tap3_raw, s_lpf + i, tap3_prev, tap3_d);
        (void)unused;
        __m128 tap5_f = tap5_raw;
        __m128 tap7_f = tap7_raw;
        lowPass4x2(tap5_f, tap7_f, _mm_loadu_ps(br_lpf + i), _mm_loadu_ps(r_lpf + i), tap57_prev);

        const __m256d tap0_d = _mm256_cvtps_pd(_mm_sub_ps(_mm_add_ps(tap0, epsilon), epsilon));
        const __m128 tap5 = _mm_sub_ps(_mm_add_ps(tap5_f, epsilon), epsilon);
        const __m128 tap7 = _mm_sub_ps(_mm_add_ps(tap7_f, epsilon), epsilon);

        const __m128 feed = _mm_loadu_ps(s_feed + i);
        const __m128 tap1g = _mm_mul_ps(feed, tap1);
        const __m128 tap2g = _mm_mul_ps(feed, tap2);
        const __m128 tap4g = _mm_mul_ps(_mm_loadu_ps(br_feed + i), clipped);

        const __m128 diff = _mm256_cvtpd_ps(_mm256_sub_pd(load4d(b_vel + i), _mm256_add_pd(tap0_d, tap3_d)));

        // The bow's grip and friction term.
        const __m256d grip_product = _mm256_mul_pd(_mm256_cvtps_pd(diff), load4d(b_grip + i));
        const __m256d impedance = load4d(s_imped + i);
        const __m256d nothing = _mm256_and_pd(_mm256_cmp_pd(impedance, zero, _CMP_EQ_OQ),
                                              _mm256_cmp_pd(grip_product, zero, _CMP_EQ_OQ));
        __m128 grip = _mm256_cvtpd_ps(_mm256_andnot_pd(nothing, _mm256_div_pd(grip_product, impedance)));
        const __m128i n = magnitude2(diff);
        const __m128 diff_wins = _mm_castsi128_ps(_mm_cmpgt_epi32(magnitude2(grip), n));
        grip = _mm_blendv_ps(grip, diff, diff_wins);
        const __m256d n_d = _mm256_cvtepi32_pd(n);
        const __m256d grip_d = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(n_d, _mm256_cvtps_pd(grip))));
        const __m256d pole = _mm256_add_pd(grip_d, pole_offset);
        const __m128 force = _mm256_cvtpd_ps(
            _mm256_andnot_pd(_mm256_cmp_pd(pole, zero, _CMP_EQ_OQ), _mm256_div_pd(grip_d, pole)));
        const __m256d force_d = _mm256_cvtps_pd(
            _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(n_d, load4d(b_force + i)), _mm256_cvtps_pd(force))));

        // The writes (line 6 read here) and the outputs.
        const __m256d in_d = load4d(input + i);
        const __m256d tap1_d = _mm256_cvtps_pd(tap1g);
        const __m256d tap5_d = _mm256_cvtps_pd(tap5);
        _mm_storeu_ps(write + 1 * LINE_LENGTH + i, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(tap0_d, force_d), in_d)));
        _mm_storeu_ps(write + 2 * LINE_LENGTH + i, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(tap3_d, force_d), in_d)));
        _mm_storeu_ps(write + 0 * LINE_LENGTH + i, _mm_xor_ps(tap2g, sign));
        _mm_storeu_ps(write + 3 * LINE_LENGTH + i,
                      _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(tap5_d, minus_half), tap1_d)));
        _mm_storeu_ps(write + 4 * LINE_LENGTH + i, _mm_sub_ps(tap1g, tap5));

        const __m256d tap4_d = _mm256_cvtps_pd(tap4g);
        const __m256d tap7_d = _mm256_cvtps_pd(tap7);
        const __m256d bridge_drive = _mm256_mul_pd(tap4_d, bridge_weight);
        const __m256d drive6 = _mm256_add_pd(bridge_drive, tap7_d);
        const __m128 feed6 = _mm_loadu_ps(r_feed + i);
        __m256d tap6_d;
        __m256d junction_d;
        if (kNearTap6) {
            // Sample t+1's second tap is what sample t writes into line 6: lane after lane.
            const __m256d first = load4d(space6 + i);
            const __m128d coef2 = _mm256_castpd256_pd128(coef);
            __m128d tap6_low, tap6_high, junction_low, junction_high;
            const __m128 written_low = nearSpace2(_mm256_castpd256_pd128(first), feed6,
                                                  _mm256_castpd256_pd128(tap7_d), _mm256_castpd256_pd128(drive6),
                                                  coef2, written6, tap6_low, junction_low);
            const __m128 written_high =
                nearSpace2(_mm256_extractf128_pd(first, 1), _mm_movehl_ps(feed6, feed6),
                           _mm256_extractf128_pd(tap7_d, 1), _mm256_extractf128_pd(drive6, 1), coef2, written6,
                           tap6_high, junction_high);
            _mm_storeu_ps(write + 6 * LINE_LENGTH + i, _mm_movelh_ps(written_low, written_high));
            tap6_d = _mm256_set_m128d(tap6_high, tap6_low);
            junction_d = _mm256_set_m128d(junction_high, junction_low);
        } else {
            const __m128 tap6_raw = _mm256_cvtpd_ps(
                _mm256_mul_pd(_mm256_add_pd(load4d(space6 + i), load4d(space6b + i)), minus_half));
            tap6_d = _mm256_cvtps_pd(_mm_mul_ps(feed6, tap6_raw));
            junction_d = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(tap6_d, tap7_d), coef)));
            _mm_storeu_ps(write + 6 * LINE_LENGTH + i, _mm256_cvtpd_ps(_mm256_add_pd(drive6, junction_d)));
        }
        _mm_storeu_ps(write + 5 * LINE_LENGTH + i,
                      _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(tap6_d, tap7_d), bridge_weight), tap4_d)));
        _mm_storeu_ps(write + 7 * LINE_LENGTH + i,
                      _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(bridge_drive, tap6_d), junction_d)));

        _mm_storeu_ps(out + i, tap1g);
        _mm_storeu_ps(r_out + i, tap7);

        if (keep != nullptr && q == count - 1) {
            // The fourth sample's values, as the fields keep them.
            alignas(16) float f[6][4];
            alignas(32) double v[6][4];
            _mm_store_ps(f[0], tap1g);
            _mm_store_ps(f[1], tap2g);
            _mm_store_ps(f[2], tap4g);
            _mm_store_ps(f[3], tap5);
            _mm_store_ps(f[4], tap7);
            _mm_store_ps(f[5], diff);
            _mm256_store_pd(v[0], tap0_d);
            _mm256_store_pd(v[1], tap3_d);
            _mm256_store_pd(v[2], tap6_d);
            _mm256_store_pd(v[3], grip_d);
            _mm256_store_pd(v[4], force_d);
            _mm256_store_pd(v[5], junction_d);
            keep->tap0 = static_cast<float>(v[0][3]);
            keep->tap1 = f[0][3];
            keep->tap2 = f[1][3];
            keep->tap3 = static_cast<float>(v[1][3]);
            keep->tap4 = f[2][3];
            keep->tap5 = f[3][3];
            keep->tap6 = static_cast<float>(v[2][3]);
            keep->tap7 = f[4][3];
            keep->bow_diff = f[5][3];
            keep->bow_grip = static_cast<float>(v[3][3]);
            keep->bow_force = static_cast<float>(v[4][3]);
            keep->junction = static_cast<float>(v[5][3]);
        }
    }
    w_io = (w + 4 * count) & MASK;
    f_io.tap3 = static_cast<float>(_mm_cvtsd_f64(tap3_prev));
    f_io.tap5 = static_cast<float>(_mm_cvtsd_f64(tap57_prev));
    f_io.tap7 = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(tap57_prev, tap57_prev)));
}

#undef VARLO_AVX2

#endif

// Samples s to end - 1 at one geometry; the fields are left as they were.
inline void run(float* lines, int32_t& w, const Geometry& g, Filters& f, const Streams& in, int32_t s,
                int32_t end, Sample* keep, bool with_quads) {
#if VARLO_QUADS
    if (with_quads && g.far_int >= 4 && g.near_int >= 4 && g.bridge_int >= 4 && g.space1 >= 4 && g.space2 >= 4 &&
        g.space2b >= 4 && (g.space1b >= 4 || g.space1b == 1)) {
        while (end - s >= 4) {
            const int32_t count = std::min((end - s) / 4, quadsBeforeWrap(w, g));
            if (count == 0) {
                step(lines, w, g, f, in, s);
                w = (w + 1) & MASK;
                ++s;
            } else {
                Sample* const last = s + 4 * count == end ? keep : nullptr;
                if (g.space1b == 1) {
                    quads<true>(lines, w, g, f, in, s, count, last);
                } else {
                    quads<false>(lines, w, g, f, in, s, count, last);
                }
                s += 4 * count;
            }
        }
    }
#else
    (void)with_quads;
#endif
#if VARLO_PAIRS
    if (g.far_int >= 2 && g.near_int >= 2 && g.bridge_int >= 2 && g.space1 >= 2 && g.space2 >= 2 &&
        g.space2b >= 2) {
        while (end - s >= 2) {
            const int32_t count = std::min((end - s) / 2, pairsBeforeWrap(w, g));
            if (count == 0) {
                step(lines, w, g, f, in, s);
                w = (w + 1) & MASK;
                ++s;
            } else {
                Sample* const last = s + 2 * count == end ? keep : nullptr;
                const bool overlapped = g.far_int >= 4 && g.near_int >= 4 && g.bridge_int >= 4 && g.space2 >= 4 &&
                                        g.space2b >= 4;
                // Holding needs more registers than the 32-bit build's eight: it would spill.
#if defined(__x86_64__)
                const bool hold_far = overlapped && g.far_int >= 5 && g.bridge_int >= 5;
                const bool hold_near = overlapped && g.near_int >= 5;
#else
                const bool hold_far = false;
                const bool hold_near = false;
#endif
                auto go = [&](auto near_tap6) {
                    constexpr bool kNear = decltype(near_tap6)::value;
                    if (!overlapped) {
                        pairs<kNear, false, false, false>(lines, w, g, f, in, s, count, last);
                    } else if (hold_far) {
                        hold_near ? pairs<kNear, true, true, true>(lines, w, g, f, in, s, count, last)
                                  : pairs<kNear, true, true, false>(lines, w, g, f, in, s, count, last);
                    } else {
                        hold_near ? pairs<kNear, true, false, true>(lines, w, g, f, in, s, count, last)
                                  : pairs<kNear, true, false, false>(lines, w, g, f, in, s, count, last);
                    }
                };
                if (g.space1b == 1) {
                    go(std::true_type{});
                } else {
                    go(std::false_type{});
                }
                s += 2 * count;
            }
        }
    }
#endif
    for (; s < end; ++s) {
        const Sample v = step(lines, w, g, f, in, s);
        if (keep != nullptr && s == end - 1) *keep = v;
        w = (w + 1) & MASK;
    }
}

// The first sample from `from` on, up to `end`, at which a watched pin's bits differ
// from its last-seen value; `end` if there is none.
inline int32_t firstDifference(const float* const watched[5], const uint32_t last[5], int32_t from, int32_t end) {
    int32_t s = from;
#if VARLO_PAIRS
    const __m128i last0 = _mm_set1_epi32(static_cast<int32_t>(last[0]));
    const __m128i last1 = _mm_set1_epi32(static_cast<int32_t>(last[1]));
    const __m128i last2 = _mm_set1_epi32(static_cast<int32_t>(last[2]));
    const __m128i last3 = _mm_set1_epi32(static_cast<int32_t>(last[3]));
    const __m128i last4 = _mm_set1_epi32(static_cast<int32_t>(last[4]));
    for (; s + 4 <= end; s += 4) {
        auto same = [s](const float* stream, __m128i value) {
            return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + s)), value);
        };
        const __m128i all = _mm_and_si128(
            _mm_and_si128(_mm_and_si128(same(watched[0], last0), same(watched[1], last1)),
                          _mm_and_si128(same(watched[2], last2), same(watched[3], last3))),
            same(watched[4], last4));
        const int mask = _mm_movemask_ps(_mm_castsi128_ps(all));
        if (mask != 0xF) return s + __builtin_ctz(static_cast<unsigned>(~mask));
    }
#endif
    for (; s < end; ++s) {
        const uint32_t changed = (bitsOf(watched[0][s]) ^ last[0]) | (bitsOf(watched[1][s]) ^ last[1]) |
                                 (bitsOf(watched[2][s]) ^ last[2]) | (bitsOf(watched[3][s]) ^ last[3]) |
                                 (bitsOf(watched[4][s]) ^ last[4]);
        if (changed != 0) return s;
    }
    return end;
}

// The loop as first written, for write positions that are not all equal (only a caller
// that set the public fields can make them so): every line at its own position.
void processEachLine(Module& m, const Streams& in, int32_t sample_count) {
    float* const line0 = m.m_delay_lines[0];
    float* const line1 = m.m_delay_lines[1];
    float* const line2 = m.m_delay_lines[2];
    float* const line3 = m.m_delay_lines[3];
    float* const line4 = m.m_delay_lines[4];
    float* const line5 = m.m_delay_lines[5];
    float* const line6 = m.m_delay_lines[6];
    float* const line7 = m.m_delay_lines[7];
    auto wrapped = [](int32_t position) { return position < 0 ? position + WRAP : position; };

    for (int32_t s = 0; s < sample_count; ++s) {
        m.updateStringLengths(in.pitch[s], in.b_pos[s], in.s_lpf[s]);
        m.updateBridgeAndSpace(in.br_len[s], in.r_len[s], in.r_ratio[s]);

        m.m_far_read = m.m_far_write - m.m_far_int;
        m.m_near_read = m.m_near_write - m.m_near_int;
        m.m_bridge_read = m.m_bridge_write - m.m_bridge_int;
        m.m_space1_read = wrapped(m.m_space1_write - m.m_space1_len);
        m.m_space2_read = wrapped(m.m_space2_write - m.m_space2_len);
        m.m_space1_read2 = wrapped(m.m_space1_write - m.m_space1_len2);
        m.m_space2_read2 = wrapped(m.m_space2_write - m.m_space2_len2);
        m.m_far_read_old = wrapped(m.m_far_read - 1);
        m.m_near_read_old = wrapped(m.m_near_read - 1);
        m.m_bridge_read_old = wrapped(m.m_bridge_read - 1);
        m.m_far_read = wrapped(m.m_far_read);
        m.m_near_read = wrapped(m.m_near_read);
        m.m_bridge_read = wrapped(m.m_bridge_read);

        m.m_tap0 = interpolate(line0, m.m_far_read_old, m.m_far_read, m.m_far_frac);
        m.m_tap1 = interpolate(line1, m.m_near_read_old, m.m_near_read, m.m_near_frac);
        m.m_tap2 = interpolate(line2, m.m_far_read_old, m.m_far_read, m.m_far_frac);
        m.m_tap3 = interpolate(line3, m.m_near_read_old, m.m_near_read, m.m_near_frac);
        m.m_tap4 = interpolate(line4, m.m_bridge_read_old, m.m_bridge_read, m.m_bridge_frac);
        m.m_tap5 = interpolate(line5, m.m_bridge_read_old, m.m_bridge_read, m.m_bridge_frac);
        m.m_tap6 = static_cast<float>((d(line6[m.m_space1_read]) + d(line6[m.m_space1_read2])) * -0.5);
        m.m_tap7 = static_cast<float>((d(line7[m.m_space2_read]) + d(line7[m.m_space2_read2])) * -0.5);

        m.m_tap4 = numeric::clamp(m.m_tap4, -1.0f, 1.0f);

        m.m_tap3 = lowPass(m.m_tap3, m.m_tap3_prev, in.s_lpf[s]);
        m.m_tap5 = lowPass(m.m_tap5, m.m_tap5_prev, in.br_lpf[s]);
        m.m_tap7 = lowPass(m.m_tap7, m.m_tap7_prev, in.r_lpf[s]);
        m.m_tap3_prev = m.m_tap3;
        m.m_tap5_prev = m.m_tap5;
        m.m_tap7_prev = m.m_tap7;

        m.m_tap0 = flushTiny(m.m_tap0);
        m.m_tap5 = flushTiny(m.m_tap5);
        m.m_tap7 = flushTiny(m.m_tap7);

        m.m_tap1 = in.s_feed[s] * m.m_tap1;
        m.m_tap2 = in.s_feed[s] * m.m_tap2;
        m.m_tap4 = in.br_feed[s] * m.m_tap4;
        m.m_tap6 = in.r_feed[s] * m.m_tap6;

        Sample v;
        bow(in.b_vel[s], in.b_grip[s], in.s_imped[s], in.b_force[s], m.m_tap0, m.m_tap3, v);
        m.m_bow_diff = v.bow_diff;
        m.m_bow_grip = v.bow_grip;
        m.m_bow_force = v.bow_force;

        const double input = d(in.in[s]);
        line1[m.m_near_write] = static_cast<float>(d(m.m_tap0) + d(m.m_bow_force) + input);
        line2[m.m_far_write] = static_cast<float>(d(m.m_tap3) + d(m.m_bow_force) + input);
        line0[m.m_far_write] = -m.m_tap2;
        line3[m.m_near_write] = static_cast<float>(d(m.m_tap5) * -0.5 - d(m.m_tap1));
        line4[m.m_bridge_write] = m.m_tap1 - m.m_tap5;
        line5[m.m_bridge_write] = static_cast<float>((d(m.m_tap6) + d(m.m_tap7)) * BRIDGE_WEIGHT - d(m.m_tap4));
        m.m_junction = static_cast<float>((d(m.m_tap6) - d(m.m_tap7)) * d(m.m_space_coef));
        line6[m.m_space1_write] = static_cast<float>(d(m.m_tap4) * BRIDGE_WEIGHT + d(m.m_tap7) + d(m.m_junction));
        line7[m.m_space2_write] = static_cast<float>(d(m.m_tap4) * BRIDGE_WEIGHT + d(m.m_tap6) + d(m.m_junction));

        in.out[s] = m.m_tap1;
        in.r_out[s] = m.m_tap7;

        m.m_far_write = (m.m_far_write + 1) % WRAP;
        m.m_near_write = (m.m_near_write + 1) % WRAP;
        m.m_bridge_write = (m.m_bridge_write + 1) % WRAP;
        m.m_space1_write = (m.m_space1_write + 1) % WRAP;
        m.m_space2_write = (m.m_space2_write + 1) % WRAP;
    }
}

} // namespace

// The loop's paths, for the module and for tests that hold each path to the reference.
namespace string_model_loop {

bool quadsAvailable();
void processString(Module& m, int32_t buffer_offset, int32_t sample_count, bool with_quads);

// Whether this CPU runs the four-sample path (AVX2).
bool quadsAvailable() {
#if VARLO_QUADS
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

void processString(Module& m, int32_t buffer_offset, int32_t sample_count, bool with_quads) {
    if (sample_count <= 0) return;

    const Streams in{m.m_pin_b_force + buffer_offset, m.m_pin_b_vel + buffer_offset,   m.m_pin_b_grip + buffer_offset,
                     m.m_pin_b_pos + buffer_offset,   m.m_pin_pitch + buffer_offset,   m.m_pin_in + buffer_offset,
                     m.m_pin_s_feed + buffer_offset,  m.m_pin_s_lpf + buffer_offset,   m.m_pin_br_feed + buffer_offset,
                     m.m_pin_br_lpf + buffer_offset,  m.m_pin_r_feed + buffer_offset,  m.m_pin_r_lpf + buffer_offset,
                     m.m_pin_br_len + buffer_offset,  m.m_pin_r_len + buffer_offset,   m.m_pin_r_ratio + buffer_offset,
                     m.m_pin_s_imped + buffer_offset, m.m_pin_out + buffer_offset,     m.m_pin_r_out + buffer_offset};

    if (m.m_near_write != m.m_far_write || m.m_bridge_write != m.m_far_write || m.m_space1_write != m.m_far_write ||
        m.m_space2_write != m.m_far_write || static_cast<uint32_t>(m.m_far_write) > static_cast<uint32_t>(MASK)) {
        processEachLine(m, in, sample_count);
        return;
    }

    float* const lines = m.m_delay_lines[0];
    int32_t w = m.m_far_write;
    Filters f{m.m_tap3_prev, m.m_tap5_prev, m.m_tap7_prev};
    const float* const watched[5] = {in.pitch, in.b_pos, in.br_len, in.r_len, in.r_ratio};
    uint32_t last[5];
    Geometry g;
    auto mapped = [&] {
        g = Geometry{m.m_far_int,   m.m_near_int,  m.m_bridge_int, m.m_space1_len, m.m_space2_len,      m.m_space1_len2,
                     m.m_space2_len2, d(m.m_far_frac), d(m.m_near_frac), d(m.m_bridge_frac), d(m.m_space_coef)};
        last[0] = bitsOf(m.m_last_pitch);
        last[1] = bitsOf(m.m_last_bow_pos);
        last[2] = bitsOf(m.m_last_bridge_len);
        last[3] = bitsOf(m.m_last_space_len);
        last[4] = bitsOf(m.m_last_space_ratio);
    };
    mapped();

    // Runs of samples whose watched bits equal the last-seen ones; each starts with the
    // exact checks of the mapping where the bits differ. The block's last sample leaves
    // its values in the fields.
    Sample v{};
    int32_t s = 0;
    for (;;) {
        if (firstDifference(watched, last, s, s + 1) == s) {
            m.updateStringLengths(in.pitch[s], in.b_pos[s], in.s_lpf[s]);
            m.updateBridgeAndSpace(in.br_len[s], in.r_len[s], in.r_ratio[s]);
            mapped();
        }
        const int32_t end = firstDifference(watched, last, s + 1, sample_count);
        if (end == sample_count) {
            run(lines, w, g, f, in, s, sample_count, &v, with_quads);
            break;
        }
        run(lines, w, g, f, in, s, end, nullptr, with_quads);
        s = end;
    }

    const int32_t at = (w - 1) & MASK; // the last sample's write position
    m.m_far_read = (at - g.far_int) & MASK;
    m.m_far_read_old = (at - g.far_int - 1) & MASK;
    m.m_near_read = (at - g.near_int) & MASK;
    m.m_near_read_old = (at - g.near_int - 1) & MASK;
    m.m_bridge_read = (at - g.bridge_int) & MASK;
    m.m_bridge_read_old = (at - g.bridge_int - 1) & MASK;
    m.m_space1_read = (at - g.space1) & MASK;
    m.m_space2_read = (at - g.space2) & MASK;
    m.m_space1_read2 = (at - g.space1b) & MASK;
    m.m_space2_read2 = (at - g.space2b) & MASK;
    m.m_tap0 = v.tap0;
    m.m_tap1 = v.tap1;
    m.m_tap2 = v.tap2;
    m.m_tap3 = v.tap3;
    m.m_tap4 = v.tap4;
    m.m_tap5 = v.tap5;
    m.m_tap6 = v.tap6;
    m.m_tap7 = v.tap7;
    m.m_tap3_prev = f.tap3;
    m.m_tap5_prev = f.tap5;
    m.m_tap7_prev = f.tap7;
    m.m_bow_diff = v.bow_diff;
    m.m_bow_grip = v.bow_grip;
    m.m_bow_force = v.bow_force;
    m.m_junction = v.junction;
    m.m_far_write = w;
    m.m_near_write = w;
    m.m_bridge_write = w;
    m.m_space1_write = w;
    m.m_space2_write = w;
}

} // namespace string_model_loop

void Module::processString(int32_t buffer_offset, int32_t sample_count) {
    string_model_loop::processString(*this, buffer_offset, sample_count, string_model_loop::quadsAvailable());
}
