// Feedback suppressor: finds a persistent spectral peak in channel 0 and cuts
// it with up to ten narrow notches, each deepened in 3 dB steps while the
// peak persists.
//
// Channel 0 is captured into consecutive frames of fftSize samples. When a
// frame fills at some frame of the stream, it is analysed at once and the
// notches it places act from the next frame on, so a tone is notched at the
// same sample whatever lengths the host cuts its blocks into.
//
// The FFT configurations of every size are created once at set-up: a size
// change only switches which one is in use, so nothing is allocated or freed
// while the audio thread may run.
#include "fbx.h"

#include <kiss_fftr.h>

#include <cmath>
#include <cstdlib>

#include "../instances.h"
#include "../primitives/filters.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr int kNotchMax = 10;
constexpr int kFftSizeCount = 5;
constexpr int kFftSizes[kFftSizeCount] = {256, 512, 1024, 2048, 4096};
constexpr int kLargestFft = 4096;
constexpr int kLargestBinCount = kLargestFft / 2 + 1;
constexpr int kInitialFftSize = 1024;

// A cut step is -3 dB; a notch never goes below -40 dB.
constexpr float kCutStep = 0.70794576f;
constexpr float kDeepestGain = 0.01f;
constexpr float kNotchQ = 10.0f;
// Stands in for a mean of zero (a spectrum with a single non-zero bin), so
// the detection value stays finite.
constexpr double kSilentMean = 0.000001;

struct FbxNotch {
    float gain;  // linear cut at the centre; 1 while the notch is not in use
    float bin;   // centre as an FFT bin number
    BiquadHistory histories[2];
    BiquadSection section;
};

struct FbxState {
    int32_t off;
    int32_t sampleRate;
    int32_t analysisOff;
    float spectrum[kLargestBinCount];  // bin magnitudes of the last analysis
    float capture[kLargestFft];        // channel 0 of the frame being collected
    int32_t captureCount;
    int32_t trackedBin;    // -1 for none
    int32_t persistCount;  // analyses the tracked peak has persisted
    int32_t cutInterval;   // analyses between two cut steps
    int32_t threshold;
    float workingGain;
    FbxNotch notches[kNotchMax];
    int32_t notchIndex;
    int32_t notchCount;
    int32_t matchTolerance;
    int32_t peakTolerance;
    float binWidth;  // Hz per bin
    int32_t fftSize;
    kiss_fftr_cfg fft;  // the configuration of fftSize, one of configs
    kiss_fftr_cfg configs[kFftSizeCount];
    kiss_fft_cpx bins[kLargestBinCount];
    int32_t lastChannels;  // channels of the last block filtered
};

FbxState states[kMaxInstances];
int instanceCount = 0;

// Frees the FFT configurations when the library is unloaded.
struct FftConfigRelease {
    ~FftConfigRelease() {
        for (FbxState& state : states)
            for (kiss_fftr_cfg& config : state.configs) {
                kiss_fftr_free(config);
                config = nullptr;
            }
    }
} fftConfigRelease;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

int clamped(int32_t value, int32_t lowest, int32_t highest) {
    return value < lowest ? lowest : (value > highest ? highest : value);
}

// Created once per process; a configuration that could not be created
// leaves its size without analysis.
void create_fft_configs(FbxState& state) {
    for (int i = 0; i < kFftSizeCount; ++i)
        if (state.configs[i] == nullptr) state.configs[i] = kiss_fftr_alloc(kFftSizes[i], 0, nullptr, nullptr);
}

// Sizes other than the four smaller ones run 4096 points. The capture, the
// notches and the tracking carry on.
void set_fft_size(FbxState& state, int32_t size) {
    int index = kFftSizeCount - 1;
    for (int i = 0; i < kFftSizeCount - 1; ++i)
        if (size == kFftSizes[i]) index = i;
    state.fftSize = kFftSizes[index];
    state.fft = state.configs[index];
    state.binWidth = static_cast<float>(state.sampleRate) / static_cast<float>(state.fftSize);
}

void reset_notches(FbxState& state) {
    state.captureCount = 0;
    state.trackedBin = -1;
    state.workingGain = 1.0f;
    for (FbxNotch& notch : state.notches) notch = FbxNotch{1.0f, 0.0f, {}, kIdentitySection};
    state.notchIndex = 0;
}

bool notch_in_use(const FbxNotch& notch) { return notch.gain < 1.0f; }

void clear_histories(FbxState& state, int fromChannel) {
    for (FbxNotch& notch : state.notches)
        for (int c = fromChannel; c < 2; ++c) notch.histories[c] = BiquadHistory{};
}

