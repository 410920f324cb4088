#include "meters.h"

#include <cfloat>
#include <cmath>

#include "simd.h"

namespace {

// |x| if it counts toward a peak, else 0 (which never raises one).
template <bool Finite>
inline float counted(float x) {
    const float a = std::fabs(x);
    return Finite && !(a <= FLT_MAX) ? 0.0f : a;
}

template <bool Finite>
float peak_of(const float* channel, int stride, int frames, float peak) {
    for (int i = 0; i < frames; ++i) {
        const float a = counted<Finite>(channel[i * stride]);
        if (a > peak) peak = a;  // false for NaN
    }
    return peak;
}

// Four samples at a time: for two channels each vector holds two frames,
// lanes 0 and 2 the first channel, 1 and 3 the second. A lane's peak rises
// only where its sample is larger, so NaN never counts, as above.
template <class S, bool Finite>
void peaks_in_lanes(const float* samples, int frames, int channels, float peaks[2]) {
    using F4 = typename S::F4;
    const int count = frames * channels;
    const int vectors = count / 8 * 2;  // pairs of vectors, for two chains of maxima
    const F4 largest = S::set1(FLT_MAX), zero = S::set1(0.0f);
    F4 a = zero, b = zero;
    for (int i = 0; i < vectors; i += 2) {
        F4 x = S::abs(S::load(samples + 4 * i)), y = S::abs(S::load(samples + 4 * i + 4));
        if (Finite) {
            x = S::select(S::less_equal(x, largest), x, zero);
            y = S::select(S::less_equal(y, largest), y, zero);
        }
        a = S::max(x, a);
        b = S::max(y, b);
    }
    const F4 m = S::max(a, b);
    float lane[4];
    S::store(lane, m);
    float first = 0.0f, second = 0.0f;
    if (channels == 2) {
        first = lane[0] > lane[2] ? lane[0] : lane[2];
        second = lane[1] > lane[3] ? lane[1] : lane[3];
    } else {
        for (float v : lane) first = v > first ? v : first;
    }
    const int done = 4 * vectors / channels;
    peaks[0] = peak_of<Finite>(samples + done * channels, channels, frames - done, first);
    if (channels == 2) peaks[1] = peak_of<Finite>(samples + done * channels + 1, channels, frames - done, second);
}

}  // namespace

float channel_peak(const float* channel, int stride, int frames) { return peak_of<false>(channel, stride, frames, 0.0f); }

float channel_finite_peak(const float* channel, int stride, int frames) {
    return peak_of<true>(channel, stride, frames, 0.0f);
}

void interleaved_peaks(const float* samples, int frames, int channels, bool finite, float peaks[2]) {
    if (channels < 1 || channels > 2 || frames <= 0) {
        peaks[0] = peaks[1] = 0.0f;
        return;
    }
    simd::run([&](auto form) {
        using S = decltype(form);
        if (finite)
            peaks_in_lanes<S, true>(samples, frames, channels, peaks);
        else
            peaks_in_lanes<S, false>(samples, frames, channels, peaks);
    });
}
