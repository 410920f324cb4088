// Echo and reverb. The wet signal is built from the mono sum of the input:
// an echo line whose feedback passes a low-pass, then a Schroeder reverb
// (four parallel feedback combs and two allpasses per channel, the right
// channel's lines longer so the two sides decorrelate) fed by the mono sum
// plus the echo, optionally pre-delayed, damped by a low-pass. The echo and
// the scaled reverb are mixed with the dry signal.
//
// Every line runs sample by sample at the full rate, so the sound does not
// depend on how the host cuts the audio into blocks. Switching the module
// off and on, changing a delay or loading a preset clears nothing: the
// tails continue from where they stopped. The whole chain sitting out (the
// engine's or the host's bypass, a new occupant of the slot) is not that
// switch: the lines then start again from silence (karaoke_restart).
#include "karaoke.h"

#include <cmath>
#include <cstring>

#include "../engine.h"
#include "../instances.h"
#include "../primitives/dynamics.h"
#include "../primitives/filters.h"
#include "../primitives/numeric.h"

namespace {

// The echo and pre-delay rings hold their longest delay (340 ms and 160 ms)
// at the highest rate a delay keeps its length at, 192 kHz.
constexpr int kMaxEchoMs = 340;
constexpr int kMaxPreDelayMs = 160;
constexpr int kEchoRingSize = kMaxEchoMs * 192;
constexpr int kPreDelayRingSize = kMaxPreDelayMs * 192;
constexpr int kCombs = 4;
constexpr int kAllpasses = 2;
// Left lines, then the right's: combs 23 samples longer, allpasses of their own.
constexpr int kCombLengths[2][kCombs] = {{1309, 1636, 1812, 1927}, {1332, 1659, 1835, 1950}};
constexpr int kAllpassLengths[2][kAllpasses] = {{221, 75}, {245, 98}};
constexpr int kLongestComb = 1950;
constexpr int kLongestAllpass = 245;
constexpr float kAllpassGain = 0.7f;
constexpr int kBufferSamples = 2 * kMaxChunkFrames;
constexpr int kPresetRows = 20;

// A delay line over a ring: the current cell is read, written and left
// for the next; a length of 0 acts as one sample.
struct Line {
    float* ring;
    int32_t length;
    int32_t position;
    BiquadHistory lowPass;