// The notch the tracked peak works on: the first one already near its bin,
// else the shallowest (the first of equal ones, so an unused notch is taken
// before a used one is reassigned).
int choose_notch(FbxState& state) {
    for (int k = 0; k < state.notchCount; ++k) {
        if (std::fabs(static_cast<float>(state.trackedBin) - state.notches[k].bin) <=
            static_cast<float>(state.matchTolerance)) {
            state.workingGain = state.notches[k].gain;
            return k;
        }
    }
    int shallowest = 0;
    for (int k = 1; k < state.notchCount; ++k)
        if (state.notches[k].gain > state.notches[shallowest].gain) shallowest = k;
    return shallowest;
}

// Cuts once the peak has persisted for cutInterval analyses, then again at
// every multiple of it; the persistence count folds back from 3x to 2x the
// interval, so a steady peak keeps being deepened down to -40 dB.
void place_notch(FbxState& state) {
    if (state.trackedBin < 0 || state.persistCount < state.cutInterval) {
        state.workingGain = 1.0f;
        return;
    }
    const int k = choose_notch(state);
    state.notchIndex = k;
    if (state.persistCount % state.cutInterval != 0) return;
    if (state.workingGain < kDeepestGain) return;
    state.workingGain = std::fmax(state.workingGain * kCutStep, kDeepestGain);
    FbxNotch& notch = state.notches[k];
    const float omega = 2.0f * kPi * static_cast<float>(state.trackedBin) / static_cast<float>(state.fftSize);
    notch.section = peaking_section_design(state.workingGain, omega, kNotchQ);
    notch.gain = state.workingGain;
    notch.bin = static_cast<float>(state.trackedBin);
}

// Each bin's magnitude, not its real part: a steady tone must be found
// whatever its phase at the start of the frame and wherever it falls between
// two bins.
void take_spectrum(FbxState& state) {
    kiss_fftr(state.fft, state.capture, state.bins);
    const int half = state.fftSize / 2;
    for (int k = 0; k <= half; ++k)
        state.spectrum[k] = std::sqrt(state.bins[k].r * state.bins[k].r + state.bins[k].i * state.bins[k].i);
}

// The strongest bin against the mean power of the others, in decibels. Bin 0
// and the two bins at the top are left out. Sums in double: a loud frame
// would overflow them in single precision.
double detection_value(const FbxState& state, int& peakBin) {
    const int half = state.fftSize / 2;
    float peak = 0.0f;
    double sumSq = 0.0;
    peakBin = 0;
    for (int k = 1; k <= half - 2; ++k) {
        const float v = state.spectrum[k];
        sumSq += static_cast<double>(v) * v;
        if (v > peak) {
            peak = v;
            peakBin = k;
        }
    }
    const double peakSq = static_cast<double>(peak) * peak;
    double mean = (sumSq - peakSq) / half;
    // Rounding can leave a hair below zero where only the peak is non-zero.
    if (!(mean > 0.0)) mean = kSilentMean;
    return 20.0 * std::log10(peakSq / mean);
}

void analyse(FbxState& state) {
    if (state.analysisOff != 0 || state.fft == nullptr) return;
    take_spectrum(state);
    int p = 0;
    const double d = detection_value(state, p);
    // Also a frame whose level overflowed the transform (D is NaN) finds
    // no feedback.
    if (!(d >= static_cast<double>(state.threshold))) {
        state.persistCount = 0;
        state.trackedBin = -1;
        return;
    }
    if (std::abs(p - state.trackedBin) > state.peakTolerance) {
        state.persistCount = 0;
        state.trackedBin = p;
    } else {
        state.persistCount += 1;
        if (state.persistCount > 3 * state.cutInterval) state.persistCount = 2 * state.cutInterval;
    }
    if (state.trackedBin <= 0) return;
    place_notch(state);
}

// An unused notch is the identity section: running it would leave the
// signal as it is and only move its history along, which takes the last two
// samples. Its history then matches the signal when a cut puts it to use.
void follow_signal(BiquadHistory& h, const float* channel, int stride, int frames) {
    if (frames <= 0) return;
    const float last = channel[(frames - 1) * stride];
    const float before = frames >= 2 ? channel[(frames - 2) * stride] : h.x1;
    h = BiquadHistory{last, before, last, before};
}

