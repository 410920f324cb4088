// The convolver's two costliest loops, as templates over the SIMD form:
// compiled once in convolver.cpp for the plain and SSE2 forms and once in
// simd_avx.cpp for the AVX form. Internal to those two files.
#pragma once

#include "convolver.h"

namespace {

// Bins side by side in the product: each bin's sum over the partitions is
// a chain of additions, and four vectors of them keep the adders busy.
constexpr int kSumVectors = 4;

// The product of the past window spectra with the partitions' spectra,
// summed over the partitions in order (the newest past with partition 1,
// and so on), for the bins of Vectors vectors from `first` on, both
// filters side by side. The sums stay in registers through the loop.
template <class S, int Vectors>
void multiply_bins(const ConvolverSpectrum* const* past, const ConvolverFilters& f, int first,
                   ConvolverSpectrum& sums) {
    using D = typename S::D;
    constexpr int binsPerVector = S::kDoubles / 2;
    D re[Vectors], im[Vectors];
    auto term = [&](int p, int k, D& termRe, D& termIm) {
        const ConvolverSpectrum& x = *past[p];
        const ConvolverSpectrum& h = f.partitions[p];
        const D xr = S::load(x.re[k]), xi = S::load(x.im[k]), hr = S::load(h.re[k]), hi = S::load(h.im[k]);
        termRe = S::sub(S::mul(xr, hr), S::mul(xi, hi));
        termIm = S::add(S::mul(xr, hi), S::mul(xi, hr));
    };
    for (int v = 0; v < Vectors; ++v) term(0, first + v * binsPerVector, re[v], im[v]);
    for (int p = 1; p < f.partitionCount; ++p) {
        for (int v = 0; v < Vectors; ++v) {
            D termRe, termIm;
            term(p, first + v * binsPerVector, termRe, termIm);
            re[v] = S::add(re[v], termRe);
            im[v] = S::add(im[v], termIm);
        }
    }
    for (int v = 0; v < Vectors; ++v) {
        S::store(sums.re[first + v * binsPerVector], re[v]);
        S::store(sums.im[first + v * binsPerVector], im[v]);
    }
}

// Every stored bin (kConvolverStoredBins, a whole number of vectors).
template <class S>
void multiply_spectra(const ConvolverSpectrum* const* past, const ConvolverFilters& f, ConvolverSpectrum& sums) {
    constexpr int binsPerVector = S::kDoubles / 2;
    constexpr int group = kSumVectors * binsPerVector;
    int first = 0;
    for (; first + group <= kConvolverStoredBins; first += group) multiply_bins<S, kSumVectors>(past, f, first, sums);
    for (; first < kConvolverStoredBins; first += binsPerVector) multiply_bins<S, 1>(past, f, first, sums);
}

// The straight taps of `groups` groups of four frames, the first at window
// index n, plus each frame's tail; each frame's taps summed in order, as
// fir_process sums them. A vector holds the (first, second) pairs of
// kDoubles / 2 frames.
template <class S>
void direct_four_frames(const ConvolverState& st, const ConvolverFilters& f, int n, const double (*tail)[2],
                        double* pairs, int groups) {
    using D = typename S::D;
    constexpr int framesPerVector = S::kDoubles / 2;
    constexpr int vectors = 4 / framesPerVector;
    for (int g = 0; g < groups; ++g, n += 4, tail += 4, pairs += 8) {
        D c = S::load_pair_twice(f.direct[0]);
        D acc[vectors];
        for (int v = 0; v < vectors; ++v) acc[v] = S::mul(c, S::load(st.window[n + v * framesPerVector]));
        for (int k = 1; k < f.directTaps; ++k) {
            c = S::load_pair_twice(f.direct[k]);
            for (int v = 0; v < vectors; ++v)
                acc[v] = S::add(acc[v], S::mul(c, S::load(st.window[n + v * framesPerVector - k])));
        }
        for (int v = 0; v < vectors; ++v)
            S::store(pairs + 2 * v * framesPerVector, S::add(acc[v], S::load(tail[v * framesPerVector])));
    }
}

}  // namespace
