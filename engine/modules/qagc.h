// Automatic gain control: the broadband leveller. In its normal mode a
// compressor sits between two pairs of shelves (emphasis before, de-emphasis
// after), so it reacts to a spectrally weighted signal; in its side-chain mode
// a shelved copy drives one stereo-linked gain for the unfiltered signal.
#pragma once

#include "../params.h"
#include "../primitives/cells.h"

// One-time set-up of every slot's state, called by engine_global_init.
void qagc_init();
void qagc_set_params(int slot, const QagcParams* block);
// Clamps to 0.0025117..1.
void qagc_set_threshold(int slot, float threshold);
void qagc_set_sample_rate(int slot, int rate);
void qagc_process(int slot, float* samples, int frames, int channels, CellPosition at);
// Starts again from silence, keeping the settings: empty shelf histories,
// the envelopes at rest and the make-up at its target.
void qagc_restart(int slot);
