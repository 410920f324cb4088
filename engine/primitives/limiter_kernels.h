// The limiters side by side (limiter_process_lanes), as a template over the
// SIMD forms: compiled in dynamics.cpp for the plain and SSE2 forms and in
// simd_avx.cpp for the AVX form, whose one vector holds the four lanes'
// moving sums in double precision where the others take two. Internal to
// those two files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "dynamics.h"

// The four lanes' settings as limiter_process_lanes gathers them for a run.
// A lane that sits out has scales of 1 and no release.
struct LimiterLaneSettings {
    float scale[kDynamicsLanes], outputScale[kDynamicsLanes], release[kDynamicsLanes], active[kDynamicsLanes];
    bool ramping;  // some lane's threshold is away from its settings'
    // Only while ramping: where each lane's threshold is (moved on by the
    // run) and where it goes, and the drive and output level that make the
    // scales from it; a lane that sits out rests at 1.
    float threshold[kDynamicsLanes], targetThreshold[kDynamicsLanes];
    float drive[kDynamicsLanes], outputLevel[kDynamicsLanes];
};

namespace {

// Limiter outputs stay just inside full scale.
constexpr float kLimiterCeiling = 0.99996f;
// The two moving sums weigh 38 x 27 gain values.
constexpr float kLimiterSumWeight = 1026.0f;
constexpr float kLimiterInverseWeight = 0.0009746589f;
constexpr int kRunALength = 38;
constexpr int kRunBLength = 27;
constexpr int kRingMask = kLimiterDelay - 1;

// Four doubles as two vectors of two, for the forms whose vectors hold two
// (lanes 0, 1 and lanes 2, 3).
template <class S>
struct DoublePairs {
    using F4 = typename S::F4;
    using D2 = typename S::D2;
    struct Q {
        D2 low, high;
    };
    static Q load(const double* p) { return {S::load(p), S::load(p + 2)}; }
    static void store(double* p, Q a) { S::store(p, a.low), S::store(p + 2, a.high); }
    static Q set1(double x) { return {S::set1(x), S::set1(x)}; }
    static Q add(Q a, Q b) { return {S::add(a.low, b.low), S::add(a.high, b.high)}; }
    static Q sub(Q a, Q b) { return {S::sub(a.low, b.low), S::sub(a.high, b.high)}; }
    static Q mul(Q a, Q b) { return {S::mul(a.low, b.low), S::mul(a.high, b.high)}; }
    static Q widen(F4 a) { return {S::widen_low(a), S::widen_high(a)}; }
    static F4 narrow(Q a) { return S::narrow(a.low, a.high); }
    // A float mask's lanes as a mask of doubles.
    static Q mask(F4 m) { return {S::mask_low(m), S::mask_high(m)}; }
    static Q select(Q m, Q a, Q b) { return {S::select(m.low, a.low, b.low), S::select(m.high, a.high, b.high)}; }
};

// Two frames of the four lanes side by side, for the detector, where no
// frame waits on the one before: two vectors of four for the forms whose
// vectors hold four (AVX has one vector of eight for them).
template <class S>
struct FramePairs {
    using F4 = typename S::F4;
    struct P {
        F4 first, second;
    };
    // The two frames of four floats each at p.
    static P load(const float* p) { return {S::load(p), S::load(p + 4)}; }
    static void store(float* p, P a) { S::store(p, a.first), S::store(p + 4, a.second); }
    // Two stereo frames of (left lanes, right lanes) at p: each frame's left
    // lanes, and each frame's right lanes.
    static P left(const float* p) { return {S::load(p), S::load(p + 8)}; }
    static P right(const float* p) { return {S::load(p + 4), S::load(p + 12)}; }
    static P set1(float x) { return {S::set1(x), S::set1(x)}; }
    // The four floats at p for both frames.
    static P load_twice(const float* p) { return {S::load(p), S::load(p)}; }
    static P mul(P a, P b) { return {S::mul(a.first, b.first), S::mul(a.second, b.second)}; }
    static P div(P a, P b) { return {S::div(a.first, b.first), S::div(a.second, b.second)}; }
    static P max(P a, P b) { return {S::max(a.first, b.first), S::max(a.second, b.second)}; }
    static P abs(P a) { return {S::abs(a.first), S::abs(a.second)}; }
    // Each frame's predecessor: `earlier` for the first, the first for the second.
    static P after(F4 earlier, P a) { return {earlier, a.first}; }
    static F4 second(P a) { return a.second; }
};

// The shared ring positions at which some lane's own position starts a lap
// or ends one of the two moving sums (bit p for position p).
inline uint64_t lane_resync_positions(const LimiterLanes& st) {
    uint64_t positions = 0;
    for (int l = 0; l < kDynamicsLanes; ++l)
        for (int own : {0, kRunALength - 1, kRunBLength - 1})
            positions |= uint64_t{1} << ((own - st.offset[l] + kLimiterDelay) & kRingMask);
    return positions;
}

// limit() for four lanes at once, the moving sums of the four lanes in
// double precision through the form Q. The rings are read and written at
// the shared position. A stretch of frames runs in two passes: first each
// frame's gain from the largest detector value of the last 64 frames (no
// frame waits on the one before, so two frames go at a time through the
// form P), then the smoothing, the sums and the output, which do; the
// frames at which a lane's own position resynchronises a sum are run apart
// from the others, so the rest carry no lane masks.
//
// While a threshold ramps, each frame's scales come from the threshold the
// ramp has reached at that frame (worked out for a stretch before its
// passes), in the same operations limiter_set_levels makes them with, so the
// ramp ends on the very scales a lane at rest uses.
template <class S, class Q, class P, bool Stereo, bool AllActive, bool Ramping>
void limit_lanes(LimiterLanes& st, LimiterLaneSettings& set, float* samples, const float* side, int frames,
                 float* smallest) {
    using F4 = typename S::F4;
    using D4 = typename Q::Q;
    constexpr int width = Stereo ? 8 : 4;
    const F4 one = S::set1(1.0f), zero = S::set1(0.0f);
    const F4 ceiling = S::set1(kLimiterCeiling), floor = S::set1(-kLimiterCeiling);
    const D4 inverseWeight = Q::set1(static_cast<double>(kLimiterInverseWeight)), zeroD = Q::set1(0.0);
    const F4 detectorScale = S::load(set.scale), release = S::load(set.release);
    const F4 active = S::greater(S::load(set.active), zero);
    const D4 outputScaleD = Q::widen(S::load(set.outputScale));
    F4 threshold = Ramping ? S::load(set.threshold) : one;
    const F4 targetThreshold = Ramping ? S::load(set.targetThreshold) : one;
    const F4 drive = Ramping ? S::load(set.drive) : one, outputLevel = Ramping ? S::load(set.outputLevel) : one;
    const F4 sumWeight = S::set1(kLimiterSumWeight);
    // Each frame's scales of a stretch while the threshold ramps.
    constexpr int kRampFrames = Ramping ? kLimiterDelay : 1;
    alignas(32) float rampScales[kRampFrames][kDynamicsLanes], rampOutputScales[kRampFrames][kDynamicsLanes];
    auto ramp_scales = [&](int n) {
        for (int j = 0; j < n; ++j) {
            const F4 t = gain_ramp_next_lanes<S>(threshold, targetThreshold);
            S::store(rampScales[j], S::div(drive, t));
            S::store(rampOutputScales[j], S::div(outputLevel, S::mul(t, sumWeight)));
        }
    };
    F4 detector = S::load(st.detector), smoothed = S::load(st.smoothedGain);
    D4 runA = Q::load(st.runA), runB = Q::load(st.runB);
    D4 resyncA = Q::load(st.resyncA), resyncB = Q::load(st.resyncB);
    const uint64_t resyncs = lane_resync_positions(st);
    F4 result = one;
    int p = st.position & kRingMask;
    alignas(16) float gains[kLimiterDelay][kDynamicsLanes];

    // Each ring of partial maxima doubles the span: the largest value over
    // the span so far and the one stored a span ago, for one frame at ring
    // position q through the form S, or for two from an even q through P,
    // each ring holding their two places side by side.
    auto through_rings = [&](auto form, int q, auto m) {
        using V = decltype(form);
        auto double_span = [](float* slot, decltype(m) value) {
            const auto wider = V::max(value, V::load(slot));
            V::store(slot, value);
            return wider;
        };
        m = double_span(st.max2[q & 1], m);
        m = double_span(st.max4[q & 3], m);
        m = double_span(st.max8[q & 7], m);
        m = double_span(st.max16[q & 15], m);
        return double_span(st.max32[q & 31], m);
    };
    // The gain the detector asks for at frame i, ring position q.
    auto detect = [&](int i, int q, F4 scale) {
        const float* k = (side != nullptr ? side : samples) + i * width;
        // larger(a, b) is max(b, a): the same choice, NaN included.
        const F4 level = Stereo ? S::max(S::abs(S::load(k + 4)), S::abs(S::load(k))) : S::abs(S::load(k));
        const F4 d = S::max(S::mul(scale, level), one);
        const F4 m = S::max(d, detector);
        detector = d;
        return S::div(one, through_rings(S{}, q, m));
    };
    // The same for frames i and i + 1 at an even position q.
    using Two = typename P::P;
    const Two onePair = P::set1(1.0f), detectorScalePair = P::load_twice(set.scale);
    auto detect_two = [&](int i, int q, Two scale) {
        const float* k = (side != nullptr ? side : samples) + i * width;
        const Two level = Stereo ? P::max(P::abs(P::right(k)), P::abs(P::left(k))) : P::abs(P::load(k));
        const Two d = P::max(P::mul(scale, level), onePair);
        const Two m = P::max(d, P::after(detector, d));
        detector = P::second(d);
        return P::div(onePair, through_rings(P{}, q, m));
    };

    // The smoothing, the sums and the output at frame i, ring position p.
    auto limit_frame = [&](int i, F4 g, D4 outputScale, auto resyncing) {
        smoothed = S::select(S::less_equal(g, smoothed), g, S::add(g, S::mul(S::sub(smoothed, g), release)));

        // Where a lane's own position starts a lap or ends a sum.
        D4 startsLap{}, endsA{}, endsB{};
        if constexpr (decltype(resyncing)::value) {
            bool at[3][kDynamicsLanes];
            for (int l = 0; l < kDynamicsLanes; ++l) {
                const int own = (p + st.offset[l]) & kRingMask;
                at[0][l] = own == 0, at[1][l] = own == kRunALength - 1, at[2][l] = own == kRunBLength - 1;
            }
            startsLap = Q::mask(S::mask(at[0][0], at[0][1], at[0][2], at[0][3]));
            endsA = Q::mask(S::mask(at[1][0], at[1][1], at[1][2], at[1][3]));
            endsB = Q::mask(S::mask(at[2][0], at[2][1], at[2][2], at[2][3]));
        }
        const D4 smoothedD = Q::widen(smoothed);
        const double* leavingA = st.ringA[(p + kLimiterDelay - kRunALength) & kRingMask];
        const double* leavingB = st.ringB[(p + kLimiterDelay - kRunBLength) & kRingMask];
        if constexpr (decltype(resyncing)::value) {
            resyncA = Q::select(startsLap, zeroD, resyncA);
            resyncB = Q::select(startsLap, zeroD, resyncB);
        }
        resyncA = Q::add(resyncA, smoothedD);
        runA = Q::add(Q::sub(runA, Q::load(leavingA)), smoothedD);
        Q::store(st.ringA[p], smoothedD);
        if constexpr (decltype(resyncing)::value)
            runA = Q::select(endsA, resyncA, runA);

        const F4 outGain = Q::narrow(Q::mul(runB, outputScale));

        runB = Q::add(Q::sub(runB, Q::load(leavingB)), runA);
        resyncB = Q::add(resyncB, runA);
        Q::store(st.ringB[p], runA);
        if constexpr (decltype(resyncing)::value)
            runB = Q::select(endsB, resyncB, runB);

        float* s = samples + i * width;
        for (int c = 0; c < (Stereo ? 2 : 1); ++c) {
            const F4 in = S::load(s + 4 * c), delayed = S::load(st.delay[p][c]);
            S::store(st.delay[p][c], in);
            // max(floor, y) is y < floor ? floor : y, and min(ceiling, that)
            // y > ceiling ? ceiling : that: the limiter's clamp, NaN kept.
            const F4 out = S::min(ceiling, S::max(floor, S::mul(outGain, delayed)));
            S::store(s + 4 * c, AllActive ? out : S::select(active, out, in));
        }
        p = (p + 1) & kRingMask;

        const F4 gainNow = Q::narrow(Q::mul(runB, inverseWeight));
        result = S::select(S::not_equal(gainNow, zero), S::min(gainNow, result), result);
    };

    auto scale_at = [&](int j) { return Ramping ? S::load(rampScales[j]) : detectorScale; };
    auto scales_at = [&](int j) { return Ramping ? P::load(rampScales[j]) : detectorScalePair; };
    auto output_scale_at = [&](int j) { return Ramping ? Q::widen(S::load(rampOutputScales[j])) : outputScaleD; };
    for (int start = 0; start < frames; start += kLimiterDelay) {
        const int n = std::min(kLimiterDelay, frames - start);
        if (Ramping) ramp_scales(n);
        // One frame alone where the stretch starts at an odd position or
        // ends on one, the rest two at a time.
        int f = 0;
        if ((p & 1) != 0) S::store(gains[f], detect(start + f, p + f, scale_at(f))), ++f;
        for (; f + 1 < n; f += 2) P::store(gains[f], detect_two(start + f, p + f, scales_at(f)));
        if (f < n) S::store(gains[f], detect(start + f, p + f, scale_at(f)));
        for (int j = 0; j < n;) {
            // Plain frames up to the next resynchronising position, then that one.
            const uint64_t ahead = resyncs >> p | resyncs << ((kLimiterDelay - p) & kRingMask);
            for (const int end = j + std::min(__builtin_ctzll(ahead), n - j); j < end; ++j)
                limit_frame(start + j, S::load(gains[j]), output_scale_at(j), std::false_type{});
            if (j < n) {
                limit_frame(start + j, S::load(gains[j]), output_scale_at(j), std::true_type{});
                ++j;
            }
        }
    }
    if (Ramping) S::store(set.threshold, threshold);
    S::store(st.detector, detector), S::store(st.smoothedGain, smoothed);
    Q::store(st.runA, runA), Q::store(st.runB, runB);
    Q::store(st.resyncA, resyncA), Q::store(st.resyncB, resyncB);
    st.position = p;
    S::store(smallest, result);
}

// The limiters of limiter_process_lanes in the form S with the doubles of
// the form Q, from the lanes' settings as that function gathers them.
template <class S, class Q, class P>
void limit_lanes_run(LimiterLanes& st, LimiterLaneSettings& set, float* samples, const float* side, int frames,
                     int channels, float* smallest) {
    const float* active = set.active;
    const bool all = active[0] != 0.0f && active[1] != 0.0f && active[2] != 0.0f && active[3] != 0.0f;
    auto run = [&](auto stereo, auto allActive, auto ramping) {
        limit_lanes<S, Q, P, decltype(stereo)::value, decltype(allActive)::value, decltype(ramping)::value>(
            st, set, samples, side, frames, smallest);
    };
    auto run_ramping = [&](auto stereo, auto allActive) {
        if (set.ramping)
            run(stereo, allActive, std::true_type{});
        else
            run(stereo, allActive, std::false_type{});
    };
    if (channels == 2 && all)
        run_ramping(std::true_type{}, std::true_type{});
    else if (channels == 2)
        run_ramping(std::true_type{}, std::false_type{});
    else if (all)
        run_ramping(std::false_type{}, std::true_type{});
    else
        run_ramping(std::false_type{}, std::false_type{});
}

}  // namespace
