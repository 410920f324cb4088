// Automatic gain control. Normal mode, per channel: emphasis shelves, the
// compressor, de-emphasis shelves. Side-chain mode: the emphasis shelves
// filter a copy that keys one linked compressor for the unfiltered signal,
// whose gain never falls below 0.01.
#include "qagc.h"

#include <cmath>
#include <cstring>

#include "../engine.h"
#include "../instances.h"
#include "../primitives/dynamics.h"
#include "../primitives/filters.h"
#include "../primitives/meters.h"

namespace {

constexpr int kMaxChannels = 2;
constexpr int kWorkSamples = 2048 * kMaxChannels;
constexpr int kShelfHistoryChannels = 6;
constexpr int kMeterPeak = 5;
constexpr int kMeterGain = 7;
constexpr float kSideChainGainFloor = 0.01f;

// Shelf roles: 0 and 1 shape the signal before the compressor (or the side
// chain), 2 and 3 undo that after it.
enum Shelf { kEmphasisLow = 0, kEmphasisHigh = 1, kDeemphasisLow = 2, kDeemphasisHigh = 3, kShelfCount = 4 };

struct QagcState {
    float shelfHistory[kShelfCount][kShelfHistoryChannels];
    ShelfFilter shelves[kShelfCount];
    DynamicsParams compressor;  // its stereoLink flag is the side-chain mode
    float envelope[kMaxChannels];
    EngineMeters* meters;
    float lastPeak[kMaxChannels];
    int32_t sampleRate;
    int32_t off;
    float work[kWorkSamples];  // the side chain's filtered copy
};

QagcState states[kMaxInstances];
int instanceCount = 0;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

// Two shelves over every channel of the chunk.
void run_shelves(QagcState& state, Shelf first, Shelf second, float* samples, int frames, int channels) {
    shelf_filter_pair_process(state.shelfHistory[first], state.shelves[first], state.shelfHistory[second],
                              state.shelves[second], samples, frames, channels);
}

void meter_peaks(QagcState& state, const float* samples, int frames, int channels) {
    interleaved_peaks(samples, frames, channels, false, state.lastPeak);
    for (int c = 0; c < channels; ++c) state.meters->values[kMeterPeak + c] = state.lastPeak[c];
}

// The detector hears the signal through the emphasis shelves as it reads it
// where the compressor runs its detector; else a shelved copy keys it (the
// shelves' histories move all the same).
float compress_keyed(QagcState& state, float* samples, int frames, int channels, CellPosition at) {
    const KeyShelves emphasis{shelf_step(state.shelves[kEmphasisLow]), shelf_step(state.shelves[kEmphasisHigh]),
                              state.shelfHistory[kEmphasisLow], state.shelfHistory[kEmphasisHigh]};
    const bool shelvesOn = state.shelves[kEmphasisLow].off == 0 && state.shelves[kEmphasisHigh].off == 0;
    float gain;
    if (shelvesOn && dynamics_process(at, channels, samples, samples, state.compressor, state.envelope[0],
                                      kSideChainGainFloor, channels, frames, emphasis, &gain))
        return gain;
    buffer_copy(channels, samples, state.work, frames);
    run_shelves(state, kEmphasisLow, kEmphasisHigh, state.work, frames, channels);
    return dynamics_process(at, channels, samples, state.work, state.compressor, state.envelope[0],
                            kSideChainGainFloor, channels, frames, 1);
}

void process_side_chain(QagcState& state, float* samples, int frames, int channels, CellPosition at) {
    const float gain = compress_keyed(state, samples, frames, channels, at);
    for (int c = 0; c < channels; ++c) state.meters->values[kMeterGain + c] = gain;
    meter_peaks(state, samples, frames, channels);
}

bool all_shelves_on(const QagcState& state) {
    for (const ShelfFilter& shelf : state.shelves)
        if (shelf.off != 0) return false;
    return true;
}

// The emphasis shelves, the compressor and the de-emphasis shelves in the
// compressor's own loops, so the recurrences of all three overlap; false
// where that form does not apply and nothing ran.
bool compress_between_shelves(QagcState& state, float* samples, int frames, int channels, CellPosition at,
                              float* gains) {
    if (!all_shelves_on(state)) return false;
    const ShelfFilter* shelves = state.shelves;
    const CompressorShelves around{
        {shelf_step(shelves[kEmphasisLow]), shelf_step(shelves[kEmphasisHigh])},
        {shelf_step(shelves[kDeemphasisLow]), shelf_step(shelves[kDeemphasisHigh])},
        {state.shelfHistory[kEmphasisLow], state.shelfHistory[kEmphasisHigh]},
        {state.shelfHistory[kDeemphasisLow], state.shelfHistory[kDeemphasisHigh]}};
    return dynamics_process_each_channel(at, samples, frames, channels, state.compressor, state.envelope, gains,
                                         around);
}

// Each channel is compressed on its own, but both follow the same make-up
// ramp, so left and right never drift apart.
void process_normal(QagcState& state, float* samples, int frames, int channels, CellPosition at) {
    float gains[kMaxChannels];
    if (!compress_between_shelves(state, samples, frames, channels, at, gains)) {
        run_shelves(state, kEmphasisLow, kEmphasisHigh, samples, frames, channels);
        dynamics_process_each_channel(at, samples, frames, channels, state.compressor, state.envelope, gains);
        run_shelves(state, kDeemphasisLow, kDeemphasisHigh, samples, frames, channels);
    }
    for (int c = 0; c < channels; ++c) state.meters->values[kMeterGain + c] = gains[c];
    meter_peaks(state, samples, frames, channels);
}

void init_state(QagcState& state, int slot) {
    std::memset(&state, 0, sizeof state);
    dynamics_reset(state.compressor, 30.0f, 150.0f, static_cast<float>(kInitialSampleRate), 0);
    for (int f = 0; f < kShelfCount; ++f)
        shelf_filter_reset(state.shelves[f], (f == kEmphasisLow || f == kDeemphasisLow) ? 1 : 0);
    state.off = 0;
    state.meters = &instance_area(slot).meters;
}

}  // namespace

