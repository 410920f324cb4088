// The biquad bank's pass, as a template over the SIMD form: compiled once
// in filters.cpp for the plain and SSE2 forms and once in simd_avx.cpp for
// the AVX form. Internal to those two files.
#pragma once

#include "filters.h"

namespace {

// One pass of the bank: section k of every lane group over the run, the
// groups side by side so their recurrences overlap. The histories stay in
// registers for the run; the coefficients are read from the bank as the
// multiplications need them (the samples written might alias them, so the
// compiler keeps them in memory), which leaves the registers to the
// histories even with three groups.
template <class S, int Groups>
void bank_pass(BiquadBank& bank, int k, float* samples, int frames, int stride) {
    using F = typename S::F;
    constexpr int W = S::kFloats;
    F x1[Groups], x2[Groups], y1[Groups], y2[Groups];
    for (int g = 0; g < Groups; ++g) {
        const int lane = W * g;
        x1[g] = S::load(&bank.x1[k][lane]), x2[g] = S::load(&bank.x2[k][lane]);
        y1[g] = S::load(&bank.y1[k][lane]), y2[g] = S::load(&bank.y2[k][lane]);
    }
    const float* b0 = bank.b0[k];
    const float* b1 = bank.b1[k];
    const float* b2 = bank.b2[k];
    const float* a1 = bank.a1[k];
    const float* a2 = bank.a2[k];
    for (int i = 0; i < frames; ++i) {
        float* frame = samples + i * stride;
        for (int g = 0; g < Groups; ++g) {
            const int lane = W * g;
            const F x = S::load(frame + lane);
            // b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, summed left to right as biquad_step does.
            const F sum = S::add(S::add(S::mul(S::load(b0 + lane), x), S::mul(S::load(b1 + lane), x1[g])),
                                 S::mul(S::load(b2 + lane), x2[g]));
            const F y = S::sub(S::sub(sum, S::mul(S::load(a1 + lane), y1[g])), S::mul(S::load(a2 + lane), y2[g]));
            x2[g] = x1[g], x1[g] = x, y2[g] = y1[g], y1[g] = y;
            S::store(frame + lane, y);
        }
    }
    for (int g = 0; g < Groups; ++g) {
        const int lane = W * g;
        S::store(&bank.x1[k][lane], x1[g]), S::store(&bank.x2[k][lane], x2[g]);
        S::store(&bank.y1[k][lane], y1[g]), S::store(&bank.y2[k][lane], y2[g]);
    }
}

// Sections k .. k + Count - 1 of a single group of lanes in one pass, each
// taking the output of the one before it in the same frame: their
// recurrences overlap as the groups' do above, each section summed as
// biquad_step sums.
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

template <class S>
void bank_run(BiquadBank& bank, float* samples, int frames, int stride) {
    const int groups = (bank.lanes + S::kFloats - 1) / S::kFloats;
    for (int k = 0; k < bank.sections; ++k) {
        if (groups == 1 && k + 3 < bank.sections) {
            bank_pass_sections<S, 4>(bank, k, samples, frames, stride);
            k += 3;
        } else if (groups == 1 && k + 2 < bank.sections) {
            bank_pass_sections<S, 3>(bank, k, samples, frames, stride);
            k += 2;
        } else if (groups == 1 && k + 1 < bank.sections) {
            bank_pass_sections<S, 2>(bank, k++, samples, frames, stride);
        } else if (groups == 1) bank_pass<S, 1>(bank, k, samples, frames, stride);
        else if (groups == 2) bank_pass<S, 2>(bank, k, samples, frames, stride);
        else if (groups == 3) bank_pass<S, 3>(bank, k, samples, frames, stride);
        else bank_pass<S, 4>(bank, k, samples, frames, stride);
    }
}

}  // namespace
