// The peaking cascade's run, as a template over the SIMD form: compiled once
// in filters.cpp for the plain and SSE2 forms and once in simd_avx.cpp for
// the AVX form. Internal to those two files.
#pragma once

#include <type_traits>

#include "each_index.h"
#include "filters.h"

namespace {

// The lanes whose section has its frame in the run, where the vector's
// first section works on frame `first`: for two sections to a vector the
// two tests made in integers, for more each lane's frame compared in float
// (exact for frame numbers) and the two masks joined bit by bit.
template <class S, int Skew>
typename S::F lanes_that_move(int first, int frames) {
    using F = typename S::F;
    if constexpr (S::kFloats == 4) {
        const int second = first - Skew;
        const bool low = first >= 0 && first < frames, high = second >= 0 && second < frames;
        return S::mask(low, low, high, high);
    } else {
        static constexpr float kPairOffsets[8] = {0, 0, Skew, Skew, 2 * Skew, 2 * Skew, 3 * Skew, 3 * Skew};
        const F frame = S::sub(S::set1(static_cast<float>(first)), S::load(kPairOffsets));
        const F started = S::less_equal(S::set1(0.0f), frame);
        return S::both(started, S::less(frame, S::set1(static_cast<float>(frames))));
    }
}

// Iteration i of the skewed cascade: section k works on frame i - Skew k,
// so it takes the output the section before it gave Skew iterations
// earlier. outputs[i % Skew] holds what the vectors gave at iteration
// i - Skew; vector v takes its input from the vector before it (or, for the
// first, frame i) and from itself as they stood then. With a skew of two a
// section's output is needed only two iterations later, so the chains of
// consecutive iterations overlap instead of each waiting for the one before;
// that pays where the registers hold the histories and both sets of outputs.
// Only the lanes whose frame lies in the run move their histories (all of
// them in the middle of the run, when Edges is off). At the edges a vector
// with none of its frames in the run is not computed at all: its output
// would only reach lanes that do not move either, so while the cascade fills
// and drains it costs about half the full steps. The vectors go from the
// last down: each reads the output of the vector before it, then replaces
// its own, so no second set of outputs sits in the registers; they are
// indexed by constants (each_index), so they stay in registers. Always
// inlined: called apart, the histories and outputs it takes by reference
// would live in memory for the whole run.
template <class S, int Vectors, int Skew, int Slot, bool Edges>
[[gnu::always_inline]] inline void cascade_step(const CascadeLanes& c, typename S::F (&h)[Vectors][4], typename S::F (&outputs)[Skew][Vectors],
                  typename S::F input, int i, int frames) {
    using F = typename S::F;
    constexpr int kPairs = S::kFloats / 2;  // sections per vector
    F(&earlier)[Vectors] = outputs[Slot];
    each_index<Vectors, true>([&](auto vector) {
        constexpr int v = decltype(vector)::value;
        const int first = i - Skew * kPairs * v;  // the frame of the vector's first section
        const int lastOfVector = first - Skew * (kPairs - 1);
        if (Edges && (first < 0 || lastOfVector >= frames)) return;
        const F k1 = S::load(c.k1[kPairs * v]), k2 = S::load(c.k2[kPairs * v]);
        F x;
        if constexpr (v == 0)
            x = S::shift_in_pair(input, earlier[0]);
        else
            x = S::shift_in_pair(earlier[v - 1], earlier[v]);
        // k2 x + k1 x1 + x2 - k1 y1 - k2 y2, summed left to right as the section does.
        const F ap = S::sub(S::sub(S::add(S::add(S::mul(k2, x), S::mul(k1, h[v][0])), h[v][1]), S::mul(k1, h[v][2])),
                            S::mul(k2, h[v][3]));
        earlier[v] = S::add(S::mul(S::load(c.direct[kPairs * v]), x), S::mul(S::load(c.allpass[kPairs * v]), ap));
        if (Edges) {
            const F moves = lanes_that_move<S, Skew>(first, frames);
            h[v][1] = S::select(moves, h[v][0], h[v][1]), h[v][0] = S::select(moves, x, h[v][0]);
            h[v][3] = S::select(moves, h[v][2], h[v][3]), h[v][2] = S::select(moves, ap, h[v][2]);
        } else {
            h[v][1] = h[v][0], h[v][0] = x, h[v][3] = h[v][2], h[v][2] = ap;
        }
    });
}

template <class S, int Vectors, int Skew>
void cascade_run(CascadeLanes& c, float* samples, int frames) {
    static_assert(Skew == 1 || Skew == 2, "the middle loop takes the slots in turn for these");
    using F = typename S::F;
    constexpr int kPairs = S::kFloats / 2;
    F h[Vectors][4], outputs[Skew][Vectors];
    for (int v = 0; v < Vectors; ++v) {
        h[v][0] = S::load(c.x1[kPairs * v]), h[v][1] = S::load(c.x2[kPairs * v]);
        h[v][2] = S::load(c.y1[kPairs * v]), h[v][3] = S::load(c.y2[kPairs * v]);
        for (int s = 0; s < Skew; ++s) outputs[s][v] = S::set1(0.0f);
    }
    const int last = c.sections - 1;
    const int lag = Skew * last;  // the last section finishes frame i - lag
    const int iterations = frames + lag;
    // One iteration, its slot known at compile time so the outputs stay in
    // registers. This and edge_step are always inlined: one step called
    // apart would take the address of the histories and outputs, and keep
    // them in memory through the middle loop too.
    auto step = [&](auto slot, auto edges, int i) __attribute__((always_inline)) {
        constexpr int kSlot = decltype(slot)::value;
        constexpr bool kEdges = decltype(edges)::value;
        const F input = !kEdges || i < frames ? S::load_pair_twice(samples + 2 * i) : S::set1(0.0f);
        cascade_step<S, Vectors, Skew, kSlot, kEdges>(c, h, outputs, input, i, frames);
        // The last section is in the last vector; indexed at compile time,
        // the outputs stay in registers instead of an array in memory.
        if (!kEdges || i >= lag) S::store_pair(samples + 2 * (i - lag), outputs[kSlot][Vectors - 1], last % kPairs);
    };
    using First = std::integral_constant<int, 0>;
    using Second = std::integral_constant<int, Skew - 1>;
    auto edge_step = [&](int i) __attribute__((always_inline)) {
        if (i % Skew == 0)
            step(First{}, std::true_type{}, i);
        else
            step(Second{}, std::true_type{}, i);
    };
    // Filling, the middle where every section has its frame, draining: three
    // loops, so the middle one runs without a test per frame. The middle
    // starts at a multiple of the skew, so its slots go round in order.
    const int filled = lag < frames ? lag : frames;
    int i = 0;
    for (; i < filled; ++i) edge_step(i);
    if constexpr (Skew == 1) {
        for (; i < frames; ++i) step(First{}, std::false_type{}, i);
    } else {
        for (; i + 1 < frames; i += 2) {
            step(First{}, std::false_type{}, i);
            step(Second{}, std::false_type{}, i + 1);
        }
        if (i < frames) step(First{}, std::false_type{}, i++);
    }
    for (; i < iterations; ++i) edge_step(i);
    for (int v = 0; v < Vectors; ++v) {
        S::store(c.x1[kPairs * v], h[v][0]), S::store(c.x2[kPairs * v], h[v][1]);
        S::store(c.y1[kPairs * v], h[v][2]), S::store(c.y2[kPairs * v], h[v][3]);
    }
}

}  // namespace
