// The convolver's two costliest loops, as templates over the SIMD form:
// compiled once in convolver.cpp for the plain and SSE2 forms and once in
// simd_avx.cpp for the AVX form. Internal to those two files.
#pragma once

#include "convolver.h"

namespace {

// Vectors of bins summed side by side: each bin's sum over the partitions
// is a chain of additions, and four vectors of them keep the adders busy.
constexpr int kSumVectors = 4;

// One filter's product of past window spectra x[j] with partition spectra
// h[j], summed over j in order, for the bins of Vectors vectors from
// `first` on. The sums stay in registers through the loop.
template <class S, int Vectors>
void multiply_bins(const ConvolverSpectrum* const* x, const ConvolverSpectrum* const* h, int count, int first,
                   ConvolverSpectrum& sums) {
    using D = typename S::D;
    constexpr int W = S::kDoubles;
    D re[Vectors], im[Vectors];
    auto term = [&](int j, int k, D& termRe, D& termIm) {
        const D xr = S::load(x[j]->re + k), xi = S::load(x[j]->im + k);
        const D hr = S::load(h[j]->re + k), hi = S::load(h[j]->im + k);
        termRe = S::sub(S::mul(xr, hr), S::mul(xi, hi));
        termIm = S::add(S::mul(xr, hi), S::mul(xi, hr));
    };
    for (int v = 0; v < Vectors; ++v) term(0, first + v * W, re[v], im[v]);
    for (int j = 1; j < count; ++j) {
        for (int v = 0; v < Vectors; ++v) {
            D termRe, termIm;
            term(j, first + v * W, termRe, termIm);
            re[v] = S::add(re[v], termRe);
            im[v] = S::add(im[v], termIm);
        }
    }
    for (int v = 0; v < Vectors; ++v) S::store(sums.re + first + v * W, re[v]), S::store(sums.im + first + v * W, im[v]);
}

// Every stored bin (a whole number of vectors) of one filter's product;
// count is at least 1.
template <class S>
void multiply_filter(const ConvolverSpectrum* const* x, const ConvolverSpectrum* const* h, int count,
                     ConvolverSpectrum& sums) {
    constexpr int W = S::kDoubles;
    constexpr int group = kSumVectors * W;
    int first = 0;
    for (; first + group <= kConvolverStoredBins; first += group) multiply_bins<S, kSumVectors>(x, h, count, first, sums);
    for (; first < kConvolverStoredBins; first += W) multiply_bins<S, 1>(x, h, count, first, sums);
}

// The straight taps of `groups` groups of four frames, the first at window
// index n, plus each frame's tail; each frame's taps summed in order, as
// fir_process sums them (the taps neither filter uses left out). A vector
// holds the (first, second) pairs of kDoubles / 2 frames. directCount is at
// least 1.
template <class S>
void direct_four_frames(const ConvolverState& st, const ConvolverFilters& f, int n, const double (*tail)[2],
                        double* pairs, int groups) {
    using D = typename S::D;
    constexpr int framesPerVector = S::kDoubles / 2;
    constexpr int vectors = 4 / framesPerVector;
    for (int g = 0; g < groups; ++g, n += 4, tail += 4, pairs += 8) {
        int k = f.directUsed[0];
        D c = S::load_pair_twice(f.direct[k]);
        D acc[vectors];
        for (int v = 0; v < vectors; ++v) acc[v] = S::mul(c, S::load(st.window[n + v * framesPerVector - k]));
        for (int j = 1; j < f.directCount; ++j) {
            k = f.directUsed[j];
            c = S::load_pair_twice(f.direct[k]);
            for (int v = 0; v < vectors; ++v)
                acc[v] = S::add(acc[v], S::mul(c, S::load(st.window[n + v * framesPerVector - k])));
        }
        for (int v = 0; v < vectors; ++v)
            S::store(pairs + 2 * v * framesPerVector, S::add(acc[v], S::load(tail[v * framesPerVector])));
    }
}

}  // namespace
