// Input stage: gain ramp and high-pass.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void input_global_init();
void input_set_params(int slot, const InputParams* block);
void input_set_sample_rate(int slot, int rate);
// Sets the gain the stage ramps to, without touching anything else.
void input_set_target_gain(int slot, float gain);
void input_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: empty high-pass
// histories, the gain at its target.
void input_restart(int slot);
