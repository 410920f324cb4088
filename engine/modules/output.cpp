// Output stage: per channel a short delay (up to 10 ms), an optional
// polarity inversion and a smoothed gain, in that order.
#include "output.h"

#include "../engine.h"
#include "../instances.h"
#include "../primitives/dynamics.h"
#include "../primitives/numeric.h"

namespace {

constexpr float kLongestDelayMs = 10.0f;

struct DelayRing {
    int32_t position;
    float samples[kOutputRingSamples];
};

// What every block reads comes first, on one cache line, and the rings
// after it: a stage with no delay then reads that one line.
struct OutputState {
    int32_t sampleRate;
    int32_t off;
    // Channels of the last block the stage ran on.
    int32_t lastChannels;
    float targetGain[2];
    float currentGain[2];
    // What the record asked for, after the 0..10 ms clamp: every rate change
    // converts from here, so repeated changes cannot wear a delay down.
    float delayMs[2];
    int32_t delaySamples[2];
    int32_t invert[2];
    DelayRing rings[2];
};

OutputState states[kMaxInstances];
int instanceCount = 0;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

float clamped_delay_ms(float ms) { return clamped_float(ms, 0.0f, kLongestDelayMs); }

// The ring position counts down and wraps from 0 to d - 1. After a change of
// delay it keeps counting from where it stood, so the old delay holds until
// the position next reaches 0.
void run_delay(DelayRing& ring, int d, float* channel, int frames, int stride) {
    int position = ring.position;
    float* p = channel;
    for (int i = 0; i < frames; ++i, p += stride) {
        position = position == 0 ? d - 1 : position - 1;
        const float delayed = ring.samples[position];
        ring.samples[position] = *p;
        *p = delayed;
    }
    ring.position = position;
}

// Mono blocks run channel 0's ring only; back in stereo, channel 1 would
// replay what it held before the mono stretch. A channel that sat out the
// last block starts from silence.
void clear_rings_that_sat_out(OutputState& state, int served) {
    for (int c = state.lastChannels; c < served; ++c)
        for (float& x : state.rings[c].samples) x = 0.0f;
    state.lastChannels = served;
}

}  // namespace

int output_delay_samples(float ms, int rate) {
    if (rate <= 0) return 0;
    const double samples = static_cast<double>(rate) * (static_cast<double>(clamped_delay_ms(ms)) / 1000.0);
    const int whole = static_cast<int>(samples);
    return whole < kOutputRingSamples ? whole : kOutputRingSamples;
}

void output_global_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        OutputState& state = states[slot];
        state = OutputState{};
        for (int c = 0; c < 2; ++c) {
            state.targetGain[c] = 1.0f;
            state.currentGain[c] = 1.0f;
        }
        output_set_sample_rate(slot, kInitialSampleRate);
        state.off = 0;
    }
}

void output_set_params(int slot, const OutputParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    OutputState& state = states[slot];
    state.off = block->off;
    for (int c = 0; c < 2; ++c) store_field_gain(state.targetGain[c], block->gain[c]);
    for (int c = 0; c < 2; ++c) {
        if (!engine_param_changed(&block->delayMs[c], slot)) continue;
        state.delayMs[c] = clamped_delay_ms(block->delayMs[c]);
        state.delaySamples[c] = output_delay_samples(state.delayMs[c], state.sampleRate);
    }
    for (int c = 0; c < 2; ++c) state.invert[c] = block->invert[c];
}

void output_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot)) return;
    OutputState& state = states[slot];
    state.sampleRate = rate;
    for (int c = 0; c < 2; ++c) state.delaySamples[c] = output_delay_samples(state.delayMs[c], rate);
}

void output_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot)) return;
    OutputState& state = states[slot];
    if (state.off != 0) return;
    const int served = channels < 2 ? channels : 2;
    if (served != state.lastChannels) clear_rings_that_sat_out(state, served);
    for (int c = 0; c < served; ++c) {
        float* channel = samples + c;
        const int d = state.delaySamples[c];
        if (d > 0) run_delay(state.rings[c], d, channel, frames, channels);
        if (state.invert[c] != 0) gain_apply(channels, -1.0f, channel, frames);
        gain_ramp_apply(channels, 1, state.targetGain[c], state.currentGain[c], channel, frames);
    }
}

void output_restart(int slot) {
    if (!slot_valid(slot)) return;
    OutputState& state = states[slot];
    for (DelayRing& ring : state.rings) ring = DelayRing{};
    for (int c = 0; c < 2; ++c) gain_ramp_finish(state.targetGain[c], state.currentGain[c]);
}

// Where the channels' delays differ the difference is the effect asked for
// (one side arriving later); the latency is what both share, so the channel
// heard first stays in time with the rest of a mix.
int output_latency_frames(int slot, int channels) {
    if (!slot_valid(slot)) return 0;
    const OutputState& state = states[slot];
    if (state.off != 0) return 0;
    const int left = state.delaySamples[0];
    if (channels < 2) return left;
    const int right = state.delaySamples[1];
    return left < right ? left : right;
}
