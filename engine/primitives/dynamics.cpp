#include "dynamics.h"

#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "limiter_kernels.h"
#include "numeric.h"
#include "simd.h"
#include "simd_avx.h"

const float kCurveRatios[kCurveCount] = {1.5f, 2.0f, 3.0f, 6.0f};
float compressorCurves[kCurveCount][kCurveSize];

namespace {

inline float larger(float a, float b) { return a < b ? b : a; }
inline float smaller(float a, float b) { return b < a ? b : a; }

// Applies the ramp to Width adjacent samples of each frame, frames `stride`
// apart; every sample takes the gain before the step. The width is a
// template argument so the loops carry no inner loop of their own.
template <int Width>
void ramp_run(float* samples, int stride, int frames, float& value, float target) {
    float g = value;
    float* p = samples;
    int i = 0;
    // Ramp until the gain lands on the target, then hold it for the rest of
    // the run (a gain of 1 changes no sample).
    for (; i < frames && g != target; ++i, p += stride) {
        const float gain = gain_ramp_next(g, target);
        for (int c = 0; c < Width; ++c) p[c] = gain * p[c];
    }
    if (g != 1.0f)
        for (; i < frames; ++i, p += stride)
            for (int c = 0; c < Width; ++c) p[c] = g * p[c];
    value = g;
}

// The engine's chunks have one or two channels; any other width runs its
// channels one at a time, each from the same start.
void ramp_run(float* samples, int stride, int width, int frames, float& value, float target) {
    if (width == 1) return ramp_run<1>(samples, stride, frames, value, target);
    if (width == 2) return ramp_run<2>(samples, stride, frames, value, target);
    const float startValue = value;
    for (int c = 0; c < width; ++c) {
        value = startValue;
        ramp_run<1>(samples + c, stride, frames, value, target);
    }
}

// Attack and release: the decimal logarithm of 0.01 (that is -2) over the
// time in samples. Zero time (or rate) gives 0: the envelope follows at once.
float envelope_coefficient(float ms, float sampleRate) {
    const int rate = clamped_int(sampleRate, 0, 100000000);
    const double samples = static_cast<double>(rate) * 0.001 * static_cast<double>(ms);
    if (!(samples > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(-2.0 / samples));
}

// Table gain for t = envelope / threshold above 1. The index is rounded to
// the nearest entry (not truncated) and the fraction is its distance from
// t, which is how this compressor has always read its tables.
inline float curve_gain(const float* curve, float t) {
    const float scaled = t * kCurveEntriesPerUnit;
    int i;
    if (!(scaled > 0.0f)) {
        i = 0;
    } else if (scaled >= 2046.0f) {
        i = 2046;
    } else {
        i = _mm_cvtss_si32(_mm_set_ss(scaled));  // round to nearest, ties to even
        if (i > 2046) i = 2046;
    }
    // The entries sit 1 / 64 apart, a power of two: i / 64 and the spacing
    // (i + 1) / 64 - i / 64 are exact, and dividing by the spacing is
    // exactly multiplying by 64.
    static_assert(kCurveEntriesPerUnit == 64.0f, "the entries' spacing is a power of two");
    const float distance =
        std::fabs((t - static_cast<float>(i) * (1.0f / kCurveEntriesPerUnit)) * kCurveEntriesPerUnit);
    const float frac = distance < 1.0f ? distance : 1.0f;
    return curve[i] + frac * (curve[i + 1] - curve[i]);
}

// curve_gain for every lane whose t is over 1 (the others get any value):
// the same rounded index, distance and interpolation, with each lane's two
// table entries fetched as a pair. Always inlined, as law_gain_lanes: the
// compressors' loops call them every few frames, and with the many forms of
// those loops in this file the inliner's budget would leave them calls.
template <class S>
[[gnu::always_inline]] inline typename S::F4 curve_gain_lanes(const float* const curves[kDynamicsLanes],
                                                               typename S::F4 t) {
    using F4 = typename S::F4;
    const F4 perUnit = S::set1(kCurveEntriesPerUnit);
    const F4 scaled = S::min(S::max(S::mul(t, perUnit), S::set1(0.0f)), S::set1(2046.0f));
    int index[kDynamicsLanes];
    S::to_int(scaled, index);
    const F4 i = S::round_whole(scaled);
    // As in curve_gain: the spacing of the entries is exactly 1 / 64.
    const F4 at = S::mul(i, S::set1(1.0f / kCurveEntriesPerUnit));
    const F4 distance = S::abs(S::mul(S::sub(t, at), perUnit));
    const F4 frac = S::min(distance, S::set1(1.0f));
    const float* const entries[kDynamicsLanes] = {curves[0] + index[0], curves[1] + index[1], curves[2] + index[2],
                                                  curves[3] + index[3]};
    F4 a, b;
    S::gather_pairs(entries, a, b);
    return S::add(a, S::mul(frac, S::sub(b, a)));
}

// The envelope's step toward the level: release when the level is below
// it, attack otherwise. Returns the new envelope.
inline float envelope_step(float level, float& env, float releaseCoef, float attackCoef) {
    const float coef = env > level ? releaseCoef : attackCoef;
    env = level + (env - level) * coef;
    return env;
}

// The gain for t = envelope / threshold: 1 up to the threshold, above it
// 1 / t when limiting, else the curve.
template <bool Limiting>
inline float law_gain(float t, const float* curve) {
    if (!(t > 1.0f)) return 1.0f;
    return Limiting ? 1.0f / t : curve_gain(curve, t);
}

// law_gain for four values side by side (every lane with the same curve).
template <class S, bool Limiting>
[[gnu::always_inline]] inline typename S::F4 law_gain_lanes(typename S::F4 t, const float* curve) {
    const auto one = S::set1(1.0f);
    const float* const curves[kDynamicsLanes] = {curve, curve, curve, curve};
    const auto law = Limiting ? S::div(one, t) : curve_gain_lanes<S>(curves, t);
    return S::select(S::greater(t, one), law, one);
}

// A ratio of 1: only the make-up gain, ramping while it is away from its
// target.
float apply_makeup_only(int stride, float* samples, DynamicsParams& params, bool linked, int frames) {
    float makeup = params.makeupCurrent;
    const float target = params.makeupTarget;
    float* s = samples;
    int i = 0;
    for (; i < frames && makeup != target; ++i, s += stride) {
        const float g = gain_ramp_next(makeup, target);
        s[0] = s[0] * g;
        if (linked) s[1] = s[1] * g;
    }
    for (; i < frames; ++i, s += stride) {
        s[0] = s[0] * makeup;
        if (linked) s[1] = s[1] * makeup;
    }
    params.makeupCurrent = makeup;
    return 1.0f;
}

// A side chain heard as it is.
struct PlainKey {
    float in(int, float x) { return x; }
};

// The gain floor of a side-chained compressor: one for the whole call...
struct OneFloor {
    float value;
    template <class S>
    typename S::F4 lanes(int) const {
        return S::set1(value);
    }
    float at(int) const { return value; }
};

// ...or one for each frame (an owner's floor that ramps), frame i's at values[i].
struct FloorPerFrame {
    const float* values;
    template <class S>
    typename S::F4 lanes(int i) const {
        return S::load(values + i);
    }
    float at(int i) const { return values[i]; }
};

// The settings that stay fixed for a call are template arguments, so the
// per-sample loop carries no tests on them.
// A stretch runs in passes: the envelope first (each frame waits on the
// one before), then the law's gains four at a time in SIMD lanes, then the
// output with the make-up ramp. Every frame's detector reads its source
// before the frame is written, as one pass would (no caller's frames
// overlap). The detector hears each channel of its source through the key's
// filters (none, or a tilt), inside the envelope pass so their recurrences
// overlap the envelope's; the source itself is left as it is.
template <bool Linked, bool SideChain, bool Limiting, class Floor, class Key = PlainKey>
float compress(int stride, float* samples, const float* sideChain, DynamicsParams& params, float& envelope,
               Floor gainFloor, int frames, Key* keyFilters = nullptr) {
    // A copy no store to the samples can alias: its histories stay in registers.
    Key key = keyFilters != nullptr ? *keyFilters : Key{};
    const float releaseCoef = params.releaseCoef, attackCoef = params.attackCoef;
    const float scale = params.detectorScale;
    const float target = params.makeupTarget;
    const float* curve = params.curve != nullptr ? params.curve : compressorCurves[0];
    float makeup = params.makeupCurrent;
    float env = envelope;
    float result = 1.0f;
    constexpr int kPiece = 64;
    alignas(16) float gains[kPiece];
    for (int start = 0; start < frames; start += kPiece) {
        const int n = frames - start < kPiece ? frames - start : kPiece;
        const float* source = (SideChain ? sideChain : samples) + start * stride;
        for (int j = 0; j < n; ++j, source += stride) {
            const float first = key.in(0, source[0]);
            const float level = Linked ? std::fabs(first + key.in(1, source[1])) * 0.5f : std::fabs(first);
            gains[j] = envelope_step(level, env, releaseCoef, attackCoef) * scale;
        }
        simd::run([&](auto form) {
            using S = decltype(form);
            for (int j = 0; j + 3 < n; j += 4) {
                const auto t = S::load(gains + j);
                auto v = law_gain_lanes<S, Limiting>(t, curve);
                if (SideChain) {
                    const auto floor = gainFloor.template lanes<S>(start + j);
                    v = S::select(S::greater(t, S::set1(1.0f)), S::max(floor, v), v);
                }
                S::store(gains + j, v);
            }
        });
        for (int j = n - n % 4; j < n; ++j) {
            const float t = gains[j];
            gains[j] = law_gain<Limiting>(t, curve);
            if (SideChain && t > 1.0f) gains[j] = larger(gains[j], gainFloor.at(start + j));
        }
        float* s = samples + start * stride;
        // A make-up gain at rest on its target takes no steps.
        if (makeup == target) {
            for (int j = 0; j < n; ++j, s += stride) {
                const float v = gains[j];
                s[0] = s[0] * v * makeup;
                if (Linked) s[1] = s[1] * v * makeup;
                result = smaller(result, v);
            }
            continue;
        }
        for (int j = 0; j < n; ++j, s += stride) {
            const float v = gains[j];
            const float m = gain_ramp_next(makeup, target);
            s[0] = s[0] * v * m;
            if (Linked) s[1] = s[1] * v * m;
            result = smaller(result, v);
        }
    }
    envelope = env;
    params.makeupCurrent = makeup;
    if (keyFilters != nullptr) *keyFilters = key;
    return result;
}

template <bool Linked, bool SideChain, class Floor>
float compress_with_law(int stride, float* samples, const float* sideChain, DynamicsParams& params,
                        float& envelope, Floor gainFloor, int frames) {
    if (params.ratio == kLimitingRatio)
        return compress<Linked, SideChain, true>(stride, samples, sideChain, params, envelope, gainFloor, frames);
    return compress<Linked, SideChain, false>(stride, samples, sideChain, params, envelope, gainFloor, frames);
}

// Only a side chain's gains have a floor, so only they take one per frame.
template <bool Linked>
float compress_with_source(int stride, float* samples, const float* sideChain, DynamicsParams& params,
                           float& envelope, float gainFloor, const float* gainFloors, int frames, bool useSideChain) {
    const OneFloor one{gainFloor};
    if (!useSideChain)
        return compress_with_law<Linked, false>(stride, samples, sideChain, params, envelope, one, frames);
    if (gainFloors != nullptr)
        return compress_with_law<Linked, true>(stride, samples, sideChain, params, envelope,
                                               FloorPerFrame{gainFloors}, frames);
    return compress_with_law<Linked, true>(stride, samples, sideChain, params, envelope, one, frames);
}

// The compressor's loop made for its settings.
float compress_with_settings(int stride, float* samples, const float* sideChain, DynamicsParams& params,
                             float& envelope, float gainFloor, const float* gainFloors, int linkWidth, int frames,
                             int useSideChain) {
    const bool linked = linkWidth == 2 && params.stereoLink != 0;
    if (params.ratio == 1.0f) return apply_makeup_only(stride, samples, params, linked, frames);
    // A side chain that was asked for but not given falls back to the signal.
    const bool useSide = useSideChain != 0;
    if (useSide && sideChain == nullptr) sideChain = samples;
    if (linked)
        return compress_with_source<true>(stride, samples, sideChain, params, envelope, gainFloor, gainFloors, frames,
                                          useSide);
    return compress_with_source<false>(stride, samples, sideChain, params, envelope, gainFloor, gainFloors, frames,
                                       useSide);
}

// ---- compressors side by side ------------------------------------------

// The settings of four compressors for a run, one lane each.
struct LaneSettings {
    float release[kDynamicsLanes], attack[kDynamicsLanes], scale[kDynamicsLanes], target[kDynamicsLanes];
    float active[kDynamicsLanes], limiting[kDynamicsLanes], ratioOne[kDynamicsLanes];
    const float* curves[kDynamicsLanes];
};

// What a compressor carries from one stretch to the next, one lane each.
struct LaneProgress {
    float envelope[kDynamicsLanes], makeup[kDynamicsLanes], smallest[kDynamicsLanes];
};

// A run of the four compressors, as compress() and apply_makeup_only() run
// each of them. Without a make-up ramp under way in any lane the ramp's
// steps are left out: a make-up gain at rest on its target keeps it.
template <class S, bool Stereo, bool Ramping>
void compress_lanes(const LaneSettings& c, LaneProgress& g, float* samples, const float* side, float gainFloor,
                    int frames) {
    using F4 = typename S::F4;
    constexpr int width = Stereo ? 8 : 4;
    const F4 one = S::set1(1.0f), zero = S::set1(0.0f), half = S::set1(0.5f), floor = S::set1(gainFloor);
    const F4 release = S::load(c.release), attack = S::load(c.attack), scale = S::load(c.scale);
    const F4 target = S::load(c.target);
    const F4 active = S::greater(S::load(c.active), zero), limiting = S::greater(S::load(c.limiting), zero);
    const F4 ratioOne = S::greater(S::load(c.ratioOne), zero);
    F4 env = S::load(g.envelope), makeup = S::load(g.makeup), result = S::load(g.smallest);
    // A stretch of frames in two passes: the envelopes first, a chain from
    // frame to frame, then the gains and the output, which no frame waits
    // for from the one before but for the make-up ramp.
    constexpr int kPiece = 64;
    alignas(16) float envelopes[kPiece][kDynamicsLanes];
    // A ratio of 1 only applies the make-up: its envelope stands still.
    // Where no lane has one, the envelopes' chain leaves out the choice.
    auto envelope_pass = [&](int start, int n, auto anyRatioOne) {
        for (int j = 0; j < n; ++j) {
            const float* src = (side != nullptr ? side : samples) + (start + j) * width;
            const F4 k0 = S::load(src);
            const F4 level = Stereo ? S::mul(S::abs(S::add(k0, S::load(src + 4))), half) : S::abs(k0);
            const F4 coef = S::select(S::greater(env, level), release, attack);
            const F4 stepped = S::add(level, S::mul(S::sub(env, level), coef));
            env = decltype(anyRatioOne)::value ? S::select(ratioOne, env, stepped) : stepped;
            S::store(envelopes[j], env);
        }
    };
    // The gains and the output of n frames from frame `start`. Where no lane
    // limits, every lane over its threshold reads its curve, and the
    // limiting law and its choice are left out.
    auto output_pass = [&](int start, int n, auto anyLimiting) {
        for (int j = 0; j < n; ++j) {
            float* s = samples + (start + j) * width;
            const F4 s0 = S::load(s);
            const F4 t = S::mul(S::load(envelopes[j]), scale);
            F4 v = one;
            const F4 over = S::select(ratioOne, zero, S::greater(t, one));
            if (S::any(S::select(active, over, zero))) {
                F4 law;
                if (decltype(anyLimiting)::value) {
                    law = S::div(one, t);
                    if (S::any(S::select(limiting, zero, over)))
                        law = S::select(limiting, law, curve_gain_lanes<S>(c.curves, t));
                } else {
                    law = curve_gain_lanes<S>(c.curves, t);
                }
                v = S::select(over, S::max(floor, law), one);
            }
            // The frame takes the make-up gain before the ramp's step.
            const F4 m = Ramping ? gain_ramp_next_lanes<S>(makeup, target) : makeup;
            const F4 out0 = S::mul(S::mul(s0, v), m);
            S::store(s, S::select(active, out0, s0));
            if (Stereo) {
                const F4 s1 = S::load(s + 4);
                S::store(s + 4, S::select(active, S::mul(S::mul(s1, v), m), s1));
            }
            result = S::min(v, result);
        }
    };
    const bool anyRatioOne = S::any(ratioOne), anyLimiting = S::any(limiting);
    for (int start = 0; start < frames; start += kPiece) {
        const int n = frames - start < kPiece ? frames - start : kPiece;
        if (anyRatioOne)
            envelope_pass(start, n, std::true_type{});
        else
            envelope_pass(start, n, std::false_type{});
        if (anyLimiting)
            output_pass(start, n, std::true_type{});
        else
            output_pass(start, n, std::false_type{});
    }
    S::store(g.envelope, env), S::store(g.makeup, makeup), S::store(g.smallest, result);
}

// The limiter's output for one frame: each sample leaves the delay ring (the
// input of 64 frames earlier) times the frame's gain, clamped, and the input
// takes its place; with two channels, whose ring cells lie side by side, as
// a pair.
inline float limit_sample(float* cell, float gain, float in) {
    const float delayed = *cell;
    *cell = in;
    const float y = gain * delayed;
    return y > kLimiterCeiling ? kLimiterCeiling : (y < -kLimiterCeiling ? -kLimiterCeiling : y);
}

template <class S, bool Stereo>
inline void limit_frame_output(float* cell, float gain, const float* in, float* out) {
    if (!Stereo) {
        *out = limit_sample(cell, gain, *in);
        return;
    }
    using F4 = typename S::F4;
    const F4 delayed = S::load_pair_twice(cell);
    S::store_low_pair(cell, S::load_pair_twice(in));
    // max(floor, y) is y < floor ? floor : y, and min(ceiling, that)
    // y > ceiling ? ceiling : that: limit_sample's clamp, NaN kept.
    const F4 y = S::mul(S::set1(gain), delayed);
    S::store_low_pair(out, S::min(S::set1(kLimiterCeiling), S::max(S::set1(-kLimiterCeiling), y)));
}

// The detector's value of n frames: the louder channel of the key scaled,
// at least 1. No frame waits on another, so four go at a time.
template <class S, bool Stereo>
void detector_values(float scale, const float* side, float* values, int n) {
    using F4 = typename S::F4;
    const F4 one = S::set1(1.0f), detectorScale = S::set1(scale);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        F4 level;
        if (Stereo) {
            const F4 a = S::load(side + 2 * j), b = S::load(side + 2 * j + 4);
            // larger(|l|, |r|) is max(|r|, |l|): the same choice, NaN included.
            level = S::max(S::abs(S::odd_lanes(a, b)), S::abs(S::even_lanes(a, b)));
        } else {
            level = S::abs(S::load(side + j));
        }
        // scaled > 1 ? scaled : 1 is max(scaled, 1).
        S::store(values + j, S::max(S::mul(detectorScale, level), one));
    }
    for (; j < n; ++j) {
        const float* k = side + (Stereo ? 2 : 1) * j;
        const float level = Stereo ? larger(std::fabs(k[0]), std::fabs(k[1])) : std::fabs(k[0]);
        const float scaled = scale * level;
        values[j] = scaled > 1.0f ? scaled : 1.0f;
    }
}

// One ring of partial maxima over a stretch of n frames: values[j] becomes
// the larger of itself and the value Span frames earlier. The ring keeps the
// last Span values it was given, oldest first. The Span places before values
// are free: the ring's values go there, so every frame finds its earlier
// value Span places back, and the maxima run from the last frame down, so no
// value is overwritten before the frames after it have read it. The ring of
// span 1 is the detector's previous value. Frames do not wait on each other
// here either, and the ring moves in and out four values at a time.
template <class S, int Span>
void double_span(float* ring, float* values, int n) {
    constexpr int step = Span < 4 ? 1 : 4;
    auto move = [](const float* from, float* to) {
        if constexpr (step == 4)
            S::store(to, S::load(from));
        else
            *to = *from;
    };
    for (int i = 0; i < Span; i += step) move(ring + i, values + i - Span);
    for (int i = 0; i < Span; i += step) move(values + n - Span + i, ring + i);
    int j = n;
    for (; j % 4 != 0; --j) values[j - 1] = larger(values[j - 1 - Span], values[j - 1]);
    // larger(earlier, value) is max(value, earlier): the same choice.
    for (j -= 4; j >= 0; j -= 4) S::store(values + j, S::max(S::load(values + j), S::load(values + j - Span)));
}

// 1 / m for each of n values.
template <class S>
void inverses(float* values, int n) {
    const typename S::F4 one = S::set1(1.0f);
    int j = 0;
    for (; j + 4 <= n; j += 4) S::store(values + j, S::div(one, S::load(values + j)));
    for (; j < n; ++j) values[j] = 1.0f / values[j];
}

// One limiter, a stretch of frames at a time in two passes: first each
// frame's gain from the largest detector value of the last 64 frames (no
// frame waits on the one before, so these run four frames at a time), then
// the smoothing and the moving sums, which do wait, with the delayed output
// and the smallest gain, which fill the time the sums spend waiting. A
// stretch ends where the ring wraps, so its delay cells lie side by side.
// The operations and their order per frame are those of the limiter one
// frame at a time.
template <class S, bool Stereo, bool SideChain>
float limit(LimiterState& st, const LimiterParams& params, const float* input, float* output,
            const float* sideChain, int frames) {
    constexpr int channels = Stereo ? 2 : 1;
    const float detectorScale = params.detectorScale;
    const float outputScale = params.outputScale;
    const float releaseCoef = params.releaseCoef;
    using F4 = typename S::F4;
    const F4 release = S::set1(releaseCoef);
    float detector = st.detector;
    F4 smoothed = S::set1(st.smoothedGain);
    double runA = st.runA, runB = st.runB, resyncA = st.resyncA, resyncB = st.resyncB;
    int p = st.position & kRingMask;
    // The smallest gain that is not 0 (a NaN loses every comparison and is
    // passed over, as smaller() passes it over).
    float smallest = 1.0f;
    // The gains of a stretch, after room for the rings' earlier values.
    alignas(16) float spans[32 + kLimiterDelay];
    float* const gains = spans + 32;
    for (int start = 0; start < frames;) {
        const int n = std::min(kLimiterDelay - p, frames - start);
        const float* side = (SideChain ? sideChain : input) + start * channels;
        detector_values<S, Stereo>(detectorScale, side, gains, n);
        // Largest detector value of the last 64 frames through rings of
        // partial maxima that each double the span.
        double_span<S, 1>(&detector, gains, n);
        double_span<S, 2>(st.max2, gains, n);
        double_span<S, 4>(st.max4, gains, n);
        double_span<S, 8>(st.max8, gains, n);
        double_span<S, 16>(st.max16, gains, n);
        double_span<S, 32>(st.max32, gains, n);
        inverses<S>(gains, n);

        // The smoothing and the sums at frame j of the stretch; the flags
        // mark the ring positions where a lap starts or a sum ends.
        auto sum_frame = [&](int j, auto startsLap, auto endsA, auto endsB) {
            const int q = p + j;
            // g <= smoothed ? g : g + (smoothed - g) * release, in a vector
            // register (every lane the same): a branch would follow the
            // signal and miss. That is the smaller of g and the release
            // step: g (1 over a detector value of at least 1) is never NaN
            // and the release never negative, so the step is at least g
            // exactly where g <= smoothed. One min is the shorter chain from
            // frame to frame.
            const F4 g = S::set1(gains[j]);
            smoothed = S::min(g, S::add(g, S::mul(S::sub(smoothed, g), release)));
            const double smoothedNow = S::lane(smoothed, 0);

            // Two moving sums smooth the gain over the lookahead; each is
            // replaced once per lap by a fresh sum so rounding cannot build up.
            if (decltype(startsLap)::value) {
                resyncA = 0.0;
                resyncB = 0.0;
            }
            resyncA += smoothedNow;
            runA = runA - st.ringA[(q + kLimiterDelay - kRunALength) & kRingMask] + smoothedNow;
            st.ringA[q] = smoothedNow;
            if (decltype(endsA)::value) runA = resyncA;

            const float outGain = static_cast<float>(runB * outputScale);
            const int at = (start + j) * channels;
            limit_frame_output<S, Stereo>(st.delay[q], outGain, input + at, output + at);

            runB = runB - st.ringB[(q + kLimiterDelay - kRunBLength) & kRingMask] + runA;
            resyncB += runA;
            st.ringB[q] = runA;
            if (decltype(endsB)::value) runB = resyncB;

            const float now = static_cast<float>(runB * kLimiterInverseWeight);
            if (now != 0.0f) smallest = smaller(smallest, now);
        };
        // Plain frames up to each of the three marked positions, then that
        // one: the stretch's positions p .. p + n - 1 do not wrap.
        using No = std::false_type;
        using Yes = std::true_type;
        int j = 0;
        auto plain_until = [&](int end) {
            for (; j < end; ++j) sum_frame(j, No{}, No{}, No{});
        };
        if (p == 0) sum_frame(j++, Yes{}, No{}, No{});
        if (const int at = kRunBLength - 1 - p; at >= j && at < n) {
            plain_until(at);
            sum_frame(j++, No{}, No{}, Yes{});
        }
        if (const int at = kRunALength - 1 - p; at >= j && at < n) {
            plain_until(at);
            sum_frame(j++, No{}, Yes{}, No{});
        }
        plain_until(n);
        p = (p + n) & kRingMask;
        start += n;
    }
    st.detector = detector;
    st.smoothedGain = S::lane(smoothed, 0);
    st.runA = runA;
    st.runB = runB;
    st.resyncA = resyncA;
    st.resyncB = resyncB;
    st.position = p;
    return smallest;
}

// Polynomial soft knee for |y| < 2, in u = y / 2: 2 u (c0 + c1 u^2 + ...
// + c5 u^10), evaluated from the highest term down.
constexpr float kSoftKnee[6] = {0.912205f, 2.1948357f, -12.669168f, 22.359743f, -17.307137f, 5.010432f};

inline float soft_clip(float y) {
    if (y >= 2.0f) return 1.0f;
    if (y <= -2.0f) return -1.0f;
    const float u = y / 2.0f;
    const float u2 = u * u;
    float poly = kSoftKnee[5];
    for (int k = 4; k >= 0; --k) poly = kSoftKnee[k] + u2 * poly;
    return 2.0f * (u * poly);
}

// soft_clip and the hard clamp, lane by lane.
template <class S>
typename S::F4 soft_clip_lanes(typename S::F4 y) {
    using F4 = typename S::F4;
    // y * 0.5 is y / 2 exactly: both are the one correctly rounded half of y.
    const F4 u = S::mul(y, S::set1(0.5f));
    const F4 u2 = S::mul(u, u);
    F4 poly = S::set1(kSoftKnee[5]);
    for (int k = 4; k >= 0; --k) poly = S::add(S::set1(kSoftKnee[k]), S::mul(u2, poly));
    const F4 inside = S::mul(S::set1(2.0f), S::mul(u, poly));
    const F4 one = S::set1(1.0f), minusOne = S::set1(-1.0f);
    return S::select(S::less_equal(S::set1(2.0f), y), one,
                     S::select(S::less_equal(y, S::set1(-2.0f)), minusOne, inside));
}

template <class S>
typename S::F4 hard_clip_lanes(typename S::F4 y) {
    const auto one = S::set1(1.0f), minusOne = S::set1(-1.0f);
    return S::select(S::greater(y, one), one, S::select(S::less(y, minusOne), minusOne, y));
}

// The clippers' lanes, working out only the laws some lane uses, and
// leaving out the pass-through select where every lane clips.
template <class S, bool AnyHard, bool AnySoft, bool AllOn>
void clip_lanes(typename S::F4 d, typename S::F4 g, typename S::F4 on, typename S::F4 hardLanes, float* samples,
                int vectors) {
    using F4 = typename S::F4;
    for (int i = 0; i < vectors; ++i) {
        const F4 x = S::load(samples + 4 * i);
        const F4 y = S::mul(d, x);
        F4 clipped;
        if (AnyHard && AnySoft)
            clipped = S::select(hardLanes, hard_clip_lanes<S>(y), soft_clip_lanes<S>(y));
        else if (AnyHard)
            clipped = hard_clip_lanes<S>(y);
        else
            clipped = soft_clip_lanes<S>(y);
        const F4 out = S::mul(clipped, g);
        S::store(samples + 4 * i, AllOn ? out : S::select(on, out, x));
    }
}

template <class S>
void clip_lanes(const ClipperParams* const clippers[kDynamicsLanes], float* samples, int vectors) {
    float drive[kDynamicsLanes], gain[kDynamicsLanes];
    bool active[kDynamicsLanes], hard[kDynamicsLanes];
    bool anyHard = false, anySoft = false, allOn = true;
    for (int l = 0; l < kDynamicsLanes; ++l) {
        active[l] = clippers[l] != nullptr;
        hard[l] = active[l] && clippers[l]->hard == 1;
        drive[l] = active[l] ? clippers[l]->drive : 1.0f;
        gain[l] = active[l] ? clippers[l]->outputGain : 1.0f;
        anyHard = anyHard || hard[l];
        anySoft = anySoft || (active[l] && !hard[l]);
        allOn = allOn && active[l];
    }
    const auto d = S::load(drive), g = S::load(gain);
    const auto on = S::mask(active[0], active[1], active[2], active[3]);
    const auto hardLanes = S::mask(hard[0], hard[1], hard[2], hard[3]);
    if (allOn && !anySoft)
        clip_lanes<S, true, false, true>(d, g, on, hardLanes, samples, vectors);
    else if (allOn && !anyHard)
        clip_lanes<S, false, true, true>(d, g, on, hardLanes, samples, vectors);
    else
        clip_lanes<S, true, true, false>(d, g, on, hardLanes, samples, vectors);
}

template <bool Hard>
void clip(const ClipperParams& params, int stride, float* channel, int count) {
    const float drive = params.drive, outputGain = params.outputGain;
    for (int i = 0; i < count; i += stride) {
        float y = drive * channel[i];
        if (Hard)
            y = y > 1.0f ? 1.0f : (y < -1.0f ? -1.0f : y);
        else
            y = soft_clip(y);
        channel[i] = y * outputGain;
    }
}

}  // namespace

