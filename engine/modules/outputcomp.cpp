// Output compressor and limiter: the last stage of the chain. A ramped output
// gain, then one of four dynamics modes (compressor, lookahead limiter,
// clipper, fixed gain). Every mode delays the signal by 64 frames, so the
// engine's latency does not depend on the mode; only a module that is off, or
// the limiter mode with its limiter switched off, passes the signal undelayed.
#include "outputcomp.h"

#include <cmath>
#include <cstring>

#include "../engine.h"
#include "../instances.h"
#include "../primitives/dynamics.h"
#include "../primitives/numeric.h"

namespace {

constexpr int kMaxChannels = 2;
constexpr int kMaxChunkSamples = 2048 * kMaxChannels;
constexpr int kDelayFrames = kLimiterDelay;  // same latency as the limiter's lookahead
constexpr int kMeterLimiterGain = 28;
constexpr float kInitialLimiterReleaseMs = 150.0f;

enum Mode : int32_t {
    kModeCompressor = 0,
    kModeLimiter = 1,
    kModeClipper = 2,
    kModeFixedGain = 3,
};

// The last 64 input frames, interleaved as the chunks come (a change of the
// channel count clears them), in time order from `oldest` round the ring:
// a chunk's frames go in and the delayed frames come out as at most two
// contiguous copies each.
struct DelayLines {
    int32_t oldest;  // the ring's frame that holds the oldest frame
    float ring[kDelayFrames * kMaxChannels];
};

// What every block reads comes first, on one cache line; the limiter's
// state and the delay lines after it.
struct OutputcompState {
    int32_t sampleRate;
    int32_t off;
    int32_t mode;
    float outputGainTarget;
    float outputGainCurrent;
    EngineMeters* meters;
    // Not in the block: whether the limiter ran on the previous block, and
    // the channel count of that block. The limiter keeps its own delay ring,
    // which is fed only while it runs; these decide when it must be primed
    // with the recent input before it runs again.
    int32_t limiterCurrent;
    int32_t lastChannels;
    // The clipper's output gain in use, following its setting (the
    // "Ceiling" in the clipper mode) with the gain ramp's law, and whether
    // the clipper ran on the previous block: one that starts has no gain
    // heard before that a ramp could start from, so its gain lands.
    float clipperGain;
    int32_t clipperCurrent;
    LimiterState limiterState;
    float envelope[kMaxChannels];
    DynamicsParams compressor;
    LimiterParams limiter;
    ClipperParams clipper;
    float fixedGain;
    DelayLines delay;
};

OutputcompState states[kMaxInstances];
int instanceCount = 0;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

// A non-finite clipper drive would turn every later sample into NaN, so such
// a value keeps the last one.
void store_finite(float& field, float value) {
    if (std::isfinite(value)) field = value;
}

void reset_delay_lines(OutputcompState& state) {
    state.delay.oldest = 0;
    std::memset(state.delay.ring, 0, sizeof state.delay.ring);
}

// Copies `frames` frames between the ring (from its frame `from`, round the
// ring) and a run of interleaved frames, either way.
void ring_to_run(const DelayLines& lines, int from, float* run, int frames, int channels) {
    const int first = frames < kDelayFrames - from ? frames : kDelayFrames - from;
    std::memcpy(run, lines.ring + from * channels, sizeof(float) * static_cast<size_t>(first * channels));
    std::memcpy(run + first * channels, lines.ring, sizeof(float) * static_cast<size_t>((frames - first) * channels));
}

void run_to_ring(DelayLines& lines, int from, const float* run, int frames, int channels) {
    const int first = frames < kDelayFrames - from ? frames : kDelayFrames - from;
    std::memcpy(lines.ring + from * channels, run, sizeof(float) * static_cast<size_t>(first * channels));
    std::memcpy(lines.ring, run + first * channels, sizeof(float) * static_cast<size_t>((frames - first) * channels));
}

// The ring takes the chunk's frames in place of its oldest ones (all of
// them once the chunk is 64 frames or longer), so it holds the last 64
// input frames, and a later switch into a delayed mode continues from the
// recent input instead of audio from whenever a delayed mode last ran.
void feed_delay_lines(OutputcompState& state, const float* samples, int frames, int channels) {
    DelayLines& lines = state.delay;
    if (frames >= kDelayFrames) {
        std::memcpy(lines.ring, samples + (frames - kDelayFrames) * channels,
                    sizeof(float) * static_cast<size_t>(kDelayFrames * channels));
        lines.oldest = 0;
        return;
    }
    run_to_ring(lines, lines.oldest, samples, frames, channels);
    lines.oldest = (lines.oldest + frames) % kDelayFrames;
}

// Delays the interleaved chunk by 64 frames in place: its first frames come
// from the ring (the oldest first), the rest are the chunk's own frames 64
// earlier, and the ring takes its last frames.
void delay_chunk(OutputcompState& state, float* samples, int frames, int channels) {
    float early[kDelayFrames * kMaxChannels];
    const int count = frames < kDelayFrames ? frames : kDelayFrames;
    ring_to_run(state.delay, state.delay.oldest, early, count, channels);
    feed_delay_lines(state, samples, frames, channels);
    if (frames > kDelayFrames)
        std::memmove(samples + kDelayFrames * channels, samples,
                     sizeof(float) * static_cast<size_t>((frames - kDelayFrames) * channels));
    std::memcpy(samples, early, sizeof(float) * static_cast<size_t>(count * channels));
}

// Restarts the limiter on the last 64 input frames (kept in the delay lines),
// oldest first, so its lookahead ring and its gain history describe the same
// audio: the first frames it then outputs are the recent input, limited.
void prime_limiter(OutputcompState& state, int channels) {
    float recent[kDelayFrames * kMaxChannels];
    ring_to_run(state.delay, state.delay.oldest, recent, kDelayFrames, channels);
    limiter_reset(state.limiterState);
    float discarded[kDelayFrames * kMaxChannels];
    limiter_process(channels, state.limiterState, state.limiter, recent, discarded, nullptr, kDelayFrames);
}

// One gain ramp for every channel of the frame, so the channels never take
// different gains.
void apply_output_gain(OutputcompState& state, float* samples, int frames, int channels) {
    gain_ramp_apply(channels, channels, state.outputGainTarget, state.outputGainCurrent, samples, frames);
}

// While its output gain ramps the clipper clips at unit gain and the ramp
// scales the chunk: the clipper's output times its gain either way, so at
// rest the bits are those of the clipper's own output gain.
void run_clipper(OutputcompState& state, float* samples, int frames, int channels) {
    if (state.clipperCurrent == 0) gain_ramp_finish(state.clipper.outputGain, state.clipperGain);
    if (state.clipperGain == state.clipper.outputGain) {
        clipper_process(state.clipper, 1, samples, frames * channels, 1);
        return;
    }
    ClipperParams unitGain = state.clipper;
    unitGain.outputGain = 1.0f;
    clipper_process(unitGain, 1, samples, frames * channels, 1);
    gain_ramp_apply(channels, channels, state.clipper.outputGain, state.clipperGain, samples, frames);
}

void run_delayed_mode(OutputcompState& state, float* samples, int frames, int channels) {
    delay_chunk(state, samples, frames, channels);
    const int count = frames * channels;
    switch (state.mode) {
        case kModeCompressor: {
            float smallest[kMaxChannels];
            dynamics_process_each_channel(samples, frames, channels, state.compressor, state.envelope, smallest);
            break;
        }
        case kModeClipper:
            run_clipper(state, samples, frames, channels);
            break;
        case kModeFixedGain:
            gain_apply(1, state.fixedGain, samples, count);
            break;
        default:  // any other mode is delay only
            break;
    }
}

bool passes_undelayed(const OutputcompState& state) {
    return state.off != 0 || (state.mode == kModeLimiter && state.limiter.off != 0);
}

// While the limiter runs, its lookahead ring holds the last 64 input frames,
// the very frames the delay lines would hold, so the lines are not fed
// meanwhile: when another mode takes over, they take the ring's frames.
void take_limiter_frames(OutputcompState& state, int channels) {
    const LimiterState& limiter = state.limiterState;
    DelayLines& lines = state.delay;
    lines.oldest = 0;
    // The limiter's oldest frame sits at its position.
    for (int k = 0; k < kDelayFrames; ++k)
        for (int c = 0; c < channels; ++c)
            lines.ring[k * channels + c] = limiter.delay[(limiter.position + k) & (kDelayFrames - 1)][c];
}

float run_limiter(OutputcompState& state, float* samples, int frames, int channels) {
    if (state.limiterCurrent == 0) prime_limiter(state, channels);
    // The limiter itself holds the "Ceiling" (outputLevel / drive): every
    // gain it averages for a sample is at most the inverse of that sample's
    // detector value, and it keeps its sums exact enough for that to hold
    // to rounding.
    return limiter_process(channels, state.limiterState, state.limiter, samples, samples, nullptr, frames);
}

void init_state(OutputcompState& state, int slot) {
    std::memset(&state, 0, sizeof state);
    limiter_reset(state.limiterState);

    dynamics_reset(state.compressor, 0.0f, 0.0f, static_cast<float>(kInitialSampleRate), 0);

    limiter_set_levels(state.limiter, 1.0f, 1.0f, 1.0f);
    state.limiter.releaseMs = kInitialLimiterReleaseMs;
    state.limiter.off = 0;

    state.clipper = ClipperParams{0, 1.0f, 1.0f};
    state.clipperGain = 1.0f;
    state.fixedGain = 1.0f;
    // The target stays 0 until the slot's first block is applied, which
    // engine_global_init does before any audio runs.
    state.outputGainCurrent = 1.0f;
    state.outputGainTarget = 0.0f;
    reset_delay_lines(state);
    state.meters = &instance_area(slot).meters;
}

}  // namespace

