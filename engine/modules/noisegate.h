// Noise gate: the first stage of the chain.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void noisegate_global_init();
void noisegate_set_params(int slot, const NoisegateParams* block);
void noisegate_set_sample_rate(int slot, int rate);
void noisegate_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: the envelope has heard
// nothing and the gate stands open, as at set-up.
void noisegate_restart(int slot);