void dynamics_build_curves() {
    for (int k = 0; k < kCurveCount; ++k) {
        const float exponent = 1.0f / kCurveRatios[k] - 1.0f;
        compressorCurves[k][0] = 0.0f;
        for (int j = 1; j < kCurveSize; ++j)
            compressorCurves[k][j] = std::pow(static_cast<float>(j) * 0.015625f, exponent);
    }
}

void gain_apply(int stride, float gain, float* channel, int frames) {
    if (gain == 1.0f) return;  // 1 x is x
    float* p = channel;
    for (int i = 0; i < frames; ++i, p += stride) *p = gain * *p;
}

void gain_ramp_run(int stride, int width, float target, float& current, float* samples, int frames) {
    ramp_run(samples, stride, width, frames, current, target);
}

void buffer_copy(int channels, const float* source, float* destination, int frames) {
    if (channels <= 0 || frames <= 0) return;
    std::memmove(destination, source, sizeof(float) * static_cast<size_t>(channels) * static_cast<size_t>(frames));
}

void stereo_average(float* frames, int frameCount) {
    for (int i = 0; i < frameCount; ++i) {
        const float mean = (frames[2 * i] + frames[2 * i + 1]) * 0.5f;
        frames[2 * i] = mean;
        frames[2 * i + 1] = mean;
    }
}

