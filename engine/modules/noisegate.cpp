// Noise gate: the first stage of the chain. An envelope follower on the
// louder channel drives one gain for both channels; below the threshold the
// gain sinks toward a floor, and once the envelope clears the threshold
// times the hysteresis factor it climbs back to 1.
#include "noisegate.h"

#include <cmath>

#include "../engine.h"
#include "../instances.h"
#include "../primitives/numeric.h"

namespace {

// The coefficient constants: attack value x gives a time constant of
// (x + 1) / 2 ms, release value x one of (x + 1) * 2.5 ms.
constexpr float kAttackConstant = 2000.0f;
constexpr float kReleaseConstant = 400.0f;
// Closing factor per sample: kCloseBase + closeSpeed * kCloseUnit. Above a
// close speed of 100 the factor exceeds 1 and a "closing" gain grows without
// bound, so the speed is held at 100 (a factor of 1, a gate that stays put).
constexpr float kCloseBase = 0.999f;
constexpr float kCloseUnit = 0.00001f;
constexpr int32_t kFastestClose = 100;
constexpr float kOpenStep = 0.001f;

struct NoisegateState {
    float attackCoef;
    float releaseCoef;
    float hysteresis;
    float floorGain;
    int32_t closeSpeed;
    float threshold;
    float envelope;
    float gain;
    int32_t sampleRate;
    int32_t off;
};

NoisegateState states[kMaxInstances];
int instanceCount = 0;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

// exp(-constant / (rate * (value + 1))): the quotient in single precision,
// the exponential in double. A value at or below -1 (or NaN) would give a
// coefficient of 1 or more, an envelope that runs away and a gate that never
// moves again, so such a value counts as 0.
float envelope_coefficient(float constant, float value, int rate) {
    if (!(value > -1.0f)) value = 0.0f;
    const float exponent = -constant / (static_cast<float>(rate) * (value + 1.0f));
    return static_cast<float>(std::exp(static_cast<double>(exponent)));
}

// Recovers the value the coefficient encodes at the old rate and encodes it
// again at the new one, so k_new = k_old^(oldRate / newRate).
float rescaled_coefficient(float constant, float k, int oldRate, int newRate) {
    if (!(k > 0.0f && k < 1.0f) || oldRate <= 0 || newRate <= 0) return k;
    const double value = -static_cast<double>(constant) / (std::log(static_cast<double>(k)) * oldRate) - 1.0;
    const float valuePlusOne = static_cast<float>(value) + 1.0f;
    const float exponent = -constant / (valuePlusOne * static_cast<float>(newRate));
    return static_cast<float>(std::exp(static_cast<double>(exponent)));
}

// A floor above 1 would make the closed gate a boost; NaN gives a fully
// closing gate.
float stable_floor(float floorGain) { return clamped_float(floorGain, 0.0f, 1.0f); }

}  // namespace

void noisegate_global_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        NoisegateState& state = states[slot];
        state = NoisegateState{};
        state.sampleRate = kInitialSampleRate;
        state.attackCoef = envelope_coefficient(kAttackConstant, 0.0f, kInitialSampleRate);
        state.releaseCoef = envelope_coefficient(kReleaseConstant, 0.0f, kInitialSampleRate);
        state.floorGain = 1.0f;
        state.closeSpeed = 0;
        state.hysteresis = 1.0f;
        state.threshold = 1.0f;
        state.envelope = 0.0f;
        state.gain = 1.0f;
        state.off = 0;
        noisegate_set_sample_rate(slot, kInitialSampleRate);
    }
}

void noisegate_set_params(int slot, const NoisegateParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    NoisegateState& state = states[slot];
    state.off = block->off;
    if (engine_param_changed(&block->attack, slot))
        state.attackCoef = envelope_coefficient(kAttackConstant, block->attack, state.sampleRate);
    if (engine_param_changed(&block->release, slot))
        state.releaseCoef = envelope_coefficient(kReleaseConstant, block->release, state.sampleRate);
    if (engine_param_changed(&block->floorGain, slot)) state.floorGain = stable_floor(block->floorGain);
    state.closeSpeed = block->closeSpeed < kFastestClose ? block->closeSpeed : kFastestClose;
    if (engine_param_changed(&block->hysteresis, slot)) state.hysteresis = block->hysteresis;
    if (engine_param_changed(&block->threshold, slot)) state.threshold = block->threshold;
}

void noisegate_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot)) return;
    NoisegateState& state = states[slot];
    const int oldRate = state.sampleRate;
    state.sampleRate = rate;
    state.attackCoef = rescaled_coefficient(kAttackConstant, state.attackCoef, oldRate, rate);
    state.releaseCoef = rescaled_coefficient(kReleaseConstant, state.releaseCoef, oldRate, rate);
}

void noisegate_restart(int slot) {
    if (!slot_valid(slot)) return;
    states[slot].envelope = 0.0f;
    states[slot].gain = 1.0f;
}

void noisegate_process(int slot, float* samples, int frames, int channels) {
    NoisegateState& state = states[slot];
    if (state.off != 0) return;
    const float closing = static_cast<float>(state.closeSpeed) * kCloseUnit + kCloseBase;
    const float openLevel = state.threshold * state.hysteresis;
    const float threshold = state.threshold, floorGain = state.floorGain;
    const float attack = state.attackCoef, release = state.releaseCoef;
    const bool stereo = channels >= 2;
    float envelope = state.envelope, gain = state.gain;
    float* frame = samples;
    for (int i = 0; i < frames; ++i, frame += channels) {
        const float level = stereo ? std::fmax(std::fabs(frame[0]), std::fabs(frame[1])) : std::fabs(frame[0]);
        envelope = (envelope - level) * (envelope > level ? release : attack) + level;
        if ((envelope < threshold || gain < 1.0f) && gain > 0.0f) {
            gain = gain * closing;
            if (gain < floorGain) gain = floorGain;
        }
        // A reopening gate also takes the closing step above, so it moves as
        // gain * closing + 0.001 per sample toward 1.
        if (envelope >= openLevel && gain < 1.0f) gain = std::fmin(gain + kOpenStep, 1.0f);
        frame[0] = frame[0] * gain;
        if (stereo) frame[1] = frame[1] * gain;
    }
    state.envelope = envelope;
    state.gain = gain;
}
