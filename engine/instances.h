// Engine-internal view of the instance slots: each slot's parameter area and
// the engine-wide change-tracking flag.
#pragma once

#include <cstdint>

#include "engine.h"

struct InstanceParamArea {
    EngineParams params;             // live record
    EngineParams previous;           // copy taken before the last control-side change
    EngineMeters meters;
    MultibandBandParams bandStaging;
    uint8_t notchReply[80];
    int32_t presetWord;
    float userGainWord;
    uint8_t coefficientStaging[20];
    int32_t fadeWord;
    int32_t profileEnableWord;
    uint8_t profileReply[232];
};

// Engine-wide: 0 until engine_global_init has finished, then 1 for good.
extern int32_t changeTracking;

// The rate every slot starts at: each module's init designs for it, and
// engine_global_init then sets it on every slot.
constexpr int kInitialSampleRate = 44100;

inline bool engine_slot_valid(int slot) { return slot >= 0 && slot < kMaxInstances; }

// The slot's parameter area; the slot must be 0..19.
InstanceParamArea& instance_area(int slot);

// The handle registered in the slot, or null.
EngineHandle* engine_registered_handle(int slot);
