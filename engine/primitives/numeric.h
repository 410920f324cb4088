// Clamps shared by the primitives and the modules. Record fields come from
// presets, settings files and hosts, so they may hold NaN or values far out
// of range: clamp in float first, then convert, so no conversion is undefined.
#pragma once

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