void dynamics_set_attack(DynamicsParams& params, float ms, float sampleRate) {
    params.attackMs = clamped_float(ms, 0.0f, 99.0f);
    params.attackCoef = envelope_coefficient(params.attackMs, sampleRate);
}

void dynamics_set_release(DynamicsParams& params, float ms, float sampleRate) {
    params.releaseMs = clamped_float(ms, 0.0f, 4000.0f);
    params.releaseCoef = envelope_coefficient(params.releaseMs, sampleRate);
}

void dynamics_set_ratio(DynamicsParams& params, float ratio) {
    // NaN and ratios below 1 mean no compression.
    const float r = !(ratio >= 1.0f) ? 1.0f : (ratio > 800.0f ? 800.0f : ratio);
    params.curve = compressorCurves[0];
    if (r > kCurveRatios[kCurveCount - 1]) {
        params.ratio = kLimitingRatio;
        return;
    }
    params.ratio = r;
    for (int k = 0; k < kCurveCount; ++k) {
        if (kCurveRatios[k] >= r) {
            params.curve = compressorCurves[k];
            break;
        }
    }
}

void dynamics_set_threshold(DynamicsParams& params, float threshold) {
    params.threshold = clamped_float(threshold, 0.0025117f, 1.0f);
    params.detectorScale = 1.0f / params.threshold;
}

