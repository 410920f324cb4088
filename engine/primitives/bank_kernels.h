// The biquad bank's pass, as a template over the SIMD form: compiled once
// in filters.cpp for the plain and SSE2 forms and once in simd_avx.cpp for
// the AVX form. Internal to those two files.
#pragma once

#include <cstring>
#include <type_traits>

#include "each_index.h"
#include "filters.h"

namespace {

// One pass of the bank: section k of every lane group over the run, the
// groups side by side so their recurrences overlap. The histories, their
// groups indexed by constants, stay in registers for the run; the
// coefficients are read from the bank as the multiplications need them
// (the samples written might alias them, so the compiler keeps them in
// memory), which leaves the registers to the histories even with three
// groups.
template <class S, int Groups>
void bank_pass(BiquadBank& bank, int k, float* samples, int frames, int stride) {
    using F = typename S::F;
    constexpr int W = S::kFloats;
    F x1[Groups], x2[Groups], y1[Groups], y2[Groups];
    each_index<Groups>([&](auto g) {
        const int lane = W * g;
        x1[g] = S::load(&bank.x1[k][lane]), x2[g] = S::load(&bank.x2[k][lane]);
        y1[g] = S::load(&bank.y1[k][lane]), y2[g] = S::load(&bank.y2[k][lane]);
    });
    const float* b0 = bank.b0[k];
    const float* b1 = bank.b1[k];
    const float* b2 = bank.b2[k];
    const float* a1 = bank.a1[k];
    const float* a2 = bank.a2[k];
    for (int i = 0; i < frames; ++i) {
        float* frame = samples + i * stride;
        each_index<Groups>([&](auto g) {
            const int lane = W * g;
            const F x = S::load(frame + lane);
            // b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, summed left to right as biquad_step does.
            const F sum = S::add(S::add(S::mul(S::load(b0 + lane), x), S::mul(S::load(b1 + lane), x1[g])),
                                 S::mul(S::load(b2 + lane), x2[g]));
            const F y = S::sub(S::sub(sum, S::mul(S::load(a1 + lane), y1[g])), S::mul(S::load(a2 + lane), y2[g]));
            x2[g] = x1[g], x1[g] = x, y2[g] = y1[g], y1[g] = y;
            S::store(frame + lane, y);
        });
    }
    each_index<Groups>([&](auto g) {
        const int lane = W * g;
        S::store(&bank.x1[k][lane], x1[g]), S::store(&bank.x2[k][lane], x2[g]);
        S::store(&bank.y1[k][lane], y1[g]), S::store(&bank.y2[k][lane], y2[g]);
    });
}

// Sections k .. k + Count - 1 of a single group of lanes in one pass, each
// taking the output of the one before it in the same frame, each with its
// own histories: the general form, which the chained pass below starts with
// where its shortcut does not hold yet.
template <class S, int Count>
void bank_pass_sections(BiquadBank& bank, int k, float* samples, int frames, int stride) {
    using F = typename S::F;
    F x1[Count], x2[Count], y1[Count], y2[Count];
    for (int j = 0; j < Count; ++j) {
        x1[j] = S::load(bank.x1[k + j]), x2[j] = S::load(bank.x2[k + j]);
        y1[j] = S::load(bank.y1[k + j]), y2[j] = S::load(bank.y2[k + j]);
    }
    for (int i = 0; i < frames; ++i) {
        float* frame = samples + i * stride;
        F x = S::load(frame);
        for (int j = 0; j < Count; ++j) {
            const F sum = S::add(S::add(S::mul(S::load(bank.b0[k + j]), x), S::mul(S::load(bank.b1[k + j]), x1[j])),
                                 S::mul(S::load(bank.b2[k + j]), x2[j]));
            const F y = S::sub(S::sub(sum, S::mul(S::load(bank.a1[k + j]), y1[j])),
                               S::mul(S::load(bank.a2[k + j]), y2[j]));
            x2[j] = x1[j], x1[j] = x, y2[j] = y1[j], y1[j] = y;
            x = y;
        }
        S::store(frame, x);
    }
    for (int j = 0; j < Count; ++j) {
        S::store(bank.x1[k + j], x1[j]), S::store(bank.x2[k + j], x2[j]);
        S::store(bank.y1[k + j], y1[j]), S::store(bank.y2[k + j], y2[j]);
    }
}

// The coefficients of a pass's sections, copied beside the loop: read from
// the bank, every row would take an address register of its own, more than
// there are, and the loop would spill them.
template <class S, int Count>
struct PassCoefficients {
    using F = typename S::F;
    alignas(32) float b0[Count][S::kFloats], b1[Count][S::kFloats], b2[Count][S::kFloats];
    alignas(32) float a1[Count][S::kFloats], a2[Count][S::kFloats];

    PassCoefficients(const BiquadBank& bank, int k) {
        for (int j = 0; j < Count; ++j)
            for (int l = 0; l < S::kFloats; ++l) {
                b0[j][l] = bank.b0[k + j][l], b1[j][l] = bank.b1[k + j][l], b2[j][l] = bank.b2[k + j][l];
                a1[j][l] = bank.a1[k + j][l], a2[j][l] = bank.a2[k + j][l];
            }
    }