    // The cell after the current one, back to the first after the last (or
    // after a cell beyond the last, left there by a shortened delay).
    void advance() { position = position >= length - 1 ? 0 : position + 1; }
};

struct KaraokeState {
    float echoRing[kEchoRingSize];
    float preDelayRing[kPreDelayRingSize];
    float combRings[2][kCombs][kLongestComb];
    float allpassRings[2][kAllpasses][kLongestAllpass];
    int32_t off, combFilterOff, allpassFilterOff, preDelayOff;
    int32_t sampleRate, dampingHz, echoLowPassHz;
    Line combs[2][kCombs];
    Line allpasses[2][kAllpasses];
    Line echo;
    BiquadHistory echoOutput;
    Line preDelay;
    BiquadHistory combDamping[2];  // the four combs' sections of a channel stay equal: one stands for them
    ButterworthFilter damping, echoLowPass;
    float combGains[kCombs], reverbLevel, reverbScale, dryGain, echoFeedback, wetGain;
    // Whether the module has run since its lines were last emptied, and
    // whether they must be emptied before it runs again.
    int32_t linesHoldAudio, emptyLinesBeforeRun;
    // Working buffers of one call: wet, reverb, and a stereo copy of a mono block.
    float wet[kBufferSamples], reverb[kBufferSamples], stereo[kBufferSamples];
};

// About 500 kB per slot, 10 MB for the twenty. The rings start as the
// zeroed static storage and are touched only by slots that run the module,
// so a slot that never does costs no memory in use, and a restart of one
// clears nothing (karaoke_restart).
KaraokeState states[kMaxInstances];
int instanceCount = 0;

// Every row: comb and allpass damping on, four equal comb gains, module on.
struct PresetRow {
    int32_t preDelayOff;
    float combGain, dry, wet, reverbLevel, echoFeedback;
    int32_t echoMs, preDelayMs, dampingHz, echoLowPassHz;
};

// clang-format off
constexpr PresetRow kPresets[kPresetRows] = {
    //pre-off comb      dry       wet       reverb    echo fb    echo ms pre ms damping echo LP
    {0, 0.616595f, 0.630957f, 1.f,       1.f,       0.398107f,  113, 17,  2331,  813},
    {0, 0.758578f, 1.f,       1.f,       1.f,       0.199526f,  21,  36,  11437, 5344},
    {0, 0.660693f, 1.f,       1.f,       1.f,       0.0501187f, 189, 14,  7473,  1132},
    {0, 0.891251f, 1.f,       1.f,       0.398107f, 0.158489f,  97,  145, 7314,  6046},
    {0, 0.881049f, 1.f,       1.f,       0.398107f, 0.223872f,  232, 66,  4348,  3282},
    {0, 0.794328f, 1.f,       1.f,       0.398107f, 0.223872f,  155, 56,  14245, 14384},
    {0, 0.812831f, 1.f,       0.630957f, 0.501187f, 0.281838f,  185, 70,  15877, 5094},
    {1, 0.40738f,  1.f,       0.501187f, 0.446684f, 0.794328f,  100, 75,  20000, 1764},
    {0, 0.562341f, 0.630957f, 1.f,       1.f,       0.01f,      152, 15,  9217,  20000},
    {0, 0.623735f, 1.f,       0.501187f, 0.794328f, 0.562341f,  170, 40,  20000, 8266},
    {0, 0.683912f, 1.f,       0.501187f, 0.501187f, 0.794328f,  21,  40,  20000, 20000},
    {0, 0.912011f, 1.f,       0.630957f, 0.630957f, 0.281838f,  330, 75,  10010, 2399},
    {0, 0.316228f, 1.f,       0.316228f, 1.f,       0.891251f,  3,   75,  4619,  10172},
    {1, 0.588844f, 0.794328f, 0.316228f, 1.f,       0.891251f,  15,  75,  4777,  3152},
    {0, 0.530884f, 0.794328f, 0.501187f, 1.f,       0.630957f,  111, 145, 3191,  20000},
    {0, 0.891251f, 1.f,       1.f,       0.562341f, 0.01f,      135, 55,  3893,  1046},
    {0, 0.803526f, 1.f,       1.f,       0.501187f, 0.01f,      231, 75,  6701,  1046},
    {0, 0.446684f, 1.f,       0.501187f, 0.1f,      0.707946f,  330, 14,  20000, 6662},
    {1, 0.699842f, 1.f,       0.501187f, 0.1f,      0.707946f,  131, 75,  20000, 6662},
    {0, 0.316228f, 0.794328f, 1.f,       0.707946f, 0.354813f,  76,  145, 9600,  2828},
};
// clang-format on

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

float finite_or_zero(float gain) { return std::isfinite(gain) ? gain : 0.0f; }

// A feedback gain beyond 1 would let a ring grow without bound.
float feedback_gain(float gain) { return clamped_float(finite_or_zero(gain), -1.0f, 1.0f); }

const KaraokeParams& live_block(int slot) { return instance_area(slot).params.karaoke; }

// The reverb is scaled by its level over the mean comb gain; combs that
// cancel out (or a sum too small to invert) give no reverb, and combs that
// nearly cancel no more than the loudest gain a record may set.
float reverb_scale(const float gains[kCombs], float level) {
    const float mean = (((gains[1] + gains[0]) + gains[2]) + gains[3]) * 0.25f;
    const float scale = (1.0f / mean) * level;
    if (!std::isfinite(scale)) return 0.0f;
    return clamped_float(scale, -kLargestFieldGain, kLargestFieldGain);
}

// A delay that does not fit its ring is not applied: the line keeps its
// previous length. The ring is not cleared, so the echoes in flight go on;
// but cells a longer delay newly reaches last held audio from whenever the
// line was that long before, so they start silent.
void set_line_delay(Line& line, int ms, int highestMs, int ringSize, int rate) {
    const int clamped = ms < 0 ? 0 : (ms > highestMs ? highestMs : ms);
    const float length = std::trunc(static_cast<float>(rate) * (static_cast<float>(clamped) / 1000.0f));
    if (length > static_cast<float>(ringSize)) return;
    const int32_t newLength = static_cast<int32_t>(length);
    const int32_t reached = line.length > line.position + 1 ? line.length : line.position + 1;
    if (newLength > reached)
        std::memset(line.ring + reached, 0, sizeof(float) * static_cast<size_t>(newLength - reached));
    line.length = newLength;
}

// Empties every cell the line may read before it writes it again (those
// up to its length, or up to its position when a shortened delay left it
// beyond); cells further out are cleared when a longer delay reaches them.
void clear_line(Line& line) {
    const int32_t reached = line.length > line.position + 1 ? line.length : line.position + 1;
    std::memset(line.ring, 0, sizeof(float) * static_cast<size_t>(reached));
    line.position = 0;
    line.lowPass = BiquadHistory{};
}

// Clears only the cells the lines can reach, so rings the module never
// reached stay untouched.
void empty_lines(KaraokeState& state) {
    clear_line(state.echo);
    clear_line(state.preDelay);
    state.echoOutput = BiquadHistory{};
    for (int c = 0; c < 2; ++c) {
        state.combDamping[c] = BiquadHistory{};
        for (Line& comb : state.combs[c]) clear_line(comb);
        for (Line& allpass : state.allpasses[c]) clear_line(allpass);
    }
    state.linesHoldAudio = 0;
    state.emptyLinesBeforeRun = 0;
}

void karaoke_set_echo_delay(KaraokeState& state, int ms) {
    set_line_delay(state.echo, ms, kMaxEchoMs, kEchoRingSize, state.sampleRate);
}

void karaoke_set_pre_delay(KaraokeState& state, int ms) {
    set_line_delay(state.preDelay, ms, kMaxPreDelayMs, kPreDelayRingSize, state.sampleRate);
}

void karaoke_set_damping(KaraokeState& state, int hz) {
    state.dampingHz = hz < 20 ? 20 : (hz > 20000 ? 20000 : hz);
    butterworth_lowpass_design(state.dampingHz, static_cast<float>(state.sampleRate), state.damping);
}

void karaoke_set_echo_low_pass(KaraokeState& state, int hz) {
    state.echoLowPassHz = hz < 20 ? 20 : (hz > 20000 ? 20000 : hz);
    butterworth_lowpass_design(state.echoLowPassHz, static_cast<float>(state.sampleRate), state.echoLowPass);
}

void apply_rate_dependent(KaraokeState& state, const KaraokeParams& block) {
    karaoke_set_echo_delay(state, block.echoMs);
    karaoke_set_pre_delay(state, block.preDelayMs);
    karaoke_set_damping(state, block.dampingHz);
    karaoke_set_echo_low_pass(state, block.echoLowPassHz);
}

void init_lines(KaraokeState& state) {
    state.echo = Line{state.echoRing, kEchoRingSize, 0, {}};
    state.preDelay = Line{state.preDelayRing, kPreDelayRingSize, 0, {}};
    state.echoOutput = BiquadHistory{};
    for (int c = 0; c < 2; ++c) {
        state.combDamping[c] = BiquadHistory{};
        for (int k = 0; k < kCombs; ++k) state.combs[c][k] = Line{state.combRings[c][k], kCombLengths[c][k], 0, {}};
        for (int k = 0; k < kAllpasses; ++k)
            state.allpasses[c][k] = Line{state.allpassRings[c][k], kAllpassLengths[c][k], 0, {}};
    }
}

// The echo runs on the left channel of the wet buffer: its output is the
// low-passed feedback alone, then a second pass of the same low-pass.
void karaoke_echo_process(KaraokeState& state, float* wet, int frames) {
    Line& line = state.echo;
    const ButterworthFilter& lowPass = state.echoLowPass;
    const float feedback = state.echoFeedback;
    for (int i = 0; i < frames; ++i) {
        float& sample = wet[2 * i];
        const float e = butterworth_step(lowPass, line.lowPass, feedback * line.ring[line.position]);
        line.ring[line.position] = sample + e;
        line.advance();
        sample = e;
    }
    for (int i = 0; i < frames; ++i) {
        wet[2 * i] = butterworth_step(lowPass, state.echoOutput, wet[2 * i]);
        wet[2 * i + 1] = wet[2 * i];
    }
}

void pre_delay_process(Line& line, float* reverb, int frames) {
    for (int i = 0; i < frames; ++i) {
        const float delayed = line.ring[line.position];
        line.ring[line.position] = reverb[2 * i];
        line.advance();
        reverb[2 * i] = delayed;
        reverb[2 * i + 1] = delayed;
    }
}

// One channel of the reverb buffer through that channel's four combs.
void karaoke_comb_process(KaraokeState& state, int channel, float* reverb, int frames) {
    Line* combs = state.combs[channel];
    const float* gains = state.combGains;
    for (int i = 0; i < frames; ++i) {
        float& sample = reverb[2 * i + channel];
        const float x = sample;
        float v[kCombs];
        for (int k = 0; k < kCombs; ++k) {
            Line& comb = combs[k];
            v[k] = gains[k] * comb.ring[comb.position];
            comb.ring[comb.position] = x + v[k];
            comb.advance();
        }
        sample = 0.25f * v[0] + 0.25f * v[1] + 0.25f * v[2] + 0.25f * v[3];
    }
    if (state.combFilterOff != 0) return;
    for (int i = 0; i < frames; ++i)
        reverb[2 * i + channel] = butterworth_step(state.damping, state.combDamping[channel], reverb[2 * i + channel]);
}

void karaoke_allpass_process(const KaraokeState& state, Line& line, float* channel, int frames) {
    const bool damped = state.allpassFilterOff == 0;
    for (int i = 0; i < frames; ++i) {
        float& sample = channel[2 * i];
        const float d = line.ring[line.position];
        const float w = sample + kAllpassGain * d;
        line.ring[line.position] = w;
        line.advance();
        const float y = d - kAllpassGain * w;
        sample = damped ? butterworth_step(state.damping, line.lowPass, y) : y;
    }
}

void reverb_process(KaraokeState& state, float* reverb, int frames) {
    karaoke_comb_process(state, 0, reverb, frames);
    karaoke_comb_process(state, 1, reverb, frames);
    for (int k = 0; k < kAllpasses; ++k) {
        karaoke_allpass_process(state, state.allpasses[0][k], reverb, frames);
        karaoke_allpass_process(state, state.allpasses[1][k], reverb + 1, frames);
    }
}

// Stereo source, wet and reverb buffers, then the mix back into the source.
void process_chunk(KaraokeState& state, float* stereo, int frames) {
    const int count = 2 * frames;
    std::memcpy(state.wet, stereo, sizeof(float) * static_cast<size_t>(count));
    std::memcpy(state.reverb, stereo, sizeof(float) * static_cast<size_t>(count));
    stereo_average(state.wet, frames);
    stereo_average(state.reverb, frames);
    karaoke_echo_process(state, state.wet, frames);
    for (int i = 0; i < frames; ++i) {
        state.reverb[2 * i] = state.reverb[2 * i] + state.wet[2 * i];
        state.reverb[2 * i + 1] = state.reverb[2 * i];
    }
    if (state.preDelayOff == 0) pre_delay_process(state.preDelay, state.reverb, frames);
    reverb_process(state, state.reverb, frames);
    karaoke_mix(state.reverb, state.wet, state.wet, state.reverbScale, 1.0f, 1.0f, frames);
    karaoke_mix(state.wet, stereo, stereo, state.wetGain, state.dryGain, 1.0f, frames);
}

}  // namespace