void dynamics_set_makeup(DynamicsParams& params, float gain) {
    params.makeupTarget = clamped_float(gain, 0.009999f, 14.962357f);
}

void dynamics_reset(DynamicsParams& params, float attackMs, float releaseMs, float sampleRate, int32_t stereoLink) {
    dynamics_set_attack(params, attackMs, sampleRate);
    dynamics_set_release(params, releaseMs, sampleRate);
    dynamics_set_ratio(params, 1.0f);
    params.threshold = 1.0f;
    params.detectorScale = 1.0f;
    params.makeupTarget = 1.0f;
    params.makeupCurrent = 1.0f;
    params.stereoLink = stereoLink;
    params.off = 0;
}

float dynamics_process(int stride, float* samples, const float* sideChain, DynamicsParams& params,
                       float& envelope, float gainFloor, int linkWidth, int frames, int useSideChain,
                       const float* gainFloors) {
    if (params.off != 0) return 1.0f;
    return compress_with_settings(stride, samples, sideChain, params, envelope, gainFloor, gainFloors, linkWidth,
                                  frames, useSideChain);
}

namespace {

// Two shelves in series on each channel of the key, their forms fixed and
// their histories held for the stretch.
template <class First, class Second>
struct ShelvedKey {
    First first;
    Second second;
    float history[2][2];  // [channel][first, second]

