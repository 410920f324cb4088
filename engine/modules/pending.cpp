// Modules that are not built yet. Each section below stands in for one
// module: it ignores its block and passes audio through unchanged. When a
// module is built, its section is deleted from this file.

// ---- fbx (pass-through until built) ----
#include "fbx.h"
void fbx_global_init() {}
void fbx_set_params(int, const FbxParams*) {}
void fbx_set_sample_rate(int, int) {}
void fbx_process(int, float*, int, int) {}
void fbx_reset(int) {}
void fbx_get_notches(int, float* reply) {
    for (int i = 0; i < 20; ++i) reply[i] = 0.0f;
}


// ---- pitch (pass-through until built) ----
#include "pitch.h"
void pitch_global_init() {}
void pitch_set_params(int, const PitchParams*) {}
void pitch_process(int, float*, int, int) {}
int pitch_latency_frames(int) { return 0; }

