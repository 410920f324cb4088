// The convolver's costliest loops, as templates over the SIMD form:
// compiled once in convolver.cpp for the plain and SSE2 forms and once in
// simd_avx.cpp for the AVX form. Internal to those two files.
#pragma once

#include "convolver.h"

// The 64-point FFT's fixed tables (convolver.cpp builds them): the twiddle
// factors of the two stages after the first, as the complex product wants
// them, (wr, wr) and (-wi, wi), forward then inverse. Entry (stage offset + (k - 1) q + j)
// holds factor k of butterfly j in the stage of quarter q (4, then 16), so
// the factors of neighbouring butterflies are neighbours and a vector of
// two complex numbers loads both at once.
constexpr int kConvolverTwiddles = 3 * (4 + 16);
struct ConvolverFftTables {
    double real[2][kConvolverTwiddles][2];
    double imag[2][kConvolverTwiddles][2];
};

namespace {

// Where the FFT's first pass takes input n from: its three base-4 digits
// reversed. A constant, not a table, so the first pass's loads take fixed
// offsets instead of waiting on an index load each.
constexpr int digits_reversed(int n) { return (n & 3) << 4 | (n >> 2 & 3) << 2 | n >> 4; }

// A complex number as two doubles (re, im), the layout the FFT works in.
using Complex = double[2];

// Complex numbers side by side, kComplexes per vector of the form: one for
// plain and SSE2, two for AVX. Every operation acts on each complex number
// alone, the same way in every form.
template <class S>
struct ComplexLanes {
    using D = typename S::D;
    static constexpr int kComplexes = S::kDoubles / 2;

    // The vector's complex numbers to p[0], p[step], ... (one for plain and
    // SSE2).
    static void store_spread(Complex* p, int step, D a) {
        if constexpr (kComplexes == 1) {
            (void)step;
            S::store(p[0], a);
        } else {
            S::store_two(p[0], p[step], a);
        }
    }
    // a w with w given as (wr, wr) and (-wi, wi): (ar wr - ai wi, ai wr + ar wi).
    static D times(D a, const double* real, const double* imag) {
        return S::add(S::mul(a, S::load(real)), S::mul(S::swap(a), S::load(imag)));
    }
    // a (-i) = (ai, -ar) or a i = (-ai, ar), exact: a swapped times the
    // direction's signs (kTurns).
    static D times_turn(D a, D signs) { return S::mul(S::swap(a), signs); }

    // The signs of a (-i), forward, and of a i, inverse.
    static constexpr double kTurns[2][2] = {{1.0, -1.0}, {-1.0, 1.0}};
};

// What the transform's direction changes: the twiddles (forward or inverse
// half of the tables) and the quarter turn of the butterflies. Taken as
// data, not as a template argument, so both directions run the same code
// and a chunk fetches it once.
template <class S>
struct FftDirection {
    const double (*real)[2];
    const double (*imag)[2];
    typename S::D turn;

