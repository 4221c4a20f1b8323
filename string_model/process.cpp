// The per-sample waveguide: taps, bridge clip, filters, flush, gains, bow, writes.
//
// The arithmetic is fixed to the bit; the speed comes from how it is laid out:
// - The mapping runs ahead of the loop, a chunk of up to 64 samples at a time, and leaves
//   the geometry (integer distances, fractions, junction coefficient) of the chunk's
//   samples in a table (ChunkGeometry). The mapping of a sample depends only on that
//   sample's watched values and on what the samples before it left, never on the waves.
// - Each check runs only where its pins' bits differ from the sample before's: equal
//   bits do again what they did there. Once the string's or the bridge's pins have moved
//   twice in a chunk, what their values map to is worked out for the rest of the chunk in
//   lanes (the candidates), and the checks take it from there; while "pitch" alone moves
//   at every sample (a vibrato, a glide) the candidates are the geometry.
// - The step is written once, over a lane type: one sample (plain double arithmetic),
//   two (SSE2 packed double) or four (AVX2 packed double). Every lane has its own
//   geometry. A lane type's operations are single IEEE operations, so a packed
//   operation rounds each lane exactly as the plain one does.
// - Lanes can go at once when every read distance is at least the lane count: then no
//   lane reads what another lane of the same step writes. The three one-pole filters,
//   and the resonant space's first section when its second tap is nearer than that,
//   depend on the sample before; they go lane after lane.
// - Where the lanes' integer distances are equal and no read crosses a line's end, each
//   line is read with one load of consecutive samples; elsewhere lane by lane. Steps of
//   one geometry overlap: the front of one, the bow of the next, the back of the third.
// - A single IEEE operation on float operands, rounded to float, gives the same bits as
//   the operation in double rounded to float (double has more than twice float's
//   precision), so those steps run in float; formulas of several operations stay in
//   double with a rounding at every store, as written. Forms that look simplifiable are
//   not: y = x - (x - y') * c is not (1 - c) * x + c * y', (x + eps) - eps is not x.
//
// This file is compiled twice: as itself, for the plain and the two-sample lanes and the
// entry points, and with AVX2 enabled (process_avx2.cpp) for the four-sample lanes only.
#include <string.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "string_model/loop.h"
#include "string_model/mapping.h"
#include "string_model/module.h"
#include "string_model/numeric.h"
#include "string_model/pow2_fast_table.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <emmintrin.h>
#define VARLO_SSE2 1
#else
#define VARLO_SSE2 0
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define VARLO_NEON 1
#else
#define VARLO_NEON 0
#endif

// Two-sample lanes: SSE2 on x86, Advanced SIMD (NEON) on AArch64.
#define VARLO_PAIRS (VARLO_SSE2 || VARLO_NEON)

#if defined(VARLO_QUAD_UNIT)
#if !defined(__AVX2__) || defined(__FMA__)
#error "the four-sample lanes are built with AVX2 and without FMA"
#endif
#include <immintrin.h>
#endif

#if defined(__GNUC__)
#define ALWAYS_INLINE __attribute__((always_inline))
// Loops over the lanes, unrolled so that each lane's values stay in registers.
#define VARLO_EACH_LANE _Pragma("GCC unroll 4")
#else
#define ALWAYS_INLINE
#define VARLO_EACH_LANE
#endif

namespace string_model_loop {
namespace detail {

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

// What one sample leaves in the fields.
struct Sample {
    float tap0, tap1, tap2, tap3, tap4, tap5, tap6, tap7;
    float bow_diff, bow_grip, bow_force, junction;
};

// Properties of a geometry, for choosing how lanes may go.
enum : uint8_t {
    APART_2 = 1,         // every read distance but the first section's second is 2 or more
    APART_4 = 2,         // ... 4 or more
    SECOND6_APART_2 = 4, // the first section's second distance is 2 or more
    SECOND6_APART_4 = 8, // ... 4 or more
    APART_8 = 16,        // every read distance but the first section's second is 8 or more
};

// Flags of a sample's geometry beside the distances themselves.
enum : uint8_t {
    SAME_DISTANCES = 32, // the integer distances of the sample before, unchanged
    SECOND6_AT_ONE = 64, // the first section's second distance is 1
};

// The geometry of the samples of a chunk of a block, in segments: a steady one is a run of
// at least STEADY samples that share one geometry (a run starts where a watched pin's bits
// change), written only for its first sample; the samples of any other segment
// each have their geometry written.
struct ChunkGeometry {
    static constexpr int32_t SIZE = 64;
    static constexpr int32_t STEADY = 8; // twice the widest lanes
    int32_t far_int[SIZE], near_int[SIZE], bridge_int[SIZE], space1[SIZE], space2[SIZE], space1b[SIZE], space2b[SIZE];
    double far_frac[SIZE], near_frac[SIZE], bridge_frac[SIZE], coef[SIZE];
    int32_t flags[SIZE]; // the apart flags and those above (as wide as the distances: filled as they are)
    int32_t segments;
    int32_t segment_start[SIZE + 1]; // segment i: from segment_start[i] to segment_start[i + 1]
    bool steady[SIZE];

    // The integer distances of chunk index i.
    ALWAYS_INLINE void setDistances(int32_t i, int32_t far, int32_t near, int32_t bridge, int32_t first,
                                    int32_t second, int32_t first_b, int32_t second_b) {
        far_int[i] = far;
        near_int[i] = near;
        bridge_int[i] = bridge;
        space1[i] = first;
        space2[i] = second;
        space1b[i] = first_b;
        space2b[i] = second_b;
    }

    // Samples c to e - 1 form a run (or, with `own`, samples that each have their own
    // geometry written).
    ALWAYS_INLINE void addRun(int32_t c, int32_t e, bool own = false) {
        const bool is_steady = !own && e - c >= STEADY;
        if (segments > 0 && !is_steady && !steady[segments - 1]) {
            segment_start[segments] = e; // one more in the segment before
            return;
        }
        segment_start[segments] = c;
        steady[segments] = is_steady;
        segment_start[++segments] = e;
    }
};

// The geometry of L::N consecutive samples of a chunk: lane k's values at index k (the
// chunk and an index rather than a pointer for each: an index into the chunk is part of
// each load's address).
template <int32_t N>
struct LaneGeometry {
    const ChunkGeometry& chunk;
    int32_t c;
    // For steps of one set of integer distances from write position w0 on that read across
    // no line's end: the first lane's read position of each tap less the write position,
    // the same for every step (set by steadyFrom).
    struct Offsets { // as wide as a pointer: added to the write position, an index as it is
        ptrdiff_t far_at = 0, near_at = 0, bridge_at = 0, space1_at = 0, space2_at = 0, space1b_at = 0, space2b_at = 0;
    } at;

    LaneGeometry(const ChunkGeometry& g, int32_t index) : chunk(g), c(index) {}
    const int32_t* far_int() const { return chunk.far_int + c; }
    const int32_t* near_int() const { return chunk.near_int + c; }
    const int32_t* bridge_int() const { return chunk.bridge_int + c; }
    const int32_t* space1() const { return chunk.space1 + c; }
    const int32_t* space2() const { return chunk.space2 + c; }
    const int32_t* space1b() const { return chunk.space1b + c; }
    const int32_t* space2b() const { return chunk.space2b + c; }
    const double* far_frac() const { return chunk.far_frac + c; }
    const double* near_frac() const { return chunk.near_frac + c; }
    const double* bridge_frac() const { return chunk.bridge_frac + c; }
    const double* coef() const { return chunk.coef + c; }
};

// The loop's state while it runs: kept in locals, stored into the fields once a block.
struct Loop {
    float* lines; // line n starts at lines + n * LINE_LENGTH
    int32_t w;    // every line's write position
    // The filters' memories and what the sample before wrote into line 6: floats, kept
    // as doubles (exactly) so that each is converted once.
    double tap3_prev, tap5_prev, tap7_prev;
    double written6;
    Streams in;
};

// The string's geometry for each sample of a chunk as a change of "pitch" at that sample
// would make it (the mapping of "pitch", "s.lpf" and "b.pos" of that sample alone).
// Kept field by field, as the lanes compute them and as a chunk's geometry takes them.
struct StringCandidates {
    static constexpr int32_t SIZE = ChunkGeometry::SIZE;
    float string_len[SIZE], far_len[SIZE], near_len[SIZE];
    double far_frac[SIZE], near_frac[SIZE]; // floats, held as doubles (exactly)
    int32_t far_int[SIZE], near_int[SIZE];

    mapping::Candidate at(int32_t i) const {
        return {string_len[i],
                {far_len[i], near_len[i], static_cast<float>(far_frac[i]), static_cast<float>(near_frac[i]),
                 far_int[i], near_int[i]}};
    }
    void set(int32_t i, const mapping::Candidate& c) {
        string_len[i] = c.string_len;
        far_len[i] = c.split.far_len;
        near_len[i] = c.split.near_len;
        far_frac[i] = static_cast<double>(c.split.far_frac);
        near_frac[i] = static_cast<double>(c.split.near_frac);
        far_int[i] = c.split.far_int;
        near_int[i] = c.split.near_int;
    }
};

// The same for the bridge and the resonant space.
struct SpaceCandidates {
    static constexpr int32_t SIZE = ChunkGeometry::SIZE;
    float bridge_len[SIZE], space_base_len[SIZE];
    double bridge_frac[SIZE], space_coef[SIZE]; // floats, held as doubles (exactly)
    int32_t bridge_int[SIZE], space1_len[SIZE], space2_len[SIZE], space1_len2[SIZE], space2_len2[SIZE];

    mapping::Space at(int32_t i) const {
        return {bridge_len[i],    static_cast<float>(bridge_frac[i]), space_base_len[i], static_cast<float>(space_coef[i]),
                bridge_int[i],    space1_len[i],                      space2_len[i],     space1_len2[i],
                space2_len2[i]};
    }
    void set(int32_t i, const mapping::Space& g) {
        bridge_len[i] = g.bridge_len;
        space_base_len[i] = g.space_base_len;
        bridge_frac[i] = static_cast<double>(g.bridge_frac);
        space_coef[i] = static_cast<double>(g.space_coef);
        bridge_int[i] = g.bridge_int;
        space1_len[i] = g.space1_len;
        space2_len[i] = g.space2_len;
        space1_len2[i] = g.space1_len2;
        space2_len2[i] = g.space2_len2;
    }
};

void spaceCandidatesQuads(float sample_rate, const float* bridge_len, const float* space_len, const float* space_ratio,
                          int32_t count, SpaceCandidates& out);

// The candidates of `count` samples (at most a chunk) from the streams' first sample on,
// four at a time.
void stringCandidatesQuads(float sample_rate, const float* pitch, const float* bow_pos, const float* string_lpf,
                           int32_t count, StringCandidates& out);

// `count` samples from stream sample s on, at chunk index c on, four at a time where the
// geometry allows it; the sample at `keep_at` (a chunk index) leaves its values in *keep.
void runQuads(Loop& loop, const ChunkGeometry& g, int32_t s, int32_t keep_at, Sample* keep);

// How many of the `count` samples of the five streams (a multiple of 8 from the first on)
// hold the given bits, eight at a time: up to the first eight where one does not.
int32_t heldQuads(const float* const streams[5], const uint32_t bits[5], int32_t count);

} // namespace detail
} // namespace string_model_loop

using namespace string_model_loop::detail;

namespace {

constexpr int32_t MASK = LINE_LENGTH - 1; // for positions from -8192 to 8191, p & MASK is p wrapped once
static_assert(MASK < 32768, "the lanes hold integer parts to the line in 16 bits");
constexpr double BRIDGE_WEIGHT = static_cast<double>(0.7f);
constexpr float EPSILON = 1e-18f; // 1.000000045813705e-18

inline double d(float x) { return static_cast<double>(x); }

// ---------------------------------------------------------------------------------------
// Lane types. D: doubles, F: floats, I: 32-bit integers, one of each per lane.

// |toInt(x)| saturated, as numeric::magnitude: NaN gives 0, beyond the 32-bit range
// (and -2^31 itself) 2^31 - 1.
inline int32_t magnitude(float x) {
#if VARLO_SSE2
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

#if VARLO_SSE2
// A bit for each of the four lanes that is finite.
inline int finiteBits(__m128 x) {
    const __m128 magnitude = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    return _mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(HUGE_VALF)));
}

