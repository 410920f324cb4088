// Ten-band equaliser of peaking filters.
#pragma once

#include <cstdint>

#include "../params.h"

constexpr int kEqBandCount = 10;

// Raw coefficients for one peaking filter, written as they stand. Band
// numbers 0 and 1 address the user filters, 2 to 11 the equaliser's bands
// 0 to 9.
struct EqBandCoefficients {
    int32_t band;
    float directMix;   // (1 + g) / 2 in a designed filter
    float allpassMix;  // (1 - g) / 2
    float k2;          // allpass bandwidth coefficient (1 - t) / (1 + t)
    float k1;          // allpass centre coefficient -cos(w0) (1 + k2)
};
static_assert(sizeof(EqBandCoefficients) == 20, "EqBandCoefficients is five 32-bit words");

// Band number of the first equaliser band in EqBandCoefficients.
constexpr int kEqFirstBandNumber = 2;

// One-time set-up of every slot's state, called by engine_global_init.
void eq_global_init();
void eq_set_params(int slot, const EqParams* block);
// Writes raw coefficients into one band; a band number outside 2..11 is
// ignored. The next redesign or gain change replaces them.
void eq_set_band(int slot, const EqBandCoefficients* record);
void eq_set_sample_rate(int slot, int rate);
void eq_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: empty histories, every
// band's gain at its target.
void eq_restart(int slot);
