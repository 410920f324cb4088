// Pitch shifter (phase vocoder).
#pragma once

#include "../params.h"

// One-time set-up of every slot's state, called by engine_global_init.
void pitch_global_init();
void pitch_set_params(int slot, const PitchParams* block);
void pitch_process(int slot, float* samples, int frames, int channels);
// Starts again from silence, keeping the settings: empty FIFOs, the vocoders
// in use back at rest, the lead given again when the shifter next runs. The
// shifter's own off switch never does this (it freezes and resumes); a chain
// that sat out does.
void pitch_restart(int slot);
// Frames by which the shifter delays its output while it is engaged, 0 when
// it passes audio through.
int pitch_latency_frames(int slot);

// The phase vocoder on its own: a 4x overlapped transform of 4N points over
// hops of N = 256, 512 or 1024 samples. Creation prints a console line and
// returns null when it fails.
struct PhaseVocoder;
PhaseVocoder* phase_vocoder_create(int frameSize);
void phase_vocoder_destroy(PhaseVocoder* vocoder);
// One hop: N input samples in, N output samples out, the ratio clamped to
// 0.5..2. Output and input may be the same buffer.
void phase_vocoder_process(PhaseVocoder* vocoder, float ratio, float* output, const float* input);
