// Output stage: per-channel delays, polarity inversion and gains.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void output_global_init();
void output_set_params(int slot, const OutputParams* block);
void output_set_sample_rate(int slot, int rate);
void output_process(int slot, float* samples, int frames, int channels);