    float in(int c, float x) { return second.step(history[c][1], first.step(history[c][0], x)); }
};

}  // namespace

bool dynamics_process(int stride, float* samples, const float* sideChain, DynamicsParams& params,
                      float& envelope, float gainFloor, int linkWidth, int frames, const KeyShelves& shelves,
                      float* smallest, const float* gainFloors) {
    if (params.off != 0 || params.ratio == 1.0f || sideChain == nullptr) return false;
    const bool linked = linkWidth == 2 && params.stereoLink != 0;
    const int keyChannels = linked ? 2 : 1;
    auto run = [&](auto floor) {
        with_shelf_form(shelves.first, [&](auto first) {
            with_shelf_form(shelves.second, [&](auto second) {
                ShelvedKey<decltype(first), decltype(second)> key{first, second, {}};
                for (int c = 0; c < keyChannels; ++c)
                    key.history[c][0] = shelves.firstHistories[c], key.history[c][1] = shelves.secondHistories[c];
                float* s = samples;
                const float* k = sideChain;
                const int n = frames;
                if (linked)
                    *smallest = params.ratio == kLimitingRatio
                                    ? compress<true, true, true>(stride, s, k, params, envelope, floor, n, &key)
                                    : compress<true, true, false>(stride, s, k, params, envelope, floor, n, &key);
                else
                    *smallest = params.ratio == kLimitingRatio
                                    ? compress<false, true, true>(stride, s, k, params, envelope, floor, n, &key)
                                    : compress<false, true, false>(stride, s, k, params, envelope, floor, n, &key);
                for (int c = 0; c < keyChannels; ++c)
                    shelves.firstHistories[c] = key.history[c][0], shelves.secondHistories[c] = key.history[c][1];
            });
        });
    };
    if (gainFloors != nullptr)
        run(FloorPerFrame{gainFloors});
    else
        run(OneFloor{gainFloor});
    return true;
}

