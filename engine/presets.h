// The twenty built-in presets: preset n is built-in profile n + 1 and the
// record instance slot n starts with.
#pragma once

#include "params.h"

// Built once while the library's static initialisers run; constant afterwards.
extern const EngineParams enginePresets[kPresetCount];