    // Section j's output: b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, summed left
    // to right as biquad_step does.
    F output(int j, F x, F x1, F x2, F y1, F y2) const {
        const F sum = S::add(S::add(S::mul(S::load(b0[j]), x), S::mul(S::load(b1[j]), x1)), S::mul(S::load(b2[j]), x2));
        return S::sub(S::sub(sum, S::mul(S::load(a1[j]), y1)), S::mul(S::load(a2[j]), y2));
    }
};

// In a chain every section's inputs are the outputs of the section before
// it, so its input history is that section's output history, bit for bit,
// once two frames have gone through the chain (a history put back from
// elsewhere, such as a stage that sat out, may not match before that).
template <class S, int Count>
bool inputs_follow_outputs(const BiquadBank& bank, int k) {
    const size_t bytes = sizeof(float) * S::kFloats;
    for (int j = 1; j < Count; ++j)
        if (std::memcmp(bank.x1[k + j], bank.y1[k + j - 1], bytes) != 0 ||
            std::memcmp(bank.x2[k + j], bank.y2[k + j - 1], bytes) != 0)
            return false;
    return true;
}

// The chained pass proper, where inputs_follow_outputs holds. Skewed:
// while section 0 takes frame i, section j works on frame i - j with the
// output section j - 1 gave a step earlier, so within a step the sections
// wait only on their own past and run side by side. The histories are
// kept once: each section's last three outputs (the third is the second
// input history of the section after it) and the first section's inputs.
// The sections of a step go from the last to the first, so each reads the
// outputs of the one before it as they stood before that one moves on.
template <class S, int Count>
void bank_pass_chained(BiquadBank& bank, int k, float* samples, int frames, int stride) {
    using F = typename S::F;
    const PassCoefficients<S, Count> c(bank, k);
    F x1 = S::load(bank.x1[k]), x2 = S::load(bank.x2[k]);
    F y1[Count], y2[Count], y3[Count];
    each_index<Count>([&](auto j) {
        y1[j] = S::load(bank.y1[k + j]), y2[j] = S::load(bank.y2[k + j]), y3[j] = y2[j];
    });
    // At the edges a section whose frame lies outside the run waits.
    auto step = [&](int i, auto edges) {
        each_index<Count, true>([&](auto section) {
            constexpr int j = decltype(section)::value;
            const int frame = i - j;
            if (decltype(edges)::value && (frame < 0 || frame >= frames)) return;
            F y;
            if constexpr (j == 0) {
                const F x = S::load(samples + frame * stride);
                y = c.output(0, x, x1, x2, y1[0], y2[0]);
                x2 = x1, x1 = x;
            } else {
                y = c.output(j, y1[j - 1], y2[j - 1], y3[j - 1], y1[j], y2[j]);
            }
            y3[j] = y2[j], y2[j] = y1[j], y1[j] = y;
            if constexpr (j == Count - 1) S::store(samples + frame * stride, y);
        });
    };
    // Filling, the middle where every section has its frame, draining.
    const int lag = Count - 1;  // the last section finishes frame i - lag
    const int filled = lag < frames ? lag : frames;
    int i = 0;
    for (; i < filled; ++i) step(i, std::true_type{});
    for (; i < frames; ++i) step(i, std::false_type{});
    for (; i < frames + lag; ++i) step(i, std::true_type{});
    S::store(bank.x1[k], x1), S::store(bank.x2[k], x2);
    each_index<Count>([&](auto j) {
        S::store(bank.y1[k + j], y1[j]), S::store(bank.y2[k + j], y2[j]);
        if constexpr (j > 0) S::store(bank.x1[k + j], y1[j - 1]), S::store(bank.x2[k + j], y2[j - 1]);
    });
}

// Sections k .. k + Count - 1 of a single group of lanes: chained, after
// the first two frames in the general form where the histories do not
// follow each other yet.
template <class S, int Count>
void bank_pass_chain(BiquadBank& bank, int k, float* samples, int frames, int stride) {
    if (!inputs_follow_outputs<S, Count>(bank, k)) {
        const int apart = frames < 2 ? frames : 2;
        bank_pass_sections<S, Count>(bank, k, samples, apart, stride);
        samples += apart * stride, frames -= apart;
        if (frames == 0) return;
    }
    bank_pass_chained<S, Count>(bank, k, samples, frames, stride);
}

template <class S>
void bank_run(BiquadBank& bank, float* samples, int frames, int stride) {
    const int groups = (bank.lanes + S::kFloats - 1) / S::kFloats;
    if (groups == 1) {
        // Four sections to a pass; five as three and two, as a pass of five
        // holds more histories than there are registers, and a fifth
        // section on its own would only wait on its own recurrence.
        for (int k = 0; k < bank.sections;) {
            const int left = bank.sections - k;
            const int count = left == 5 ? 3 : (left < 4 ? left : 4);
            switch (count) {
            case 1: bank_pass_chain<S, 1>(bank, k, samples, frames, stride); break;
            case 2: bank_pass_chain<S, 2>(bank, k, samples, frames, stride); break;
            case 3: bank_pass_chain<S, 3>(bank, k, samples, frames, stride); break;
            default: bank_pass_chain<S, 4>(bank, k, samples, frames, stride); break;
            }
            k += count;
        }
        return;
    }
    // A bank's lanes make at most two groups of eight, or four of four.
    constexpr int kMostGroups = kBankLanes / S::kFloats;
    for (int k = 0; k < bank.sections; ++k) {
        if (groups == 2) {
            bank_pass<S, 2>(bank, k, samples, frames, stride);
        } else if constexpr (kMostGroups > 2) {
            if (groups == 3) bank_pass<S, 3>(bank, k, samples, frames, stride);
            else bank_pass<S, 4>(bank, k, samples, frames, stride);
        }
    }
}

}  // namespace