    FftDirection(const ConvolverFftTables& t, bool inverse)
        : real(t.real[inverse ? 1 : 0]), imag(t.imag[inverse ? 1 : 0]),
          turn(S::load_pair_twice(ComplexLanes<S>::kTurns[inverse ? 1 : 0])) {}
};

// One radix-4 butterfly on a0..a3, the last three already multiplied by
// their twiddles; y0..y3 in output order.
template <class S>
void butterfly(typename S::D a0, typename S::D a1, typename S::D a2, typename S::D a3, typename S::D turn,
               typename S::D (&y)[4]) {
    using C = ComplexLanes<S>;
    const auto t0 = S::add(a0, a2), t1 = S::sub(a0, a2), t2 = S::add(a1, a3);
    const auto t3 = C::times_turn(S::sub(a1, a3), turn);
    y[0] = S::add(t0, t2);
    y[1] = S::add(t1, t3);
    y[2] = S::sub(t0, t2);
    y[3] = S::sub(t1, t3);
}

// One radix-4 pass after the first on `out`: butterflies of stride
// `quarter`, their twiddles from table entry `entry` on; a vector carries
// neighbouring butterflies. Outputs 0 and 1 of a butterfly go back in
// place, outputs 2 and 3 (places g + j + 2 quarter and g + j + 3 quarter)
// to upper[g + j] and upper[g + j + quarter]: upper = out + 2 quarter puts
// them in place too.
template <class S>
void radix4_pass(const FftDirection<S>& dir, Complex* out, Complex* upper, int quarter, int entry) {
    using C = ComplexLanes<S>;
    using D = typename S::D;
    constexpr int W = C::kComplexes;
    const double(*real)[2] = dir.real + entry;
    const double(*imag)[2] = dir.imag + entry;
    for (int g = 0; g < kConvolverFft; g += 4 * quarter) {
        for (int j = 0; j < quarter; j += W) {
            Complex* x = out + g + j;
            D y[4];
            butterfly<S>(S::load(x[0]), C::times(S::load(x[quarter]), real[j], imag[j]),
                         C::times(S::load(x[2 * quarter]), real[quarter + j], imag[quarter + j]),
                         C::times(S::load(x[3 * quarter]), real[2 * quarter + j], imag[2 * quarter + j]), dir.turn, y);
            S::store(x[0], y[0]);
            S::store(x[quarter], y[1]);
            S::store(upper[g + j], y[2]);
            S::store(upper[g + j + quarter], y[3]);
        }
    }
}

// The first two passes, which work within blocks of 16, for a vector of
// two complex numbers: a block's first pass stays in registers and goes
// into the second by swapping vector halves, with the same butterflies and
// twiddles as the passes one by one.
template <class S>
void first_passes_in_registers(const FftDirection<S>& dir, const Complex* in, Complex* out) {
    using C = ComplexLanes<S>;
    using D = typename S::D;
    const double(*real)[2] = dir.real;
    const double(*imag)[2] = dir.imag;
    for (int base = 0; base < kConvolverFft; base += 16) {
        // First pass: groups base and base + 4 in a, base + 8 and base + 12
        // in b; y[r] then holds places (base + r, base + 4 + r), z[r]
        // places (base + 8 + r, base + 12 + r).
        D a[4], b[4], y[4], z[4];
        // base and r + 4 c have no digit in common: the reversal of their
        // sum is the sum of their reversals, fixed offsets from `from`.
        const Complex* from = in + digits_reversed(base);
        for (int r = 0; r < 4; ++r) {
            a[r] = S::load_two(from[digits_reversed(r)], from[digits_reversed(r + 4)]);
            b[r] = S::load_two(from[digits_reversed(r + 8)], from[digits_reversed(r + 12)]);
        }
        butterfly<S>(a[0], a[1], a[2], a[3], dir.turn, y);
        butterfly<S>(b[0], b[1], b[2], b[3], dir.turn, z);
        // Second pass (stride 4): butterflies j and j + 1 side by side on
        // places j, j + 4, j + 8, j + 12 (and the next ones).
        for (int j = 0; j < 4; j += 2) {
            D out4[4];
            butterfly<S>(S::low_halves(y[j], y[j + 1]), C::times(S::high_halves(y[j], y[j + 1]), real[j], imag[j]),
                         C::times(S::low_halves(z[j], z[j + 1]), real[4 + j], imag[4 + j]),
                         C::times(S::high_halves(z[j], z[j + 1]), real[8 + j], imag[8 + j]), dir.turn, out4);
            for (int r = 0; r < 4; ++r) S::store(out[base + j + 4 * r], out4[r]);
        }
    }
}

// The 64-point DFT, unscaled, of `in`, in natural order: outputs 0 to 31
// into `out`, which holds the passes' work (64 places), outputs 32 to 63
// into `upper` (out + 32 for all of them in out). Forward with
// w = exp(-2 pi i / 64), inverse with its conjugate. The first pass reads
// its inputs in digit-reversed order straight from `in`; a vector carries
// the same butterfly of neighbouring groups. Kept out of line: the forward
// and the inverse transform share it.
template <class S>
[[gnu::noinline]] void fft(const ConvolverFftTables& t, bool inverse, const Complex* in, Complex* out,
                           Complex* upper) {
    using C = ComplexLanes<S>;
    using D = typename S::D;
    constexpr int N = kConvolverFft, W = C::kComplexes;
    const FftDirection<S> dir(t, inverse);
    if constexpr (W == 2) {
        first_passes_in_registers<S>(dir, in, out);
    } else {
        for (int g = 0; g < N; g += 4) {
            D a[4], y[4];
            for (int r = 0; r < 4; ++r) a[r] = S::load(in[digits_reversed(g + r)]);
            butterfly<S>(a[0], a[1], a[2], a[3], dir.turn, y);
            for (int r = 0; r < 4; ++r) S::store(out[g + r], y[r]);
        }
        radix4_pass<S>(dir, out, out + 2 * 4, 4, 0);
    }
    radix4_pass<S>(dir, out, upper, 16, 3 * 4);
}

// An FFT's output with room for one more: z[N] repeats z[0], so bin k's
// partner N - k is in place for k = 0 too.
using ConvolverWrapped = Complex[kConvolverFft + 1];

// The real and imaginary parts of the complex numbers p[0], p[step], ...:
// one complex number per lane, in the lanes' order. For a vector of two
// complex numbers (AVX) step is the distance between them.
template <class S>
void load_parts(const Complex* p, int step, typename S::D& re, typename S::D& im) {
    typename S::D a, b;
    if constexpr (S::kDoubles == 2) {
        a = S::load(p[0]), b = S::load(p[step]);
    } else {
        a = S::load_two(p[0], p[2 * step]), b = S::load_two(p[step], p[3 * step]);
    }
    re = S::low_lanes(a, b), im = S::high_lanes(a, b);
}

// The way back: (re, im) of lane l to p[l step].
template <class S>
void store_parts(Complex* p, int step, typename S::D re, typename S::D im) {
    using C = ComplexLanes<S>;
    C::store_spread(p, 2 * step, S::low_lanes(re, im));
    C::store_spread(p + step, 2 * step, S::high_lanes(re, im));
}

// The spectra of both real signals from the spectrum Z of (first + i
// second), twice their size: first 2 X1[k] = Z[k] + conj(Z[N - k]), second
// 2 X2[k] = -i (Z[k] - conj(Z[N - k])): re X1 = Re Z[k] + Re Z[N - k],
// im X1 = Im Z[k] - Im Z[N - k], re X2 = Im Z[k] + Im Z[N - k],
// im X2 = -(Re Z[k] - Re Z[N - k]). Bins kDoubles at a time, then bin
// N / 2 (real) in place of bin 0's imaginary part (0).
template <class S>
void separate(const ConvolverWrapped& z, ConvolverSpectrum& first, ConvolverSpectrum& second) {
    constexpr int W = S::kDoubles, N = kConvolverFft;
    const auto minusOne = S::set1(-1.0);
    for (int k = 0; k < N / 2; k += W) {
        typename S::D re, im, reMirror, imMirror;
        load_parts<S>(z + k, 1, re, im);
        load_parts<S>(z + N - k, -1, reMirror, imMirror);
        S::store(first.re + k, S::add(re, reMirror));
        S::store(first.im + k, S::sub(im, imMirror));
        S::store(second.re + k, S::add(im, imMirror));
        S::store(second.im + k, S::mul(S::sub(re, reMirror), minusOne));
    }
    const double* middle = z[N / 2];
    first.im[0] = middle[0] + middle[0];
    second.im[0] = middle[1] + middle[1];
}

// The inverse transform's input from the sums of both filters' products,
// whose outputs are real: first + i second, w[k] = S1[k] + i S2[k] and
// w[N - k] = conj(S1[k]) + i conj(S2[k]) for 0 < k < N / 2; the real bins
// 0 and N / 2 come from where the sums keep them. w[N] is scratch.
template <class S>
void pack_sums(const ConvolverSpectrum& one, const ConvolverSpectrum& two, ConvolverWrapped& w) {
    constexpr int W = S::kDoubles, N = kConvolverFft;
    for (int k = 0; k < N / 2; k += W) {
        const auto oneRe = S::load(one.re + k), oneIm = S::load(one.im + k);
        const auto twoRe = S::load(two.re + k), twoIm = S::load(two.im + k);
        store_parts<S>(w + k, 1, S::sub(oneRe, twoIm), S::add(oneIm, twoRe));
        // w[N] takes bin 0's mirror, which is not used.
        store_parts<S>(w + N - k, -1, S::add(oneRe, twoIm), S::sub(twoRe, oneIm));
    }
    w[0][0] = one.re[0], w[0][1] = two.re[0];
    w[N / 2][0] = one.im[0], w[N / 2][1] = two.im[0];
}

// The block's window (the previous block of inputs, then the current one)
// into both filters' input spectra.
template <class S>
void window_spectra(const ConvolverFftTables& t, const Complex* window, ConvolverSpectrum& first,
                    ConvolverSpectrum& second) {
    alignas(32) ConvolverWrapped z;
    fft<S>(t, false, window, z, z + kConvolverFft / 2);
    z[kConvolverFft][0] = z[0][0], z[kConvolverFft][1] = z[0][1];
    separate<S>(z, first, second);
}

// The inverse transform of the sums of both filters' products. By
// overlap-save, the second half of the circular result is what the later
// partitions add to each frame of the next block: only that half goes to
// `out` (kConvolverBlock places), the rest stays in the work area.
template <class S>
void inverse_of_sums(const ConvolverFftTables& t, const ConvolverSpectrum& one, const ConvolverSpectrum& two,
                     Complex* out) {
    alignas(32) ConvolverWrapped w;
    alignas(32) Complex work[kConvolverFft];
    pack_sums<S>(one, two, w);
    fft<S>(t, true, w, work, out);
}

// Vectors of bins summed side by side: each bin's sum over the partitions
// is a chain of additions, and four vectors of them keep the adders busy.
constexpr int kSumVectors = 4;

// One filter's products: the spectra of the past windows in the ring
// (newest at place `newest`) times the spectra of the partitions the filter
// uses (used[0..count-1]), partition p with the window p - 1 blocks back.
struct FilterProducts {
    const ConvolverSpectrum* ring;
    int newest;
    const ConvolverSpectrum* partitions;
    const int32_t* used;
    int count;

