// Pitch shifter (phase vocoder).
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void pitch_global_init();
void pitch_set_params(int slot, const PitchParams* block);
void pitch_process(int slot, float* samples, int frames, int channels);
// Frames by which the shifter delays its output while it is engaged, 0 when
// it passes audio through.
int pitch_latency_frames(int slot);
