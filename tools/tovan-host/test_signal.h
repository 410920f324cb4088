// A reproducible stereo programme for trying the plug-in without an external
// file: tones, a sweep, noise and percussive bursts at musical levels.
#pragma once

#include "audio_file.h"

namespace tovan::host {

// Identical for identical arguments on every run; the result is float32 audio.
AudioData makeTestSignal(int sampleRate, double seconds);

}  // namespace tovan::host
