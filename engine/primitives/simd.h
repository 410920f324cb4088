// The engine's one set of SIMD helpers. Independent work that runs side by
// side (the bands of the crossover, the two halves of a stereo pair, the
// taps of a long filter) goes through these lanes instead of intrinsics in
// the modules.
//
// The forms, with the same operations:
//   simd::Sse    SSE2 registers, which every x86-64 processor has;
//   simd::Plain  plain arrays, one lane after the other;
//   simd::Avx    AVX registers of twice the width (simd_avx.cpp, compiled
//                for AVX and run only where the processor has it) for the
//                few kernels whose cost is most of a chain's.
// Every operation is one IEEE operation per lane, in the lane's own order,
// so every form produces the same bits; the plain form is what the tests
// hold the others against (simd::set_path).
//
// A kernel is a template over the form; simd::run calls it with the form
// in use (plain or SSE2; the AVX kernels have entry points of their own):
//     simd::run([&](auto form) { my_kernel<decltype(form)>(...); });
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace simd {

enum class Path { plain, sse2, avx };

// The widest path this processor and its system run.
Path widest_path();
// The path every kernel takes: the widest from the start; tests choose
// others to compare them.
void set_path(Path path);
namespace detail {
// The path in use (simd.cpp). Kernels ask for it on every call, so it is
// read here rather than through a call.
extern Path current;
}  // namespace detail
inline Path path() { return detail::current; }
inline bool plain_path() { return path() == Path::plain; }
inline bool avx_path() { return path() == Path::avx; }
// Float lanes per vector of the widest kernels on the path in use: a
// bank of sections laid out for them keeps its lanes in groups of this.
inline int float_width() { return avx_path() ? 8 : 4; }

struct Sse {
    static constexpr int kFloats = 4;
    static constexpr int kDoubles = 2;
    // Four floats.
    struct F4 {
        __m128 v;
    };
    // Two doubles.
    struct D2 {
        __m128d v;
    };

    using F = F4;  // the form's float vector, kFloats lanes
    using D = D2;  // its double vector, kDoubles lanes
    static F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
    static void store(float* p, F4 a) { _mm_storeu_ps(p, a.v); }
    static F4 set1(float x) { return {_mm_set1_ps(x)}; }
    static F4 set(float a, float b, float c, float d) { return {_mm_setr_ps(a, b, c, d)}; }
    static F4 add(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
    static F4 sub(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
    static F4 mul(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
    // a > b ? a : b and a < b ? a : b, lane by lane (b when either is NaN).
    static F4 max(F4 a, F4 b) { return {_mm_max_ps(a.v, b.v)}; }
    static F4 min(F4 a, F4 b) { return {_mm_min_ps(a.v, b.v)}; }
    static F4 abs(F4 a) { return {_mm_and_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)))}; }
    // Lane masks: all bits set where the comparison holds.
    static F4 less_equal(F4 a, F4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
    static F4 mask(bool l0, bool l1, bool l2, bool l3) {
        return {_mm_castsi128_ps(_mm_setr_epi32(-int(l0), -int(l1), -int(l2), -int(l3)))};
    }
    // Where the mask is set a, elsewhere b.
    static F4 select(F4 mask, F4 a, F4 b) { return {_mm_or_ps(_mm_and_ps(mask.v, a.v), _mm_andnot_ps(mask.v, b.v))}; }
    // (p[0], p[1], 0, 0) in one 64-bit load; through memcpy, as p is only
    // float-aligned.
    static __m128 load_pair(const float* p) {
        double bits;
        std::memcpy(&bits, p, sizeof bits);
        return _mm_castpd_ps(_mm_set_sd(bits));
    }
    // The same stereo pair in both halves: (l, r, l, r).
    static F4 load_pair_twice(const float* p) {
        const __m128 pair = load_pair(p);
        return {_mm_movelh_ps(pair, pair)};
    }
    // (a0, a2, b0, b2) and (a1, a3, b1, b3): pairs of two channels split
    // into one vector per channel.
    static F4 even_lanes(F4 a, F4 b) { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0))}; }
    static F4 odd_lanes(F4 a, F4 b) { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1))}; }
    // (a0, b0, a1, b1) and (a2, b2, a3, b3): the way back.
    static F4 interleave_low(F4 a, F4 b) { return {_mm_unpacklo_ps(a.v, b.v)}; }
    static F4 interleave_high(F4 a, F4 b) { return {_mm_unpackhi_ps(a.v, b.v)}; }
    static F4 greater(F4 a, F4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
    static F4 less(F4 a, F4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
    static F4 equal(F4 a, F4 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
    static F4 not_equal(F4 a, F4 b) { return {_mm_cmpneq_ps(a.v, b.v)}; }
    static F4 div(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
    // The lanes set in both masks; whether any, or every, lane of a mask is set.
    static F4 both(F4 a, F4 b) { return {_mm_and_ps(a.v, b.v)}; }
    static bool any(F4 mask) { return _mm_movemask_ps(mask.v) != 0; }
    static bool all(F4 mask) { return _mm_movemask_ps(mask.v) == 0xF; }
    // Lane i of a.
    static float lane(F4 a, int i) {
        alignas(16) float v[4];
        _mm_store_ps(v, a.v);
        return v[i];
    }
    // Round to nearest (ties to even), as the processor's conversion does.
    static void to_int(F4 a, int out[4]) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtps_epi32(a.v)); }
    // The same whole numbers as floats (exact below 2^24).
    static F4 round_whole(F4 a) { return {_mm_cvtepi32_ps(_mm_cvtps_epi32(a.v))}; }
    // The floats p[l][0] and p[l][1] of four places: (p0[0], .., p3[0]) and
    // (p0[1], .., p3[1]).
    static void gather_pairs(const float* const p[4], F4& first, F4& second) {
        auto pair = [](const float* q) { return load_pair(q); };
        const __m128 low = _mm_unpacklo_ps(pair(p[0]), pair(p[1])), high = _mm_unpacklo_ps(pair(p[2]), pair(p[3]));
        first = {_mm_movelh_ps(low, high)};
        second = {_mm_movehl_ps(high, low)};
    }
    // (a2, a3, a2, a3): the high pair moved to the low lanes.
    static F4 high_pair(F4 a) { return {_mm_movehl_ps(a.v, a.v)}; }
    // (a0, a1, b0, b1) and (a2, a3, b0, b1): pairs handed one place on.
    static F4 low_pairs(F4 a, F4 b) { return {_mm_movelh_ps(a.v, b.v)}; }
    static F4 high_low_pairs(F4 a, F4 b) { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(1, 0, 3, 2))}; }
    // The low and the high pair of the lanes, each to two adjacent floats.
    static void store_low_pair(float* p, F4 a) { _mm_storel_pi(reinterpret_cast<__m64*>(p), a.v); }
    static void store_high_pair(float* p, F4 a) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), a.v); }
    // (a's last pair, b's pairs but its last): pairs handed one place on.
    static F4 shift_in_pair(F4 a, F4 b) { return high_low_pairs(a, b); }
    // Pair `index` (0 or 1) of a to two adjacent floats.
    static void store_pair(float* p, F4 a, int index) { index == 0 ? store_low_pair(p, a) : store_high_pair(p, a); }

    static D2 load(const double* p) { return {_mm_loadu_pd(p)}; }
    // The pair at p, as often as the vector holds it.
    static D2 load_pair_twice(const double* p) { return load(p); }
    static void store(double* p, D2 a) { _mm_storeu_pd(p, a.v); }
    static D2 set1(double x) { return {_mm_set1_pd(x)}; }
    static D2 set(double a, double b) { return {_mm_setr_pd(a, b)}; }
    static D2 add(D2 a, D2 b) { return {_mm_add_pd(a.v, b.v)}; }
    static D2 sub(D2 a, D2 b) { return {_mm_sub_pd(a.v, b.v)}; }
    static D2 mul(D2 a, D2 b) { return {_mm_mul_pd(a.v, b.v)}; }
    // (a1, a0): the two lanes exchanged.
    static D2 swap(D2 a) { return {_mm_shuffle_pd(a.v, a.v, 1)}; }
    // (a0, b0) and (a1, b1).
    static D2 low_lanes(D2 a, D2 b) { return {_mm_unpacklo_pd(a.v, b.v)}; }
    static D2 high_lanes(D2 a, D2 b) { return {_mm_unpackhi_pd(a.v, b.v)}; }
    static double low(D2 a) { return _mm_cvtsd_f64(a.v); }
    static double high(D2 a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }
    // Lanes 0 and 1, or 2 and 3, of a as doubles; and two pairs of doubles
    // rounded back to four floats.
    static D2 widen_low(F4 a) { return {_mm_cvtps_pd(a.v)}; }
    static D2 widen_high(F4 a) { return {_mm_cvtps_pd(_mm_movehl_ps(a.v, a.v))}; }
    static F4 narrow(D2 low, D2 high) { return {_mm_movelh_ps(_mm_cvtpd_ps(low.v), _mm_cvtpd_ps(high.v))}; }
    // The low or the high pair of a float mask's lanes as a mask of doubles.
    static D2 mask_low(F4 mask) { return {_mm_castps_pd(_mm_unpacklo_ps(mask.v, mask.v))}; }
    static D2 mask_high(F4 mask) { return {_mm_castps_pd(_mm_unpackhi_ps(mask.v, mask.v))}; }
    static D2 select(D2 mask, D2 a, D2 b) { return {_mm_or_pd(_mm_and_pd(mask.v, a.v), _mm_andnot_pd(mask.v, b.v))}; }
    // (b0, a1): a with its first lane from b.
    static D2 first_lane_from(D2 a, D2 b) { return {_mm_move_sd(a.v, b.v)}; }
};

