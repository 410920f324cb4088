#include "convolver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "convolver_kernels.h"
#include "simd.h"
#include "simd_avx.h"

namespace {

constexpr int kN = kConvolverFft;
constexpr int kBlock = kConvolverBlock;
static_assert(kN == 64, "the FFT is three radix-4 stages");

// The tables of the FFT in convolver_kernels.h.
ConvolverFftTables build_fft_tables() {
    ConvolverFftTables t{};
    // cos and sin of 2 pi m / N, each value computed once in the first
    // octant and mirrored, so w^(N - m) is exactly the conjugate of w^m and
    // a real input gives an exactly conjugate-symmetric spectrum.
    double c[kN], s[kN];
    for (int m = 0; m <= kN / 8; ++m) {
        const double angle = 2.0 * 3.14159265358979323846 * m / kN;
        c[m] = std::cos(angle);
        s[m] = std::sin(angle);
    }
    s[kN / 8] = c[kN / 8];  // cos and sin of pi / 4 may round apart
    for (int m = kN / 8 + 1; m <= kN / 4; ++m) c[m] = s[kN / 4 - m], s[m] = c[kN / 4 - m];
    for (int m = kN / 4 + 1; m <= kN / 2; ++m) c[m] = -c[kN / 2 - m], s[m] = s[kN / 2 - m];
    for (int m = kN / 2 + 1; m < kN; ++m) c[m] = c[kN - m], s[m] = -s[kN - m];
    int offset = 0;
    for (int quarter = 4; quarter <= 16; offset += 3 * quarter, quarter *= 4) {
        for (int k = 1; k <= 3; ++k) {
            for (int j = 0; j < quarter; ++j) {
                const int m = j * k * (kN / (4 * quarter)), entry = offset + (k - 1) * quarter + j;
                for (int inverse = 0; inverse < 2; ++inverse) {
                    // Forward w^m = (c, -s); inverse its conjugate (c, s).
                    const double wi = inverse ? s[m] : -s[m];
                    t.real[inverse][entry][0] = t.real[inverse][entry][1] = c[m];
                    t.imag[inverse][entry][0] = -wi;
                    t.imag[inverse][entry][1] = wi;
                }
            }
        }
    }
    return t;
}

const ConvolverFftTables fftTables = build_fft_tables();

// The transforms and their ends on the widest path there is.
template <class S>
void window_spectra_on_path(const Complex* window, ConvolverSpectrum& first, ConvolverSpectrum& second) {
    if (simd::avx_path())
        convolver_window_spectra_avx(fftTables, window, first, second);
    else
        window_spectra<S>(fftTables, window, first, second);
}

template <class S>
void inverse_on_path(const ConvolverSpectrum& one, const ConvolverSpectrum& two, Complex* out) {
    if (simd::avx_path())
        convolver_inverse_avx(fftTables, one, two, out);
    else
        inverse_of_sums<S>(fftTables, one, two, out);
}

// Both filters' products summed, on the widest path there is.
template <class S>
void multiply_on_path(const ConvolverState& st, const ConvolverFilters& f, ConvolverSpectrum (&sums)[2]) {
    if (simd::avx_path())
        convolver_multiply_avx(st, f, sums);
    else
        multiply_filters<S>(st, f, sums);
}

// Both windows' product sums at once, on the widest path there is.
template <class S>
void multiply_twice_on_path(const ConvolverState& st, const ConvolverFilters& f, ConvolverSpectrum (&earlier)[2],
                            ConvolverSpectrum (&later)[2]) {
    if (simd::avx_path())
        convolver_multiply_twice_avx(st, f, earlier, later);
    else
        multiply_filters_twice<S>(st, f, earlier, later);
}

bool uses_partitions(const ConvolverFilters& f) { return f.usedCount[0] != 0 || f.usedCount[1] != 0; }

// What the later partitions add to the next block: the sum over partitions
// p of past window spectrum (p - 1 back) times partition p's spectrum, both
// filters at once, then back into time. Zero when no partition is in use.
template <class S>
void compute_tail(ConvolverState& st, const ConvolverFilters& f) {
    if (!uses_partitions(f)) {
        std::memset(st.inverse, 0, sizeof st.inverse);
        return;
    }
    alignas(32) ConvolverSpectrum sums[2];
    multiply_on_path<S>(st, f, sums);
    inverse_on_path<S>(sums[0], sums[1], st.inverse);
}

// The window at `from` goes into the delay line of spectra as the newest.
template <class S>
void add_window(ConvolverState& st, const Complex* from) {
    st.newest = (st.newest + 1) & (kConvolverRing - 1);
    window_spectra_on_path<S>(from, st.past[0][st.newest], st.past[1][st.newest]);
}

// The block is complete: its window goes into the delay line of spectra,
// and the next block's tail is worked out.
template <class S>
void finish_block(ConvolverState& st, const ConvolverFilters& f) {
    add_window<S>(st, st.window);
    compute_tail<S>(st, f);
    std::memcpy(st.window, st.window + kBlock, sizeof(Complex) * kBlock);
    st.position = 0;
}

// The straight taps of one frame (window index n): the taps summed in
// order, as fir_process sums them (those neither filter uses left out).
template <class S>
typename S::D2 frame_output(const ConvolverState& st, const ConvolverFilters& f, int n) {
    int k = f.directUsed[0];
    auto acc = S::mul(S::load(f.direct[k]), S::load(st.window[n - k]));
    for (int j = 1; j < f.directCount; ++j) {
        k = f.directUsed[j];
        acc = S::add(acc, S::mul(S::load(f.direct[k]), S::load(st.window[n - k])));
    }
    return acc;
}

// `frames` frames whose inputs are in the window from index `first` on,
// with what the later taps add to each (tail). Writes the outputs to pairs:
// four frames at a time, then one by one, each summed the same way.
template <class S>
void block_outputs(const ConvolverState& st, const ConvolverFilters& f, int first, const double (*tail)[2],
                   double* pairs, int frames) {
    if (f.directCount <= 0) {
        for (int i = 0; i < frames; ++i) S::store(pairs + 2 * i, S::load(tail[i]));
        return;
    }
    const int groups = frames / 4;
    if (simd::avx_path())
        convolver_direct_avx(st, f, first, tail, pairs, groups);
    else
        direct_four_frames<S>(st, f, first, tail, pairs, groups);
    for (int i = 4 * groups; i < frames; ++i)
        S::store(pairs + 2 * i, S::add(frame_output<S>(st, f, first + i), S::load(tail[i])));
}

// The rest of the current block and the whole block after it, the same
// sums as one block after the other: the second block's window is taken
// before the first block's tail sums are formed, so both blocks' sums come
// from one pass over the partitions (multiply_filters_twice). Takes
// kBlock - position + kBlock frames; the next block starts afterwards.
template <class S>
void two_blocks(ConvolverState& st, const ConvolverFilters& f, double* pairs) {
    const int rest = kBlock - st.position;
    std::memcpy(st.window[kBlock + st.position], pairs, sizeof(Complex) * static_cast<size_t>(rest + kBlock));
    block_outputs<S>(st, f, kBlock + st.position, st.inverse + st.position, pairs, rest);
    add_window<S>(st, st.window);
    add_window<S>(st, st.window + kBlock);
    alignas(32) ConvolverSpectrum earlier[2], later[2];
    multiply_twice_on_path<S>(st, f, earlier, later);
    inverse_on_path<S>(earlier[0], earlier[1], st.inverse);
    block_outputs<S>(st, f, 2 * kBlock, st.inverse, pairs + 2 * rest, kBlock);
    inverse_on_path<S>(later[0], later[1], st.inverse);
    std::memcpy(st.window, st.window + 2 * kBlock, sizeof(Complex) * kBlock);
    st.position = 0;
}

template <class S>
void process(ConvolverState& st, const ConvolverFilters& f, double* pairs, int frames) {
    while (frames > 0) {
        const int twoBlocks = kBlock - st.position + kBlock;
        if (frames >= twoBlocks && uses_partitions(f)) {
            two_blocks<S>(st, f, pairs);
            pairs += 2 * twoBlocks;
            frames -= twoBlocks;
            continue;
        }
        const int n = frames < kBlock - st.position ? frames : kBlock - st.position;
        std::memcpy(st.window[kBlock + st.position], pairs, sizeof(Complex) * static_cast<size_t>(n));
        block_outputs<S>(st, f, kBlock + st.position, st.inverse + st.position, pairs, n);
        st.position += n;
        if (st.position == kBlock) finish_block<S>(st, f);
        pairs += 2 * n;
        frames -= n;
    }
}

// Partition p (1 and up) of both filters: taps p B .. p B + B - 1, zero
// past the filters' end, scaled so the delay line's doubled spectra and the
// unscaled inverse transform give the true sum (1 / (4 N), a power of two).
template <class S>
void partition_spectrum(const double* first, const double* second, int taps, int p, ConvolverSpectrum& outFirst,
                        ConvolverSpectrum& outSecond) {
    alignas(32) Complex taken[kN] = {};
    for (int n = 0; n < kBlock && p * kBlock + n < taps; ++n) {
        taken[n][0] = first[p * kBlock + n];
        taken[n][1] = second[p * kBlock + n];
    }
    window_spectra_on_path<S>(taken, outFirst, outSecond);
    const auto scale = S::set1(1.0 / (4.0 * kN));
    for (ConvolverSpectrum* out : {&outFirst, &outSecond})
        for (int k = 0; k < kConvolverStoredBins; k += 2) {
            S::store(out->re + k, S::mul(S::load(out->re + k), scale));
            S::store(out->im + k, S::mul(S::load(out->im + k), scale));
        }
}

bool silent_frame(const double* pairs, int frame) { return pairs[2 * frame] == 0.0 && pairs[2 * frame + 1] == 0.0; }

void run_frames(ConvolverState& st, const ConvolverFilters& f, double* pairs, int frames) {
    if (frames > 0) simd::run([&](auto form) { process<decltype(form)>(st, f, pairs, frames); });
}

// Up to kConvolverSettled frames. Silent frames that the past may still
// reach go through the filters; once the silence has lasted
// kConvolverSettled frames, nothing held reaches a coming frame, so the
// silence passes as it came (its outputs are its inputs, 0) and the next
// sound starts a block, as it would after any other such silence.
void process_piece(ConvolverState& st, const ConvolverFilters& f, double* pairs, int frames) {
    int first = 0;
    while (first < frames && silent_frame(pairs, first)) ++first;
    const int ringing = std::max(0, std::min(kConvolverSettled - st.silentFrames, first));
    if (first == frames) {
        run_frames(st, f, pairs, ringing);
        st.silentFrames = std::min(kConvolverSettled, st.silentFrames + frames);
        return;
    }
    if (st.silentFrames + first >= kConvolverSettled) {
        run_frames(st, f, pairs, ringing);
        convolver_restart(st);
        pairs += 2 * first;
        frames -= first;
    }
    int last = frames - 1;
    while (silent_frame(pairs, last)) --last;
    run_frames(st, f, pairs, frames);
    st.silentFrames = std::min(kConvolverSettled, frames - 1 - last);
}

// Whether a filter's taps [from, to) are all 0.
bool all_zero(const double* taps, int from, int to) {
    for (int k = from; k < to; ++k)
        if (taps[k] != 0.0) return false;
    return true;
}

}  // namespace

