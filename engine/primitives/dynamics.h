// The engine's shared level-shaping building blocks: gains and gain ramps,
// copies, attack/release coefficients, the table-driven compressor, the
// 64-frame lookahead limiter, the clipper, the fade-out and the stage timers.
// Plain records and free functions on interleaved f32 buffers with a stride;
// nothing here allocates, locks or fails.
#pragma once
#include <cstdint>

#include "filters.h"
#include "simd.h"

// ---- compressor ratio tables -------------------------------------------

constexpr int kCurveCount = 4;
constexpr int kCurveSize = 2048;
// Entries per threshold unit: entry j is the gain for a level of j / 64
// times the threshold.
constexpr float kCurveEntriesPerUnit = 64.0f;
// Ratios of the four tables, in table order.
extern const float kCurveRatios[kCurveCount];
// Entry j of table k is (j / 64)^(1 / ratio_k - 1), entry 0 is 0.
extern float compressorCurves[kCurveCount][kCurveSize];

// Fills compressorCurves; the engine's one-time initialisation calls it.
void dynamics_build_curves();

// ---- records -----------------------------------------------------------

// Ratio that turns the compressor into a limiter (gain = 1 / level).
constexpr float kLimitingRatio = 999.0f;

struct DynamicsParams {
    float attackMs;       // 0..99
    float releaseMs;      // 0..4000
    float makeupTarget;   // linear, clamped by the owner
    float makeupCurrent;  // ramps toward makeupTarget (the gain ramp's law); 1 at reset
    float threshold;      // linear, the owner clamps it to 0.0025117..1
    float ratio;          // 1..800, or kLimitingRatio
    int32_t stereoLink;   // with a link width of 2: one detector and gain for both channels
    int32_t off;          // non-zero: dynamics_process returns 1 and touches nothing
    float releaseCoef;
    float attackCoef;
    const float* curve;   // one of compressorCurves, chosen by dynamics_set_ratio
    float detectorScale;  // 1 / threshold, set by the owner
};

constexpr int kLimiterDelay = 64;

struct LimiterParams {
    float drive;          // 0..3.162278 (0..+10 dB)
    float threshold;      // 0.031623..1 (-30..0 dB)
    float outputLevel;    // 0.031623..1
    float releaseMs;      // 1..4000
    int32_t off;          // non-zero: limiter_process returns 1 and touches nothing
    float detectorScale;  // drive / threshold
    float outputScale;    // outputLevel / (threshold * 1026)
    float releaseCoef;
};

struct LimiterState {
    float detector;  // previous frame's detector value
    // Rings of partial maxima: each holds the last values it was given,
    // oldest first.
    float max2[2];
    float max4[4];
    float max8[8];
    float max16[16];
    float max32[32];
    // The two moving sums of the smoothed gain and the values they hold, in
    // double precision: a gain that falls by 100 dB leaves the sums 100000
    // times smaller, and single-precision rounding of their old size would be
    // as large as the sums themselves, letting peaks through the ceiling.
    double ringA[kLimiterDelay];
    double ringB[kLimiterDelay];
    float delay[kLimiterDelay][2];
    double runA;
    double runB;
    double resyncA;
    double resyncB;
    float smoothedGain;
    int32_t position;  // 0..63
};

struct ClipperParams {
    int32_t hard;       // 1: hard clip; anything else: soft clip
    float drive;        // input gain
    float outputGain;
};

// Fade machine phases.
enum FadePhase : int32_t {
    kFadeIdle = 0,
    kFadeIn = 1,
    kFadeOut = 2,
    kFadeSilent = 3,
    kFadeSilentUntilGroup = 4,
};

// A slot's fade machine; engine_process runs it after the chain.
struct FadeState {
    int32_t phase;              // a FadePhase
    float gain;                 // current fade gain
    int32_t hold;               // non-zero: silent until engine_fade_in
    void (*action)(int slot);   // run once when a fade-out reaches silence
};

struct ProfileResult {
    int32_t stage;
    float maxMs;
    float meanMs;
    float loadPercent;
};
static_assert(sizeof(ProfileResult) == 16, "ProfileResult is 16 bytes");

constexpr int kStageTimerNameSize = 256;

struct StageTimer {
    int32_t blockFrames;
    int32_t sampleRate;
    float totalMs;
    float maxMs;
    int32_t period;
    int32_t count;
    double startMs;
    char name[kStageTimerNameSize];
    ProfileResult* result;
    int32_t enabled;
};

// ---- gains and copies --------------------------------------------------

void gain_apply(int stride, float gain, float* channel, int frames);