// The four lanes' outputs of a one-pole filter with a coefficient of +0.0 for finite
// inputs x, the output before lane 0 having the sign `negative` (see Plain's
// passedByZeroCoefficient): x, but each lane that is -0.0 takes the sign of the nearest
// lane before it that is not, or the output before's, found in two steps of one and two
// lanes. `lanes` masks the bytes of the lanes that count.
inline __m128 passedByZero(__m128 x, bool negative, int lanes) {
    const __m128i sign_bit = _mm_set1_epi32(INT32_MIN);
    const __m128i bits = _mm_castps_si128(x);
    const __m128i minus_zero = _mm_cmpeq_epi32(bits, sign_bit);
    if ((_mm_movemask_epi8(minus_zero) & lanes) == 0) return x;
    auto select = [](__m128i mask, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); };
    const __m128i before = negative ? sign_bit : _mm_setzero_si128();
    __m128i sign = _mm_and_si128(bits, sign_bit);
    // Still looking: a lane that is -0.0, and then one whose lanes before are as well.
    __m128i looking = minus_zero;
    sign = select(looking, _mm_or_si128(_mm_slli_si128(sign, 4), _mm_srli_si128(before, 12)), sign);
    looking = _mm_and_si128(looking, _mm_slli_si128(looking, 4));
    sign = select(looking, _mm_or_si128(_mm_slli_si128(sign, 8), _mm_srli_si128(before, 8)), sign);
    looking = _mm_and_si128(looking, _mm_slli_si128(looking, 8));
    sign = select(looking, before, sign);
    return _mm_castsi128_ps(select(minus_zero, sign, bits));
}
#endif

// Two one-pole filters side by side, one recurrence in each half: two doubles.
#if VARLO_SSE2
using FilterPair = __m128d;
inline FilterPair filterPair(double a, double b) { return _mm_setr_pd(a, b); }
inline double first(FilterPair x) { return _mm_cvtsd_f64(x); }
inline double second(FilterPair x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
// y = x - (x - previous) * c in each half, rounded to float and back (exact).
inline FilterPair lowPassPair(FilterPair x, FilterPair previous, FilterPair c) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_sub_pd(x, _mm_mul_pd(_mm_sub_pd(x, previous), c))));
}
#elif VARLO_NEON
using FilterPair = float64x2_t;
inline FilterPair filterPair(double a, double b) { return vsetq_lane_f64(b, vdupq_n_f64(a), 1); }
inline double first(FilterPair x) { return vgetq_lane_f64(x, 0); }
inline double second(FilterPair x) { return vgetq_lane_f64(x, 1); }
inline FilterPair lowPassPair(FilterPair x, FilterPair previous, FilterPair c) {
    return vcvt_f64_f32(vcvt_f32_f64(vsubq_f64(x, vmulq_f64(vsubq_f64(x, previous), c))));
}
#else
struct FilterPair {
    double a, b;
};
inline FilterPair filterPair(double a, double b) { return {a, b}; }
inline double first(FilterPair x) { return x.a; }
inline double second(FilterPair x) { return x.b; }
inline FilterPair lowPassPair(FilterPair x, FilterPair previous, FilterPair c) {
    return {d(static_cast<float>(x.a - (x.a - previous.a) * c.a)), d(static_cast<float>(x.b - (x.b - previous.b) * c.b))};
}
#endif

// What the loop carries from step to step, in locals so that it stays in registers: the
// write position, the filters' memories (floats, kept as doubles) and what the sample
// before wrote into line 6.
struct Carried {
    int32_t w;
    double tap3_prev;
    FilterPair tap57_prev; // the bridge's and the second section's, side by side
    double written6;
    // Every coefficient of the chunk's string filter is +0.0.
    bool string_passes;
};

struct Plain {
    static constexpr int32_t N = 1;
    using D = double;
    using F = float;
    using I = int32_t;

    static D set(double x) { return x; }
    static F loadF(const float* p) { return *p; }
    static D loadD(const float* p) { return d(*p); }
    static D gatherD(const float* line, const int32_t* at) { return d(line[at[0]]); }
    // The read positions of a tap, each lane from its own distance: the sample `distance`
    // back from write position w + lane and, with `old`, the one before it.
    static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        now[0] = (w - distance[0]) & MASK;
        if (old != nullptr) old[0] = (w - distance[0] - 1) & MASK;
    }
    static D loadFrac(const double* p) { return *p; }
    static void storeF(float* p, F x) { *p = x; }
    static void toArray(F x, float* a) { a[0] = x; }
    static void toArray(D x, double* a) { a[0] = x; }
    static D fromArray(const double* a) { return a[0]; }
    static float last(F x) { return x; }
    static bool allFinite(F x) { return std::isfinite(x); }
    // What a one-pole filter with a coefficient of +0.0 makes of finite inputs x after an
    // output whose sign is `negative`: x, but where x is -0.0 and the output before has no
    // sign, +0.0 (x - y' is then -y' or -0.0, its product with +0.0 a -0.0, and -0.0 less
    // -0.0 is +0.0). So a lane that is -0.0 takes the sign of the lane before's output.
    static F passedByZeroCoefficient(F x, bool negative) {
        uint32_t bits;
        memcpy(&bits, &x, sizeof bits);
        return bits == 0x80000000u && !negative ? 0.0f : x;
    }
    // Lane k of a and of b side by side, and back.
    static void pairLanes(D a, D b, FilterPair* pairs) { pairs[0] = filterPair(a, b); }
    static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        a = first(pairs[0]);
        b = second(pairs[0]);
    }

    static D add(D a, D b) { return a + b; }
    static D sub(D a, D b) { return a - b; }
    static D mul(D a, D b) { return a * b; }
    static D div(D a, D b) { return a / b; }
    static F toF(D x) { return static_cast<float>(x); }
    static D toD(F x) { return d(x); }
    static F addF(F a, F b) { return a + b; }
    static F subF(F a, F b) { return a - b; }
    static F mulF(F a, F b) { return a * b; }
    static F negF(F x) { return -x; }
    // -1 to 1, a NaN ending at -1.
    static F clampUnit(F x) { return numeric::clamp(x, -1.0f, 1.0f); }
    static I magnitudes(F x) { return magnitude(x); }
    // a > b ? x : y
    static F selectGreater(I a, I b, F x, F y) { return a > b ? x : y; }
    static D fromInt(I x) { return static_cast<double>(x); }
    static F floatOf(I x) { return static_cast<float>(x); }
    // value, or 0 where a and b are both 0
    static D zeroWhereBothZero(D a, D b, D value) { return a == 0.0 && b == 0.0 ? 0.0 : value; }
    // value, or 0 where a is 0
    static D zeroWhereZero(D a, D value) { return a == 0.0 ? 0.0 : value; }
};

#if VARLO_SSE2 && !defined(VARLO_QUAD_UNIT)

// Two lanes in the low halves of SSE2 registers.
struct Pairs {
    static constexpr int32_t N = 2;
    using D = __m128d;
    using F = __m128; // lanes 0 and 1
    using I = __m128i;

    static D set(double x) { return _mm_set1_pd(x); }
    static F loadF(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
    static D loadD(const float* p) { return _mm_cvtps_pd(loadF(p)); }
    static D gatherD(const float* line, const int32_t* at) { return _mm_set_pd(d(line[at[1]]), d(line[at[0]])); }
    static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        const __m128i at = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(w), _mm_setr_epi32(0, 1, 0, 0)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(distance)));
        const __m128i mask = _mm_set1_epi32(MASK);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(now), _mm_and_si128(at, mask));
        if (old != nullptr) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(old), _mm_and_si128(_mm_sub_epi32(at, _mm_set1_epi32(1)), mask));
        }
    }
    static D loadFrac(const double* p) { return _mm_loadu_pd(p); }
    static void storeF(float* p, F x) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(x)); }
    // Lanes to and from scalars, in registers (a vector load of values just stored one by
    // one would wait for the stores).
    static void toArray(F x, float* a) { storeF(a, x); }
    static void toArray(D x, double* a) { _mm_storeu_pd(a, x); }
    static D fromArray(const double* a) { return _mm_unpacklo_pd(_mm_set_sd(a[0]), _mm_set_sd(a[1])); }
    static float last(F x) { return _mm_cvtss_f32(_mm_shuffle_ps(x, x, 1)); }
    static bool allFinite(F x) { return (finiteBits(x) & 3) == 3; }
    static F passedByZeroCoefficient(F x, bool negative) { return passedByZero(x, negative, 0xFF); }
    static void pairLanes(D a, D b, FilterPair* pairs) {
        pairs[0] = _mm_unpacklo_pd(a, b);
        pairs[1] = _mm_unpackhi_pd(a, b);
    }
    static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        a = _mm_unpacklo_pd(pairs[0], pairs[1]);
        b = _mm_unpackhi_pd(pairs[0], pairs[1]);
    }

    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D div(D a, D b) { return _mm_div_pd(a, b); }
    static F toF(D x) { return _mm_cvtpd_ps(x); }
    static D toD(F x) { return _mm_cvtps_pd(x); }
    static F addF(F a, F b) { return _mm_add_ps(a, b); }
    static F subF(F a, F b) { return _mm_sub_ps(a, b); }
    static F mulF(F a, F b) { return _mm_mul_ps(a, b); }
    static F negF(F x) { return _mm_xor_ps(x, _mm_set1_ps(-0.0f)); }
    // maxps gives its second operand where either is NaN.
    static F clampUnit(F x) { return _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f)); }
    static I magnitudes(F x) {
        const __m128i i = _mm_cvttps_epi32(x);
        const __m128i sign = _mm_srai_epi32(i, 31);
        __m128i a = _mm_sub_epi32(_mm_xor_si128(i, sign), sign);
        a = _mm_sub_epi32(a, _mm_srli_epi32(a, 31));
        return _mm_and_si128(a, _mm_castps_si128(_mm_cmpord_ps(x, x)));
    }
    static F selectGreater(I a, I b, F x, F y) {
        const __m128 mask = _mm_castsi128_ps(_mm_cmpgt_epi32(a, b));
        return _mm_or_ps(_mm_and_ps(mask, x), _mm_andnot_ps(mask, y));
    }
    static D fromInt(I x) { return _mm_cvtepi32_pd(x); }
    static F floatOf(I x) { return _mm_cvtepi32_ps(x); }
    static D zeroWhereBothZero(D a, D b, D value) {
        const __m128d zero = _mm_setzero_pd();
        return _mm_andnot_pd(_mm_and_pd(_mm_cmpeq_pd(a, zero), _mm_cmpeq_pd(b, zero)), value);
    }
    static D zeroWhereZero(D a, D value) { return _mm_andnot_pd(_mm_cmpeq_pd(a, _mm_setzero_pd()), value); }

    // For the string's mapping: masks in double lanes, integers in the low 32-bit lanes.
    using M = __m128d;
    static M greaterOrEqual(D a, D b) { return _mm_cmpge_pd(a, b); }
    static M greater(D a, D b) { return _mm_cmpgt_pd(a, b); }
    static M less(D a, D b) { return _mm_cmplt_pd(a, b); }
    static M equal(D a, D b) { return _mm_cmpeq_pd(a, b); }
    static M both(M a, M b) { return _mm_and_pd(a, b); }
    static D select(M mask, D a, D b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
    static int32_t bits(M mask) { return _mm_movemask_pd(mask); }
    static D min(D a, D b) { return _mm_min_pd(a, b); }
    static D max(D a, D b) { return _mm_max_pd(a, b); }
    static I truncate(D x) { return _mm_cvttpd_epi32(x); }
    static I andI(I x, int32_t mask) { return _mm_and_si128(x, _mm_set1_epi32(mask)); }
    static I subI(I a, I b) { return _mm_sub_epi32(a, b); }
    // x held to 0..high, high below 2^15: SSE2 has no 32-bit min or max, so in 16 bits
    // after a saturating narrowing, and widened again (the result has no sign).
    static I clampI(I x, int32_t high) {
        __m128i narrow = _mm_packs_epi32(x, x);
        narrow = _mm_min_epi16(_mm_max_epi16(narrow, _mm_setzero_si128()), _mm_set1_epi16(static_cast<int16_t>(high)));
        return _mm_unpacklo_epi16(narrow, _mm_setzero_si128());
    }
    static I shiftRight9(I x) { return _mm_srai_epi32(x, 9); }
    static void storeI(int32_t* p, I x) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x); }
    static I loadI(const int32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
    // table[j].hi and table[j].lo of each lane.
    static D gatherHi(const pow2_table::Pair* table, I j) {
        return _mm_setr_pd(table[_mm_cvtsi128_si32(j)].hi, table[_mm_cvtsi128_si32(_mm_srli_si128(j, 4))].hi);
    }
    // 2^k for k in -1022..1023, from its bits.
    static D twoTo(I k) {
        const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(1023));
        return _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(biased, _mm_setzero_si128()), 52));
    }
};

