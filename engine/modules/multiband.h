// Five-band multiband dynamics with bass harmonics.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void multiband_global_init();
void multiband_set_global(int slot, const MultibandGlobalParams* block);
void multiband_set_band(int slot, const MultibandBandParams* band);
void multiband_set_sample_rate(int slot, int rate);
void multiband_process(int slot, float* samples, void* ignored, int frames, int channels);