// The engine's gain ramp. Every sample takes the gain as it stands, then the
// gain takes its step: an exponential approach that closes the share
// kGainRampPace of the remaining distance, so the distance shrinks to
// 0.488 of itself over 512 samples. The step depends on nothing but the gain
// and the target, so a ramp sounds the same wherever it starts and however
// the audio is cut. A step that no longer moves the gain (it is then less
// than half a unit in the last place) lands it exactly on its target; a
// ramp at rest on its target takes no steps.
constexpr float kGainRampPace = 0.00140026868f;  // 1 - 0.488^(1/512)

// One sample of a ramp: returns the gain the sample takes and moves
// `current` one step on. Modules that ramp a gain inside a loop of their own
// call this per sample.
inline float gain_ramp_next(float& current, float target) {
    const float gain = current;
    const float moved = gain + (target - gain) * kGainRampPace;
    current = moved == gain ? target : moved;
    return gain;
}
// The same step for gains side by side in SIMD lanes (simd.h): each lane
// moves as gain_ramp_next moves a gain.
template <class S>
inline typename S::F4 gain_ramp_next_lanes(typename S::F4& current, typename S::F4 target) {
    const typename S::F4 gain = current;
    const typename S::F4 moved = S::add(gain, S::mul(S::sub(target, gain), S::set1(kGainRampPace)));
    current = S::select(S::equal(moved, gain), target, moved);
    return gain;
}
// One ramp over `width` adjacent samples of each frame (every channel of an
// interleaved chunk, or one channel with width 1), frames `stride` apart.
void gain_ramp_run(int stride, int width, float target, float& current, float* samples, int frames);
// Inline, so that a ramp resting at a gain of 1 (1 x is x), as most are on
// most calls, costs its caller no call.
inline void gain_ramp_apply(int stride, int width, float target, float& current, float* samples, int frames) {
    if (current == 1.0f && target == 1.0f) return;
    gain_ramp_run(stride, width, target, current, samples, frames);
}
// Lands a gain ramp on its target at once: a stage that starts again from
// silence has no audio for the ramp to smooth.
inline void gain_ramp_finish(float target, float& current) { current = target; }
void buffer_copy(int channels, const float* source, float* destination, int frames);
// Inline, so that callers with fixed strides get a loop made for them.
inline void strided_copy(int sourceStride, int destinationStride, const float* source, float* destination,
                         int count) {
    for (int i = 0; i < count; ++i) destination[i * destinationStride] = source[i * sourceStride];
}
void stereo_average(float* frames, int frameCount);

// ---- compressor --------------------------------------------------------

void dynamics_set_attack(DynamicsParams& params, float ms, float sampleRate);
void dynamics_set_release(DynamicsParams& params, float ms, float sampleRate);
void dynamics_set_ratio(DynamicsParams& params, float ratio);
// Clamps to 0.0025117..1 (NaN to the lower end) and sets detectorScale to
// 1 / threshold.
void dynamics_set_threshold(DynamicsParams& params, float threshold);
// Clamps the make-up target to 0.009999..14.962357; the current make-up
// ramps toward it.
void dynamics_set_makeup(DynamicsParams& params, float gain);
// A compressor that leaves the signal alone until its owner sets it up:
// threshold 1, ratio 1, make-up 1 (target and current), switched on, with
// the given times at the given rate and the given stereo link.
void dynamics_reset(DynamicsParams& params, float attackMs, float releaseMs, float sampleRate, int32_t stereoLink);
// Compresses in place; returns the smallest gain of the block. The make-up
// gain follows the gain ramp's law, a step per frame. Where gainFloors is
// given (for a floor that moves), frame i's gain floor is gainFloors[i]
// in place of gainFloor.
float dynamics_process(int stride, float* samples, const float* sideChain, DynamicsParams& params,
                       float& envelope, float gainFloor, int linkWidth, int frames, int useSideChain,
                       const float* gainFloors = nullptr);
// dynamics_process with a side chain heard through two shelves in series (a
// tilted detector): the same bits as shelving a copy of the side chain with
// shelf_filter_pair_process (key channel c with histories [c]; only the
// channels the detector reads, channel 0 unless linked) and keying
// dynamics_process with the copy, while the side chain itself is left as it
// is. Both shelves must be on. Returns false, touching nothing, where
// the detector would not run (compressor off, a ratio of 1, no side chain):
// the caller then shelves its copy and keys the compressor with it.
// *smallest receives the smallest gain. gainFloors as above.
struct KeyShelves {
    ShelfStep first, second;
    float* firstHistories;
    float* secondHistories;
};
bool dynamics_process(int stride, float* samples, const float* sideChain, DynamicsParams& params,
                      float& envelope, float gainFloor, int linkWidth, int frames, const KeyShelves& shelves,
                      float* smallest, const float* gainFloors = nullptr);
