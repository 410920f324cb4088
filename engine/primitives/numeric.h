// Clamps shared by the primitives and the modules. Record fields come from
// presets, settings files and hosts, so they may hold NaN or values far out
// of range: clamp in float first, then convert, so no conversion is undefined.
#pragma once

#include <cmath>

// NaN gives the lower bound.
inline float clamped_float(float value, float lowest, float highest) {
    if (!(value >= lowest)) return lowest;
    if (value > highest) return highest;
    return value;
}

// Truncates toward zero after the clamp; NaN gives the lower bound.
inline int clamped_int(float value, int lowest, int highest) {
    if (!(value >= static_cast<float>(lowest))) return lowest;
    if (value >= static_cast<float>(highest)) return highest;
    return static_cast<int>(value);
}

// The loudest sample the engine takes in: +100 dBFS, far above any real
// signal. A finite sample of 3e38 would overflow inside the chain and leave
// every filter after it NaN; the input is held within this instead.
constexpr float kLoudestSample = 1e5f;

// The loudest linear gain a record or command may set where the field has no
// range of its own: +24 dB, far above anything a profile holds. A damaged
// state or settings file must not be able to drive the output to absurd
// levels, nor leave a ramp that takes seconds to come back from 1e30.
constexpr float kLargestFieldGain = 15.848932f;

// Stores a record's linear gain into a gain stage: the sign is kept (a
// negative gain inverts the polarity) and the magnitude is held to +24 dB. A
// NaN or infinite gain would stick in a gain ramp for good, since every
// later step is computed from it, so such a value keeps the gain in use.
inline void store_field_gain(float& gain, float value) {
    if (!std::isfinite(value)) return;
    gain = value > kLargestFieldGain ? kLargestFieldGain : (value < -kLargestFieldGain ? -kLargestFieldGain : value);
}
