// Feedback suppressor: FFT analysis and notch filters.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void fbx_global_init();
void fbx_set_params(int slot, const FbxParams* block);
// Stores the new rate; the bin width follows it at the record's FFT size.
void fbx_set_sample_rate(int slot, int rate);
void fbx_process(int slot, float* samples, int frames, int channels);
// Starts again from fresh input, keeping the settings and the notches' cuts:
// the notch histories are emptied and the frame being collected is dropped.
void fbx_restart(int slot);
// Clears the analysis and every notch.
void fbx_reset(int slot);
// Writes ten (gain, centre in Hz) pairs, one per notch.
void fbx_get_notches(int slot, float* reply);
