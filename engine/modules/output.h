// Output stage: per-channel delays, polarity inversion and gains.
#pragma once

#include "../params.h"

// Samples per channel in the delay ring: 10 ms at 192 kHz. Above that rate
// the longest delay is bounded to the ring.
constexpr int kOutputRingSamples = 1920;

// One-time set-up of every slot's state, called by engine_global_init.
void output_global_init();
void output_set_params(int slot, const OutputParams* block);
void output_set_sample_rate(int slot, int rate);
void output_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: empty delay rings, the
// gains at their targets.
void output_restart(int slot);
// Frames by which the stage delays the signal of the given channel count: the
// delay both channels share (the smaller one), channel 0's alone in mono, 0
// while the stage is off.
int output_latency_frames(int slot, int channels);
// A delay in milliseconds as whole samples at the rate: clamped to 0..10 ms,
// truncated, bounded to the ring.
int output_delay_samples(float ms, int rate);
