// Per-slot runtime control of the audio path: sample rate, live bypass, the
// fade machine, peaks, meters and the stage timers. Internal to the engine.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine.h"
// FadeState, StageTimer and ProfileResult live with the primitives that run them.
#include "primitives/dynamics.h"

// Stage timer numbers, in chain order; kStageMain times the whole chain.
// Command 59 reports the timers in this order.
enum TimedStage : int {
    kStageNoisegate = 0,
    kStageInput = 1,
    kStageV3d = 2,
    kStageFbx = 3,
    kStageKaraoke = 4,
    kStageSw = 5,
    kStageQagc = 6,
    kStageUser = 7,  // at whichever of its two places the user stage runs
    kStageEq = 8,
    kStageMultiband = 9,
    kStageOutput = 10,
    kStagePitch = 11,
    kStageOutputcomp = 12,
    kStageMain = 13,
    kStageCount = 14,
};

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
    // Non-zero once the chain has sat out (a chunk took the bypass path, the
    // host bypassed the plug-in, or the slot got a new occupant): what its
    // modules hold is audio from before, so the chain starts from silence
    // when it next runs.
    int32_t chainSatOut;
    // Between the dry line (first) and the chain (second): switching the
    // engine off or on, or the host's bypass, crossfades the two.
    Crossfade switchFade;
};

// The slot's control record; the slot must be 0..19.
InstanceControl& instance_control(int slot);
// The slot's room for the dry line's chunk that a switch's crossfade blends
// with the chain's: 2 * kMaxChunkFrames samples; the slot must be 0..19.
float* switch_dry_buffer(int slot);

// Sets every slot's control record to its initial state (live bypass 0, fade
// idle, meters pointer, named and disabled stage timers).
void control_init_all();

// The audio path of one slot (process.cpp): the chain, fades and meters over
// one interleaved chunk, in place. Only engine_process_block calls it.
void engine_process(int slot, float* samples, void* ignored, int frames, int channels);
// Every module of the slot's chain back to silence, in chain order, keeping
// its settings (process.cpp). Runs on the audio thread, from engine_process.
void engine_restart_chain(int slot);
// Puts the flush-to-zero and denormals-are-zero bits of MXCSR back to the
// saved values (mask 0x8040) and leaves every other bit alone.
void engine_restore_denormal_mode(unsigned savedModes);

// Engine-wide deferred step: run by the chunk (of any slot) that brings the
// countdown from 1 to 0. Chunks of several slots may run on several audio
// threads, so both words are atomic and the step is taken exactly once.
using PendingAction = void (*)();
extern std::atomic<PendingAction> pendingAction;
extern std::atomic<int32_t> pendingCountdown;