void dynamics_process_lanes(const CompressorLanes& lanes, float* samples, const float* side,
                            float gainFloor, int frames, int channels, float smallest[kDynamicsLanes]) {
    // Every field set once, lane by lane (no clearing of the records first):
    // a lane that sits out has no scale, so its envelope never crosses the
    // threshold, and a make-up of 1 at rest.
    LaneSettings c;
    LaneProgress g;
    for (int l = 0; l < kDynamicsLanes; ++l) {
        const DynamicsParams* p = lanes.params[l];
        const bool on = p != nullptr && p->off == 0;
        c.active[l] = on ? 1.0f : 0.0f;
        c.curves[l] = on && p->curve != nullptr ? p->curve : compressorCurves[0];
        c.release[l] = on ? p->releaseCoef : 0.0f, c.attack[l] = on ? p->attackCoef : 0.0f;
        c.scale[l] = on ? p->detectorScale : 0.0f;
        c.target[l] = on ? p->makeupTarget : 1.0f;
        c.limiting[l] = on && p->ratio == kLimitingRatio ? 1.0f : 0.0f;
        c.ratioOne[l] = on && p->ratio == 1.0f ? 1.0f : 0.0f;
        g.envelope[l] = on ? *lanes.envelopes[l] : 0.0f;
        g.makeup[l] = on ? p->makeupCurrent : 1.0f;
        g.smallest[l] = 1.0f;
    }
    simd::run([&](auto form) {
        using S = decltype(form);
        bool ramping = false;
        for (int l = 0; l < kDynamicsLanes; ++l) ramping = ramping || g.makeup[l] != c.target[l];
        if (channels == 2 && ramping)
            compress_lanes<S, true, true>(c, g, samples, side, gainFloor, frames);
        else if (channels == 2)
            compress_lanes<S, true, false>(c, g, samples, side, gainFloor, frames);
        else if (ramping)
            compress_lanes<S, false, true>(c, g, samples, side, gainFloor, frames);
        else
            compress_lanes<S, false, false>(c, g, samples, side, gainFloor, frames);
    });
    for (int l = 0; l < kDynamicsLanes; ++l) {
        smallest[l] = c.active[l] != 0.0f ? g.smallest[l] : 1.0f;
        DynamicsParams* p = lanes.params[l];
        if (c.active[l] == 0.0f) continue;
        *lanes.envelopes[l] = g.envelope[l];
        p->makeupCurrent = g.makeup[l];
    }
}

namespace {

// Nothing around the compressor: each channel comes in and goes out as it is.
struct NoShelves {
    template <class S>
    typename S::F4 in(typename S::F4 x) {
        return x;
    }
    template <class S>
    typename S::F4 out(typename S::F4 x) {
        return x;
    }
    void save() const {}
};

// A shelf pair before the detector and one after the gain, with their forms
// fixed; the histories sit in SIMD lanes (left, right, and the two again)
// while the compressor runs.
template <class S, class In1, class In2, class Out1, class Out2>
struct AroundShelves {
    using F4 = typename S::F4;
    const CompressorShelves* shelves;
    In1 in1;
    In2 in2;
    Out1 out1;
    Out2 out2;
    F4 history[4];  // the two shelves before, the two after