void outputcomp_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        init_state(states[slot], slot);
        outputcomp_set_sample_rate(slot, kInitialSampleRate);
    }
}

void outputcomp_set_params(int slot, const OutputcompParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    OutputcompState& state = states[slot];
    state.off = block->off;
    state.mode = block->mode;
    state.limiter.off = block->limiterOff;
    if (engine_param_changed(&block->limiterDrive, slot) || engine_param_changed(&block->limiterThreshold, slot) ||
        engine_param_changed(&block->limiterOutputLevel, slot))
        limiter_set_levels(state.limiter, block->limiterDrive, block->limiterThreshold, block->limiterOutputLevel);
    if (engine_param_changed(&block->limiterReleaseMs, slot))
        limiter_set_release(state.limiter, block->limiterReleaseMs, static_cast<float>(state.sampleRate));
    state.clipper.hard = block->clipperSoft == 0 ? 1 : 0;
    if (engine_param_changed(&block->clipperDrive, slot)) store_finite(state.clipper.drive, block->clipperDrive);
    if (engine_param_changed(&block->clipperOutputGain, slot))
        store_field_gain(state.clipper.outputGain, block->clipperOutputGain);
    if (engine_param_changed(&block->outputGain, slot)) store_field_gain(state.outputGainTarget, block->outputGain);
}

