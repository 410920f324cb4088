// The AVX form of the SIMD lanes and the kernels that use it. This file
// alone is compiled for AVX; its code runs only where the processor has it
// (simd::avx_path()), so it uses no other form and no shared inline code.
#include "simd_avx.h"

#include <immintrin.h>

#include <cstring>

#include "bank_kernels.h"
#include "cascade_kernels.h"
#include "convolver_kernels.h"
#include "limiter_kernels.h"
#include "meter_kernels.h"

namespace {

// Eight floats or four doubles per vector, the operations of simd::Sse.
struct Avx {
    static constexpr int kFloats = 8;
    static constexpr int kDoubles = 4;
    struct F {
        __m256 v;
    };
    struct D {
        __m256d v;
    };

    static F load(const float* p) { return {_mm256_loadu_ps(p)}; }
    static void store(float* p, F a) { _mm256_storeu_ps(p, a.v); }
    static F add(F a, F b) { return {_mm256_add_ps(a.v, b.v)}; }
    static F sub(F a, F b) { return {_mm256_sub_ps(a.v, b.v)}; }
    static F mul(F a, F b) { return {_mm256_mul_ps(a.v, b.v)}; }
    static F set1(float x) { return {_mm256_set1_ps(x)}; }
    // a > b ? a : b and a < b ? a : b lane by lane (b when either is NaN), and |a|.
    static F max(F a, F b) { return {_mm256_max_ps(a.v, b.v)}; }
    static F min(F a, F b) { return {_mm256_min_ps(a.v, b.v)}; }
    static F abs(F a) { return {_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)))}; }
    // Lane masks: all bits set where the comparison holds.
    static F less_equal(F a, F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
    static F less(F a, F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
    // Where the mask is set a, elsewhere b (the mask's lanes all set or all
    // clear). Bit operations, not a blend: without AVX2's 256-bit integer
    // compares GCC turns a blend on a comparison's mask into lane-by-lane
    // scalar code with a branch per lane.
    static F select(F mask, F a, F b) {
        return {_mm256_or_ps(_mm256_and_ps(mask.v, a.v), _mm256_andnot_ps(mask.v, b.v))};
    }
    // The lanes set in both masks; whether every lane of a mask is set.
    static F both(F a, F b) { return {_mm256_and_ps(a.v, b.v)}; }
    static bool all(F mask) { return _mm256_movemask_ps(mask.v) == 0xFF; }
    // The stereo pair at p in every pair of lanes.
    static F load_pair_twice(const float* p) {
        double bits;  // through memcpy, as p is only float-aligned
        std::memcpy(&bits, p, sizeof bits);
        return {_mm256_castpd_ps(_mm256_set1_pd(bits))};
    }
    // (a6, a7, b0 .. b5): pairs handed one place on.
    static F shift_in_pair(F a, F b) {
        const __m256 across = _mm256_permute2f128_ps(a.v, b.v, 0x21);  // (a4 .. a7, b0 .. b3)
        return {_mm256_shuffle_ps(across, b.v, _MM_SHUFFLE(1, 0, 3, 2))};
    }
    // Pair `index` (0 .. 3) of a to two adjacent floats.
    static void store_pair(float* p, F a, int index) {
        const __m128 half = index < 2 ? _mm256_castps256_ps128(a.v) : _mm256_extractf128_ps(a.v, 1);
        if (index % 2 == 0)
            _mm_storel_pi(reinterpret_cast<__m64*>(p), half);
        else
            _mm_storeh_pi(reinterpret_cast<__m64*>(p), half);
    }

    static D load(const double* p) { return {_mm256_loadu_pd(p)}; }
    // The pair at p in both halves.
    static D load_pair_twice(const double* p) { return {_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p))}; }
    static void store(double* p, D a) { _mm256_storeu_pd(p, a.v); }
    static D add(D a, D b) { return {_mm256_add_pd(a.v, b.v)}; }
    static D sub(D a, D b) { return {_mm256_sub_pd(a.v, b.v)}; }
    static D mul(D a, D b) { return {_mm256_mul_pd(a.v, b.v)}; }
    static D set1(double x) { return {_mm256_set1_pd(x)}; }
    // (a0, b0, a2, b2) and (a1, b1, a3, b3): within each pair, as SSE2's
    // low_lanes and high_lanes.
    static D low_lanes(D a, D b) { return {_mm256_unpacklo_pd(a.v, b.v)}; }
    static D high_lanes(D a, D b) { return {_mm256_unpackhi_pd(a.v, b.v)}; }
    // (a0, a1, b0, b1) and (a2, a3, b2, b3): the low or the high halves.
    static D low_halves(D a, D b) { return {_mm256_permute2f128_pd(a.v, b.v, 0x20)}; }
    static D high_halves(D a, D b) { return {_mm256_permute2f128_pd(a.v, b.v, 0x31)}; }
    // a with its first lane from b.
    static D first_lane_from(D a, D b) { return {_mm256_blend_pd(a.v, b.v, 0x1)}; }
    // The two lanes of each pair exchanged.
    static D swap(D a) { return {_mm256_permute_pd(a.v, 0x5)}; }
    // The pairs at low and high as one vector, and the way back.
    static D load_two(const double* low, const double* high) {
        return {_mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(low)), _mm_loadu_pd(high), 1)};
    }
    static void store_two(double* low, double* high, D a) {
        _mm_storeu_pd(low, _mm256_castpd256_pd128(a.v));
        _mm_storeu_pd(high, _mm256_extractf128_pd(a.v, 1));
    }
};


