// Five-band multiband dynamics with bass harmonics.
//
// The module splits the signal into five bands (parallel, or subtractive from
// below or from above), runs each active band through a compressor, a
// lookahead limiter, a clipper or a plain gain, optionally mixes a generated
// bass-harmonics signal into the lowest bands and sums the bands again.
#pragma once

#include <cstdint>

#include "../engine.h"
#include "../params.h"
#include "../primitives/dynamics.h"
#include "../primitives/filters.h"

constexpr int kMultibandBands = 5;
constexpr int kMultibandStages = 5;   // phase-compensation allpass stages per band
constexpr int kMultibandDelay = 64;   // alignment delay of the bands that have no lookahead
constexpr int kMultibandBufferSize = kMaxChunkFrames * 2;

// The crossover filters of a band, in the order of their histories.
enum MultibandFilter { kHighPass1, kLowPass1, kHighPass2, kLowPass2, kMultibandFilters };

// Frames the bass tracking's mean level covers.
constexpr int kHarmonicsWindow = 512;

struct HarmonicsParams {
    float mix;
    float driveFactor;   // at least 1
    float target;        // level the tracking gain aims for
    float trackingGain;  // the gain in use, 1..maxGain: the tracked gain rounded
    float maxGain;       // exactly 1 switches the tracking off
    int32_t speed;       // sets the tracking's pace (harmonics_set_speed)
    // The tracking. Before every frame the gain moves from the mean of |h|
    // over the last kHarmonicsWindow frames: up by upStep while the tracked
    // level is below the target, down by downStep while it is above. The gain
    // is kept in double precision, so its tiny steps keep their size; the
    // levels are rounded to a fixed step, so their running sum is exact: the
    // mean neither drifts over hours nor depends on where a block starts.
    double gain;
    double upStep, downStep;
    double levelSum;
    int32_t levelPosition;
    double levels[kHarmonicsWindow];
};

// Audio EQ Cookbook low-pass that picks the bass the harmonics are made from.
struct HarmonicsLowpass {
    float b0, b1, b2, a1, a2;
    BiquadHistory history;
    float q;
    float frequency;  // an integer value in Hz
};

// A run of frames after the split, each band in a lane of its own: bands
// 0..3 in group 0 and band 4 in group 1, frame i and channel c of group q at
// data[q][(i * channels + c) * 4 + band % 4].
constexpr int kMultibandLaneRun = 128;
// The lanes and rings every run of frames loads and stores start on a cache
// line, so no vector of theirs straddles two lines.
constexpr int kMultibandLineBytes = 64;
struct MultibandLanes {
    int32_t channels;
    int32_t groups;
    alignas(kMultibandLineBytes) float data[2][kMultibandLaneRun * 2 * 4];
};

struct MultibandBandState {
    int32_t type;  // 0 compressor, 1 lookahead limiter, 2 clipper, 3 plain gain
    int32_t active;
    int32_t singleBandLowPass;
    int32_t secondHighPass;
    int32_t secondLowPass;
    ButterworthFilter highPass1, lowPass1, highPass2, lowPass2;
    AllpassSection allpass[kMultibandStages];
    DynamicsParams compressor;
    LimiterParams limiter;
    ClipperParams clipper;
    float plainGain;
    // The plain gain and the clipper's output gain in use: each follows its
    // setting with the gain ramp's law, so a knob that moves it glides.
    float plainGainCurrent;
    float clipperGainCurrent;
    PeakingFilter eq[2];
    BiquadHistory eqHistories[2][kPeakingHistories];
    float limiterGain;
    float compressorGain[2];
};

