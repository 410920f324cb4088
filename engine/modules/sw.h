// Stereo widener: compresses the side channel above a crossover.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void sw_init();
void sw_set_params(int slot, const SwParams* block);
void sw_set_sample_rate(int slot, int rate);
void sw_process(int slot, float* samples, int frames, int channels);
