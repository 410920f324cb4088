// Ten-band equaliser: ten peaking filters in series on every channel, with
// the per-channel peak of its output metered for the processor.
#include "eq.h"

#include <cmath>

#include "../engine.h"
#include "../instances.h"
#include "../primitives/filters.h"
#include "../primitives/meters.h"

namespace {

constexpr int kEqGetId = 16;
constexpr int kMeterEqPeak = 13;

struct EqState {
    PeakingFilter bands[kEqBandCount];
    BiquadHistory histories[kEqBandCount][kPeakingHistories];
    // The bands side by side; while it is live it holds their histories.
    PeakingCascade cascade;
    EngineMeters* meters;
    float peaks[2];
    int32_t sampleRate;
    int32_t off;
};

EqState states[kMaxInstances];
int instanceCount = 0;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

void design_band(EqState& state, int k, const EqBand& band) {
    peaking_filter_design_truncated(state.bands[k], band.frequency, band.q, state.sampleRate);
}

void store_peak(EqState& state, int channel, float peak) {
    state.peaks[channel] = peak;
    state.meters->values[kMeterEqPeak + channel] = peak;
}

}  // namespace

void eq_global_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        EqState& state = states[slot];
        state = EqState{};
        PeakingFilter* bands[kEqBandCount];
        BiquadHistory* histories[kEqBandCount];
        for (int k = 0; k < kEqBandCount; ++k) {
            peaking_filter_init(state.bands[k], state.histories[k]);
            bands[k] = &state.bands[k], histories[k] = state.histories[k];
        }
        peaking_cascade_init(state.cascade, bands, histories, kEqBandCount);
        eq_set_sample_rate(slot, kInitialSampleRate);
        state.off = 0;
        state.meters = &instance_area(slot).meters;
    }
}

void eq_set_params(int slot, const EqParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    EqState& state = states[slot];
    peaking_cascade_hand_back(state.cascade);
    state.off = block->off;
    for (int k = 0; k < kEqBandCount; ++k) {
        const EqBand& band = block->bands[k];
        state.bands[k].off = band.off;
        if (engine_param_changed(&band.frequency, slot) || engine_param_changed(&band.q, slot))
            design_band(state, k, band);
        // Handed over on every call: the filter decides between a jump and
        // a ramp, so re-applying a record can finish a ramp that is close.
        peaking_filter_set_gain(state.bands[k], band.gain);
    }
}

void eq_set_band(int slot, const EqBandCoefficients* record) {
    if (!slot_valid(slot) || record == nullptr) return;
    // Range test before the subtraction: a band number near INT_MIN must not
    // overflow on its way to an index.
    if (record->band < kEqFirstBandNumber || record->band >= kEqFirstBandNumber + kEqBandCount) return;
    const int k = record->band - kEqFirstBandNumber;
    peaking_cascade_hand_back(states[slot].cascade);
    peaking_filter_set_coefficients(states[slot].bands[k], record->directMix, record->allpassMix, record->k2,
                                    record->k1);
}

void eq_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot)) return;
    EqState& state = states[slot];
    peaking_cascade_hand_back(state.cascade);
    state.sampleRate = rate;
    const auto* block = static_cast<const EqParams*>(engine_param_block(kEqGetId, slot, nullptr));
    if (block == nullptr) return;
    for (int k = 0; k < kEqBandCount; ++k) design_band(state, k, block->bands[k]);
}

void eq_restart(int slot) {
    if (!slot_valid(slot)) return;
    EqState& state = states[slot];
    peaking_cascade_hand_back(state.cascade);
    for (int k = 0; k < kEqBandCount; ++k) peaking_filter_restart(state.bands[k], state.histories[k]);
}

void eq_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot)) return;
    EqState& state = states[slot];
    // The meters have room for two channels; the engine sends one or two.
    const int metered = channels < 2 ? channels : 2;
    if (state.off == 0) peaking_cascade_process(state.cascade, samples, frames, channels);
    float peaks[2];
    interleaved_peaks(samples, frames, metered, true, peaks);
    for (int c = 0; c < metered; ++c) store_peak(state, c, peaks[c]);
}