void outputcomp_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot) || rate <= 0) return;
    OutputcompState& state = states[slot];
    state.sampleRate = rate;
    // The compressor's times are 0 ms, whose coefficients are 0 at any rate.
    limiter_set_release(state.limiter, state.limiter.releaseMs, static_cast<float>(rate));
}

void outputcomp_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot) || samples == nullptr || frames <= 0 || frames * channels > kMaxChunkSamples ||
        channels < 1 || channels > kMaxChannels)
        return;
    OutputcompState& state = states[slot];
    if (channels != state.lastChannels) {
        // A channel whose ring was not fed would replay old audio.
        reset_delay_lines(state);
        state.limiterCurrent = 0;
        state.clipperCurrent = 0;
        state.lastChannels = channels;
    }
    apply_output_gain(state, samples, frames, channels);

    // Off, or the limiter mode with its limiter off: no dynamics, no delay.
    const bool undelayed = passes_undelayed(state);
    if (state.limiterCurrent != 0 && (undelayed || state.mode != kModeLimiter))
        take_limiter_frames(state, channels);
    float gain = 1.0f;
    if (undelayed)
        feed_delay_lines(state, samples, frames, channels);
    else if (state.mode == kModeLimiter)
        gain = run_limiter(state, samples, frames, channels);
    else
        run_delayed_mode(state, samples, frames, channels);
    state.limiterCurrent = !undelayed && state.mode == kModeLimiter ? 1 : 0;
    state.clipperCurrent = !undelayed && state.mode == kModeClipper ? 1 : 0;
    state.meters->values[kMeterLimiterGain] = gain;
}

void outputcomp_restart(int slot) {
    if (!slot_valid(slot)) return;
    OutputcompState& state = states[slot];
    reset_delay_lines(state);
    state.limiterCurrent = 0;
    state.clipperCurrent = 0;
    std::memset(state.envelope, 0, sizeof state.envelope);
    dynamics_finish_makeup(state.compressor);
    gain_ramp_finish(state.outputGainTarget, state.outputGainCurrent);
}

int outputcomp_latency_frames(int slot) {
    if (!slot_valid(slot)) return 0;
    return passes_undelayed(states[slot]) ? 0 : kDelayFrames;
}
