// Output compressor and limiter: the last stage of the chain.
#pragma once

#include "../params.h"
#include "../primitives/cells.h"

// One-time set-up of every slot's state, called by engine_global_init.
void outputcomp_init();
void outputcomp_set_params(int slot, const OutputcompParams* block);
void outputcomp_set_sample_rate(int slot, int rate);
void outputcomp_process(int slot, float* samples, int frames, int channels, CellPosition at);
// Starts again from silence, keeping the settings: empty delay lines (the
// limiter is primed from them when it next runs), the compressor's
// envelopes at rest, the make-up and output gains at their targets.
void outputcomp_restart(int slot);
// Frames by which the module delays the signal: 64 in every mode, 0 while it
// is off or in the limiter mode with its limiter off.
int outputcomp_latency_frames(int slot);