void karaoke_mix(const float* first, const float* second, float* destination, float a, float b, float c,
                 int frames) {
    for (int i = 0; i < 2 * frames; ++i) destination[i] = (a * first[i] + b * second[i]) * c;
}

void karaoke_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        KaraokeState& state = states[slot];
        state.off = state.combFilterOff = state.allpassFilterOff = state.preDelayOff = 1;
        init_lines(state);
        for (float& gain : state.combGains) gain = 0.0f;
        state.reverbLevel = 0.5f;
        state.reverbScale = 0.0f;
        state.dryGain = 0.5f;
        state.echoFeedback = 0.5f;
        state.wetGain = 1.0f;
        state.sampleRate = kInitialSampleRate;
        state.linesHoldAudio = state.emptyLinesBeforeRun = 0;
        apply_rate_dependent(state, live_block(slot));
    }
}

void karaoke_set_params(int slot, const KaraokeParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    KaraokeState& state = states[slot];
    state.off = block->off;
    state.combFilterOff = block->combFilterOff;
    state.allpassFilterOff = block->allpassFilterOff;
    // A pre-delay that sat out starts from silence, not from what it held
    // when it was last switched off.
    if (state.preDelayOff != 0 && block->preDelayOff == 0) clear_line(state.preDelay);
    state.preDelayOff = block->preDelayOff;
    for (int k = 0; k < kCombs; ++k) state.combGains[k] = feedback_gain(block->combGains[k]);
    store_field_gain(state.dryGain, block->dryGain);
    store_field_gain(state.wetGain, block->wetGain);
    store_field_gain(state.reverbLevel, block->reverbLevel);
    state.reverbScale = reverb_scale(state.combGains, state.reverbLevel);
    state.echoFeedback = feedback_gain(block->echoFeedback);
    karaoke_set_echo_delay(state, block->echoMs);
    karaoke_set_pre_delay(state, block->preDelayMs);
    if (engine_param_changed(&block->dampingHz, slot)) karaoke_set_damping(state, block->dampingHz);
    if (engine_param_changed(&block->echoLowPassHz, slot)) karaoke_set_echo_low_pass(state, block->echoLowPassHz);
}

