// Modules that are not built yet. Each section below stands in for one
// module: it ignores its block and passes audio through unchanged. When a
// module is built, its section is deleted from this file.

// ---- karaoke (pass-through until built) ----
#include "karaoke.h"
void karaoke_init() {}
void karaoke_set_params(int, const KaraokeParams*) {}
void karaoke_set_sample_rate(int, int) {}
void karaoke_process(int, float*, int, int) {}
void karaoke_load_preset(int, int) {}


// ---- v3d (pass-through until built) ----
#include "v3d.h"
void v3d_init() {}
void v3d_set_params(int, const V3dParams*) {}
void v3d_set_sample_rate(int, int) {}
void v3d_process(int, float*, int, int) {}