// Compresses each interleaved channel on its own, with envelopes[c] as its
// detector, but every channel from the make-up gain of the chunk's start, so
// the channels never drift apart. smallest[c] receives channel c's smallest
// gain.
void dynamics_process_each_channel(float* samples, int frames, int channels, DynamicsParams& params,
                                   float* envelopes, float* smallest);
// Two shelf pairs around that compressor on a stereo chunk: `before` shapes
// each channel on its way in (the detector hears, and the gain scales, the
// shaped signal), `after` shapes it on its way out. The same bits as a
// shelf_filter_pair_process, dynamics_process_each_channel and another
// shelf_filter_pair_process one after the other, with the shelves' work in
// the compressor's own loops. Every shelf must be on. Each shelf's histories
// are indexed by channel. Returns false, touching nothing, where the
// compressor would not run its stereo detectors (mono, off, a ratio of 1):
// the caller then runs the three steps one after the other.
struct CompressorShelves {
    ShelfStep before[2], after[2];          // each pair in its order
    float* beforeHistories[2];
    float* afterHistories[2];
};
bool dynamics_process_each_channel(float* samples, int frames, int channels, DynamicsParams& params,
                                   float* envelopes, float* smallest, const CompressorShelves& shelves);
// The make-up ramp lands on its target at once (see gain_ramp_finish).
void dynamics_finish_makeup(DynamicsParams& params);

// ---- compressors side by side ------------------------------------------

// Four compressors run side by side in SIMD lanes (the bands of the
// multiband module). Lane l computes exactly what dynamics_process computes
// for compressor l with its side chain, the gain floor and a link width of
// `channels` (its stereo link set): the same operations in the same order.
// Frame i of a run holds lane l's sample of channel c at
// [(i * channels + c) * 4 + l]; the side chain has the same layout (the
// samples themselves when it is null). A lane whose compressor is null, or
// off, passes unchanged and reports a gain of 1.
constexpr int kDynamicsLanes = 4;

struct CompressorLanes {
    DynamicsParams* params[kDynamicsLanes];
    float* envelopes[kDynamicsLanes];
};

// Whether dynamics_process_lanes can run this compressor in a lane: with
// two channels it must be stereo-linked, as the multiband bands are.
// Inline: the multiband module asks it for every band on every call.
inline bool dynamics_fits_lanes(const DynamicsParams& params, int channels) {
    return channels == 1 || (channels == 2 && params.stereoLink != 0);
}
// smallest[l] receives lane l's smallest gain of the run.
void dynamics_process_lanes(const CompressorLanes& lanes, float* samples, const float* side,
                            float gainFloor, int frames, int channels, float smallest[kDynamicsLanes]);

// Four clippers side by side: lane l of each of `vectors` vectors of four
// (the layout above) is clipped as clipper_process clips it; a lane whose
// clipper is null passes unchanged.
void clipper_process_lanes(const ClipperParams* const clippers[kDynamicsLanes], float* samples, int vectors);

// ---- lookahead limiter -------------------------------------------------

void limiter_set_levels(LimiterParams& params, float drive, float threshold, float outputLevel);
void limiter_set_release(LimiterParams& params, float ms, float sampleRate);
// The state every limiter starts from (and returns to on reset).
void limiter_reset(LimiterState& state);
// Delays the signal by 64 frames and limits it; channels is 1 or 2
// (anything but 1 means two interleaved channels). Input and output may
// be the same buffer. Returns the smallest gain of the block.
float limiter_process(int channels, LimiterState& state, const LimiterParams& params, const float* input,
                      float* output, const float* sideChain, int frames);

// ---- limiters side by side ---------------------------------------------

