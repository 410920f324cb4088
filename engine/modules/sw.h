// Stereo widener: splits each channel at a crossover, raises the side of the
// high band by the width and lets a compressor keyed by the (tilted) mid pull
// it back when the mid gets loud, never below the input's width.
#pragma once

#include "../params.h"
#include "../primitives/cells.h"

// One-time set-up of every slot's state, called by engine_global_init.
void sw_init();
void sw_set_params(int slot, const SwParams* block);
void sw_set_sample_rate(int slot, int rate);
void sw_process(int slot, float* samples, int frames, int channels, CellPosition at);
// Starts again from silence, keeping the settings: empty crossover and shelf
// histories, the compressor's envelope at rest and its make-up at its target.
void sw_restart(int slot);

// Clamping setters, used by sw_set_params; each stores the clamped value in
// the slot's widener state. A slot outside 0..19 is ignored.
void sw_set_threshold(int slot, float threshold);        // 0.0025117..1
void sw_set_width(int slot, float width);                // 1..3.981072; also sets 1 / width
void sw_set_mid_gain(int slot, float gain);              // 0.251187..3.981072
void sw_set_low_band_gain(int slot, float gain);         // 0.398106..2.511887
void sw_set_high_band_gain(int slot, float gain);        // 0.398106..2.511887
