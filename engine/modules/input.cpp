// Input stage: a gain that ramps to the drive setting, then an optional
// high-pass (a 4th-order Linkwitz-Riley section) to keep rumble out of the
// dynamics that follow.
#include "input.h"

#include "../engine.h"
#include "../instances.h"
#include "../primitives/dynamics.h"
#include "../primitives/filters.h"
#include "../primitives/numeric.h"

namespace {

constexpr int kLowestHighPassHz = 20;

struct InputState {
    float targetGain;
    float currentGain;
    ButterworthFilter highPass;
    LinkwitzRileyHistory histories[2];
    int32_t sampleRate;
    int32_t off;
};

InputState states[kMaxInstances];

bool slot_valid(int slot) { return slot >= 0 && slot < kMaxInstances; }

}  // namespace

// Every slot starts at unity gain with both stages on and the high-pass designed at its lowest
// cutoff for the initial rate, so processing before any record arrives passes audio through that
// 20 Hz filter.
void input_global_init() {
    for (InputState& state : states) {
        state = InputState{};
        state.targetGain = 1.0f;
        state.currentGain = 1.0f;
        state.sampleRate = kInitialSampleRate;
        butterworth_design(state.highPass, kLowestHighPassHz, kInitialSampleRate, 0);
        state.highPass.off = 0;
        state.off = 0;
    }
}

// The high-pass is redesigned only when the record's frequency changed, clamped to 20..20000 Hz at
// the slot's stored rate (a record of 10 Hz gives 20 Hz). Its off switch and the gain target are
// taken on every call.
void input_set_params(int slot, const InputParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    InputState& state = states[slot];
    state.off = block->off;
    store_field_gain(state.targetGain, block->gain);
    if (engine_param_changed(&block->highPassHz, slot)) {
        const int hz = clamped_int(block->highPassHz, kLowestHighPassHz, 20000);
        butterworth_design(state.highPass, hz, state.sampleRate, 0);
    }
    state.highPass.off = block->highPassOff;
}

// The redesign uses the frequency the filter already holds, so the cutoff stays put in Hz while
// the rate changes.
void input_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot)) return;
    InputState& state = states[slot];
    state.sampleRate = rate;
    butterworth_design(state.highPass, state.highPass.frequency, rate, 0);
}

void input_set_target_gain(int slot, float gain) {
    if (!slot_valid(slot)) return;
    store_field_gain(states[slot].targetGain, gain);
}

void input_restart(int slot) {
    if (!slot_valid(slot)) return;
    InputState& state = states[slot];
    state.histories[0] = state.histories[1] = LinkwitzRileyHistory{};
    // The current gain jumps to the target, so audio after the restart does not ramp.
    gain_ramp_finish(state.targetGain, state.currentGain);
}

void input_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot)) return;
    InputState& state = states[slot];
    // Off skips both the gain ramp and the high-pass.
    if (state.off != 0) return;
    // One ramp for every channel of the frame, so the channels never take
    // different gains.
    gain_ramp_apply(channels, channels, state.targetGain, state.currentGain, samples, frames);
    // There are only two history sets, so the high-pass runs only on mono or stereo blocks.
    if (channels <= 2) linkwitz_riley_process(state.histories, state.highPass, samples, samples, frames, channels);
}