void run_notches(FbxState& state, float* samples, int frames, int channels) {
    for (int k = 0; k < state.notchCount; ++k) {
        FbxNotch& notch = state.notches[k];
        if (!notch_in_use(notch)) {
            for (int c = 0; c < channels; ++c) follow_signal(notch.histories[c], samples + c, channels, frames);
        } else if (channels == 2) {
            biquad_process_stereo(notch.histories, notch.section, samples, frames);
        } else {
            biquad_process(1, notch.histories[0], notch.section, samples, frames);
        }
    }
}

void capture(FbxState& state, const float* samples, int frames, int channels) {
    float* to = state.capture + state.captureCount;
    for (int i = 0; i < frames; ++i) to[i] = samples[i * channels];
    state.captureCount += frames;
}

// The notches keep their cuts, but their histories and the capture start
// from fresh input: what they held is audio from before a pause.
void start_from_fresh_input(FbxState& state) {
    clear_histories(state, 0);
    state.captureCount = 0;
}

// Mono blocks filter channel 0 only; back in stereo, channel 1's histories
// would replay samples from before the mono stretch.
void clear_channels_that_sat_out(FbxState& state, int channels) {
    if (state.lastChannels < channels) clear_histories(state, state.lastChannels);
    state.lastChannels = channels;
}

}  // namespace

void fbx_global_init() {
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        FbxState& state = states[slot];
        create_fft_configs(state);
        state.off = 0;
        state.analysisOff = 0;
        state.cutInterval = 5;
        state.threshold = 20;
        state.notchCount = kNotchMax;
        state.matchTolerance = 8;
        state.peakTolerance = 5;
        state.persistCount = 0;
        state.lastChannels = 0;
        set_fft_size(state, kInitialFftSize);
        reset_notches(state);
        state.sampleRate = kInitialSampleRate;
        set_fft_size(state, instance_area(slot).params.fbx.fftSize);
    }
}

void fbx_set_params(int slot, const FbxParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    FbxState& state = states[slot];
    const bool resuming = state.off != 0 && block->off == 0;
    state.off = block->off != 0 ? 1 : 0;
    state.analysisOff = block->analysisOff != 0 ? 1 : 0;
    state.threshold = clamped(block->threshold, 10, 60);
    state.cutInterval = clamped(block->cutInterval, 20, 1000) / 20;
    if (engine_param_changed(&block->fftSize, slot)) set_fft_size(state, block->fftSize);
    state.matchTolerance = clamped(block->matchTolerance, 1, 8);
    state.peakTolerance = clamped(block->peakTolerance, 1, 10);
    const int previousCount = state.notchCount;
    state.notchCount = clamped(block->notchCount, 2, kNotchMax);
    // Notches the count left out sat out the blocks since; back in, they
    // start from silence rather than replay what they last held.
    for (int k = previousCount; k < state.notchCount; ++k)
        state.notches[k].histories[0] = state.notches[k].histories[1] = BiquadHistory{};
    // Switched back on after a pause.
    if (resuming) start_from_fresh_input(state);
}

void fbx_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot)) return;
    FbxState& state = states[slot];
    state.sampleRate = rate;
    set_fft_size(state, instance_area(slot).params.fbx.fftSize);
}

void fbx_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot) || channels < 1 || channels > 2) return;
    FbxState& state = states[slot];
    if (state.off != 0) return;
    clear_channels_that_sat_out(state, channels);
    // A frame begun at a larger FFT size starts over.
    if (state.captureCount >= state.fftSize) state.captureCount = 0;
    for (int done = 0; done < frames;) {
        const int room = state.fftSize - state.captureCount;
        const int run = frames - done < room ? frames - done : room;
        float* segment = samples + done * channels;
        capture(state, segment, run, channels);
        run_notches(state, segment, run, channels);
        done += run;
        if (state.captureCount == state.fftSize) {
            analyse(state);
            state.captureCount = 0;
        }
    }
}

void fbx_restart(int slot) {
    if (!slot_valid(slot)) return;
    start_from_fresh_input(states[slot]);
}

void fbx_reset(int slot) {
    if (!slot_valid(slot)) return;
    reset_notches(states[slot]);
}

void fbx_get_notches(int slot, float* reply) {
    if (reply == nullptr) return;
    for (int i = 0; i < 2 * kNotchMax; ++i) reply[i] = 0.0f;
    if (!slot_valid(slot)) return;
    const FbxState& state = states[slot];
    for (int k = 0; k < state.notchCount; ++k) {
        reply[2 * k] = state.notches[k].gain;
        reply[2 * k + 1] = state.notches[k].bin * state.binWidth;
    }
}