    void load() {
        float* const homes[4] = {shelves->beforeHistories[0], shelves->beforeHistories[1],
                                 shelves->afterHistories[0], shelves->afterHistories[1]};
        for (int f = 0; f < 4; ++f) history[f] = S::set(homes[f][0], homes[f][1], homes[f][0], homes[f][1]);
    }
    void save() const {
        float* const homes[4] = {shelves->beforeHistories[0], shelves->beforeHistories[1],
                                 shelves->afterHistories[0], shelves->afterHistories[1]};
        for (int f = 0; f < 4; ++f) homes[f][0] = S::lane(history[f], 0), homes[f][1] = S::lane(history[f], 1);
    }
    template <class>
    F4 in(F4 x) {
        return in2.template step_lanes<S>(history[1], in1.template step_lanes<S>(history[0], x));
    }
    template <class>
    F4 out(F4 x) {
        return out2.template step_lanes<S>(history[3], out1.template step_lanes<S>(history[2], x));
    }
};

// Both channels of a stereo stretch, each with its own detector and its own
// lane of a SIMD vector: the same steps as two calls of compress() from the
// same make-up. A stretch runs in passes: both envelopes first (each frame
// waits on the one before), then the gains of their laws four at a time,
// then the output with the make-up ramp. Filters around the compressor run
// inside the first and the last pass, so their recurrences overlap the
// envelopes' and the ramp's, while each sample still meets them as separate
// passes would: shaped before its detector reads it, shaped again after its
// gain.
template <class S, bool Limiting, class Around>
void compress_pair(float* samples, DynamicsParams& params, float* envelopes, int frames, float* smallest,
                   Around& filters) {
    using F4 = typename S::F4;
    const F4 release = S::set1(params.releaseCoef), attack = S::set1(params.attackCoef);
    const F4 scale = S::set1(params.detectorScale);
    const float target = params.makeupTarget;
    const float* curve = params.curve != nullptr ? params.curve : compressorCurves[0];
    float makeup = params.makeupCurrent;
    // Lanes 2 and 3 repeat the channels; nothing reads them.
    F4 envelope = S::set(envelopes[0], envelopes[1], envelopes[0], envelopes[1]);
    F4 least = S::set1(1.0f);
    // A copy no store to the samples can alias: its histories stay in registers.
    Around around = filters;
    constexpr int kPiece = 64;
    alignas(16) float gains[kPiece][2];
    for (int start = 0; start < frames; start += kPiece) {
        const int n = frames - start < kPiece ? frames - start : kPiece;
        float* s = samples + 2 * start;
        for (int j = 0; j < n; ++j) {
            const F4 x = around.template in<S>(S::load_pair_twice(s + 2 * j));
            S::store_low_pair(s + 2 * j, x);
            const F4 level = S::abs(x);
            // Release while the envelope is above the level, attack otherwise.
            const F4 coef = S::select(S::greater(envelope, level), release, attack);
            envelope = S::add(level, S::mul(S::sub(envelope, level), coef));
            S::store_low_pair(gains[j], S::mul(envelope, scale));
        }
        for (int j = 0; j + 1 < n; j += 2) S::store(gains[j], law_gain_lanes<S, Limiting>(S::load(gains[j]), curve));
        if (n % 2 != 0)
            for (float& g : gains[n - 1]) g = law_gain<Limiting>(g, curve);
        // A make-up gain at rest on its target takes no steps.
        const bool ramping = makeup != target;
        for (int j = 0; j < n; ++j) {
            const F4 v = S::load_pair_twice(gains[j]);
            const float m = ramping ? gain_ramp_next(makeup, target) : makeup;
            const F4 y = S::mul(S::mul(S::load_pair_twice(s + 2 * j), v), S::set1(m));
            S::store_low_pair(s + 2 * j, around.template out<S>(y));
            least = S::select(S::less(v, least), v, least);
        }
    }
    envelopes[0] = S::lane(envelope, 0), envelopes[1] = S::lane(envelope, 1);
    params.makeupCurrent = makeup;
    filters = around;
    for (int c = 0; c < 2; ++c) smallest[c] = smaller(smallest[c], S::lane(least, c));
}

// Stereo, with a detector law: both channels in one loop.
bool compresses_pair(const DynamicsParams& params, int channels) {
    return channels == 2 && params.off == 0 && params.ratio != 1.0f;
}

// make_around(form) gives the filters around the compressor for that SIMD form.
template <class MakeAround>
void compress_pair_with(float* samples, int frames, DynamicsParams& params, float* envelopes, float* smallest,
                        MakeAround&& make_around) {
    smallest[0] = smallest[1] = 1.0f;
    simd::run([&](auto form) {
        using S = decltype(form);
        auto around = make_around(form);
        if (params.ratio == kLimitingRatio)
            compress_pair<S, true>(samples, params, envelopes, frames, smallest, around);
        else
            compress_pair<S, false>(samples, params, envelopes, frames, smallest, around);
        around.save();
    });
}

}  // namespace

void dynamics_process_each_channel(float* samples, int frames, int channels, DynamicsParams& params,
                                   float* envelopes, float* smallest) {
    if (compresses_pair(params, channels))
        return compress_pair_with(samples, frames, params, envelopes, smallest, [](auto) { return NoShelves{}; });
    const float startGain = params.makeupCurrent;
    float reachedGain = startGain;
    for (int c = 0; c < channels; ++c) {
        params.makeupCurrent = startGain;
        // A link width of 1: each channel has its own detector and gain.
        smallest[c] = dynamics_process(channels, samples + c, nullptr, params, envelopes[c], 0.0f, 1, frames, 0);
        reachedGain = params.makeupCurrent;
    }
    params.makeupCurrent = reachedGain;
}

bool dynamics_process_each_channel(float* samples, int frames, int channels, DynamicsParams& params,
                                   float* envelopes, float* smallest, const CompressorShelves& shelves) {
    if (!compresses_pair(params, channels)) return false;
    with_shelf_form(shelves.before[0], [&](auto in1) {
        with_shelf_form(shelves.before[1], [&](auto in2) {
            with_shelf_form(shelves.after[0], [&](auto out1) {
                with_shelf_form(shelves.after[1], [&](auto out2) {
                    compress_pair_with(samples, frames, params, envelopes, smallest, [&](auto form) {
                        using S = decltype(form);
                        AroundShelves<S, decltype(in1), decltype(in2), decltype(out1), decltype(out2)> around{
                            &shelves, in1, in2, out1, out2, {}};
                        around.load();
                        return around;
                    });
                });
            });
        });
    });
    return true;
}

void dynamics_finish_makeup(DynamicsParams& params) {
    gain_ramp_finish(params.makeupTarget, params.makeupCurrent);
}

void limiter_set_levels(LimiterParams& params, float drive, float threshold, float outputLevel) {
    params.drive = clamped_float(drive, 0.0f, 3.162278f);
    params.threshold = clamped_float(threshold, 0.031623f, 1.0f);
    params.outputLevel = clamped_float(outputLevel, 0.031623f, 1.0f);
    params.detectorScale = params.drive / params.threshold;
    params.outputScale = params.outputLevel / (params.threshold * kLimiterSumWeight);
}

void limiter_set_release(LimiterParams& params, float ms, float sampleRate) {
    params.releaseMs = clamped_float(ms, 1.0f, 4000.0f);
    const double samples = static_cast<double>(params.releaseMs) * static_cast<double>(sampleRate) / 1000.0;
    // A release that shrinks the remaining distance to 10 % after releaseMs.
    params.releaseCoef = samples > 0.0 ? static_cast<float>(std::pow(0.1, 1.0 / samples)) : 0.0f;
}

void limiter_reset(LimiterState& state) {
    std::memset(&state, 0, sizeof state);
    state.detector = 1.0f;
    for (float& v : state.max2) v = 1.0f;
    for (float& v : state.max4) v = 1.0f;
    for (float& v : state.max8) v = 1.0f;
    for (float& v : state.max16) v = 1.0f;
    for (float& v : state.max32) v = 1.0f;
    state.smoothedGain = 1.0f;
}

void limiter_lanes_reset(LimiterLanes& lanes, int lane) {
    if (lane < 0 || lane >= kDynamicsLanes) return;
    lanes.detector[lane] = 1.0f;
    for (auto& v : lanes.max2) v[lane] = 1.0f;
    for (auto& v : lanes.max4) v[lane] = 1.0f;
    for (auto& v : lanes.max8) v[lane] = 1.0f;
    for (auto& v : lanes.max16) v[lane] = 1.0f;
    for (auto& v : lanes.max32) v[lane] = 1.0f;
    for (int j = 0; j < kLimiterDelay; ++j) {
        lanes.ringA[j][lane] = lanes.ringB[j][lane] = 0.0;
        lanes.delay[j][0][lane] = lanes.delay[j][1][lane] = 0.0f;
    }
    lanes.runA[lane] = lanes.runB[lane] = lanes.resyncA[lane] = lanes.resyncB[lane] = 0.0;
    lanes.smoothedGain[lane] = 1.0f;
    // Every ring entry holds its starting value, so the lane's count can
    // start wherever the shared position stands: its own position is 0 there.
    lanes.offset[lane] = (kLimiterDelay - (lanes.position & kRingMask)) & kRingMask;
    lanes.threshold[lane] = 0.0f;
}

