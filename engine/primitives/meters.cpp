/*
 * Gives the meters' peaks. A single channel is read one sample at a time over its stride.
 * Interleaved blocks go either to the AVX kernel or to the form that simd::run hands the lambda.
 * The cleaning passes give the block as both source and destination, so they rewrite it in place.
 */
#include "meters.h"

#include "meter_kernels.h"
#include "simd.h"
#include "simd_avx.h"

namespace {

// The peak of one channel, one sample at a time, counted as the passes
// over interleaved blocks count them.
template <PeakPass P>
float peak_of(const float* channel, int stride, int frames, float peak) {
    for (int i = 0; i < frames; ++i) {
        // Passing nullptr as `cleaned` works because only the all and finite passes come here, and
        // they never store.
        const float a = counted_sample<P>(channel, nullptr, i * stride);
        if (a > peak) peak = a;  // false for NaN
    }
    return peak;
}

template <PeakPass P>
void peaks_on_path(const float* samples, float* cleaned, int frames, int channels, float peaks[2]) {
    // Any channel count other than one or two, or no frames, reads zero on both peaks and leaves
    // the block untouched.
    if (channels < 1 || channels > 2 || frames <= 0) {
        peaks[0] = peaks[1] = 0.0f;
        return;
    }
    if (simd::avx_path()) return peaks_avx(samples, cleaned, frames, channels, P, peaks);
    simd::run([&](auto form) { peaks_in_lanes<decltype(form), P>(samples, cleaned, frames, channels, peaks); });
}

}  // namespace

float channel_peak(const float* channel, int stride, int frames) { return peak_of<PeakPass::all>(channel, stride, frames, 0.0f); }

float channel_finite_peak(const float* channel, int stride, int frames) {
    return peak_of<PeakPass::finite>(channel, stride, frames, 0.0f);
}

void interleaved_peaks(const float* samples, int frames, int channels, bool finite, float peaks[2]) {
    if (finite)
        peaks_on_path<PeakPass::finite>(samples, nullptr, frames, channels, peaks);
    else
        peaks_on_path<PeakPass::all>(samples, nullptr, frames, channels, peaks);
}

void clean_and_take_peaks(float* samples, int frames, int channels, float peaks[2]) {
    // With `cleaned` equal to `samples`, a block whose samples are all within kLoudestSample is
    // only read, never rewritten.
    peaks_on_path<PeakPass::bound>(samples, samples, frames, channels, peaks);
}

void silence_non_finite_and_take_peaks(float* samples, int frames, int channels, float peaks[2]) {
    peaks_on_path<PeakPass::silence>(samples, samples, frames, channels, peaks);
}