// Four lookahead limiters kept side by side in SIMD lanes for good (the
// bands of the multiband module). Lane l computes exactly what
// limiter_process computes for a limiter of its own: the same operations in
// the same order. The lanes share one ring position; a lane's own position
// (where its moving sums re-synchronise) is the shared one plus its offset,
// and its rings are stored turned by that offset, so a limiter restarted
// while the others run keeps its own count.
//
// A lane's threshold is a band's gain (the gain below it is outputLevel /
// threshold) that a knob moves during playback: where its settings'
// threshold moves, the lane's threshold follows with the gain ramp's law,
// and both scales with it frame by frame (the detector's, drive /
// threshold, and the output's, outputLevel / (threshold x 1026)), so the
// band's gain glides rather than jumps. At rest on its threshold a lane
// computes what limiter_process computes, as above.
//
// The rings are read and written a vector of two frames (or of four
// doubles) at a time: each starts on a 32-byte boundary, so no such vector
// straddles a cache line, nor, wherever the state lies, a page (a split
// store and the load that follows it cost several times a plain pair).
struct alignas(64) LimiterLanes {
    float detector[kDynamicsLanes];
    alignas(32) float max2[2][kDynamicsLanes], max4[4][kDynamicsLanes], max8[8][kDynamicsLanes];
    alignas(32) float max16[16][kDynamicsLanes], max32[32][kDynamicsLanes];
    // The moving sums and their rings in double precision, as in LimiterState.
    alignas(32) double ringA[kLimiterDelay][kDynamicsLanes], ringB[kLimiterDelay][kDynamicsLanes];
    alignas(32) float delay[kLimiterDelay][2][kDynamicsLanes];  // per ring entry, channel 0 then channel 1
    alignas(32) double runA[kDynamicsLanes], runB[kDynamicsLanes], resyncA[kDynamicsLanes], resyncB[kDynamicsLanes];
    float smoothedGain[kDynamicsLanes];
    int32_t position;                 // the shared ring position, 0..63
    int32_t offset[kDynamicsLanes];  // the lane's own position less the shared one, 0..63
    // The threshold each lane is at; 0 until the lane's next run, which
    // starts it at its settings' threshold.
    float threshold[kDynamicsLanes];
};

// Lane l starts as limiter_reset leaves a limiter, at its own position 0,
// and from silence: its next run starts at its settings' threshold, with no
// ramp from a threshold it had before.
void limiter_lanes_reset(LimiterLanes& lanes, int lane);
// Limits lane l where params[l] is set and on (channels 1 or 2, the frame
// layout of dynamics_process_lanes), keyed by `side` in the same layout
// (the signal itself when null); the other lanes pass unchanged, though
// their limiter states move on (a lane that joins again is reset first).
// smallest[l] receives lane l's smallest gain (1 where it does not limit).
void limiter_process_lanes(LimiterLanes& lanes, const LimiterParams* const params[kDynamicsLanes], float* samples,
                           const float* side, int frames, int channels, float smallest[kDynamicsLanes]);

// ---- clipper, fade, timing --------------------------------------------

// Clips the samples at 0, stride, 2 * stride, ... below frames * channels.
void clipper_process(const ClipperParams& params, int stride, float* channel, int frames, int channels);
void fade_out_apply(FadeState& fade, float* samples, int frames, int channels);

// ---- crossfade between two aligned signals -----------------------------

// How long a switch between two signals takes: long enough that a bass
// line at full scale does not click, short enough to hear as instant.
constexpr float kCrossfadeMs = 10.0f;

// A switch between two signals aligned sample for sample (what comes in and
// what a stage makes of it). Frame by frame the position steps one frame
// toward the chosen signal, and the frame is the blend
//   (1 - w) first + w second,  w = (1 - cos(pi position / length)) / 2.
// The weights sum to 1: the two signals are mostly the same programme, so
// equal gain keeps its level; the cosine leaves and lands with zero slope,
// so neither end of the blend is a corner. A switch reversed mid-way walks
// back from where the blend stands. Each frame depends only on the position
// reached, so the blend is the same however the audio is cut into chunks.
struct Crossfade {
    int32_t length;    // frames of a whole crossfade at the owner's rate, at least 1
    // 0: the first signal alone; length: the second alone. Below 0: still
    // that many frames of the first before the blend toward the second starts.
    int32_t position;
};

// The length at a sample rate; a blend under way keeps its place in proportion.
void crossfade_set_rate(Crossfade& fade, int sampleRate);
// Frames until the crossfade rests on the chosen signal; 0 when it rests
// there already (a wait toward the second is dropped at once when the
// switch turns back). The owner runs both signals for these frames only and
// the rest of its chunk as at rest, so every frame is the same whichever
// chunk it falls in.
inline int crossfade_frames_left(const Crossfade& fade, bool toSecond) {
    if (toSecond) return fade.length - fade.position;
    return fade.position > 0 ? fade.position : 0;
}
// Lands on the chosen signal at once, for an owner with nothing heard
// before that a blend could start from.
inline void crossfade_land(Crossfade& fade, bool toSecond) { fade.position = toSecond ? fade.length : 0; }
// From rest on the first signal: the blend toward the second starts only
// after `frames` more frames of the first, for a second signal that has
// nothing to give before then.
void crossfade_wait(Crossfade& fade, int frames);
// Blends `first` into `second` in place (interleaved, `channels` samples per
// frame) over `frames`, at most crossfade_frames_left, toward the chosen signal.
void crossfade_run(Crossfade& fade, bool toSecond, const float* first, float* second, int frames, int channels);

double clock_ms();
void profile_stage_end(StageTimer& timer);
