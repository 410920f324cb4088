// Per-slot runtime control of the audio path: sample rate, live bypass, the
// fade machine, peaks, meters and the stage timers. Internal to the engine.
#pragma once

#include <cstdint>

#include "engine.h"
// FadeState, StageTimer and ProfileResult live with the primitives that run them.
#include "primitives/dynamics.h"

constexpr int kStageCount = 14;

struct InstanceControl {
    int32_t sampleRate;
    int32_t bypass;
    FadeState fade;
    float inputPeak[2];
    float outputPeak[2];
    EngineMeters* meters;
    StageTimer profile[kStageCount];
    ProfileResult profileResults[kStageCount];
    int32_t lastFrames;
    int32_t reportedSampleRate;
};

// The slot's control record; the slot must be 0..19.
InstanceControl& instance_control(int slot);

// Sets every slot's control record to its initial state (live bypass 0, fade
// idle, meters pointer, named and disabled stage timers).
void control_init_all();