#endif

#if VARLO_NEON

// Two lanes in AArch64's Advanced SIMD registers: doubles in float64x2_t, floats and
// integers in the 64-bit halves. Each operation is the IEEE operation of its scalar form
// (the module is built without contraction, so no multiply is fused into an add).
struct Pairs {
    static constexpr int32_t N = 2;
    using D = float64x2_t;
    using F = float32x2_t;
    using I = int32x2_t;

    static D set(double x) { return vdupq_n_f64(x); }
    static F loadF(const float* p) { return vld1_f32(p); }
    static D loadD(const float* p) { return vcvt_f64_f32(loadF(p)); }
    static D gatherD(const float* line, const int32_t* at) {
        return vsetq_lane_f64(d(line[at[1]]), vdupq_n_f64(d(line[at[0]])), 1);
    }
    static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        const int32x2_t lanes = vset_lane_s32(1, vdup_n_s32(0), 1);
        const int32x2_t at = vsub_s32(vadd_s32(vdup_n_s32(w), lanes), vld1_s32(distance));
        vst1_s32(now, vand_s32(at, vdup_n_s32(MASK)));
        if (old != nullptr) vst1_s32(old, vand_s32(vsub_s32(at, vdup_n_s32(1)), vdup_n_s32(MASK)));
    }
    static D loadFrac(const double* p) { return vld1q_f64(p); }
    static void storeF(float* p, F x) { vst1_f32(p, x); }
    static void toArray(F x, float* a) { vst1_f32(a, x); }
    static void toArray(D x, double* a) { vst1q_f64(a, x); }
    static D fromArray(const double* a) { return vld1q_f64(a); }
    static float last(F x) { return vget_lane_f32(x, 1); }
    static bool allFinite(F x) {
        return vget_lane_u64(vreinterpret_u64_u32(vcalt_f32(x, vdup_n_f32(HUGE_VALF))), 0) == ~0ull;
    }
    // As Plain's, lane 1 taking the sign of lane 0's output.
    static F passedByZeroCoefficient(F x, bool negative) {
        const uint32x2_t sign_bit = vdup_n_u32(0x80000000u);
        const uint32x2_t bits = vreinterpret_u32_f32(x);
        const uint32x2_t minus_zero = vceq_u32(bits, sign_bit);
        if (vget_lane_u64(vreinterpret_u64_u32(minus_zero), 0) == 0) return x;
        const uint32x2_t before = vdup_n_u32(negative ? 0x80000000u : 0u);
        uint32x2_t sign = vand_u32(bits, sign_bit);
        sign = vbsl_u32(minus_zero, vext_u32(before, sign, 1), sign); // lane 0 from before, 1 from 0
        // Lane 1 where both are -0.0: before's sign.
        sign = vbsl_u32(vand_u32(minus_zero, vext_u32(vdup_n_u32(0), minus_zero, 1)), before, sign);
        return vreinterpret_f32_u32(vbsl_u32(minus_zero, sign, bits));
    }
    static void pairLanes(D a, D b, FilterPair* pairs) {
        pairs[0] = vzip1q_f64(a, b);
        pairs[1] = vzip2q_f64(a, b);
    }
    static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        a = vzip1q_f64(pairs[0], pairs[1]);
        b = vzip2q_f64(pairs[0], pairs[1]);
    }

    static D add(D a, D b) { return vaddq_f64(a, b); }
    static D sub(D a, D b) { return vsubq_f64(a, b); }
    static D mul(D a, D b) { return vmulq_f64(a, b); }
    static D div(D a, D b) { return vdivq_f64(a, b); }
    static F toF(D x) { return vcvt_f32_f64(x); }
    static D toD(F x) { return vcvt_f64_f32(x); }
    static F addF(F a, F b) { return vadd_f32(a, b); }
    static F subF(F a, F b) { return vsub_f32(a, b); }
    static F mulF(F a, F b) { return vmul_f32(a, b); }
    static F negF(F x) { return vneg_f32(x); }
    // Unless x >= -1, -1 (NaN included); otherwise, if x > 1, 1.
    static F clampUnit(F x) {
        x = vbsl_f32(vcge_f32(x, vdup_n_f32(-1.0f)), x, vdup_n_f32(-1.0f));
        return vbsl_f32(vcgt_f32(x, vdup_n_f32(1.0f)), vdup_n_f32(1.0f), x);
    }
    // fcvtzs truncates and saturates, NaN giving 0: toInt; the saturating absolute value
    // then takes -2^31 to 2^31 - 1.
    static I magnitudes(F x) { return vqabs_s32(vcvt_s32_f32(x)); }
    static F selectGreater(I a, I b, F x, F y) { return vbsl_f32(vcgt_s32(a, b), x, y); }
    static D fromInt(I x) { return vcvtq_f64_s64(vmovl_s32(x)); }
    static F floatOf(I x) { return vcvt_f32_s32(x); }
    static D zeroWhereBothZero(D a, D b, D value) {
        return vbslq_f64(vandq_u64(vceqzq_f64(a), vceqzq_f64(b)), vdupq_n_f64(0.0), value);
    }
    static D zeroWhereZero(D a, D value) { return vbslq_f64(vceqzq_f64(a), vdupq_n_f64(0.0), value); }

    using M = uint64x2_t;
    static M greaterOrEqual(D a, D b) { return vcgeq_f64(a, b); }
    static M greater(D a, D b) { return vcgtq_f64(a, b); }
    static M less(D a, D b) { return vcltq_f64(a, b); }
    static M equal(D a, D b) { return vceqq_f64(a, b); }
    static M both(M a, M b) { return vandq_u64(a, b); }
    static D select(M mask, D a, D b) { return vbslq_f64(mask, a, b); }
    static int32_t bits(M mask) {
        return static_cast<int32_t>((vgetq_lane_u64(mask, 0) & 1) | ((vgetq_lane_u64(mask, 1) & 1) << 1));
    }
    // As the x86 forms where the first operand is NaN: the second.
    static D min(D a, D b) { return vminnmq_f64(a, b); }
    static D max(D a, D b) { return vmaxnmq_f64(a, b); }
    static I truncate(D x) { return vmovn_s64(vcvtq_s64_f64(x)); }
    static I andI(I x, int32_t mask) { return vand_s32(x, vdup_n_s32(mask)); }
    static I subI(I a, I b) { return vsub_s32(a, b); }
    static I clampI(I x, int32_t high) { return vmin_s32(vmax_s32(x, vdup_n_s32(0)), vdup_n_s32(high)); }
    static I shiftRight9(I x) { return vshr_n_s32(x, 9); }
    static void storeI(int32_t* p, I x) { vst1_s32(p, x); }
    static I loadI(const int32_t* p) { return vld1_s32(p); }
    static D gatherHi(const pow2_table::Pair* table, I j) {
        return vsetq_lane_f64(table[vget_lane_s32(j, 1)].hi, vdupq_n_f64(table[vget_lane_s32(j, 0)].hi), 1);
    }
    static D twoTo(I k) {
        return vreinterpretq_f64_s64(vshlq_n_s64(vmovl_s32(vadd_s32(k, vdup_n_s32(1023))), 52));
    }
};

#endif

#if defined(VARLO_QUAD_UNIT)

// Four lanes: doubles in 256-bit registers, floats and integers in 128-bit ones. Plain
// AVX arithmetic, no FMA: each operation rounds exactly as its SSE2 form.
struct Quads {
    static constexpr int32_t N = 4;
    using D = __m256d;
    using F = __m128;
    using I = __m128i;

