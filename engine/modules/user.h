// User filters: two peaking filters and per-channel gains, run before or after the multiband stage.
#pragma once

#include "../params.h"
#include "eq.h"

// One-time set-up of every slot's state, called by engine_global_init.
void user_global_init();
// Only the command interface applies this block; a whole record leaves the
// module at its initial, transparent settings.
void user_set_params(int slot, const UserParams* block);
// Writes raw coefficients into user filter 0 or 1 (band numbers 0 and 1 of
// the record); any other band number is ignored. The next redesign or gain
// change replaces them.
void user_set_band(int slot, const EqBandCoefficients* record);
void user_set_sample_rate(int slot, int rate);
void user_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: empty filter histories,
// the filters' and the channels' gains at their targets.
void user_restart(int slot);
// Position of the user filters in the chain: 0 before the equaliser, 1 after
// the multiband stage, anything else nowhere.
int user_position(int slot);
// The bypass path: only the per-channel user gains run, and the stage's peaks
// are metered.
void user_apply_gains(int slot, float* samples, int frames, int channels);