    const ConvolverSpectrum& window(int j) const { return ring[(newest - used[j]) & (kConvolverRing - 1)]; }
    const ConvolverSpectrum& partition(int j) const { return partitions[used[j]]; }
};

// Window spectrum x times partition spectrum h at the bins of one vector
// from k on. Where realBins is set the first lane holds the real bins 0 and
// N / 2: their products are the products of the real parts.
template <class S>
void bin_product(const ConvolverSpectrum& x, typename S::D hr, typename S::D hi, int k, bool realBins,
                 typename S::D& termRe, typename S::D& termIm) {
    const auto xr = S::load(x.re + k), xi = S::load(x.im + k);
    const auto rr = S::mul(xr, hr), ii = S::mul(xi, hi);
    termRe = S::sub(rr, ii);
    termIm = S::add(S::mul(xr, hi), S::mul(xi, hr));
    if (realBins) termRe = S::first_lane_from(termRe, rr), termIm = S::first_lane_from(termIm, ii);
}

// The filter's products summed over j in order, for the bins of Vectors
// vectors from `first` on. The sums stay in registers through the loop.
template <class S, int Vectors>
void multiply_bins(const FilterProducts& in, int first, ConvolverSpectrum& sums) {
    using D = typename S::D;
    constexpr int W = S::kDoubles;
    D re[Vectors], im[Vectors];
    auto term = [&](int j, int v, D& termRe, D& termIm) {
        const int k = first + v * W;
        const ConvolverSpectrum& h = in.partition(j);
        bin_product<S>(in.window(j), S::load(h.re + k), S::load(h.im + k), k, v == 0 && first == 0, termRe, termIm);
    };
    for (int v = 0; v < Vectors; ++v) term(0, v, re[v], im[v]);
    for (int j = 1; j < in.count; ++j) {
        for (int v = 0; v < Vectors; ++v) {
            D termRe, termIm;
            term(j, v, termRe, termIm);
            re[v] = S::add(re[v], termRe);
            im[v] = S::add(im[v], termIm);
        }
    }
    for (int v = 0; v < Vectors; ++v) S::store(sums.re + first + v * W, re[v]), S::store(sums.im + first + v * W, im[v]);
}

// What one partition a filter uses meets in the sums for two windows in a
// row: its spectrum and the two windows' spectra, earlier then later.
struct TwiceTerm {
    const ConvolverSpectrum* partition;
    const ConvolverSpectrum* window[2];
};

// The same sums for two windows in a row at once: `later` as multiply_bins
// gives them for the newest window, `earlier` for the window before it.
// Each partition's bins are loaded once for both, which halves what the
// products read; each sum still adds its terms in the order of j.
//
// First: the call for the first bins, whose first vector's first lane
// holds the real bins. It works out each term's spectra from the ring's
// places and notes them in terms; the calls for the other bins read them
// from there, as the places cost more instructions than the products.
template <class S, int Vectors, bool First>
void multiply_bins_twice(const FilterProducts& in, TwiceTerm* terms, int first, ConvolverSpectrum& earlier,
                         ConvolverSpectrum& later) {
    using D = typename S::D;
    constexpr int W = S::kDoubles;
    constexpr int mask = kConvolverRing - 1;
    D re[2][Vectors], im[2][Vectors];
    auto add_terms = [&](int j, bool start) {
        if constexpr (First)
            terms[j] = TwiceTerm{&in.partition(j), {&in.ring[(in.newest - 1 - in.used[j]) & mask], &in.window(j)}};
        const TwiceTerm& term = terms[j];
        for (int v = 0; v < Vectors; ++v) {
            const int k = first + v * W;
            const D hr = S::load(term.partition->re + k), hi = S::load(term.partition->im + k);
            for (int w = 0; w < 2; ++w) {
                D termRe, termIm;
                bin_product<S>(*term.window[w], hr, hi, k, First && v == 0, termRe, termIm);
                re[w][v] = start ? termRe : S::add(re[w][v], termRe);
                im[w][v] = start ? termIm : S::add(im[w][v], termIm);
            }
        }
    };
    add_terms(0, true);
    for (int j = 1; j < in.count; ++j) add_terms(j, false);
    ConvolverSpectrum* sums[2] = {&earlier, &later};
    for (int w = 0; w < 2; ++w)
        for (int v = 0; v < Vectors; ++v)
            S::store(sums[w]->re + first + v * W, re[w][v]), S::store(sums[w]->im + first + v * W, im[w][v]);
}

void clear_spectrum(ConvolverSpectrum& sums) {
    for (int k = 0; k < kConvolverStoredBins; ++k) sums.re[k] = sums.im[k] = 0.0;
}

// Every stored bin (a whole number of vectors) of one filter's products
// summed; 0 when the filter uses no partition.
template <class S>
void multiply_filter(const FilterProducts& in, ConvolverSpectrum& sums) {
    constexpr int W = S::kDoubles;
    constexpr int group = kSumVectors * W;
    if (in.count == 0) return clear_spectrum(sums);
    int first = 0;
    for (; first + group <= kConvolverStoredBins; first += group) multiply_bins<S, kSumVectors>(in, first, sums);
    for (; first < kConvolverStoredBins; first += W) multiply_bins<S, 1>(in, first, sums);
}

// Both filters' products summed, for the inverse transform.
template <class S>
void multiply_filters(const ConvolverState& st, const ConvolverFilters& f, ConvolverSpectrum (&sums)[2]) {
    for (int filter = 0; filter < 2; ++filter) {
        const FilterProducts in{st.past[filter], st.newest, f.partitions[filter], f.used[filter], f.usedCount[filter]};
        multiply_filter<S>(in, sums[filter]);
    }
}

// Two windows' sums take twice the registers: half as many vectors of bins
// at a time.
constexpr int kSumVectorsTwice = kSumVectors / 2;

// multiply_filters for the newest window (into later) and the one before it
// (into earlier) at once.
template <class S>
void multiply_filters_twice(const ConvolverState& st, const ConvolverFilters& f, ConvolverSpectrum (&earlier)[2],
                            ConvolverSpectrum (&later)[2]) {
    constexpr int group = kSumVectorsTwice * S::kDoubles;
    static_assert(kConvolverStoredBins % group == 0, "the bins make whole groups");
    for (int filter = 0; filter < 2; ++filter) {
        const FilterProducts in{st.past[filter], st.newest, f.partitions[filter], f.used[filter], f.usedCount[filter]};
        if (in.count == 0) {
            clear_spectrum(earlier[filter]);
            clear_spectrum(later[filter]);
            continue;
        }
        TwiceTerm terms[kConvolverPartitions];
        multiply_bins_twice<S, kSumVectorsTwice, true>(in, terms, 0, earlier[filter], later[filter]);
        for (int first = group; first < kConvolverStoredBins; first += group)
            multiply_bins_twice<S, kSumVectorsTwice, false>(in, terms, first, earlier[filter], later[filter]);
    }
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