    static D set(double x) { return _mm256_set1_pd(x); }
    static F loadF(const float* p) { return _mm_loadu_ps(p); }
    static D loadD(const float* p) { return _mm256_cvtps_pd(loadF(p)); }
    static D gatherD(const float* line, const int32_t* at) {
        return _mm256_cvtps_pd(_mm_i32gather_ps(line, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), 4));
    }
    static void ownPositions(int32_t w, const int32_t* distance, int32_t* now, int32_t* old) {
        const __m128i at = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(w), _mm_setr_epi32(0, 1, 2, 3)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(distance)));
        const __m128i mask = _mm_set1_epi32(MASK);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(now), _mm_and_si128(at, mask));
        if (old != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(old), _mm_and_si128(_mm_sub_epi32(at, _mm_set1_epi32(1)), mask));
        }
    }
    static D loadFrac(const double* p) { return _mm256_loadu_pd(p); }
    static void storeF(float* p, F x) { _mm_storeu_ps(p, x); }
    static void toArray(F x, float* a) { storeF(a, x); }
    static void toArray(D x, double* a) { _mm256_storeu_pd(a, x); }
    static D fromArray(const double* a) { return _mm256_setr_pd(a[0], a[1], a[2], a[3]); }
    static float last(F x) { return _mm_cvtss_f32(_mm_shuffle_ps(x, x, 3)); }
    static bool allFinite(F x) { return finiteBits(x) == 15; }
    static F passedByZeroCoefficient(F x, bool negative) { return passedByZero(x, negative, 0xFFFF); }
    static void pairLanes(D a, D b, FilterPair* pairs) {
        const __m256d low = _mm256_unpacklo_pd(a, b);  // lanes 0 and 2
        const __m256d high = _mm256_unpackhi_pd(a, b); // lanes 1 and 3
        pairs[0] = _mm256_castpd256_pd128(low);
        pairs[1] = _mm256_castpd256_pd128(high);
        pairs[2] = _mm256_extractf128_pd(low, 1);
        pairs[3] = _mm256_extractf128_pd(high, 1);
    }
    static void unpairLanes(const FilterPair* pairs, D& a, D& b) {
        const __m256d low = _mm256_set_m128d(pairs[2], pairs[0]);
        const __m256d high = _mm256_set_m128d(pairs[3], pairs[1]);
        a = _mm256_unpacklo_pd(low, high);
        b = _mm256_unpackhi_pd(low, high);
    }

    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D div(D a, D b) { return _mm256_div_pd(a, b); }
    static F toF(D x) { return _mm256_cvtpd_ps(x); }
    static D toD(F x) { return _mm256_cvtps_pd(x); }
    static F addF(F a, F b) { return _mm_add_ps(a, b); }
    static F subF(F a, F b) { return _mm_sub_ps(a, b); }
    static F mulF(F a, F b) { return _mm_mul_ps(a, b); }
    static F negF(F x) { return _mm_xor_ps(x, _mm_set1_ps(-0.0f)); }
    static F clampUnit(F x) { return _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f)); }
    static I magnitudes(F x) {
        const __m128i i = _mm_cvttps_epi32(x);
        const __m128i sign = _mm_srai_epi32(i, 31);
        __m128i a = _mm_sub_epi32(_mm_xor_si128(i, sign), sign);
        a = _mm_sub_epi32(a, _mm_srli_epi32(a, 31));
        return _mm_and_si128(a, _mm_castps_si128(_mm_cmpord_ps(x, x)));
    }
    static F selectGreater(I a, I b, F x, F y) { return _mm_blendv_ps(y, x, _mm_castsi128_ps(_mm_cmpgt_epi32(a, b))); }
    static D fromInt(I x) { return _mm256_cvtepi32_pd(x); }
    static F floatOf(I x) { return _mm_cvtepi32_ps(x); }
    static D zeroWhereBothZero(D a, D b, D value) {
        const __m256d zero = _mm256_setzero_pd();
        return _mm256_andnot_pd(_mm256_and_pd(_mm256_cmp_pd(a, zero, _CMP_EQ_OQ), _mm256_cmp_pd(b, zero, _CMP_EQ_OQ)),
                                value);
    }
    static D zeroWhereZero(D a, D value) {
        return _mm256_andnot_pd(_mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_EQ_OQ), value);
    }

    using M = __m256d;
    static M greaterOrEqual(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static M greater(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M less(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M equal(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M both(M a, M b) { return _mm256_and_pd(a, b); }
    static D select(M mask, D a, D b) { return _mm256_blendv_pd(b, a, mask); }
    static int32_t bits(M mask) { return _mm256_movemask_pd(mask); }
    static D min(D a, D b) { return _mm256_min_pd(a, b); }
    static D max(D a, D b) { return _mm256_max_pd(a, b); }
    static I truncate(D x) { return _mm256_cvttpd_epi32(x); }
    static I andI(I x, int32_t mask) { return _mm_and_si128(x, _mm_set1_epi32(mask)); }
    static I subI(I a, I b) { return _mm_sub_epi32(a, b); }
    static I clampI(I x, int32_t high) { return _mm_min_epi32(_mm_max_epi32(x, _mm_setzero_si128()), _mm_set1_epi32(high)); }
    static I shiftRight9(I x) { return _mm_srai_epi32(x, 9); }
    static void storeI(int32_t* p, I x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
    static I loadI(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static D gatherHi(const pow2_table::Pair* table, I j) {
        const __m128d low = _mm_setr_pd(table[_mm_cvtsi128_si32(j)].hi, table[_mm_extract_epi32(j, 1)].hi);
        const __m128d high = _mm_setr_pd(table[_mm_extract_epi32(j, 2)].hi, table[_mm_extract_epi32(j, 3)].hi);
        return _mm256_set_m128d(high, low);
    }
    static D twoTo(I k) {
        const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(1023));
        return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_cvtepi32_epi64(biased), 52));
    }
};

#endif

// ---------------------------------------------------------------------------------------
// The string's mapping, many samples at once: for each sample, the geometry that a change
// of "pitch" there gives (mapping::stringLength, then mapping::splitString), lane by lane
// with the same operations in the same order, but for 2^y: only the string's float length
// depends on it, so a 2^y within 2^-51 or so and a rounding test on that length take the
// place of the correctly rounded one. A lane whose test cannot decide, whose exponent is
// outside -1000..1000, or whose segments convert to integers outside the plain range (NaN
// included) is mapped by the plain functions instead. `./run pow2-check` holds the lanes
// to the plain functions for every float pitch in [0, 1].

constexpr double SHIFTER = 0x1.8p52;           // (x + this) - this is x rounded to an integer

template <class L>
ALWAYS_INLINE inline void stringCandidates(float sample_rate, const float* pitch, const float* bow_pos,
                                           const float* string_lpf, int32_t count, StringCandidates& out) {
    using D = typename L::D;
    using M = typename L::M;
    using namespace pow2_fast_table;
    constexpr int32_t N = L::N;
    // In passes, each a chain of dependent operations short enough for the lanes of
    // several iterations to be in flight at once: the reduction of y, 2^y, the string's
    // length, its split.
    constexpr int32_t SIZE = StringCandidates::SIZE;
    double reduced[SIZE], powers[SIZE], lengths[SIZE];
    int32_t indices[SIZE], exponents[SIZE], decided[SIZE / N];
    const int32_t whole = count / N * N;
    for (int32_t c = 0; c < whole; c += N) {
        // The length is rate / (2^y 440) / 2 with y = 10 p - 5: taken as rate / 880 times
        // 2^-y, a product rather than a quotient. -y = 5 - 10 p (the plain -y to the bit:
        // rounding is symmetric) = (k 512 + j + r') / 512, r = r' / 512 at most 2^-10 in
        // magnitude.
        const D y = L::sub(L::set(5.0), L::mul(L::set(10.0), L::loadD(pitch + c)));
        const M ok = L::both(L::greater(y, L::set(-1000.0)), L::less(y, L::set(1000.0)));
        const D scaled = L::mul(y, L::set(STEPS));
        const D m = L::sub(L::add(scaled, L::set(SHIFTER)), L::set(SHIFTER));
        L::toArray(L::mul(L::sub(scaled, m), L::set(1.0 / STEPS)), reduced + c);
        const typename L::I steps = L::truncate(m);
        const typename L::I j = L::andI(steps, STEPS - 1);
        L::storeI(indices + c, j);
        L::storeI(exponents + c, L::shiftRight9(L::subI(steps, j)));
        decided[c / N] = L::bits(ok);
    }
    for (int32_t c = 0; c < whole; c += N) {
        // 2^-y = 2^k 2^(j / 512) 2^r to within 2^-51 or so (the correctly rounded 2^y is
        // not needed: see the length below), 2^r - 1 = r ln 2 + r^2 (ln 2^2 / 2 + ...)
        const D r = L::loadFrac(reduced + c);
        const D poly = L::add(
            L::set(TAYLOR[0]),
            L::mul(r, L::add(L::set(TAYLOR[1]),
                             L::mul(r, L::add(L::set(TAYLOR[2]),
                                              L::mul(r, L::add(L::set(TAYLOR[3]), L::mul(r, L::set(TAYLOR[4])))))))));
        const D q = L::add(L::mul(r, L::set(LN2_HEAD + LN2_TAIL)), L::mul(L::mul(r, r), poly));
        const D t = L::gatherHi(STEP, L::loadI(indices + c));
        L::toArray(L::mul(L::add(t, L::mul(t, q)), L::twoTo(L::loadI(exponents + c))), powers + c);
    }
    const double rate_over_880 = d(sample_rate) / 880.0;
    for (int32_t c = 0; c < whole; c += N) {
        // The string's length, held to 2..8191, shortened for the string filter. From the
        // power above (2^-51 or so) and rate / 880 (2^-53), the length is within 2^-49 of
        // the quotient that the correctly rounded 2^y gives (itself within 3 2^-53 of the
        // exact one); rounding to float is monotonic, so where both ends of a wider
        // interval round to the same float, so does that quotient.
        // Where it decides, the quotient itself rounds to the float that its low end does.
        const D quotient = L::mul(L::set(rate_over_880), L::loadFrac(powers + c));
        const D margin = L::mul(quotient, L::set(0x1p-46));
        D length = L::toD(L::toF(L::sub(quotient, margin)));
        decided[c / N] &= L::bits(L::equal(length, L::toD(L::toF(L::add(quotient, margin)))));
        length = L::select(L::greaterOrEqual(length, L::set(2.0)), length, L::set(2.0));
        length = L::select(L::greater(length, L::set(8191.0)), L::set(8191.0), length);
        const typename L::F string_len =
            L::toF(L::mul(L::sub(L::set(1.0), L::mul(L::loadD(string_lpf + c), L::set(d(0.04f)))), length));
        L::storeF(out.string_len + c, string_len);
        L::toArray(L::toD(string_len), lengths + c);
    }
    for (int32_t c = 0; c < whole; c += N) {
        const D string_len = L::loadFrac(lengths + c);

        // The split at the bow.
        D near = L::toD(L::toF(L::mul(L::loadD(bow_pos + c), L::set(50.0))));
        const D shortened = L::toD(L::toF(L::sub(string_len, L::set(1.0))));
        const D at_least_one = L::select(L::greaterOrEqual(near, L::set(1.0)), near, L::set(1.0));
        near = L::select(L::greaterOrEqual(L::sub(string_len, L::set(1.0)), near), at_least_one, shortened);
        const typename L::F far_f = L::toF(L::sub(string_len, near));
        const D far = L::toD(far_f);
        auto plain = [](D x) ALWAYS_INLINE {
            return L::both(L::greater(x, L::set(-2147483649.0)), L::less(x, L::set(2147483648.0)));
        };
        const int32_t lanes_decided = decided[c / N] & L::bits(L::both(plain(far), plain(near)));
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
                if (!((lanes_decided >> lane) & 1)) out.set(t, mapping::candidate(sample_rate, pitch[t], bow_pos[t], string_lpf[t]));
            }
        }
    }
    for (int32_t c = whole; c < count; ++c) {
        out.set(c, mapping::candidate(sample_rate, pitch[c], bow_pos[c], string_lpf[c]));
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
    for (int32_t i = whole - from; i < N; ++i) out.set(from + i, tail.at(i));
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
    for (; c < count; ++c) out.set(c, mapping::bridgeAndSpace(sample_rate, bridge_len[c], space_len[c], space_ratio[c]));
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
    for (int32_t i = whole - from; i < N; ++i) out.set(from + i, tail.at(i));
}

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
// written. (The same for the bridge's and the second section's filters cost the 32-bit
// build more than it saved: their taps are zeros of either sign whenever the body is
// silent, which is "br.feed"'s default.)
template <class L>
ALWAYS_INLINE inline void stringLowPass(Carried& carried, typename L::F x, const float* coef, typename L::F& y,
                                        typename L::D& y_d) {
    if (carried.string_passes && L::allFinite(x) && std::isfinite(carried.tap3_prev)) {
        y = L::passedByZeroCoefficient(x, std::signbit(carried.tap3_prev));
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
    FilterPair p = carried.tap57_prev;
    VARLO_EACH_LANE
    for (int32_t k = 0; k < N; ++k) y[k] = p = lowPassPair(x[k], p, c[k]);
    carried.tap57_prev = p;
    typename L::D bridge_yd, space_yd;
    L::unpairLanes(y, bridge_yd, space_yd);
    bridge_y = L::toF(bridge_yd);
    space_y = L::toF(space_yd);
}

// The resonant space's first section when its second tap may be what an earlier lane of
// this step writes: each lane reads line 6, then writes it, before the next reads. With
// kSecondAtOne every lane's second tap is the sample before's write, taken from a
// register rather than from the line; with kOneCoef every lane has coef[0]. The lanes go
// one call of lane() each, so that a caller can place them among other work.
template <class L, bool kSecondAtOne, bool kOneCoef, class P>
struct FirstSectionLanes {
    static constexpr int32_t N = L::N;
    float* line6;
    int32_t w;
    const P* main_at;
    const P* second_at;
    const double* coef;
    double& written6;
    float feeds[N];
    double wave2[N], drives[N], waves[N], junctions[N];

    ALWAYS_INLINE FirstSectionLanes(float* line6_, int32_t w_, const P* main_at_, const P* second_at_,
                                    typename L::F feed, const double* coef_, typename L::D space2_wave,
                                    typename L::D drive, double& written6_)
        : line6(line6_), w(w_), main_at(main_at_), second_at(second_at_), coef(coef_), written6(written6_) {
        L::toArray(feed, feeds);
        L::toArray(space2_wave, wave2);
        L::toArray(drive, drives);
    }
    ALWAYS_INLINE void lane(int32_t k) {
        const double second = kSecondAtOne ? written6 : d(line6[second_at[k]]);
        const float raw = static_cast<float>((d(line6[main_at[k]]) + second) * -0.5);
        waves[k] = d(feeds[k] * raw);
        junctions[k] = d(static_cast<float>((waves[k] - wave2[k]) * coef[kOneCoef ? 0 : k]));
        const float written = static_cast<float>(drives[k] + junctions[k]);
        line6[w + k] = written;
        written6 = d(written);
    }
    ALWAYS_INLINE void finish(typename L::D& section1_wave, typename L::D& junction) const {
        section1_wave = L::fromArray(waves);
        junction = L::fromArray(junctions);
    }
};

// How the first section of the resonant space goes: packed (its second tap at least as
// far back as the lanes are wide), lane after lane from the line, or lane after lane
// with every second tap 1 sample back, taken from a register.
enum Second6 { PACKED, LANE_BY_LANE, FROM_REGISTER };

// How the first section goes in lanes N wide, from the flags of every lane (ANDed).
template <int32_t N>
ALWAYS_INLINE inline Second6 second6Of(int32_t flags) {
    constexpr int32_t SECOND6_APART = N >= 4 ? SECOND6_APART_4 : SECOND6_APART_2;
    return (flags & SECOND6_APART) ? PACKED : (flags & SECOND6_AT_ONE) ? FROM_REGISTER : LANE_BY_LANE;
}

// f with the first section's kind as a compile-time constant.
template <class F>
ALWAYS_INLINE inline void withSecond6(Second6 kind, F&& f) {
    if (kind == FROM_REGISTER) {
        f(std::integral_constant<Second6, FROM_REGISTER>{});
    } else if (kind == LANE_BY_LANE) {
        f(std::integral_constant<Second6, LANE_BY_LANE>{});
    } else {
        f(std::integral_constant<Second6, PACKED>{});
    }
}

// Fixes the read offsets of steps of lane geometry g from write position w0 on.
template <int32_t N>
ALWAYS_INLINE inline void steadyFrom(LaneGeometry<N>& g, int32_t w0) {
    auto at = [w0](const int32_t* distance) { return ((w0 - distance[0]) & MASK) - w0; };
    g.at.far_at = at(g.far_int());
    g.at.near_at = at(g.near_int());
    g.at.bridge_at = at(g.bridge_int());
    g.at.space1_at = at(g.space1());
    g.at.space2_at = at(g.space2());
    g.at.space1b_at = at(g.space1b());
    g.at.space2b_at = at(g.space2b());
}

// How a step finds its read positions: each lane from its own distances; with one load
// of consecutive samples per line (equal integer distances, no read across a line's
// end); or so, each position a constant offset from the write position (see steadyFrom)
// that holds from step to step: in a run of one geometry (STEADY, whose steps take the
// run's fractions and coefficient for every lane) or while the integer distances hold
// (CARRIED, each lane with its own fractions and coefficient).
enum Reads { OWN, CONSECUTIVE, STEADY, CARRIED };

// A read position: with offsets from the write position, as wide as a pointer (no
// widening at each load); else a lane's own, as the gathers take them.
template <Reads kReads>
using Position = typename std::conditional<kReads == STEADY || kReads == CARRIED, ptrdiff_t, int32_t>::type;

// Read positions, lane by lane, at write position w for the first lane: the sample at a
// distance back and, for the interpolated taps, the one written a sample before it.
// `steady_at` is the tap's offset for STEADY reads.
template <class L, Reads kReads>
ALWAYS_INLINE inline void positions(int32_t w, const int32_t* distance, ptrdiff_t steady_at, Position<kReads>* now,
                                    Position<kReads>* old) {
    constexpr int32_t N = L::N;
    if (kReads == STEADY || kReads == CARRIED) {
        // No read crosses a line's end: neither does the sample before the first lane's.
        const ptrdiff_t first = static_cast<ptrdiff_t>(w) + steady_at;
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
    return kReads == STEADY ? L::set(p[0]) : L::loadFrac(p);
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
ALWAYS_INLINE inline Front<L> front(const Loop& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t w,
                                    int32_t s, Between between = Between{}) {
    using D = typename L::D;
    using F = typename L::F;
    constexpr int32_t N = L::N;
    const float* const lines = loop.lines;
    const Streams& in = loop.in;
    using P = Position<kReads>;
    P far_old[N], far_now[N], near_old[N], near_now[N], bridge_old[N], bridge_now[N];
    P space2_at[N], space2b_at[N];
    positions<L, kReads>(w, g.far_int(), g.at.far_at, far_now, far_old);
    positions<L, kReads>(w, g.near_int(), g.at.near_at, near_now, near_old);
    positions<L, kReads>(w, g.bridge_int(), g.at.bridge_at, bridge_now, bridge_old);
    positions<L, kReads>(w, g.space2(), g.at.space2_at, space2_at, nullptr);
    positions<L, kReads>(w, g.space2b(), g.at.space2b_at, space2b_at, nullptr);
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
    const float* const line7 = lines + 7 * LINE_LENGTH;
    const F section2_raw = L::toF(L::mul(
        L::add(readLine<L, kReads>(line7, space2_at), readLine<L, kReads>(line7, space2b_at)), L::set(-0.5)));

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
ALWAYS_INLINE inline Bow<L> bow(const Loop& loop, const Front<L>& v, int32_t s) {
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
ALWAYS_INLINE inline void bowWrites(const Loop& loop, int32_t w, int32_t s, const Front<L>& v, const Bow<L>& b) {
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
template <class L, Reads kReads, Second6 kSecond6>
struct Space {
    using D = typename L::D;
    using F = typename L::F;
    static constexpr int32_t N = L::N;
    using Lanes6 = FirstSectionLanes<L, kSecond6 == FROM_REGISTER, kReads == STEADY, Position<kReads>>;
    const Loop& loop;
    int32_t w, s;
    F section2;
    D into_space_d, section2_d, bridge_drive, section1_d, junction;
    Position<kReads> space1_at[N], space1b_at[N];
    typename std::conditional<kSecond6 == PACKED, char, Lanes6>::type lanes6;

    ALWAYS_INLINE Space(const Loop& loop_, Carried& carried, const LaneGeometry<N>& g, int32_t w_, int32_t s_,
                        const Front<L>& v)
        : loop(loop_), w(w_), s(s_), section2(v.section2), into_space_d(L::toD(v.into_space)),
          section2_d(L::toD(v.section2)), bridge_drive(L::mul(into_space_d, L::set(BRIDGE_WEIGHT))),
          lanes6(make(carried, g)) {}

    ALWAYS_INLINE auto make(Carried& carried, const LaneGeometry<N>& g) {
        positions<L, kReads>(w, g.space1(), g.at.space1_at, space1_at, nullptr);
        positions<L, kReads>(w, g.space1b(), g.at.space1b_at, space1b_at, nullptr);
        float* const line6 = loop.lines + 6 * LINE_LENGTH;
        const D drive1 = L::add(bridge_drive, section2_d);
        if constexpr (kSecond6 != PACKED) {
            return Lanes6(line6, w, space1_at, space1b_at, L::loadF(loop.in.r_feed + s), g.coef(), section2_d, drive1,
                          carried.written6);
        } else {
            const F section1_raw = L::toF(L::mul(
                L::add(readLine<L, kReads>(line6, space1_at), readLine<L, kReads>(line6, space1b_at)), L::set(-0.5)));
            section1_d = L::toD(L::mulF(L::loadF(loop.in.r_feed + s), section1_raw));
            junction = L::toD(L::toF(L::mul(L::sub(section1_d, section2_d), geometryLanes<L, kReads>(g.coef()))));
            const F written = L::toF(L::add(drive1, junction));
            L::storeF(line6 + w, written);
            float last6[N];
            L::toArray(written, last6);
            carried.written6 = d(last6[N - 1]);
            return char{};
        }
    }
    // Part p of four of the first section's lanes: lane p N / 4 where that is whole (so
    // parts 0 to 3 make every lane, in order, whatever N).
    ALWAYS_INLINE void part(int32_t p) {
        if constexpr (kSecond6 != PACKED) {
            if ((p * N) % 4 == 0) lanes6.lane(p * N / 4);
        }
    }
    ALWAYS_INLINE void end() {
        if constexpr (kSecond6 != PACKED) lanes6.finish(section1_d, junction);
        float* const write = loop.lines + w;
        L::storeF(write + 5 * LINE_LENGTH,
                  L::toF(L::sub(L::mul(L::add(section1_d, section2_d), L::set(BRIDGE_WEIGHT)), into_space_d)));
        L::storeF(write + 7 * LINE_LENGTH, L::toF(L::add(L::add(bridge_drive, section1_d), junction)));
        // "r.out" is the second section's output.
        L::storeF(loop.in.r_out + s, section2);
    }
};

// The resonant space of a step at once.
template <class L, Reads kReads, Second6 kSecond6>
ALWAYS_INLINE inline void space(const Loop& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t w, int32_t s,
                                const Front<L>& v, typename L::D& section1_d, typename L::D& junction) {
    Space<L, kReads, kSecond6> r(loop, carried, g, w, s, v);
    VARLO_EACH_LANE
    for (int32_t p = 0; p < 4; ++p) r.part(p);
    r.end();
    section1_d = r.section1_d;
    junction = r.junction;
}

// The last lane's values into *keep, as the fields keep them.
template <class L>
ALWAYS_INLINE inline void keepLast(const Front<L>& v, const Bow<L>& b, typename L::D section1_d,
                                   typename L::D junction, Sample* keep) {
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
    *keep = Sample{f[0][last], f[1][last], f[2][last], f[3][last], f[4][last], f[5][last],
                   static_cast<float>(e[0][last]), f[6][last], f[7][last], static_cast<float>(e[1][last]),
                   static_cast<float>(e[2][last]), static_cast<float>(e[3][last])};
}

// The back of a step: the bow's writes and the resonant space. With `keep`, the last
// lane's values go there.
template <class L, Reads kReads, Second6 kSecond6>
ALWAYS_INLINE inline void back(const Loop& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t w, int32_t s,
                               const Front<L>& v, const Bow<L>& b, Sample* keep) {
    bowWrites<L>(loop, w, s, v, b);
    typename L::D section1_d, junction;
    space<L, kReads, kSecond6>(loop, carried, g, w, s, v, section1_d, junction);
    if (keep != nullptr) keepLast<L>(v, b, section1_d, junction, keep);
}

// One step of the waveguide for L::N consecutive samples: stream sample s on, write
// position loop.w for the first lane, every lane with its own geometry, its read
// positions found as kReads says. The caller has made sure that every read
// distance is at least N (the first section's second one as kSecond6 says) and that
// the writes do not cross the lines' end.
template <class L, Reads kReads, Second6 kSecond6>
ALWAYS_INLINE inline void step(const Loop& loop, Carried& carried, const LaneGeometry<L::N>& g, int32_t s,
                               Sample* keep) {
    const int32_t w = carried.w;
    const Front<L> v = front<L, kReads>(loop, carried, g, w, s);
    back<L, kReads, kSecond6>(loop, carried, g, w, s, v, bow<L>(loop, v, s), keep);
    carried.w = (w + L::N) & MASK;
}

// `steps` (2 or more) steps from stream sample s on, three in flight: the back of step j,
// the bow of j + 1 and the front of j + 2, in that order. Step j takes the lane geometry
// `lanes` (STEADY) or the one j steps of lanes on in the chunk with the same offsets
// (CARRIED). The caller has made sure that every distance the fronts read is twice the
// lanes or more (the front of step j + 2 then reads nothing that step j + 1 writes),
// besides what step() needs. The last step's last lane leaves its values in *keep if
// given.
template <class L, Reads kReads, Second6 kSecond6>
ALWAYS_INLINE inline void overlappedSteps(const Loop& loop, Carried& carried, const LaneGeometry<L::N>& lanes,
                                          int32_t steps, int32_t s, Sample* keep) {
    constexpr int32_t N = L::N;
    auto lanesOf = [&lanes](int32_t j) ALWAYS_INLINE {
        LaneGeometry<N> g = lanes;
        if (kReads == CARRIED) g.c += j * N;
        return g;
    };
    int32_t w = carried.w;
    Front<L> a0 = front<L, kReads>(loop, carried, lanesOf(0), w, s);
    Bow<L> b0 = bow<L>(loop, a0, s);
    Front<L> a1 = front<L, kReads>(loop, carried, lanesOf(1), w + N, s + N);
    for (int32_t i = 2; i < steps; ++i) {
        back<L, kReads, kSecond6>(loop, carried, lanesOf(i - 2), w, s, a0, b0, nullptr);
        b0 = bow<L>(loop, a1, s + N);
        a0 = a1;
        a1 = front<L, kReads>(loop, carried, lanesOf(i), w + 2 * N, s + 2 * N);
        w += N;
        s += N;
    }
    back<L, kReads, kSecond6>(loop, carried, lanesOf(steps - 2), w, s, a0, b0, nullptr);
    back<L, kReads, kSecond6>(loop, carried, lanesOf(steps - 1), w + N, s + N, a1, bow<L>(loop, a1, s + N), keep);
    carried.w = (w + 2 * N) & MASK;
}

// `steps` (2 or more) steps from stream sample s on, the resonant space of each among
// the front and the bow of the next: the first section's lane-after-lane chain then runs
// beside the next step's work rather than after it, and the waves that the step after
// needs are written while it still runs. Step j takes the lane geometry `lanes` (STEADY)
// or the one j steps of lanes on in the chunk with the same offsets (CARRIED). The caller
// has made sure that the bridge's and the second section's distances are twice the lanes
// or more (the front of step j + 1 then reads nothing that the space of step j writes),
// besides what step() needs. The last step's last lane leaves its values in *keep if
// given.
template <class L, Reads kReads, Second6 kSecond6>
ALWAYS_INLINE inline void spaceAfterNextSteps(const Loop& loop, Carried& carried, const LaneGeometry<L::N>& lanes,
                                              int32_t steps, int32_t s, Sample* keep) {
    constexpr int32_t N = L::N;
    auto lanesOf = [&lanes](int32_t j) ALWAYS_INLINE {
        LaneGeometry<N> g = lanes;
        if (kReads == CARRIED) g.c += j * N;
        return g;
    };
    int32_t w = carried.w;
    Front<L> v = front<L, kReads>(loop, carried, lanesOf(0), w, s);
    Bow<L> b = bow<L>(loop, v, s);
    bowWrites<L>(loop, w, s, v, b);
    typename L::D section1_d, junction;
    for (int32_t i = 1; i < steps; ++i) {
        // The first section's lanes, one after another, among the next step's parts.
        Space<L, kReads, kSecond6> r(loop, carried, lanesOf(i - 1), w, s, v);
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
    space<L, kReads, kSecond6>(loop, carried, lanesOf(steps - 1), w, s, v, section1_d, junction);
    if (keep != nullptr) keepLast<L>(v, b, section1_d, junction, keep);
    carried.w = (w + N) & MASK;
}

// The samples of a chunk (stream samples from s on), L::N at a time where the geometry
// allows, else one at a time, segment by segment; chunk index keep_at leaves its values
// in *keep.
template <class L>
ALWAYS_INLINE inline void runLanes(Loop& loop_io, const ChunkGeometry& chunk, int32_t s, int32_t keep_at,
                                   Sample* keep) {
    constexpr int32_t N = L::N;
    constexpr uint8_t APART = N >= 4 ? APART_4 : APART_2;
    const Loop& loop = loop_io;
    const int32_t count = chunk.segment_start[chunk.segments];
    auto allZero = [count, s](const float* stream) ALWAYS_INLINE {
        uint32_t any = 0;
        for (int32_t i = 0; i < count; ++i) {
            uint32_t bits;
            memcpy(&bits, stream + s + i, sizeof bits);
            any |= bits;
        }
        return any == 0;
    };
    Carried carried{loop_io.w,
                    loop_io.tap3_prev,
                    filterPair(loop_io.tap5_prev, loop_io.tap7_prev),
                    loop_io.written6,
                    allZero(loop_io.in.s_lpf)};
    // Whether the bridge's and the second section's distances at chunk index c are twice
    // the lanes or more (see spaceAfterNextSteps).
    auto spaceApart = [&chunk](int32_t c) ALWAYS_INLINE {
        return chunk.bridge_int[c] >= 2 * N && chunk.space2[c] >= 2 * N && chunk.space2b[c] >= 2 * N;
    };
    auto room = [](int32_t w, int32_t distance, int32_t span) ALWAYS_INLINE {
        const int32_t first = (w - distance) & MASK;
        return first <= MASK - span + 1 ? (MASK - span + 1 - first) / N + 1 : 0;
    };
    // How many steps of N samples, from write position w on, read and write no sample
    // across the end of a line (the interpolated taps read N + 1 consecutive samples),
    // with the geometry of chunk index g.
    auto stepsBeforeEnd = [&](int32_t w, int32_t g) ALWAYS_INLINE {
        int32_t n = room(w, 0, N);
        n = std::min(n, room(w, chunk.far_int[g] + 1, N + 1));
        n = std::min(n, room(w, chunk.near_int[g] + 1, N + 1));
        n = std::min(n, room(w, chunk.bridge_int[g] + 1, N + 1));
        n = std::min(n, room(w, chunk.space1[g], N));
        n = std::min(n, room(w, chunk.space1b[g], N));
        n = std::min(n, room(w, chunk.space2[g], N));
        return std::min(n, room(w, chunk.space2b[g], N));
    };
    auto fitsOneStep = [&](int32_t w, int32_t g) ALWAYS_INLINE {
        auto fits = [w](int32_t distance, int32_t span) {
            return ((w - distance) & MASK) <= MASK - span + 1;
        };
        return fits(0, N) && fits(chunk.far_int[g] + 1, N + 1) && fits(chunk.near_int[g] + 1, N + 1) &&
               fits(chunk.bridge_int[g] + 1, N + 1) && fits(chunk.space1[g], N) && fits(chunk.space1b[g], N) &&
               fits(chunk.space2[g], N) && fits(chunk.space2b[g], N);
    };
    int32_t c = 0;
    // One sample, with the geometry written at chunk index g.
    auto one = [&](int32_t g) ALWAYS_INLINE {
        step<Plain, OWN, PACKED>(loop, carried, LaneGeometry<1>(chunk, g), s, keep_at == c ? keep : nullptr);
        ++s;
        ++c;
    };
    for (int32_t segment = 0; segment < chunk.segments; ++segment) {
        const int32_t start = chunk.segment_start[segment];
        const int32_t end = chunk.segment_start[segment + 1];
        if (N == 1) {
            while (c < end) one(chunk.steady[segment] ? start : c);
            continue;
        }
        if (chunk.steady[segment]) {
            // Samples of one geometry, written at the segment's start only.
            const int32_t flags = chunk.flags[start];
            while (c < end) {
                int32_t steps = (flags & APART) ? std::min((end - c) / N, stepsBeforeEnd(carried.w, start)) : 0;
                // The sample that keeps its values, if among these, must be a step's last.
                Sample* kept = nullptr;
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
                steadyFrom(lanes, carried.w);
                const Second6 second6 = second6Of<N>(flags);
                // Where every distance the front reads is twice the lanes or more, the front
                // of step j + 2 reads nothing that step j + 1 writes: three steps in flight,
                // the back of step j, the bow of j + 1 and the front of j + 2, in that order.
                const bool overlapped = (flags & (N >= 4 ? APART_8 : APART_4)) != 0;
                // Else, where the bridge's and the second section's distances are twice the
                // lanes or more, each step's resonant space after the next step's bow.
                const bool space_apart = spaceApart(start);
                auto go = [&](auto second6_kind) ALWAYS_INLINE {
                    constexpr Second6 kind = decltype(second6_kind)::value;
                    if (overlapped && steps >= 2) {
                        overlappedSteps<L, STEADY, kind>(loop, carried, lanes, steps, s, kept);
                        s += steps * N;
                        return;
                    }
                    if (space_apart && steps >= 2) {
                        spaceAfterNextSteps<L, STEADY, kind>(loop, carried, lanes, steps, s, kept);
                        s += steps * N;
                        return;
                    }
                    for (int32_t i = 1; i < steps; ++i) {
                        step<L, STEADY, kind>(loop, carried, lanes, s, nullptr);
                        s += N;
                    }
                    step<L, STEADY, kind>(loop, carried, lanes, s, kept);
                    s += N;
                };
                withSecond6(second6, go);
                c += steps * N;
            }
            continue;
        }
        // Samples each with a geometry of its own: every lane reads with its own. While the
        // integer distances hold (a vibrato's fractions move, its distances seldom), the
        // read offsets of the step before hold too, for `carry_steps` more steps.
        typename LaneGeometry<N>::Offsets held;
        int32_t carry_steps = 0;
        while (c < end) {
            if (end - c < N || carried.w > MASK - (N - 1) || (keep_at >= c && keep_at < c + N - 1)) {
                one(c);
                carry_steps = 0;
                continue;
            }
            int32_t all = 0xFF, later = 0xFF;
            VARLO_EACH_LANE
            for (int32_t k = 0; k < N; ++k) {
                all &= chunk.flags[c + k];
                if (k > 0) later &= chunk.flags[c + k];
            }
            if (!(all & APART)) {
                one(c);
                carry_steps = 0;
                continue;
            }
            LaneGeometry<N> lanes(chunk, c);
            Sample* const kept = keep_at == c + N - 1 ? keep : nullptr;
            const Second6 second6 = second6Of<N>(all);
            // Offsets are worked out where the distances have held since the step before
            // (where they move at every step they would not be used again).
            if (!(all & SAME_DISTANCES)) {
                carry_steps = 0;
            } else if (carry_steps == 0) {
                carry_steps = stepsBeforeEnd(carried.w, c);
                if (carry_steps > 0) {
                    steadyFrom(lanes, carried.w);
                    held = lanes.at;
                }
            }
            // One step as `reads` says, its first section as second6 says.
            auto oneStep = [&](auto reads) ALWAYS_INLINE {
                withSecond6(second6, [&](auto second6_kind) ALWAYS_INLINE {
                    step<L, decltype(reads)::value, decltype(second6_kind)::value>(loop, carried, lanes, s, kept);
                });
            };
            // This step and those after it whose lanes all keep the distances and take this
            // first-section kind, the one that keeps its values last, at once where they
            // read far enough back: pairs three steps in flight; quads (which overlap so
            // only where every distance is 8 or more, which the bow's distance to the
            // bridge seldom is, and where the extra code cost the steps more than it
            // gained) each step's resonant space among the next step's front and bow, where
            // the bridge's and the second section's distances are 8 or more. The distances
            // hold throughout, so the first lane's tell.
            constexpr int32_t OVERLAP = N == 2 ? APART_4 : 0;
            if (carry_steps > 1 && kept == nullptr && (N == 2 ? (all & OVERLAP) != 0 : spaceApart(c))) {
                int32_t steps = 1;
                while (steps < carry_steps && c + (steps + 1) * N <= end) {
                    const int32_t at = c + steps * N;
                    if (keep_at >= at && keep_at < at + N - 1) break;
                    int32_t next = 0xFF;
                    VARLO_EACH_LANE
                    for (int32_t k = 0; k < N; ++k) next &= chunk.flags[at + k];
                    const int32_t needed = SAME_DISTANCES | APART | OVERLAP;
                    if ((next & needed) != needed || second6Of<N>(next) != second6) break;
                    ++steps;
                    if (keep_at == at + N - 1) break;
                }
                if (steps >= 2) {
                    carry_steps -= steps;
                    lanes.at = held;
                    Sample* const last_kept = keep_at == c + steps * N - 1 ? keep : nullptr;
                    withSecond6(second6, [&](auto second6_kind) ALWAYS_INLINE {
                        constexpr Second6 kind = decltype(second6_kind)::value;
                        if constexpr (N == 2) {
                            overlappedSteps<L, CARRIED, kind>(loop, carried, lanes, steps, s, last_kept);
                        } else {
                            spaceAfterNextSteps<L, CARRIED, kind>(loop, carried, lanes, steps, s, last_kept);
                        }
                    });
                    s += steps * N;
                    c += steps * N;
                    continue;
                }
            }
            if (carry_steps > 0) {
                --carry_steps;
                lanes.at = held;
                oneStep(std::integral_constant<Reads, CARRIED>{});
            } else if ((later & SAME_DISTANCES) && fitsOneStep(carried.w, c)) {
                // One load of consecutive samples per line where the lanes' distances agree.
                oneStep(std::integral_constant<Reads, CONSECUTIVE>{});
            } else {
                oneStep(std::integral_constant<Reads, OWN>{});
            }
            s += N;
            c += N;
        }
    }
    loop_io.w = carried.w;
    loop_io.tap3_prev = carried.tap3_prev;
    loop_io.tap5_prev = first(carried.tap57_prev);
    loop_io.tap7_prev = second(carried.tap57_prev);
    loop_io.written6 = carried.written6;
}

} // namespace

#if defined(VARLO_QUAD_UNIT)

void string_model_loop::detail::runQuads(Loop& loop, const ChunkGeometry& g, int32_t s, int32_t keep_at,
                                         Sample* keep) {
    runLanes<Quads>(loop, g, s, keep_at, keep);
}

int32_t string_model_loop::detail::heldQuads(const float* const streams[5], const uint32_t bits[5], int32_t count) {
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

void string_model_loop::detail::stringCandidatesQuads(float sample_rate, const float* pitch, const float* bow_pos,
                                                      const float* string_lpf, int32_t count, StringCandidates& out) {
    stringCandidatesOverlapping<Quads>(sample_rate, pitch, bow_pos, string_lpf, count, out);
}

void string_model_loop::detail::spaceCandidatesQuads(float sample_rate, const float* bridge_len, const float* space_len,
                                                     const float* space_ratio, int32_t count, SpaceCandidates& out) {
    spaceCandidatesOverlapping<Quads>(sample_rate, bridge_len, space_len, space_ratio, count, out);
}

#else

namespace {

inline uint32_t bitsOf(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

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
inline int32_t lesser(int32_t a, int32_t b) { return a < b ? a : b; }
inline Int4 lesser(Int4 a, Int4 b) {
    const Int4 less = a < b;
    return (a & less) | (b & ~less);
}
inline int32_t where(bool holds, int32_t value) { return holds ? value : 0; }
inline Int4 where(Int4 holds, int32_t value) { return holds & value; }

// The apart flags of a geometry, for one sample or four: from the nearest of its integer
// distances but the first section's second, and from that second one.
template <class T>
inline T nearestFlags(T nearest) {
    return where(nearest >= 2, APART_2) | where(nearest >= 4, APART_4) | where(nearest >= 8, APART_8);
}
template <class T>
inline T second6Flags(T space1b) {
    return where(space1b >= 2, SECOND6_APART_2) | where(space1b >= 4, SECOND6_APART_4) |
           where(space1b == 1, SECOND6_AT_ONE);
}
template <class T>
inline T apartFlags(T nearest, T space1b) {
    return nearestFlags(nearest) | second6Flags(space1b);
}
template <class T>
inline T nearestOf(T far_int, T near_int, T bridge_int, T space1, T space2, T space2b) {
    return lesser(lesser(lesser(far_int, near_int), lesser(bridge_int, space1)), lesser(space2, space2b));
}

// The mapping's state while the loop maps a block: the two checks' states, the bits of
// their last-seen values, and the geometry the loop reads from them.
struct Mapping {
    mapping::StringState string;
    mapping::SpaceState space;
    uint32_t pitch, bow_pos, bridge_len, space_len, space_ratio; // the last-seen values' bits
    int32_t far_int, near_int, bridge_int, space1, space2, space1b, space2b;
    double far_frac, near_frac, bridge_frac, coef;
    uint8_t apart;
    bool same; // the last change left the integer distances as they were

    explicit Mapping(const Module& m) : string(m.stringState()), space(m.spaceState()) {
        // So that the first read finds the distances changed.
        far_int = near_int = bridge_int = space1 = space2 = space1b = space2b = -1;
        readString();
        readSpace();
        same = false;
        updateApart();
    }
    void readString() {
        pitch = bitsOf(string.last_pitch);
        bow_pos = bitsOf(string.last_bow_pos);
        const mapping::Split& split = string.geometry.split;
        same = far_int == split.far_int && near_int == split.near_int;
        far_int = split.far_int;
        near_int = split.near_int;
        far_frac = d(split.far_frac);
        near_frac = d(split.near_frac);
    }
    void readSpace() {
        bridge_len = bitsOf(space.last_bridge_len);
        space_len = bitsOf(space.last_space_len);
        space_ratio = bitsOf(space.last_space_ratio);
        const mapping::Space& g = space.geometry;
        same = same && bridge_int == g.bridge_int && space1 == g.space1_len && space2 == g.space2_len &&
               space1b == g.space1_len2 && space2b == g.space2_len2;
        bridge_int = g.bridge_int;
        space1 = g.space1_len;
        space2 = g.space2_len;
        space1b = g.space1_len2;
        space2b = g.space2_len2;
        bridge_frac = d(g.bridge_frac);
        coef = d(g.space_coef);
    }
    void updateApart() { apart = apartOf(far_int, near_int, bridge_int, space1, space2, space1b, space2b); }
    static uint8_t apartOf(int32_t far_int, int32_t near_int, int32_t bridge_int, int32_t space1, int32_t space2,
                           int32_t space1b, int32_t space2b) {
        return static_cast<uint8_t>(
            apartFlags(nearestOf(far_int, near_int, bridge_int, space1, space2, space2b), space1b));
    }

    // Samples c to e - 1 of the chunk, a run, have this geometry; the first of them has
    // `first_flags` beside it (whether its distances are those of the sample before).
    ALWAYS_INLINE void write(ChunkGeometry& g, int32_t c, int32_t e, uint8_t first_flags) const {
        g.flags[c] = apart | first_flags;
        set(g, c);
        const int32_t written = e - c >= ChunkGeometry::STEADY ? c + 1 : e;
        for (int32_t i = c + 1; i < written; ++i) {
            set(g, i);
            g.flags[i] = apart | SAME_DISTANCES;
        }
        g.addRun(c, e);
    }
    ALWAYS_INLINE void set(ChunkGeometry& g, int32_t i) const {
        g.setDistances(i, far_int, near_int, bridge_int, space1, space2, space1b, space2b);
        g.far_frac[i] = far_frac;
        g.near_frac[i] = near_frac;
        g.bridge_frac[i] = bridge_frac;
        g.coef[i] = coef;
    }
};

// The candidates of `count` samples with lanes at most `lanes` wide.
void stringCandidatesFor(string_model_loop::Lanes lanes, float sample_rate, const float* pitch, const float* bow_pos,
                         const float* string_lpf, int32_t count, StringCandidates& out) {
#if defined(VARLO_HAS_QUAD_UNIT)
    if (lanes == string_model_loop::Lanes::QUADS) {
        stringCandidatesQuads(sample_rate, pitch, bow_pos, string_lpf, count, out);
        return;
    }
#endif
#if VARLO_PAIRS
    if (lanes != string_model_loop::Lanes::PLAIN) {
        stringCandidatesOverlapping<Pairs>(sample_rate, pitch, bow_pos, string_lpf, count, out);
        return;
    }
#endif
    (void)lanes;
    for (int32_t c = 0; c < count; ++c) out.set(c, mapping::candidate(sample_rate, pitch[c], bow_pos[c], string_lpf[c]));
}

void spaceCandidatesFor(string_model_loop::Lanes lanes, float sample_rate, const float* bridge_len,
                        const float* space_len, const float* space_ratio, int32_t count, SpaceCandidates& out) {
    (void)lanes;
#if defined(VARLO_HAS_QUAD_UNIT)
    if (lanes == string_model_loop::Lanes::QUADS) {
        spaceCandidatesQuads(sample_rate, bridge_len, space_len, space_ratio, count, out);
        return;
    }
#endif
#if VARLO_PAIRS
    spaceCandidatesOverlapping<Pairs>(sample_rate, bridge_len, space_len, space_ratio, count, out);
#else
    for (int32_t c = 0; c < count; ++c) {
        out.set(c, mapping::bridgeAndSpace(sample_rate, bridge_len[c], space_len[c], space_ratio[c]));
    }
#endif
}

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

// The geometry of chunk indices c0 to count - 1 for mapsAnewThroughout: the string's from its
// candidates (kString) or held, the bridge's and the space's likewise (kSpace).
template <bool kString, bool kSpace>
ALWAYS_INLINE inline void writeAnew(int32_t c0, int32_t count, const StringCandidates& strings, int32_t strings_from,
                                    const SpaceCandidates& spaces, int32_t spaces_from, Mapping& mapped,
                                    ChunkGeometry& g) {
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
        take(g.space1, c0, count, spaces.space1_len + i);
        take(g.space2, c0, count, spaces.space2_len + i);
        take(g.space1b, c0, count, spaces.space1_len2 + i);
        take(g.space2b, c0, count, spaces.space2_len2 + i);
        take(g.bridge_frac, c0, count, spaces.bridge_frac + i);
        take(g.coef, c0, count, spaces.space_coef + i);
    } else {
        hold(g.bridge_int, c0, count, mapped.bridge_int);
        hold(g.space1, c0, count, mapped.space1);
        hold(g.space2, c0, count, mapped.space2);
        hold(g.space1b, c0, count, mapped.space1b);
        hold(g.space2b, c0, count, mapped.space2b);
        hold(g.bridge_frac, c0, count, mapped.bridge_frac);
        hold(g.coef, c0, count, mapped.coef);
    }

    // The flags: the first sample's distances against the mapping's, each other's against
    // the sample before's (only the moving ones can differ), four at a time.
    auto same = [&](int32_t c) {
        const bool string_same = !kString || (g.far_int[c] == (c == c0 ? mapped.far_int : g.far_int[c - 1]) &&
                                              g.near_int[c] == (c == c0 ? mapped.near_int : g.near_int[c - 1]));
        auto held = [&](const int32_t* field, int32_t value) { return field[c] == (c == c0 ? value : field[c - 1]); };
        return string_same && (!kSpace || (held(g.bridge_int, mapped.bridge_int) && held(g.space1, mapped.space1) &&
                                           held(g.space2, mapped.space2) && held(g.space1b, mapped.space1b) &&
                                           held(g.space2b, mapped.space2b)));
    };
    auto flagsAt = [&](int32_t c) {
        return static_cast<uint8_t>(Mapping::apartOf(g.far_int[c], g.near_int[c], g.bridge_int[c], g.space1[c],
                                                     g.space2[c], g.space1b[c], g.space2b[c]) |
                                    (same(c) ? SAME_DISTANCES : 0));
    };
    g.flags[c0] = flagsAt(c0);
    // What the held distances give, worked out once.
    const Int4 string_nearest = Int4{} + lesser(mapped.far_int, mapped.near_int);
    const Int4 space_nearest =
        Int4{} + lesser(lesser(mapped.bridge_int, mapped.space1), lesser(mapped.space2, mapped.space2b));
    const Int4 held_second6 = Int4{} + second6Flags(mapped.space1b);
    int32_t c = c0 + 1;
    for (; c + 4 <= count; c += 4) {
        auto now = [c](const int32_t* field) { return load4<Int4>(field + c); };
        auto moved = [c](const int32_t* field) { return load4<Int4>(field + c) != load4<Int4>(field + c - 1); };
        Int4 moves = Int4{};
        Int4 nearest_string = string_nearest, nearest_space = space_nearest, second6 = held_second6;
        if (kString) {
            moves = moved(g.far_int) | moved(g.near_int);
            nearest_string = lesser(now(g.far_int), now(g.near_int));
        }
        if (kSpace) {
            moves = moves | moved(g.bridge_int) | moved(g.space1) | moved(g.space2) | moved(g.space1b) |
                    moved(g.space2b);
            nearest_space = lesser(lesser(now(g.bridge_int), now(g.space1)), lesser(now(g.space2), now(g.space2b)));
            second6 = second6Flags(now(g.space1b));
        }
        const Int4 flags =
            nearestFlags(lesser(nearest_string, nearest_space)) | second6 | where(~moves, SAME_DISTANCES);
        memcpy(g.flags + c, &flags, sizeof flags);
    }
    for (; c < count; ++c) g.flags[c] = flagsAt(c);
    mapped.apart = static_cast<uint8_t>(g.flags[count - 1] & ~SAME_DISTANCES);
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

// Whether, from chunk index c0 on, each of the two checks either never runs (its pins
// keep their bits: `string_still`, `space_still`) or maps anew at every sample: for the
// string, "pitch" differs from the sample before at every sample (as floats: both numbers
// and unequal), which makes each sample's geometry its candidate whatever "b.pos" does;
// for the bridge, one of its three pins differs at every sample. A vibrato or glide on
// "pitch", an LFO on the space, or both.
bool mapsAnewFrom(const Streams& in, int32_t s, int32_t c0, int32_t count, bool string_still, bool space_still,
                  const Mapping& mapped) {
    if (string_still && space_still) return false;
    if (!string_still && !movesThroughout<1>({in.pitch}, {mapped.string.last_pitch}, s, c0, count)) return false;
    return space_still || movesThroughout<3>({in.br_len, in.r_len, in.r_ratio},
                                             {mapped.space.last_bridge_len, mapped.space.last_space_len,
                                              mapped.space.last_space_ratio},
                                             s, c0, count);
}

// The chunk's geometry from c0 on where mapsAnewFrom holds: the candidates' (or the
// geometry held) without a check at each sample; the checks' states left as the last
// sample leaves them.
void writeAnewRun(const Streams& in, int32_t s, int32_t c0, int32_t count, bool string_still, bool space_still,
                  const StringCandidates& strings, int32_t strings_from, const SpaceCandidates& spaces,
                  int32_t spaces_from, Mapping& mapped, ChunkGeometry& g) {
    if (string_still) {
        writeAnew<false, true>(c0, count, strings, strings_from, spaces, spaces_from, mapped, g);
    } else if (space_still) {
        writeAnew<true, false>(c0, count, strings, strings_from, spaces, spaces_from, mapped, g);
    } else {
        writeAnew<true, true>(c0, count, strings, strings_from, spaces, spaces_from, mapped, g);
    }
    g.addRun(c0, count, true);

    const int32_t last = s + count - 1;
    if (!string_still) {
        mapped.string.last_pitch = in.pitch[last];
        mapped.string.last_bow_pos = in.b_pos[last];
        mapped.string.geometry = strings.at(count - 1 - strings_from);
        mapped.readString();
    }
    if (!space_still) {
        mapped.space.last_bridge_len = in.br_len[last];
        mapped.space.last_space_len = in.r_len[last];
        mapped.space.last_space_ratio = in.r_ratio[last];
        mapped.space.geometry = spaces.at(count - 1 - spaces_from);
        mapped.readSpace();
    }
}

// From chunk index c0 on, with the checks to run there: the rest of the chunk mapped
// anew at every sample where mapsAnewFrom holds and the candidates are at hand. False,
// and nothing done, where not.
bool mapsAnewThroughout(const Streams& in, int32_t s, int32_t c0, int32_t count, uint64_t string_at,
                        uint64_t space_at, const StringCandidates& strings, int32_t strings_from,
                        const SpaceCandidates& spaces, int32_t spaces_from, Mapping& mapped, ChunkGeometry& g) {
    const bool string_still = (string_at >> c0) == 0;
    const bool space_still = (space_at >> c0) == 0;
    if (!string_still && (strings_from < 0 || strings_from > c0)) return false;
    if (!space_still && (spaces_from < 0 || spaces_from > c0)) return false;
    if (!mapsAnewFrom(in, s, c0, count, string_still, space_still, mapped)) return false;
    writeAnewRun(in, s, c0, count, string_still, space_still, strings, strings_from, spaces, spaces_from, mapped, g);
    return true;
}

// The mapping for stream samples s to s + count - 1 (at most a chunk), each sample's
// geometry into g. The string's and the bridge's checks run only where their pins' bits
// differ from the last-seen ones: equal bits are never a change. Once the string's or the
// bridge's pins have moved twice in a chunk they are likely to go on moving (a vibrato, a
// glide, an LFO): what their values map to is then worked out for the rest of the chunk
// at once, in lanes, and each check takes it from there.
void mapChunk(const Streams& in, int32_t s, int32_t count, string_model_loop::Lanes lanes, float sample_rate,
              Mapping& mapped, ChunkGeometry& g) {
    StringCandidates strings;
    SpaceCandidates spaces;
    int32_t strings_from = -1, spaces_from = -1;
    int32_t string_moves = 0, space_moves = 0;
    int32_t try_from = -1; // where new candidates may take over
    const bool in_lanes = lanes != string_model_loop::Lanes::PLAIN && VARLO_PAIRS;
    g.segments = 0;
    g.segment_start[0] = 0;
    if (in_lanes && count >= 8) {
        // A chunk that moves from its first two samples on (a vibrato, a glide or an LFO
        // going on from the chunk before): mapped anew throughout if it moves to its end,
        // with no check at each sample.
        auto moved = [&](const float* stream, float before) {
            return numeric::differs(stream[s], before) && numeric::differs(stream[s + 1], stream[s]);
        };
        const bool string_moves = moved(in.pitch, mapped.string.last_pitch);
        const bool space_moves = moved(in.br_len, mapped.space.last_bridge_len) ||
                                 moved(in.r_len, mapped.space.last_space_len) ||
                                 moved(in.r_ratio, mapped.space.last_space_ratio);
        if (string_moves || space_moves) {
            const bool string_still =
                !string_moves && keepBits<2>({in.pitch, in.b_pos}, {mapped.pitch, mapped.bow_pos}, s, count);
            const bool space_still =
                !space_moves && keepBits<3>({in.br_len, in.r_len, in.r_ratio},
                                            {mapped.bridge_len, mapped.space_len, mapped.space_ratio}, s, count);
            if ((string_moves || string_still) && (space_moves || space_still) &&
                mapsAnewFrom(in, s, 0, count, string_still, space_still, mapped)) {
                if (string_moves) {
                    stringCandidatesFor(lanes, sample_rate, in.pitch + s, in.b_pos + s, in.s_lpf + s, count, strings);
                }
                if (space_moves) {
                    spaceCandidatesFor(lanes, sample_rate, in.br_len + s, in.r_len + s, in.r_ratio + s, count, spaces);
                }
                writeAnewRun(in, s, 0, count, string_still, space_still, strings, 0, spaces, 0, mapped, g);
                return;
            }
        }
    }
    uint64_t string_at, space_at;
    checksToRun(in, s, count, mapped, lanes == string_model_loop::Lanes::QUADS, &string_at, &space_at);
    const uint64_t checks = string_at | space_at;
    int32_t c = 0;
    while (c < count) {
        const int32_t t = s + c;
        bool changed = false;
        if ((string_at >> c) & 1) {
            const mapping::Candidate* known = nullptr;
            mapping::Candidate candidate;
            if (in_lanes && bitsOf(in.pitch[t]) != mapped.pitch) {
                if (strings_from < 0 && ++string_moves >= 2 && count - c >= 8) {
                    strings_from = c;
                    stringCandidatesFor(lanes, sample_rate, in.pitch + t, in.b_pos + t, in.s_lpf + t, count - c,
                                        strings);
                    // Neither check has run for this sample yet.
                    if ((space_at >> c) == 0 &&
                        mapsAnewThroughout(in, s, c, count, string_at, space_at, strings, strings_from, spaces,
                                           spaces_from, mapped, g)) {
                        return;
                    }
                    try_from = c + 1;
                }
                if (strings_from >= 0) {
                    candidate = strings.at(c - strings_from);
                    known = &candidate;
                }
            }
            if (mapping::updateString(mapped.string, sample_rate, in.pitch[t], in.b_pos[t], in.s_lpf[t], known)) {
                mapped.readString();
                changed = true;
            }
        }
        if ((space_at >> c) & 1) {
            const mapping::Space* known = nullptr;
            mapping::Space candidate;
            if (in_lanes) {
                if (spaces_from < 0 && ++space_moves >= 2 && count - c >= 8) {
                    spaces_from = c;
                    spaceCandidatesFor(lanes, sample_rate, in.br_len + t, in.r_len + t, in.r_ratio + t, count - c,
                                       spaces);
                    try_from = c + 1;
                }
                if (spaces_from >= 0) {
                    candidate = spaces.at(c - spaces_from);
                    known = &candidate;
                }
            }
            if (mapping::updateSpace(mapped.space, sample_rate, in.br_len[t], in.r_len[t], in.r_ratio[t], known)) {
                if (!changed) mapped.same = true;
                mapped.readSpace();
                changed = true;
            }
        }
        if (changed && !mapped.same) mapped.updateApart();
        // This sample and those after it up to the next where a check runs: one geometry.
        const uint64_t later = c + 1 < 64 ? checks >> (c + 1) : 0;
        const int32_t e = later != 0 ? std::min(count, c + 1 + __builtin_ctzll(later)) : count;
        mapped.write(g, c, e, changed && !mapped.same ? 0 : SAME_DISTANCES);
        c = e;
        // New candidates: perhaps the rest of the chunk maps anew at every sample.
        if (try_from == c && c < count &&
            mapsAnewThroughout(in, s, c, count, string_at, space_at, strings, strings_from, spaces, spaces_from,
                               mapped, g)) {
            return;
        }
    }
}

} // namespace

namespace string_model_loop {

// Whether this CPU runs the four-sample lanes (AVX2).
static bool quadsAvailable() {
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

Lanes widestLanes() {
    if (quadsAvailable()) return Lanes::QUADS;
    return VARLO_PAIRS ? Lanes::PAIRS : Lanes::PLAIN;
}

void mapStrings(Lanes widest, float sample_rate, const float* pitch, const float* bow_pos, const float* string_lpf,
                int32_t count, mapping::Candidate* out) {
    if (widest == Lanes::QUADS && !quadsAvailable()) widest = Lanes::PAIRS;
    StringCandidates chunk;
    for (int32_t s = 0; s < count; s += ChunkGeometry::SIZE) {
        const int32_t n = std::min(ChunkGeometry::SIZE, count - s);
        stringCandidatesFor(widest, sample_rate, pitch + s, bow_pos + s, string_lpf + s, n, chunk);
        for (int32_t i = 0; i < n; ++i) out[s + i] = chunk.at(i);
    }
}

void processString(Module& m, int32_t buffer_offset, int32_t sample_count, Lanes widest) {
    if (sample_count <= 0) return;
    if (widest == Lanes::QUADS && !quadsAvailable()) widest = Lanes::PAIRS;
    if (!VARLO_PAIRS) widest = Lanes::PLAIN;

    // The five write positions move together; the mask keeps the writes inside the lines
    // whatever a caller left in the field.
    const int32_t w = m.m_far_write & MASK;
    Loop loop{m.m_delay_lines[0], w, d(m.m_tap3_prev), d(m.m_tap5_prev), d(m.m_tap7_prev), d(m.m_delay_lines[6][(w - 1) & MASK]),
              Streams{m.m_pin_b_force + buffer_offset, m.m_pin_b_vel + buffer_offset,
                      m.m_pin_b_grip + buffer_offset, m.m_pin_b_pos + buffer_offset,
                      m.m_pin_pitch + buffer_offset, m.m_pin_in + buffer_offset,
                      m.m_pin_s_feed + buffer_offset, m.m_pin_s_lpf + buffer_offset,
                      m.m_pin_br_feed + buffer_offset, m.m_pin_br_lpf + buffer_offset,
                      m.m_pin_r_feed + buffer_offset, m.m_pin_r_lpf + buffer_offset,
                      m.m_pin_br_len + buffer_offset, m.m_pin_r_len + buffer_offset,
                      m.m_pin_r_ratio + buffer_offset, m.m_pin_s_imped + buffer_offset,
                      m.m_pin_out + buffer_offset, m.m_pin_r_out + buffer_offset}};
    Mapping mapped(m);

    ChunkGeometry g;
    Sample last{};
    for (int32_t s = 0; s < sample_count; s += ChunkGeometry::SIZE) {
        const int32_t count = std::min(ChunkGeometry::SIZE, sample_count - s);
        mapChunk(loop.in, s, count, widest, m.m_open_sample_rate, mapped, g);
        // The block's last sample leaves its values in the fields.
        const int32_t keep_at = s + count == sample_count ? count - 1 : -1;
        switch (widest) {
#if defined(VARLO_HAS_QUAD_UNIT)
        case Lanes::QUADS:
            detail::runQuads(loop, g, s, keep_at, &last);
            break;
#endif
#if VARLO_PAIRS
        case Lanes::PAIRS:
            runLanes<Pairs>(loop, g, s, keep_at, &last);
            break;
#endif
        default:
            runLanes<Plain>(loop, g, s, keep_at, &last);
            break;
        }
    }

    m.setStringState(mapped.string);
    m.setSpaceState(mapped.space);
    const int32_t at = (loop.w - 1) & MASK; // the last sample's write position
    m.m_far_read = (at - mapped.far_int) & MASK;
    m.m_far_read_old = (at - mapped.far_int - 1) & MASK;
    m.m_near_read = (at - mapped.near_int) & MASK;
    m.m_near_read_old = (at - mapped.near_int - 1) & MASK;
    m.m_bridge_read = (at - mapped.bridge_int) & MASK;
    m.m_bridge_read_old = (at - mapped.bridge_int - 1) & MASK;
    m.m_space1_read = (at - mapped.space1) & MASK;
    m.m_space2_read = (at - mapped.space2) & MASK;
    m.m_space1_read2 = (at - mapped.space1b) & MASK;
    m.m_space2_read2 = (at - mapped.space2b) & MASK;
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

} // namespace string_model_loop

void Module::processString(int32_t buffer_offset, int32_t sample_count) {
    string_model_loop::processString(*this, buffer_offset, sample_count, string_model_loop::widestLanes());
}

#endif
