// Stereo widener. Each channel is split by 4th-order Linkwitz-Riley filters;
// the low band passes with a gain, the high band becomes mid and side, the
// side is raised by the width and a compressor keyed by the mid (tilted by two
// shelves) pulls it back when the mid gets loud, by at most the width, so the
// image never ends narrower than the input's. Mid and side are then matrixed
// back and the bands summed.
#include "sw.h"

#include <cmath>
#include <cstring>

#include "../engine.h"
#include "../instances.h"
#include "../primitives/dynamics.h"
#include "../primitives/filters.h"
#include "../primitives/meters.h"

namespace {

constexpr int kBufferSamples = 2048 * 2;  // the engine's largest chunk, stereo
constexpr int kInitialCrossoverHz = 400;
constexpr int kMeterPeakLeft = 11;
constexpr int kMeterCompressorGain = 27;

constexpr float kHighestWidth = 3.981072f;
constexpr float kLowestMidGain = 0.251187f;
constexpr float kHighestMidGain = 3.981072f;
constexpr float kLowestBandGain = 0.398106f;
constexpr float kHighestBandGain = 2.511887f;

enum LinkwitzRileyChannel { kLowLeft = 0, kLowRight = 1, kHighLeft = 2, kHighRight = 3 };

// The crossover's four filters side by side: per frame the low band's left
// and right, then the high band's.
constexpr int kBandLanes = 4;

struct SwState {
    float bands[kBufferSamples * 2];  // per frame: low left, low right, high left, high right
    float high[kBufferSamples];       // the high band's mid/side
    float sideChain[kBufferSamples];  // per frame: the mid tilted by the detector shelves, and an unused entry
    float dry[kBufferSamples];        // the chunk as it came, while the switch crossfades
    // Each frame's width and compressor floor while the width ramps.
    float widths[kBufferSamples / 2];
    float floors[kBufferSamples / 2];
    BiquadBank crossoverBank;
    DynamicsParams compressor;
    ShelfFilter lowShelf;
    ShelfFilter highShelf;
    ButterworthFilter lowPass;
    ButterworthFilter highPass;
    LinkwitzRileyHistory crossover[4];
    float lowShelfHistory[2];
    float highShelfHistory[2];
    float envelope;
    float lowBandGain;
    float highBandGain;
    float midGain;
    float width;
    float inverseWidth;
    // The width in use: it follows `width` with the gain ramp's law, so the
    // "Stereo Enhancement Amount" glides; the re-matrix and the compressor's
    // floor (1 / width) follow it frame by frame.
    float widthCurrent;
    EngineMeters* meters;
    float lastPeak[2];
    int32_t sampleRate;
    int32_t bypass;
    int32_t bankLive;  // the crossover bank holds the histories and the designs
    // From the chunk as it came (first) to the widened one (second).
    Crossfade fade;
    // Non-zero once the widener has sat out (switched off, or mono chunks):
    // its histories hold audio from before, so it starts from silence.
    int32_t satOut;
};

SwState states[kMaxInstances];
int instanceCount = 0;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

int crossover_hz(float hz) { return clamped_int(hz, 20, 20000); }

void design_crossovers(SwState& state, const SwParams& block) {
    butterworth_lowpass_design(crossover_hz(block.lowPassHz), static_cast<float>(state.sampleRate), state.lowPass);
    butterworth_design(state.highPass, crossover_hz(block.highPassHz), state.sampleRate, 0);
}

void meter_peaks(SwState& state, const float* samples, int frames, int channels) {
    if (channels > 2) return;
    interleaved_peaks(samples, frames, channels, false, state.lastPeak);
    for (int c = 0; c < channels; ++c) state.meters->values[kMeterPeakLeft + c] = state.lastPeak[c];
}

// The crossover bank keeps the designs and the histories from one chunk to
// the next, so a chunk pays no set-up; whatever changes a design or reads or
// clears the histories has the bank hand them back first.
void hand_back_bank(SwState& state) {
    if (state.bankLive == 0) return;
    biquad_bank_end(state.crossoverBank);
    state.bankLive = 0;
}

void lay_out_bank(SwState& state) {
    if (state.bankLive != 0) return;
    BiquadBank& bank = state.crossoverBank;
    biquad_bank_clear(bank, kBandLanes);
    biquad_bank_add_linkwitz_riley(bank, 0, state.lowPass, state.crossover[kLowLeft]);
    biquad_bank_add_linkwitz_riley(bank, 1, state.lowPass, state.crossover[kLowRight]);
    biquad_bank_add_linkwitz_riley(bank, 2, state.highPass, state.crossover[kHighLeft]);
    biquad_bank_add_linkwitz_riley(bank, 3, state.highPass, state.crossover[kHighRight]);
    biquad_bank_begin(bank);
    state.bankLive = 1;
}

// The low-passes and the high-passes of both channels side by side in SIMD
// lanes, then the high band as mid and side.
void split_bands(SwState& state, const float* samples, int frames) {
    lay_out_bank(state);
    BiquadBank& bank = state.crossoverBank;
    float* lanes = state.bands;
    for (int i = 0; i < frames; ++i) {
        const float left = samples[2 * i], right = samples[2 * i + 1];
        lanes[kBandLanes * i] = lanes[kBandLanes * i + 2] = left;
        lanes[kBandLanes * i + 1] = lanes[kBandLanes * i + 3] = right;
    }
    biquad_bank_run(bank, lanes, frames, kBandLanes);
    for (int i = 0; i < frames; ++i) {
        const float left = lanes[kBandLanes * i + 2], right = lanes[kBandLanes * i + 3];
        state.high[2 * i] = (left + right) * 0.5f;
        state.high[2 * i + 1] = (left - right) * 0.5f;
    }
}

// The width of every frame of a chunk while it ramps, and the compressor's
// floor from it, worked out as sw_set_width works out the floor, so the
// ramp ends on the very floor of the width at rest.
void ramp_width(SwState& state, int frames) {
    for (int i = 0; i < frames; ++i) {
        const float width = gain_ramp_next(state.widthCurrent, state.width);
        state.widths[i] = width;
        state.floors[i] = static_cast<float>(1.0 / static_cast<double>(width));
    }
}

// The high band's mid and side back to left and right, each band at its
// gain, summed; the side at the width, or at each frame's own while the
// width ramps.
template <bool Ramping>
void join_bands(const SwState& state, float* samples, int frames) {
    const float midGain = state.midGain;
    const float lowGain = state.lowBandGain, highGain = state.highBandGain;
    for (int i = 0; i < frames; ++i) {
        const float width = Ramping ? state.widths[i] : state.width;
        const float mid = midGain * state.high[2 * i], side = width * state.high[2 * i + 1];
        const float left = (mid + side) * 0.5f, right = (mid - side) * 0.5f;
        samples[2 * i] = lowGain * state.bands[kBandLanes * i] + highGain * left;
        samples[2 * i + 1] = lowGain * state.bands[kBandLanes * i + 1] + highGain * right;
    }
}

// The side is scaled by the compressor; its gain never falls below 1 / width,
// so after the re-matrix's width the side is at least as wide as it came in.
// Its detector hears the high band's mid tilted by the shelves: shelved as
// the compressor reads it where the compressor runs its detector, else
// shelved into the side chain first (its histories move all the same).
// floors: each frame's floor while the width ramps, else null.
float compress_side(SwState& state, int frames, const float* floors) {
    const KeyShelves tilt{shelf_step(state.lowShelf), shelf_step(state.highShelf), state.lowShelfHistory,
                          state.highShelfHistory};
    float smallest;
    const bool shelvesOn = state.lowShelf.off == 0 && state.highShelf.off == 0;
    if (shelvesOn && dynamics_process(2, state.high + 1, state.high, state.compressor, state.envelope,
                                      state.inverseWidth, 2, frames, tilt, &smallest, floors))
        return smallest;
    strided_copy(2, 2, state.high, state.sideChain, frames);
    shelf_filter_pair_process(2, state.lowShelfHistory[0], state.lowShelf, state.highShelfHistory[0], state.highShelf,
                              state.sideChain, frames);
    return dynamics_process(2, state.high + 1, state.sideChain, state.compressor, state.envelope,
                            state.inverseWidth, 2, frames, 1, floors);
}

// Returns the compressor's smallest gain.
float widen(SwState& state, float* samples, int frames) {
    split_bands(state, samples, frames);
    if (state.widthCurrent == state.width) {
        const float smallest = compress_side(state, frames, nullptr);
        join_bands<false>(state, samples, frames);
        return smallest;
    }
    ramp_width(state, frames);
    const float smallest = compress_side(state, frames, state.floors);
    join_bands<true>(state, samples, frames);
    return smallest;
}

// Empty crossover and shelf histories, the compressor at rest.
void start_from_silence(SwState& state) {
    hand_back_bank(state);
    for (LinkwitzRileyHistory& history : state.crossover) history = LinkwitzRileyHistory{};
    for (int c = 0; c < 2; ++c) state.lowShelfHistory[c] = state.highShelfHistory[c] = 0.0f;
    state.envelope = 0.0f;
    dynamics_finish_makeup(state.compressor);
    gain_ramp_finish(state.width, state.widthCurrent);
    state.satOut = 0;
}

// A stereo chunk: widened, passed as it came, or while the switch
// crossfades both. Switched on from rest, the widener starts from silence
// and fades in at once (it adds no delay); switched off, it runs until the
// crossfade has left it. The frames after the crossfade has come to rest
// take the resting path, so each frame is the same whichever chunk it falls
// in. Returns the compressor's smallest gain, 1 where it did not run.
float widen_or_pass(SwState& state, float* samples, int frames) {
    const bool on = state.bypass == 0;
    const int left = crossfade_frames_left(state.fade, on);
    float smallest = 1.0f;
    int fading = 0;
    if (left > 0) {
        fading = left < frames ? left : frames;
        if (on && state.satOut != 0) start_from_silence(state);
        std::memcpy(state.dry, samples, sizeof(float) * 2 * static_cast<size_t>(fading));
        smallest = widen(state, samples, fading);
        crossfade_run(state.fade, on, state.dry, samples, fading, 2);
        if (fading == frames) return smallest;
    }
    if (!on) {
        state.satOut = 1;
        return smallest;
    }
    const float rest = widen(state, samples + 2 * fading, frames - fading);
    return rest < smallest ? rest : smallest;
}

void init_state(SwState& state, int slot) {
    std::memset(&state, 0, sizeof state);
    dynamics_reset(state.compressor, 30.0f, 150.0f, static_cast<float>(kInitialSampleRate), 0);
    shelf_filter_reset(state.lowShelf, 1);
    shelf_filter_reset(state.highShelf, 0);
    butterworth_design(state.lowPass, kInitialCrossoverHz, kInitialSampleRate, 1);
    butterworth_design(state.highPass, kInitialCrossoverHz, kInitialSampleRate, 0);
    state.lowPass.off = 0;
    state.highPass.off = 0;
    state.lowBandGain = 1.0f;
    state.highBandGain = 1.58489f;
    state.midGain = 1.0f;
    state.width = 1.0f;
    state.inverseWidth = 1.0f;
    state.widthCurrent = 1.0f;
    state.meters = &instance_area(slot).meters;
    state.bypass = 0;
    crossfade_set_rate(state.fade, kInitialSampleRate);
    crossfade_land(state.fade, true);
}

}  // namespace