void karaoke_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot) || rate <= 0) return;
    KaraokeState& state = states[slot];
    state.sampleRate = rate;
    apply_rate_dependent(state, live_block(slot));
}

void karaoke_load_preset(int slot, int n) {
    if (!slot_valid(slot) || n < 0 || n >= kPresetRows) return;
    InstanceParamArea& area = instance_area(slot);
    std::memcpy(&area.previous, &area.params, sizeof(EngineParams));
    const PresetRow& row = kPresets[n];
    KaraokeParams& block = area.params.karaoke;
    block.combFilterOff = 0;
    block.allpassFilterOff = 0;
    block.preDelayOff = row.preDelayOff;
    for (float& gain : block.combGains) gain = row.combGain;
    block.dryGain = row.dry;
    block.wetGain = row.wet;
    block.reverbLevel = row.reverbLevel;
    block.echoFeedback = row.echoFeedback;
    block.echoMs = row.echoMs;
    block.preDelayMs = row.preDelayMs;
    block.dampingHz = row.dampingHz;
    block.echoLowPassHz = row.echoLowPassHz;
    // Loading an effect does not switch the module on or off.
    block.off = states[slot].off;
    karaoke_set_params(slot, &block);
}

// Lines that hold audio are emptied when the module next runs, not here: a
// slot whose module is off, as in every profile, keeps its restart free of
// work, and a new occupant's first chunk touches none of the rings (about
// 140 kB at 48 kHz) that the module never used.
void karaoke_restart(int slot) {
    if (!slot_valid(slot)) return;
    KaraokeState& state = states[slot];
    state.emptyLinesBeforeRun = state.linesHoldAudio;
}

void karaoke_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot) || samples == nullptr || frames <= 0 || channels < 1 || channels > 2) return;
    KaraokeState& state = states[slot];
    if (state.off != 0) return;
    if (state.emptyLinesBeforeRun != 0) empty_lines(state);
    state.linesHoldAudio = 1;
    for (int start = 0; start < frames; start += kMaxChunkFrames) {
        const int count = frames - start < kMaxChunkFrames ? frames - start : kMaxChunkFrames;
        float* chunk = samples + start * channels;
        if (channels == 2) {
            process_chunk(state, chunk, count);
            continue;
        }
        for (int i = 0; i < count; ++i) state.stereo[2 * i] = state.stereo[2 * i + 1] = chunk[i];
        process_chunk(state, state.stereo, count);
        for (int i = 0; i < count; ++i) chunk[i] = (state.stereo[2 * i] + state.stereo[2 * i + 1]) * 0.5f;
    }
}
