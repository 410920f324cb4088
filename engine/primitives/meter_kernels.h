// The level meters' pass over an interleaved block, as a template over the
// SIMD form: compiled once in meters.cpp for the plain and SSE2 forms and
// once in simd_avx.cpp for the AVX form. Internal to those two files.
#pragma once

#include <cfloat>
#include <cmath>

#include "numeric.h"

// What one pass does: count every magnitude (NaN never counts), only the
// finite ones, only the finite ones while silencing the others in place
// (silence), or that and every magnitude held within kLoudestSample (bound).
enum class PeakPass : int { all, finite, silence, bound };

namespace {

// The magnitudes of the vector of samples at `at` that count toward the
// peaks; the silence and bound passes store the samples back as they leave
// them, and count what they leave (the other passes have no `cleaned` block).
template <class S, PeakPass P>
typename S::F counted_lanes(const float* samples, float* cleaned, int at) {
    using F = typename S::F;
    const F x = S::load(samples + at), a = S::abs(x);
    if (P == PeakPass::all) return a;
    const F zero = S::set1(0.0f), finite = S::less_equal(a, S::set1(FLT_MAX));
    if (P == PeakPass::finite) return S::select(finite, a, zero);
    F kept = S::select(finite, x, zero);
    if (P == PeakPass::bound) kept = S::min(S::max(kept, S::set1(-kLoudestSample)), S::set1(kLoudestSample));
    S::store(cleaned + at, kept);
    return S::abs(kept);
}

template <PeakPass P>
float counted_sample(const float* samples, float* cleaned, int at) {
    const float x = samples[at];
    const bool counts = P == PeakPass::all || std::fabs(x) <= FLT_MAX;
    if (P == PeakPass::all || P == PeakPass::finite) return counts ? std::fabs(x) : 0.0f;
    float kept = counts ? x : 0.0f;
    if (P == PeakPass::bound) kept = std::fmin(std::fmax(kept, -kLoudestSample), kLoudestSample);
    cleaned[at] = kept;
    return std::fabs(kept);
}

// The peaks of a block, one vector at a time, in four chains of maxima so
// that no step waits on the one before: a stereo block puts the first
// channel in the even lanes and the second in the odd ones. A lane's peak
// rises only where its sample is larger, so NaN never counts. The frames
// left over after the last whole vector go one sample at a time.
// `counted(at)` gives the magnitudes that count of the vector at `at`,
// `counted_sample(at)` that of one sample.
template <class S, class Counted, class CountedSample>
void fold_peaks(int frames, int channels, Counted counted, CountedSample counted_sample, float peaks[2]) {
    using F = typename S::F;
    constexpr int W = S::kFloats;
    const int vectors = frames * channels / W;
    F m[4] = {S::set1(0.0f), S::set1(0.0f), S::set1(0.0f), S::set1(0.0f)};
    int v = 0;
    for (; v + 4 <= vectors; v += 4)
        for (int k = 0; k < 4; ++k) m[k] = S::max(counted(W * (v + k)), m[k]);
    for (; v < vectors; ++v) m[0] = S::max(counted(W * v), m[0]);
    float lane[W];
    S::store(lane, S::max(S::max(m[0], m[1]), S::max(m[2], m[3])));
    // Folding the lanes in halves keeps each lane's parity, so each channel
    // is left in one lane after a few steps rather than a chain of W.
    for (int w = W / 2; w >= 2; w /= 2)
        for (int l = 0; l < w; ++l) lane[l] = lane[l + w] > lane[l] ? lane[l + w] : lane[l];
    float peak[2] = {lane[0], lane[1]};
    if (channels == 1) peak[0] = peak[1] > peak[0] ? peak[1] : peak[0];
    // W * vectors is even, so the rest starts on a frame.
    for (int i = W * vectors; i < frames * channels; i += channels)
        for (int c = 0; c < channels; ++c) {
            const float a = counted_sample(i + c);
            peak[c] = a > peak[c] ? a : peak[c];
        }
    peaks[0] = peak[0];
    if (channels == 2) peaks[1] = peak[1];
}

// The peaks of a block left as it is, when no magnitude in it exceeds the
// limit of pass P (NaN does): then P, which silences or bounds the samples
// beyond its limit in place, would store every sample back unchanged, and
// only reading them is cheaper. False, with the peaks unset, where some
// sample exceeds. (One instance per pass, so each is inlined into its pass.)
template <class S, PeakPass P>
bool peaks_within(const float* samples, int frames, int channels, float peaks[2]) {
    using F = typename S::F;
    const float limit = P == PeakPass::bound ? kLoudestSample : FLT_MAX;
    const F bound = S::set1(limit);
    F within = S::less_equal(S::set1(0.0f), bound);  // every lane set
    bool sampleWithin = true;
    float found[2] = {0.0f, 0.0f};
    fold_peaks<S>(
        frames, channels,
        [&](int at) {
            const F a = S::abs(S::load(samples + at));
            within = S::both(within, S::less_equal(a, bound));
            return a;
        },
        [&](int at) {
            const float a = std::fabs(samples[at]);
            sampleWithin = sampleWithin && a <= limit;
            return a;
        },
        found);
    if (!S::all(within) || !sampleWithin) return false;
    peaks[0] = found[0];
    if (channels == 2) peaks[1] = found[1];
    return true;
}

// The silence and bound passes over a block in place first only read it:
// nearly every block holds nothing they would change.
template <class S, PeakPass P>
void peaks_in_lanes(const float* samples, float* cleaned, int frames, int channels, float peaks[2]) {
    if constexpr (P == PeakPass::silence || P == PeakPass::bound)
        if (cleaned == samples && peaks_within<S, P>(samples, frames, channels, peaks)) return;
    fold_peaks<S>(
        frames, channels, [&](int at) { return counted_lanes<S, P>(samples, cleaned, at); },
        [&](int at) { return counted_sample<P>(samples, cleaned, at); }, peaks);
}

}  // namespace