void convolver_restart(ConvolverState& state) {
    std::memset(&state, 0, sizeof state);
    state.silentFrames = kConvolverSettled;
}

void convolver_set_filters(ConvolverFilters& filters, const double* first, const double* second, int taps) {
    if (first == nullptr || second == nullptr || taps < 0) taps = 0;
    if (taps > kConvolverMaxTaps) taps = kConvolverMaxTaps;
    std::memset(&filters, 0, sizeof filters);
    const int straight = taps < kBlock ? taps : kBlock;
    for (int k = 0; k < straight; ++k) {
        filters.direct[k][0] = first[k], filters.direct[k][1] = second[k];
        if (first[k] != 0.0 || second[k] != 0.0) filters.directUsed[filters.directCount++] = k;
    }
    filters.partitionCount = taps > kBlock ? (taps - 1) / kBlock : 0;
    for (int p = 1; p <= filters.partitionCount; ++p) {
        const int from = p * kBlock, to = from + kBlock < taps ? from + kBlock : taps;
        simd::run([&](auto form) {
            partition_spectrum<decltype(form)>(first, second, taps, p, filters.partitions[0][p - 1],
                                               filters.partitions[1][p - 1]);
        });
        const double* filter[2] = {first, second};
        for (int f = 0; f < 2; ++f)
            if (!all_zero(filter[f], from, to)) filters.used[f][filters.usedCount[f]++] = p - 1;
    }
}

void convolver_refresh(ConvolverState& state, const ConvolverFilters& filters) {
    simd::run([&](auto form) { compute_tail<decltype(form)>(state, filters); });
}

void convolver_process(ConvolverState& state, const ConvolverFilters& filters, double* pairs, int frames) {
    // Pieces no longer than a settling silence, so that such a silence
    // anywhere in a run reaches a piece's start.
    while (frames > 0) {
        const int n = std::min(frames, kConvolverSettled);
        process_piece(state, filters, pairs, n);
        pairs += 2 * n;
        frames -= n;
    }
}