void sw_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        init_state(states[slot], slot);
        sw_set_sample_rate(slot, kInitialSampleRate);
        states[slot].envelope = 0.0f;
    }
}

void sw_set_threshold(int slot, float threshold) {
    if (!slot_valid(slot)) return;
    dynamics_set_threshold(states[slot].compressor, threshold);
}

void sw_set_width(int slot, float width) {
    if (!slot_valid(slot)) return;
    SwState& state = states[slot];
    state.width = clamped_float(width, 1.0f, kHighestWidth);
    state.inverseWidth = static_cast<float>(1.0 / static_cast<double>(state.width));
}

void sw_set_mid_gain(int slot, float gain) {
    if (!slot_valid(slot)) return;
    states[slot].midGain = clamped_float(gain, kLowestMidGain, kHighestMidGain);
}

void sw_set_low_band_gain(int slot, float gain) {
    if (!slot_valid(slot)) return;
    states[slot].lowBandGain = clamped_float(gain, kLowestBandGain, kHighestBandGain);
}

void sw_set_high_band_gain(int slot, float gain) {
    if (!slot_valid(slot)) return;
    states[slot].highBandGain = clamped_float(gain, kLowestBandGain, kHighestBandGain);
}

void sw_set_params(int slot, const SwParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    SwState& state = states[slot];
    const float rate = static_cast<float>(state.sampleRate);
    if (engine_param_changed(&block->attackMs, slot)) dynamics_set_attack(state.compressor, block->attackMs, rate);
    if (engine_param_changed(&block->releaseMs, slot)) dynamics_set_release(state.compressor, block->releaseMs, rate);
    dynamics_set_makeup(state.compressor, block->makeupGain);
    sw_set_threshold(slot, block->threshold);
    if (engine_param_changed(&block->ratioInverse, slot)) dynamics_set_ratio(state.compressor, 1.0f / block->ratioInverse);
    state.compressor.off = block->compressorOff;
    if (engine_param_changed(&block->detectLowShelfGain, slot))
        shelf_filter_set_gain(state.lowShelf, block->detectLowShelfGain);
    if (engine_param_changed(&block->detectHighShelfGain, slot))
        shelf_filter_set_gain(state.highShelf, block->detectHighShelfGain);
    const bool lowPassMoved = engine_param_changed(&block->lowPassHz, slot);
    const bool highPassMoved = engine_param_changed(&block->highPassHz, slot);
    if (lowPassMoved || highPassMoved) hand_back_bank(state);
    if (lowPassMoved) butterworth_lowpass_design(crossover_hz(block->lowPassHz), rate, state.lowPass);
    if (highPassMoved) butterworth_design(state.highPass, crossover_hz(block->highPassHz), state.sampleRate, 0);
    if (engine_param_changed(&block->lowBandGain, slot)) sw_set_low_band_gain(slot, block->lowBandGain);
    if (engine_param_changed(&block->highBandGain, slot)) sw_set_high_band_gain(slot, block->highBandGain);
    if (engine_param_changed(&block->midGain, slot)) sw_set_mid_gain(slot, block->midGain);
    if (engine_param_changed(&block->width, slot)) sw_set_width(slot, block->width);
    state.bypass = block->bypass;
}

