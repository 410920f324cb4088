// Ten-band equaliser of peaking filters.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void eq_global_init();
void eq_set_params(int slot, const EqParams* block);
void eq_set_sample_rate(int slot, int rate);
void eq_process(int slot, float* samples, int frames, int channels);