void qagc_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        init_state(states[slot], slot);
        qagc_set_sample_rate(slot, kInitialSampleRate);
    }
}

void qagc_set_threshold(int slot, float threshold) {
    if (!slot_valid(slot)) return;
    dynamics_set_threshold(states[slot].compressor, threshold);
}

void qagc_set_params(int slot, const QagcParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    QagcState& state = states[slot];
    DynamicsParams& compressor = state.compressor;
    const float rate = static_cast<float>(state.sampleRate);
    state.off = block->off;
    compressor.stereoLink = block->sideChain;
    if (engine_param_changed(&block->attackMs, slot)) dynamics_set_attack(compressor, block->attackMs, rate);
    if (engine_param_changed(&block->releaseMs, slot)) dynamics_set_release(compressor, block->releaseMs, rate);
    dynamics_set_makeup(compressor, block->makeupGain);
    qagc_set_threshold(slot, block->threshold);
    // A zero inverse gives an infinite ratio, which the ratio setter turns
    // into limiting.
    if (engine_param_changed(&block->ratioInverse, slot)) dynamics_set_ratio(compressor, 1.0f / block->ratioInverse);
    if (engine_param_changed(&block->emphasisLowGain, slot))
        shelf_filter_set_gain(state.shelves[kEmphasisLow], block->emphasisLowGain);
    if (engine_param_changed(&block->emphasisHighGain, slot))
        shelf_filter_set_gain(state.shelves[kEmphasisHigh], block->emphasisHighGain);
    if (engine_param_changed(&block->deemphasisLowGain, slot))
        shelf_filter_set_gain(state.shelves[kDeemphasisLow], block->deemphasisLowGain);
    if (engine_param_changed(&block->deemphasisHighGain, slot))
        shelf_filter_set_gain(state.shelves[kDeemphasisHigh], block->deemphasisHighGain);
}

void qagc_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot) || rate <= 0) return;
    QagcState& state = states[slot];
    state.sampleRate = rate;
    for (ShelfFilter& shelf : state.shelves) shelf_filter_set_1khz_corner(shelf, rate);
    DynamicsParams& compressor = state.compressor;
    dynamics_set_attack(compressor, compressor.attackMs, static_cast<float>(rate));
    dynamics_set_release(compressor, compressor.releaseMs, static_cast<float>(rate));
}

void qagc_restart(int slot) {
    if (!slot_valid(slot)) return;
    QagcState& state = states[slot];
    std::memset(state.shelfHistory, 0, sizeof state.shelfHistory);
    std::memset(state.envelope, 0, sizeof state.envelope);
    dynamics_finish_makeup(state.compressor);
}

void qagc_process(int slot, float* samples, int frames, int channels, CellPosition at) {
    if (!slot_valid(slot) || samples == nullptr || frames <= 0 || channels < 1 || channels > kMaxChannels ||
        frames * channels > kWorkSamples)
        return;
    QagcState& state = states[slot];
    if (state.off != 0) {
        for (int c = 0; c < channels; ++c) state.meters->values[kMeterGain + c] = 1.0f;
        meter_peaks(state, samples, frames, channels);
        return;
    }
    if (state.compressor.stereoLink != 0)
        process_side_chain(state, samples, frames, channels, at);
    else
        process_normal(state, samples, frames, channels, at);
}
