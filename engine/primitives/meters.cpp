#include "meters.h"

#include <cfloat>
#include <cmath>

float channel_peak(const float* channel, int stride, int frames) {
    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) {
        const float a = std::fabs(channel[i * stride]);
        if (a > peak) peak = a;  // false for NaN
    }
    return peak;
}

float channel_finite_peak(const float* channel, int stride, int frames) {
    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) {
        const float a = std::fabs(channel[i * stride]);
        if (a > peak && a <= FLT_MAX) peak = a;
    }
    return peak;
}
