// Spatial enhancer.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void v3d_init();
void v3d_set_params(int slot, const V3dParams* block);
// Stores the new rate and redoes the rate-dependent designs.
void v3d_set_sample_rate(int slot, int rate);
void v3d_process(int slot, float* samples, int frames, int channels);