struct Plain {
    static constexpr int kFloats = 4;
    static constexpr int kDoubles = 2;
    struct F4 {
        float v[4];
    };
    struct D2 {
        double v[2];
    };

    template <typename V, typename Op>
    static V each(V a, V b, Op op) {
        V r;
        for (int i = 0; i < static_cast<int>(sizeof r.v / sizeof r.v[0]); ++i) r.v[i] = op(a.v[i], b.v[i]);
        return r;
    }

    using F = F4;
    using D = D2;
    static F4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static void store(float* p, F4 a) {
        for (int i = 0; i < 4; ++i) p[i] = a.v[i];
    }
    static F4 set1(float x) { return {{x, x, x, x}}; }
    static F4 set(float a, float b, float c, float d) { return {{a, b, c, d}}; }
    static F4 add(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x + y; }); }
    static F4 sub(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x - y; }); }
    static F4 mul(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x * y; }); }
    static F4 max(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x > y ? x : y; }); }
    static F4 min(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x < y ? x : y; }); }
    static F4 abs(F4 a) {
        for (float& x : a.v) x = std::fabs(x);
        return a;
    }
    // Masks hold 1 or 0 per lane.
    static F4 less_equal(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x <= y ? 1.0f : 0.0f; }); }
    static F4 mask(bool l0, bool l1, bool l2, bool l3) { return {{float(l0), float(l1), float(l2), float(l3)}}; }
    static F4 select(F4 mask, F4 a, F4 b) {
        for (int i = 0; i < 4; ++i) a.v[i] = mask.v[i] != 0.0f ? a.v[i] : b.v[i];
        return a;
    }
    static F4 load_pair_twice(const float* p) { return {{p[0], p[1], p[0], p[1]}}; }
    static F4 even_lanes(F4 a, F4 b) { return {{a.v[0], a.v[2], b.v[0], b.v[2]}}; }
    static F4 odd_lanes(F4 a, F4 b) { return {{a.v[1], a.v[3], b.v[1], b.v[3]}}; }
    static F4 interleave_low(F4 a, F4 b) { return {{a.v[0], b.v[0], a.v[1], b.v[1]}}; }
    static F4 interleave_high(F4 a, F4 b) { return {{a.v[2], b.v[2], a.v[3], b.v[3]}}; }
    static F4 greater(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x > y ? 1.0f : 0.0f; }); }
    static F4 less(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x < y ? 1.0f : 0.0f; }); }
    static F4 equal(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x == y ? 1.0f : 0.0f; }); }
    static F4 not_equal(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x != y ? 1.0f : 0.0f; }); }
    static F4 div(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x / y; }); }
    static F4 both(F4 a, F4 b) { return each(a, b, [](float x, float y) { return x != 0.0f && y != 0.0f ? 1.0f : 0.0f; }); }
    static bool any(F4 mask) { return mask.v[0] != 0.0f || mask.v[1] != 0.0f || mask.v[2] != 0.0f || mask.v[3] != 0.0f; }
    static bool all(F4 mask) { return mask.v[0] != 0.0f && mask.v[1] != 0.0f && mask.v[2] != 0.0f && mask.v[3] != 0.0f; }
    static float lane(F4 a, int i) { return a.v[i]; }
    // Round to nearest (ties to even), as the processor's conversion does.
    static void to_int(F4 a, int out[4]) {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<int>(std::nearbyint(a.v[i]));
    }
    static F4 round_whole(F4 a) {
        for (float& x : a.v) x = static_cast<float>(static_cast<int>(std::nearbyint(x)));
        return a;
    }
    static void gather_pairs(const float* const p[4], F4& first, F4& second) {
        for (int i = 0; i < 4; ++i) first.v[i] = p[i][0], second.v[i] = p[i][1];
    }
    static F4 high_pair(F4 a) { return {{a.v[2], a.v[3], a.v[2], a.v[3]}}; }
    static F4 low_pairs(F4 a, F4 b) { return {{a.v[0], a.v[1], b.v[0], b.v[1]}}; }
    static F4 high_low_pairs(F4 a, F4 b) { return {{a.v[2], a.v[3], b.v[0], b.v[1]}}; }
    static void store_low_pair(float* p, F4 a) { p[0] = a.v[0], p[1] = a.v[1]; }
    static void store_high_pair(float* p, F4 a) { p[0] = a.v[2], p[1] = a.v[3]; }
    static F4 shift_in_pair(F4 a, F4 b) { return high_low_pairs(a, b); }
    static void store_pair(float* p, F4 a, int index) { p[0] = a.v[2 * index], p[1] = a.v[2 * index + 1]; }

    static D2 load(const double* p) { return {{p[0], p[1]}}; }
    static D2 load_pair_twice(const double* p) { return load(p); }
    static void store(double* p, D2 a) { p[0] = a.v[0], p[1] = a.v[1]; }
    static D2 set1(double x) { return {{x, x}}; }
    static D2 set(double a, double b) { return {{a, b}}; }
    static D2 add(D2 a, D2 b) { return each(a, b, [](double x, double y) { return x + y; }); }
    static D2 sub(D2 a, D2 b) { return each(a, b, [](double x, double y) { return x - y; }); }
    static D2 mul(D2 a, D2 b) { return each(a, b, [](double x, double y) { return x * y; }); }
    static D2 swap(D2 a) { return {{a.v[1], a.v[0]}}; }
    static D2 low_lanes(D2 a, D2 b) { return {{a.v[0], b.v[0]}}; }
    static D2 high_lanes(D2 a, D2 b) { return {{a.v[1], b.v[1]}}; }
    static double low(D2 a) { return a.v[0]; }
    static double high(D2 a) { return a.v[1]; }
    static D2 widen_low(F4 a) { return {{a.v[0], a.v[1]}}; }
    static D2 widen_high(F4 a) { return {{a.v[2], a.v[3]}}; }
    static F4 narrow(D2 low, D2 high) {
        return {{static_cast<float>(low.v[0]), static_cast<float>(low.v[1]), static_cast<float>(high.v[0]),
                 static_cast<float>(high.v[1])}};
    }
    static D2 mask_low(F4 mask) { return {{mask.v[0], mask.v[1]}}; }
    static D2 mask_high(F4 mask) { return {{mask.v[2], mask.v[3]}}; }
    static D2 select(D2 mask, D2 a, D2 b) {
        for (int i = 0; i < 2; ++i) a.v[i] = mask.v[i] != 0.0 ? a.v[i] : b.v[i];
        return a;
    }
    static D2 first_lane_from(D2 a, D2 b) { return {{b.v[0], a.v[1]}}; }
};

template <typename Kernel>
inline void run(Kernel&& kernel) {
    if (plain_path())
        kernel(Plain{});
    else
        kernel(Sse{});
}

}  // namespace simd