void sw_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot) || rate <= 0) return;
    SwState& state = states[slot];
    hand_back_bank(state);
    state.sampleRate = rate;
    const SwParams& block = instance_area(slot).params.sw;
    design_crossovers(state, block);
    dynamics_set_attack(state.compressor, block.attackMs, static_cast<float>(rate));
    dynamics_set_release(state.compressor, block.releaseMs, static_cast<float>(rate));
    shelf_filter_set_1khz_corner(state.lowShelf, rate);
    shelf_filter_set_1khz_corner(state.highShelf, rate);
    crossfade_set_rate(state.fade, rate);
}

// A restarted chain has no audio for the switch's crossfade to smooth.
void sw_restart(int slot) {
    if (!slot_valid(slot)) return;
    SwState& state = states[slot];
    start_from_silence(state);
    crossfade_land(state.fade, state.bypass == 0);
}

void sw_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot) || samples == nullptr || frames <= 0 || frames * 2 > kBufferSamples) return;
    SwState& state = states[slot];
    const bool on = state.bypass == 0;
    if (channels != 2) {
        // The widener needs a stereo image: a mono chunk passes as it came,
        // switched on or off, so the switch lands at once and the widener
        // sits out until stereo comes back. Switched off, it meters as ever.
        crossfade_land(state.fade, false);
        state.satOut = 1;
        if (on) return;
        state.meters->values[kMeterCompressorGain] = 1.0f;
    } else {
        state.meters->values[kMeterCompressorGain] = widen_or_pass(state, samples, frames);
    }
    meter_peaks(state, samples, frames, channels);
}