void limiter_process_lanes(LimiterLanes& lanes, const LimiterParams* const params[kDynamicsLanes], float* samples,
                           const float* side, int frames, int channels, float smallest[kDynamicsLanes]) {
    LimiterLaneSettings set;
    set.ramping = false;
    for (int l = 0; l < kDynamicsLanes; ++l) {
        const LimiterParams* p = params[l];
        const bool on = p != nullptr && p->off == 0;
        set.active[l] = on ? 1.0f : 0.0f;
        set.scale[l] = on ? p->detectorScale : 1.0f;
        set.outputScale[l] = on ? p->outputScale : 1.0f;
        set.release[l] = on ? p->releaseCoef : 0.0f;
        if (!on || lanes.threshold[l] == p->threshold) continue;
        // A lane restarted from silence has nothing a ramp could smooth.
        if (lanes.threshold[l] == 0.0f)
            lanes.threshold[l] = p->threshold;
        else
            set.ramping = true;
    }
    if (set.ramping)
        for (int l = 0; l < kDynamicsLanes; ++l) {
            const LimiterParams* p = set.active[l] != 0.0f ? params[l] : nullptr;
            set.drive[l] = p != nullptr ? p->drive : 1.0f;
            set.outputLevel[l] = p != nullptr ? p->outputLevel : 1.0f;
            set.targetThreshold[l] = p != nullptr ? p->threshold : 1.0f;
            set.threshold[l] = p != nullptr ? lanes.threshold[l] : 1.0f;
        }
    float result[kDynamicsLanes];
    if (simd::avx_path())
        limiter_lanes_run_avx(lanes, set, samples, side, frames, channels, result);
    else
        simd::run([&](auto form) {
            using S = decltype(form);
            limit_lanes_run<S, DoublePairs<S>, FramePairs<S>>(lanes, set, samples, side, frames, channels, result);
        });
    for (int l = 0; l < kDynamicsLanes; ++l) smallest[l] = set.active[l] != 0.0f ? result[l] : 1.0f;
    if (set.ramping)
        for (int l = 0; l < kDynamicsLanes; ++l)
            if (set.active[l] != 0.0f) lanes.threshold[l] = set.threshold[l];
}

float limiter_process(int channels, LimiterState& state, const LimiterParams& params, const float* input,
                      float* output, const float* sideChain, int frames) {
    if (params.off != 0) return 1.0f;
    const bool stereo = channels != 1;
    float result = 1.0f;
    simd::run([&](auto form) {
        using S = decltype(form);
        if (sideChain != nullptr)
            result = stereo ? limit<S, true, true>(state, params, input, output, sideChain, frames)
                            : limit<S, false, true>(state, params, input, output, sideChain, frames);
        else
            result = stereo ? limit<S, true, false>(state, params, input, output, sideChain, frames)
                            : limit<S, false, false>(state, params, input, output, sideChain, frames);
    });
    return result;
}

void clipper_process_lanes(const ClipperParams* const clippers[kDynamicsLanes], float* samples, int vectors) {
    simd::run([&](auto form) { clip_lanes<decltype(form)>(clippers, samples, vectors); });
}

void clipper_process(const ClipperParams& params, int stride, float* channel, int frames, int channels) {
    if (stride < 1 || frames <= 0 || channels <= 0) return;
    int count = frames * channels;
    if (stride == 1) {
        // Samples side by side: four at a time in the clippers' lanes, all
        // with this clipper (the lanes clip as clip() does).
        const ClipperParams* const same[kDynamicsLanes] = {&params, &params, &params, &params};
        const int vectors = count / kDynamicsLanes;
        clipper_process_lanes(same, channel, vectors);
        channel += kDynamicsLanes * vectors;
        count -= kDynamicsLanes * vectors;
    }
    if (params.hard == 1)
        clip<true>(params, stride, channel, count);
    else
        clip<false>(params, stride, channel, count);
}

void fade_out_apply(FadeState& fade, float* samples, int frames, int channels) {
    const int total = frames > 0 && channels > 0 ? frames * channels : 0;
    float g = fade.gain;
    int i = 0;
    while (g > 0.001f && i < total) {
        for (int c = 0; c < channels && i < total; ++c, ++i) {
            g = g - g * 0.001f;
            samples[i] = samples[i] * g;
        }
    }
    for (; i < total; ++i) samples[i] = 0.0f;
    fade.gain = g;
    if (g > 0.001f)
        fade.phase = kFadeOut;
    else if (fade.phase != kFadeSilentUntilGroup)
        fade.phase = kFadeSilent;
}

void crossfade_set_rate(Crossfade& fade, int sampleRate) {
    const auto length = static_cast<int>(std::lround(static_cast<double>(kCrossfadeMs) * sampleRate / 1000.0));
    const int32_t newLength = length > 1 ? length : 1;
    if (fade.length > 0 && fade.position > 0)
        fade.position = static_cast<int32_t>(static_cast<int64_t>(fade.position) * newLength / fade.length);
    fade.length = newLength;
}

void crossfade_wait(Crossfade& fade, int frames) {
    if (fade.position <= 0) fade.position = frames > 0 ? -frames : 0;
}

void crossfade_run(Crossfade& fade, bool toSecond, const float* first, float* second, int frames, int channels) {
    const int32_t length = fade.length;
    int32_t position = fade.position;
    for (int i = 0; i < frames; ++i) {
        position += toSecond ? 1 : -1;
        const float* in = first + i * channels;
        float* out = second + i * channels;
        if (position <= 0) {
            for (int c = 0; c < channels; ++c) out[c] = in[c];
        } else if (position < length) {
            const double turn = std::cos(3.141592653589793 * position / length);
            const auto firstWeight = static_cast<float>(0.5 + 0.5 * turn);
            const auto secondWeight = static_cast<float>(0.5 - 0.5 * turn);
            for (int c = 0; c < channels; ++c) out[c] = firstWeight * in[c] + secondWeight * out[c];
        }
    }
    fade.position = position;
}

double clock_ms() {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1000000.0;
}

void profile_stage_end(StageTimer& timer) {
    if (timer.enabled == 0) return;
    const float elapsed = static_cast<float>(clock_ms() - timer.startMs);
    // A clock stepped backwards would give a negative stage time; skip it
    // unless it is the first of a period.
    if (timer.count == 0 || elapsed >= 0.0f) {
        timer.totalMs += elapsed;
        timer.maxMs = larger(timer.maxMs, elapsed);
        timer.count += 1;
    }
    if (timer.count != timer.period) return;
    if (timer.result != nullptr) {
        const float meanMs = timer.totalMs / static_cast<float>(timer.count);
        const float blockMs = timer.sampleRate > 0
                                  ? static_cast<float>(timer.blockFrames) / static_cast<float>(timer.sampleRate) * 1000.0f
                                  : 0.0f;
        timer.result->meanMs = meanMs;
        timer.result->maxMs = timer.maxMs;
        timer.result->loadPercent = blockMs > 0.0f ? meanMs / blockMs * 100.0f : 0.0f;
    }
    timer.count = 0;
    timer.totalMs = 0.0f;
    timer.maxMs = 0.0f;
}
