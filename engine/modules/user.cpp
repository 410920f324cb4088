// User filters: two peaking filters and a gain per channel. No record applies
// them, so in this engine they stay transparent and serve as the peak meter in
// front of the equaliser, and their gains are all that runs while bypassed.
#include "user.h"

#include "../engine.h"
#include "../instances.h"
#include "../primitives/dynamics.h"
#include "../primitives/filters.h"
#include "../primitives/meters.h"
#include "../primitives/numeric.h"

namespace {

// Identifier under which user_set_sample_rate asks engine_param_block for this slot's stored
// block, so that it can redesign the filters for a new rate.
constexpr int kUserGetId = 10;
// First of two meter entries: channel c's peak goes to values[kMeterUserPeak + c], so the entries
// are 9 and 10.
constexpr int kMeterUserPeak = 9;
constexpr int kFilterCount = 2;

// Per-slot state. The channel gains ramp from currentGain toward targetGain; each filter keeps its
// own histories; a nonzero off skips the filters and the ramps.
struct UserState {
    float targetGain[2];
    float currentGain[2];
    PeakingFilter filters[kFilterCount];
    BiquadHistory histories[kFilterCount][kPeakingHistories];
    EngineMeters* meters;
    float peaks[2];
    int32_t position;
    int32_t sampleRate;
    int32_t off;
};

UserState states[kMaxInstances];
int instanceCount = 0;

// instanceCount stays 0 until user_global_init runs, so every entry point called before it returns
// without effect.
bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

void design_filter(UserState& state, int k, const EqBand& band) {
    peaking_filter_design_truncated(state.filters[k], band.frequency, band.q, state.sampleRate);
}

// Keeps the peak in the state and publishes it to the slot's meter area. meters is set only by
// user_global_init, so this needs that init first.
void store_peak(UserState& state, int channel, float peak) {
    state.peaks[channel] = peak;
    state.meters->values[kMeterUserPeak + channel] = peak;
}

// peaks holds two values, so channels must be at most 2; both callers pass a count already clamped
// to 2.
void store_peaks(UserState& state, const float* samples, int frames, int channels) {
    float peaks[2];
    interleaved_peaks(samples, frames, channels, true, peaks);
    for (int c = 0; c < channels; ++c) store_peak(state, c, peaks[c]);
}

// Each channel's gain ramp, then the peaks. Both the chain and the bypass
// path end this way.
void finish_channels(UserState& state, float* samples, int frames, int channels) {
    for (int c = 0; c < channels; ++c)
        gain_ramp_apply(channels, 1, state.targetGain[c], state.currentGain[c], samples + c, frames);
    store_peaks(state, samples, frames, channels);
}

}  // namespace

void user_global_init() {
    // Set before the loop because user_set_sample_rate checks slot_valid; with a count of 0 it
    // would skip every slot's first design.
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        UserState& state = states[slot];
        // Zeroes every field first, so only the non-zero settings below need writing.
        state = UserState{};
        state.off = 0;
        for (int c = 0; c < 2; ++c) {
            state.targetGain[c] = 1.0f;
            state.currentGain[c] = 1.0f;
        }
        for (int k = 0; k < kFilterCount; ++k) peaking_filter_init(state.filters[k], state.histories[k]);
        state.position = 0;
        user_set_sample_rate(slot, kInitialSampleRate);
        state.meters = &instance_area(slot).meters;
    }
}

void user_set_params(int slot, const UserParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    UserState& state = states[slot];
    state.off = block->off;
    for (int c = 0; c < 2; ++c)
        if (engine_param_changed(&block->gain[c], slot)) store_field_gain(state.targetGain[c], block->gain[c]);
    for (int k = 0; k < kFilterCount; ++k) {
        const EqBand& band = block->filters[k];
        state.filters[k].off = band.off;
        // Frequency and q together need a redesign; a change to the gain alone only calls
        // peaking_filter_set_gain.
        if (engine_param_changed(&band.frequency, slot) || engine_param_changed(&band.q, slot))
            design_filter(state, k, band);
        if (engine_param_changed(&band.gain, slot)) peaking_filter_set_gain(state.filters[k], band.gain);
    }
    state.position = block->position;
}

void user_set_band(int slot, const EqBandCoefficients* record) {
    if (!slot_valid(slot) || record == nullptr) return;
    if (record->band < 0 || record->band >= kFilterCount) return;
    peaking_filter_set_coefficients(states[slot].filters[record->band], record->directMix, record->allpassMix,
                                    record->k2, record->k1);
}

void user_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot)) return;
    UserState& state = states[slot];
    state.sampleRate = rate;
    // With no stored block, only the rate is kept, and the filters keep their old design until the
    // frequency or q changes.
    const auto* block = static_cast<const UserParams*>(engine_param_block(kUserGetId, slot, nullptr));
    if (block == nullptr) return;
    for (int k = 0; k < kFilterCount; ++k) design_filter(state, k, block->filters[k]);
}

void user_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot)) return;
    UserState& state = states[slot];
    // Both paths meter and ramp at most two channels.
    const int metered = channels < 2 ? channels : 2;
    // While off, the filters and the gain ramps are skipped and only the peaks are measured.
    if (state.off != 0) {
        store_peaks(state, samples, frames, metered);
        return;
    }
    for (int k = 0; k < kFilterCount; ++k)
        peaking_filter_process(state.filters[k], state.histories[k], samples, frames, channels);
    finish_channels(state, samples, frames, metered);
}

void user_restart(int slot) {
    if (!slot_valid(slot)) return;
    UserState& state = states[slot];
    for (int k = 0; k < kFilterCount; ++k) peaking_filter_restart(state.filters[k], state.histories[k]);
    // The ramps jump to their targets, so the restart begins at the set gains.
    for (int c = 0; c < 2; ++c) gain_ramp_finish(state.targetGain[c], state.currentGain[c]);
}

int user_position(int slot) {
    // A slot the module does not count has no state to run: it reads as a
    // position that places the stage nowhere.
    if (!slot_valid(slot)) return -1;
    return states[slot].position;
}

void user_apply_gains(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot)) return;
    UserState& state = states[slot];
    const int metered = channels < 2 ? channels : 2;
    // No filters run here: only the gain ramps and the peak meters.
    finish_channels(state, samples, frames, metered);
}