// Four floats, the operations of simd::Sse the limiters use, in AVX's
// encoding; the limiters' lanes are four wide on every path.
struct AvxFour {
    struct F4 {
        __m128 v;
    };
    static F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
    static void store(float* p, F4 a) { _mm_storeu_ps(p, a.v); }
    static F4 set1(float x) { return {_mm_set1_ps(x)}; }
    static F4 add(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
    static F4 sub(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
    static F4 mul(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
    static F4 div(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
    static F4 max(F4 a, F4 b) { return {_mm_max_ps(a.v, b.v)}; }
    static F4 min(F4 a, F4 b) { return {_mm_min_ps(a.v, b.v)}; }
    static F4 abs(F4 a) { return {_mm_and_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)))}; }
    static F4 less_equal(F4 a, F4 b) { return {_mm_cmp_ps(a.v, b.v, _CMP_LE_OS)}; }
    static F4 greater(F4 a, F4 b) { return {_mm_cmp_ps(a.v, b.v, _CMP_GT_OS)}; }
    static F4 not_equal(F4 a, F4 b) { return {_mm_cmp_ps(a.v, b.v, _CMP_NEQ_UQ)}; }
    static F4 equal(F4 a, F4 b) { return {_mm_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
    static F4 mask(bool l0, bool l1, bool l2, bool l3) {
        return {_mm_castsi128_ps(_mm_setr_epi32(-int(l0), -int(l1), -int(l2), -int(l3)))};
    }
    static F4 select(F4 mask, F4 a, F4 b) { return {_mm_blendv_ps(b.v, a.v, mask.v)}; }
};

// Two frames of the limiters' four lanes in one vector of eight, the
// operations of FramePairs (limiter_kernels.h).
struct AvxFramePairs {
    struct P {
        __m256 v;
    };
    static P load(const float* p) { return {_mm256_loadu_ps(p)}; }
    static void store(float* p, P a) { _mm256_storeu_ps(p, a.v); }
    static P left(const float* p) { return {_mm256_permute2f128_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), 0x20)}; }
    static P right(const float* p) { return {_mm256_permute2f128_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), 0x31)}; }
    static P set1(float x) { return {_mm256_set1_ps(x)}; }
    static P load_twice(const float* p) { return {_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p))}; }
    static P mul(P a, P b) { return {_mm256_mul_ps(a.v, b.v)}; }
    static P div(P a, P b) { return {_mm256_div_ps(a.v, b.v)}; }
    static P max(P a, P b) { return {_mm256_max_ps(a.v, b.v)}; }
    static P abs(P a) { return {_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)))}; }
    static P after(AvxFour::F4 earlier, P a) {
        return {_mm256_insertf128_ps(_mm256_castps128_ps256(earlier.v), _mm256_castps256_ps128(a.v), 1)};
    }
    static AvxFour::F4 second(P a) { return {_mm256_extractf128_ps(a.v, 1)}; }
};

