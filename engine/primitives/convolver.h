// Two long FIR filters fed in the same frame (the spatial enhancer's mid and
// side filters), by uniformly partitioned convolution with no added latency.
//
// The first kConvolverBlock taps of each filter are summed straight, frame
// by frame. The later taps act a block at a time: at each block's end the
// last two blocks of input of both filters are transformed once (one complex
// FFT, the first filter's input as real part, the second's as imaginary
// part), kept in a delay line of spectra, multiplied with the spectrum of
// each later partition of the filters and transformed back into what those
// taps add to every frame of the next block. Everything is summed in double
// precision; the sums run in another order than a straight sum over the
// taps, so the two agree to rounding.
//
// The blocks are counted in the frames the convolver has processed, so the
// output does not depend on how a caller cuts its input into runs. Where the
// blocks fall decides only how the sums round; so that a sound gives the
// same bits wherever it starts, a convolver whose whole past is silence
// (kConvolverSettled frames of it, beyond the reach of any tap and block)
// starts its blocks with the next sound.
#pragma once

#include <cstdint>

constexpr int kConvolverBlock = 32;
constexpr int kConvolverMaxTaps = 512;
// Partitions after the straight one.
constexpr int kConvolverPartitions = kConvolverMaxTaps / kConvolverBlock - 1;
// The delay line of spectra: a ring of a power of two places, at least one
// per partition, so a place is found with a mask.
constexpr int kConvolverRing = 16;
static_assert(kConvolverRing >= kConvolverPartitions && (kConvolverRing & (kConvolverRing - 1)) == 0,
              "the ring holds every partition's window");
constexpr int kConvolverFft = 2 * kConvolverBlock;
// Bins kept: 0 to N / 2 - 1, a whole number of vectors of any width.
// Bins 0 and N / 2 of real signals and filters are real: bin N / 2's real
// part is kept where bin 0's imaginary part would be.
constexpr int kConvolverStoredBins = kConvolverBlock;
// Silent frames after which nothing the convolver holds reaches a coming
// frame: the longest filter, the block being taken and the block before it.
constexpr int kConvolverSettled = kConvolverMaxTaps + 2 * kConvolverBlock;

// The half spectrum of one signal, or of one filter's partition (bin N / 2
// in im[0]). The products read each a vector of doubles at a time: on a
// cache line of its own, no such vector straddles two lines, nor, wherever
// its owner lies, two pages.
struct alignas(64) ConvolverSpectrum {
    double re[kConvolverStoredBins];
    double im[kConvolverStoredBins];
};

// What the two filters are; convolver_set_filters fills it. Taps and
// partitions whose coefficients are all 0 are left out of the sums: a
// product with 0 adds nothing (the inputs are finite), so the sums come out
// the same but for the sign of an exact zero.
struct ConvolverFilters {
    double direct[kConvolverBlock][2];  // taps 0..block-1 of both filters, side by side
    int32_t directUsed[kConvolverBlock];  // the straight taps either filter uses, in order
    int32_t directCount;
    // The later taps, a block per partition, each filter's spectrum scaled;
    // used[f] lists the partitions filter f uses, in order.
    ConvolverSpectrum partitions[2][kConvolverPartitions];
    int32_t used[2][kConvolverPartitions];
    int32_t usedCount[2];
    int32_t partitionCount;  // partitions within the taps, used or not
};

// The past input and what it still owes to coming frames.
struct ConvolverState {
    // The previous block of inputs, then the current one; two blocks taken
    // at once fill the third.
    double window[kConvolverFft + kConvolverBlock][2];
    ConvolverSpectrum past[2][kConvolverRing];  // each filter's input spectra of the last windows
    // What the later taps add to each frame of the current block (the
    // second half of the inverse transform's output).
    double inverse[kConvolverBlock][2];
    int32_t newest;                   // the latest window's place in past
    int32_t position;                 // frames of the current block taken so far
    int32_t silentFrames;             // silent input frames since the last sound, up to kConvolverSettled
};

// Clears the past (silence); the next sound starts a block.
void convolver_restart(ConvolverState& state);
// The filters' first `taps` coefficients (both filters have as many; at
// most kConvolverMaxTaps); null coefficients or 0 taps give filters that
// output silence.
void convolver_set_filters(ConvolverFilters& filters, const double* first, const double* second, int taps);
// After new filters: what the later taps add to the rest of the current
// block, from the input already taken, as the new filters have it.
void convolver_refresh(ConvolverState& state, const ConvolverFilters& filters);
// Filters `frames` frames in place: pairs[2 i] is the first filter's input
// and becomes its output, pairs[2 i + 1] the same for the second filter. A
// frame is silent when both its inputs are 0.
void convolver_process(ConvolverState& state, const ConvolverFilters& filters, double* pairs, int frames);
