// Echo and reverb.
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void karaoke_init();
void karaoke_set_params(int slot, const KaraokeParams* block);
void karaoke_set_sample_rate(int slot, int rate);
// Loads row n (0..19) of the effect table into the slot's record and applies it.
void karaoke_load_preset(int slot, int n);
void karaoke_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: every line and filter
// history is emptied before the module next runs. The module's own off
// switch never does this (its tails resume); a chain that sat out does.
void karaoke_restart(int slot);

// destination := (a x first + b x second) x c, sample by sample over
// interleaved stereo frames.
void karaoke_mix(const float* first, const float* second, float* destination, float a, float b, float c,
                 int frames);