struct MultibandState {
    float work[kMultibandBufferSize];
    float bandBuffers[kMultibandBands][kMultibandBufferSize];
    float harmonicsBuffer[kMultibandBufferSize];
    // The bands the subtractive topologies formed, before their dynamics.
    float formed[kMultibandBands][kMultibandBufferSize];
    EngineMeters* meters;
    float bandPeaks[kMultibandBands];
    float outputPeaks[2];
    int32_t sampleRate;
    MultibandBandState bands[kMultibandBands];
    HarmonicsParams harmonics;
    int32_t harmonicsOff;
    HarmonicsLowpass harmonicsLowpass;
    int32_t harmonicsToBand0;
    int32_t harmonicsToBand1;
    ButterworthFilter finalHighPass;
    int32_t topology;
    LinkwitzRileyHistory crossoverHistories[kMultibandFilters][kMultibandBands][2];
    // The bands' limiters side by side: bands 0..3, then band 4.
    alignas(kMultibandLineBytes) LimiterLanes limiterLanes[2];
    float envelopes[kMultibandBands][2];
    LinkwitzRileyHistory finalHighPassHistories[2];
    float reserved[3];  // carried from the global block, no effect
    float delayMs;      // carried, no effect
    int32_t reserved60;
    int32_t off;
    // Channel count of the last block the bands ran on: a channel whose
    // delay line was not fed meanwhile must not replay old audio.
    int32_t lastChannels;
    // The parallel split's sections laid out side by side, kept from one
    // chunk to the next while live (they then hold the crossover and
    // allpass histories), for the channel count and lane width they were
    // laid out for.
    BiquadBank bank;
    int32_t bankLive;
    int32_t bankChannels;
    int32_t bankWidth;
    // The run of frames in the bands' lanes, and its side chain when a
    // side-chain filter is in use.
    MultibandLanes lanes, sideLanes;
    // The bands' 64-frame alignment: one ring of lane vectors (two channels
    // of four bands per entry and group), one position for every band.
    alignas(kMultibandLineBytes) float laneDelay[2][kMultibandDelay][8];
    int32_t laneDelayPosition;
    // Bit b set where band b started again from silence: its gains land on
    // their settings before it next runs, with nothing heard that a ramp
    // could smooth.
    int32_t bandsToLand;
    // Non-zero from a move of a plain or clipper band's gain until a run
    // finds every such gain at rest again: only meanwhile do the runs look
    // for ramps.
    int32_t gainsMoved;
};

// One-time set-up of every slot's state, called by engine_global_init.
void multiband_global_init();
void multiband_init(int slot);
void multiband_reset_state(int slot);
// Starts again from silence, keeping the settings: empty filter histories,
// delay lines and limiters, envelopes at rest, the bass tracking back at
// unity, the make-up and side-chain gains at their targets.
void multiband_restart(int slot);
void multiband_set_sample_rate(int slot, int rate);
void multiband_set_global(int slot, const MultibandGlobalParams* block);
void multiband_set_band(int slot, const MultibandBandParams* band);

void multiband_set_band_threshold(int slot, int band, float threshold);
void multiband_set_lower_crossover(int slot, int band, int hz);
void multiband_design_allpass(int slot, int band, int stage, int hz);
void multiband_set_allpass_q(int slot, int band, int stage, float q);
void multiband_set_allpass_enables(int slot, int band, int stageBits);
void multiband_set_drive(int slot, float db);
void multiband_set_harmonics_lowpass(int slot, int hz);
void multiband_set_delay(int slot, float ms);

// Audio thread: one interleaved chunk of at most 2048 frames and 1 or 2
// channels, in place. The pointer argument is unused.
void multiband_process(int slot, float* samples, void* ignored, int frames, int channels);

// Frames by which the module delays the signal: the 64-frame alignment while
// it is on and a band is active; 0 when it is off or no band is active.
int multiband_latency_frames(int slot);

// The bass-harmonics generator: h holds the low-passed mono signal on entry
// and the harmonics signal (mono input included) on return. The tracking
// gain moves before every frame (see HarmonicsParams).
void harmonics_process(HarmonicsParams& harmonics, float* h, const float* mono, int frames);
// The tracking's pace: per frame the 512th root of the factors it moved by
// once per 512 frames, 1.0018 + 0.5 s up and 0.9999 - 1.5 s down with
// s = speed x 0.0004.
void harmonics_set_speed(HarmonicsParams& harmonics, int speed);
// The tracking starts again: gain 1, no level measured.
void harmonics_restart(HarmonicsParams& harmonics);
void lowpass_design(HarmonicsLowpass& lowpass, int sampleRate);
void lowpass_process(const HarmonicsLowpass& lowpass, BiquadHistory& history, float* samples, int frames);

// Read-only view of a slot's state for tests and diagnostics; null for a
// slot outside the module's range.
const MultibandState* multiband_state(int slot);
