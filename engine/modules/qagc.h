// Automatic gain control (leveller with emphasis shelves and a linked side chain).
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void qagc_init();
void qagc_set_params(int slot, const QagcParams* block);
void qagc_set_sample_rate(int slot, int rate);
void qagc_process(int slot, float* samples, int frames, int channels);
