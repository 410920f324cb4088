// Spatial enhancer: widens or re-images a stereo signal, either by mixing
// each channel with the mid and a delayed, shelved side (IIR mode) or by
// passing mid and side through a pair of long FIR filters from the built-in
// tables, then summing the bass below 120 Hz to mono (FIR mode).
#pragma once

#include <cstdint>

#include "../params.h"

// One-time set-up of every slot's state and of the process-wide FIR
// coefficients, called by engine_global_init.
void v3d_init();
void v3d_set_params(int slot, const V3dParams* block);
// Stores the new rate and redoes the bass crossover for it.
void v3d_set_sample_rate(int slot, int rate);
void v3d_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: the delayed mid, the side
// shelves, the FIR filters' past and the bass crossover hold no past audio.
void v3d_restart(int slot);
// Frames by which the module delays a chunk of the given channel count: in
// the FIR mode (stereo only) the tap at which a centred sound's main arrival
// comes out; 0 in the IIR mode, whose direct path is undelayed, and while off.
int v3d_latency_frames(int slot, int channels);

// Clamping setters, used by v3d_set_params. A slot outside 0..19 is ignored.
// A negative type gives 0 with type 0's gains; above 17 gives 17 and keeps
// the gains; types 0..6 also set the three IIR gains.
void v3d_set_type(int slot, int type);
void v3d_set_fir_length(int slot, int taps);  // 80..512

// Builds the mid ((A + B) / 2) and side (A - B) coefficients of the pair
// (set, type) from its tables, into the process-wide store every slot reads.
// Only v3d_init calls it; a pair that does not fit the store stays missing.
void v3d_load_fir_pair(int set, int type, const float* a, const float* b, int taps);

// What a slot's setters left in force, for tests and diagnostics.
struct V3dSettings {
    int32_t type;
    int32_t firSet;
    float directGain, midGain, sideGain, crossWeight;
    int32_t midDelay;
    int32_t firLength;
    int32_t activeTaps;  // taps the FIR mode uses now; 0 when the pair is missing
};
V3dSettings v3d_settings(int slot);
