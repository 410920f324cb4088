// Per-slot control records of the audio path.
#include "control.h"

#include <cstring>

#include "instances.h"

namespace {

InstanceControl controls[kMaxInstances];
float switchDry[kMaxInstances][2 * kMaxChunkFrames];

// Timer names by stage number.
constexpr const char* kStageNames[kStageCount] = {
    /* kStageNoisegate */ "noisegate",
    /* kStageInput */ "input",
    /* kStageV3d */ "v3d",
    /* kStageFbx */ "fbx",
    /* kStageKaraoke */ "karaoke",
    /* kStageSw */ "sw",
    /* kStageQagc */ "qagc",
    /* kStageUser */ "user",
    /* kStageEq */ "eq",
    /* kStageMultiband */ "multiband",
    /* kStageOutput */ "output",
    /* kStagePitch */ "pitch",
    /* kStageOutputcomp */ "outputcomp",
    /* kStageMain */ "main",
};

void init_stage_timers(InstanceControl& control)
{
    for (int stage = 0; stage < kStageCount; ++stage) {
        StageTimer& timer = control.profile[stage];
        std::memset(&timer, 0, sizeof timer);
        std::strncpy(timer.name, kStageNames[stage], sizeof timer.name - 1);
        timer.result = &control.profileResults[stage];
        timer.enabled = 0;
        control.profileResults[stage] = ProfileResult{stage, 0.0f, 0.0f, 0.0f};
    }
}

}  // namespace

InstanceControl& instance_control(int slot) { return controls[slot]; }

float* switch_dry_buffer(int slot) { return switchDry[slot]; }

void control_init_all()
{
    // Touched here, so a switch's first crossfade meets no fresh page.
    std::memset(switchDry, 0, sizeof switchDry);
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        InstanceControl& control = controls[slot];
        control.bypass = 0;
        control.fade = FadeState{kFadeIdle, 0.0f, 0, nullptr};
        control.meters = &instance_area(slot).meters;
        control.chainSatOut = 0;
        crossfade_set_rate(control.switchFade, kInitialSampleRate);
        crossfade_land(control.switchFade, true);
        init_stage_timers(control);
    }
}

int engine_sample_rate(int slot)
{
    return engine_slot_valid(slot) ? controls[slot].sampleRate : 0;
}

int engine_live_bypass(int slot)
{
    return engine_slot_valid(slot) ? controls[slot].bypass : 0;
}