// Four doubles in one vector, for the limiters' moving sums: Avx's double
// operations, with the conversions to and from the four float lanes.
struct AvxDoubles : Avx {
    using F4 = AvxFour::F4;
    using Q = D;
    static Q widen(F4 a) { return {_mm256_cvtps_pd(a.v)}; }
    static F4 narrow(Q a) { return {_mm256_cvtpd_ps(a.v)}; }
    static Q mask(F4 m) {
        const __m128d low = _mm_castps_pd(_mm_unpacklo_ps(m.v, m.v)), high = _mm_castps_pd(_mm_unpackhi_ps(m.v, m.v));
        return {_mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1)};
    }
    static Q select(Q m, Q a, Q b) { return {_mm256_blendv_pd(b.v, a.v, m.v)}; }
};

}  // namespace

void biquad_bank_run_avx(BiquadBank& bank, float* samples, int frames, int stride) {
    bank_run<Avx>(bank, samples, frames, stride);
    // The upper halves of the registers must not slow the SSE2 code that follows.
    _mm256_zeroupper();
}

void convolver_multiply_avx(const ConvolverState& state, const ConvolverFilters& filters, ConvolverSpectrum (&sums)[2]) {
    multiply_filters<Avx>(state, filters, sums);
    _mm256_zeroupper();
}

void convolver_multiply_twice_avx(const ConvolverState& state, const ConvolverFilters& filters,
                                  ConvolverSpectrum (&earlier)[2], ConvolverSpectrum (&later)[2]) {
    multiply_filters_twice<Avx>(state, filters, earlier, later);
    _mm256_zeroupper();
}

void convolver_direct_avx(const ConvolverState& state, const ConvolverFilters& filters, int first,
                          const double (*tail)[2], double* pairs, int groups) {
    direct_four_frames<Avx>(state, filters, first, tail, pairs, groups);
    _mm256_zeroupper();
}

void convolver_window_spectra_avx(const ConvolverFftTables& tables, const double (*window)[2], ConvolverSpectrum& first,
                                  ConvolverSpectrum& second) {
    window_spectra<Avx>(tables, window, first, second);
    _mm256_zeroupper();
}

void convolver_inverse_avx(const ConvolverFftTables& tables, const ConvolverSpectrum& one, const ConvolverSpectrum& two,
                           double (*out)[2]) {
    inverse_of_sums<Avx>(tables, one, two, out);
    _mm256_zeroupper();
}

void limiter_lanes_run_avx(LimiterLanes& lanes, LimiterLaneSettings& settings, float* samples, const float* side,
                           int frames, int channels, float* smallest) {
    limit_lanes_run<AvxFour, AvxDoubles, AvxFramePairs>(lanes, settings, samples, side, frames, channels, smallest);
    _mm256_zeroupper();
}

// Four sections to a vector: up to eight sections take two vectors and a
// skew of two frames per section (see cascade_kernels.h).
void peaking_cascade_run_avx(CascadeLanes& lanes, float* samples, int frames) {
    switch (lanes.vectors) {
    case 1: cascade_run<Avx, 1, 2>(lanes, samples, frames); break;
    case 2: cascade_run<Avx, 2, 2>(lanes, samples, frames); break;
    case 3: cascade_run<Avx, 3, 1>(lanes, samples, frames); break;
    default: cascade_run<Avx, 4, 1>(lanes, samples, frames); break;
    }
    _mm256_zeroupper();
}

void peaks_avx(const float* samples, float* cleaned, int frames, int channels, PeakPass pass, float peaks[2]) {
    switch (pass) {
    case PeakPass::all: peaks_in_lanes<Avx, PeakPass::all>(samples, cleaned, frames, channels, peaks); break;
    case PeakPass::finite: peaks_in_lanes<Avx, PeakPass::finite>(samples, cleaned, frames, channels, peaks); break;
    case PeakPass::silence: peaks_in_lanes<Avx, PeakPass::silence>(samples, cleaned, frames, channels, peaks); break;
    case PeakPass::bound: peaks_in_lanes<Avx, PeakPass::bound>(samples, cleaned, frames, channels, peaks); break;
    }
    _mm256_zeroupper();
}
