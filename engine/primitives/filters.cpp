#include "filters.h"

#include <cmath>
#include <cstdint>

#include "bank_kernels.h"
#include "cascade_kernels.h"
#include "simd.h"
#include "simd_avx.h"

namespace {

// The designs work with single-precision angles and this value of pi.
constexpr float kPi = 3.1415927f;
// How far a Butterworth section's gain in its pass band may stray from unity
// (0.005 dB): a Linkwitz-Riley filter, two sections, stays within 0.01 dB.
constexpr double kPassBandSlack = 5.8e-4;

void apply_peaking_gain_now(PeakingFilter& filter, float gain) {
    filter.currentGain = gain;
    filter.gainStep = 0.0f;
    filter.directMix = (1.0f + gain) / 2.0f;
    filter.allpassMix = (1.0f - gain) / 2.0f;
}

// The ramp's step before a frame, landing exactly on the target; the mixes
// follow the gain.
inline void advance_peaking_ramp(PeakingFilter& filter) {
    filter.currentGain += filter.gainStep;
    const bool passedUp = filter.gainStep > 0.0f && filter.currentGain >= filter.targetGain;
    const bool passedDown = filter.gainStep < 0.0f && filter.currentGain <= filter.targetGain;
    if (passedUp || passedDown) {
        filter.currentGain = filter.targetGain;
        filter.gainStep = 0.0f;
    }
    filter.directMix = (1.0f + filter.currentGain) / 2.0f;
    filter.allpassMix = (1.0f - filter.currentGain) / 2.0f;
}

// The Regalia-Mitra section at a fixed mix: one sample of one channel.
struct PeakingStep {
    float k1, k2, direct, allpass;

    float step(BiquadHistory& h, float x) const {
        const float ap = k2 * x + k1 * h.x1 + h.x2 - k1 * h.y1 - k2 * h.y2;
        h.x2 = h.x1;
        h.x1 = x;
        h.y2 = h.y1;
        h.y1 = ap;
        return direct * x + allpass * ap;
    }
};

PeakingStep peaking_step(const PeakingFilter& filter) {
    return PeakingStep{filter.k1, filter.k2, filter.directMix, filter.allpassMix};
}

// Runs `filter` (a per-sample filter with one history per channel) over every
// channel of an interleaved run, the channels of a frame side by side, so
// the independent recurrences overlap. Input and output may be the same.
template <int Channels, typename History, typename Filter>
void run_channels(const Filter& filter, History* histories, const float* input, float* output, int frames) {
    History h[Channels];
    for (int c = 0; c < Channels; ++c) h[c] = histories[c];
    for (int i = 0; i < frames; ++i, input += Channels, output += Channels)
        for (int c = 0; c < Channels; ++c) output[c] = filter.step(h[c], input[c]);
    for (int c = 0; c < Channels; ++c) histories[c] = h[c];
}

// The engine's chunks carry one or two channels; any other count runs its
// channels one after the other.
template <typename History, typename Filter>
void run_interleaved(const Filter& filter, History* histories, const float* input, float* output, int frames,
                     int channels) {
    if (channels == 2) return run_channels<2>(filter, histories, input, output, frames);
    for (int c = 0; c < channels; ++c) {
        History h = histories[c];
        for (int i = 0; i < frames; ++i) output[i * channels + c] = filter.step(h, input[i * channels + c]);
        histories[c] = h;
    }
}

void wake_peaking(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories]) {
    if (filter.resting == 0) return;
    for (int i = 0; i < kPeakingHistories; ++i) histories[i] = BiquadHistory{0.0f, 0.0f, 0.0f, 0.0f};
    filter.resting = 0;
}

// The frames of a run while the section's gain ramps, each channel of a
// frame at the mix its step gave; returns how many frames that took (all
// of them, or up to and including the frame whose step landed the ramp).
// Copies no store to the samples can alias stay in registers.
template <int Channels>
int run_ramp_frames(PeakingFilter& filter, BiquadHistory* histories, float* samples, int frames, int channels) {
    const int width = Channels > 0 ? Channels : channels;
    PeakingFilter f = filter;
    BiquadHistory h[kPeakingHistories];
    for (int c = 0; c < width; ++c) h[c] = histories[c];
    int i = 0;
    for (; i < frames && f.gainStep != 0.0f; ++i, samples += width) {
        advance_peaking_ramp(f);
        const PeakingStep step = peaking_step(f);
        for (int c = 0; c < width; ++c) samples[c] = step.step(h[c], samples[c]);
    }
    for (int c = 0; c < width; ++c) histories[c] = h[c];
    filter = f;
    return i;
}

int run_peaking_ramp(PeakingFilter& filter, BiquadHistory* histories, float* samples, int frames, int channels) {
    if (filter.gainStep == 0.0f) return 0;
    if (channels == 2) return run_ramp_frames<2>(filter, histories, samples, frames, channels);
    if (channels == 1) return run_ramp_frames<1>(filter, histories, samples, frames, channels);
    return run_ramp_frames<0>(filter, histories, samples, frames, channels);
}

// Keeps the corner 100 Hz below Nyquist and at least 20 Hz; the trig then
// runs on the stored integer frequency.
//
// At a low corner and a high rate the poles sit so close to z = 1 that the
// denominator there, 1 + a1 + a2, is a few units of the poles' last place,
// and the single-precision numerator can miss it by a large part: the
// low-pass gain at DC was off by up to 0.76 dB (25 Hz at 192 kHz), so a
// crossover's bands no longer summed to the input. Where the numerator
// misses the stored poles' pass band (DC for the low-pass, Nyquist for the
// high-pass) by more than kPassBandSlack, it is scaled to them in double
// precision, which gives unity there. Elsewhere the single-precision design
// stands bit for bit, so the settings that were right render as before:
// near z = 1 even a change in the last place of the coefficients moves a
// low crossover's output by a part in ten thousand or more.
void butterworth_design_clamped(ButterworthFilter& filter, float frequency, float sampleRate,
                                bool lowPass) {
    // A non-positive rate would give NaN coefficients that poison the
    // histories for good; keep the previous design instead.
    if (!(sampleRate > 0.0f)) return;
    const float belowNyquist = sampleRate / 2.0f - 100.0f;
    float f = belowNyquist < frequency ? belowNyquist : frequency;
    // clamped_int also keeps a corner beyond the int range (a huge request at
    // a huge rate) from an undefined conversion.
    filter.frequency = clamped_int(std::trunc(f), 20, INT32_MAX);

    const float w0 = 2.0f * kPi * static_cast<float>(filter.frequency) / sampleRate;
    const double sine = std::sin(static_cast<double>(w0));
    const float alpha = static_cast<float>(sine * 0.70710677);
    const float beta = 0.5f * (1.0f - alpha) / static_cast<float>(1.0 + sine * 0.70710677);
    const float gamma = (0.5f + beta) * std::cos(w0);
    float kappa = lowPass ? (0.5f + beta - gamma) / 4.0f : (0.5f + beta + gamma) / 4.0f;
    filter.a1 = -2.0f * gamma;
    filter.a2 = 2.0f * beta;
    // The numerator's taps 1, +-2, 1 (times 2 kappa) sum to the denominator
    // at z = 1 or -1 when kappa is this.
    const double a1 = filter.a1, a2 = filter.a2;
    const double unity = (lowPass ? 1.0 + a1 + a2 : 1.0 - a1 + a2) / 8.0;
    if (std::fabs(static_cast<double>(kappa) / unity - 1.0) > kPassBandSlack) kappa = static_cast<float>(unity);
    filter.b0 = 2.0f * kappa;
    filter.b1 = lowPass ? 4.0f * kappa : -4.0f * kappa;
    filter.b2 = 2.0f * kappa;
    filter.type = lowPass ? 1 : 0;
}

// The two cascaded passes of a Linkwitz-Riley filter, one sample.
struct LinkwitzRileyStep {
    BiquadSection section;

    float step(LinkwitzRileyHistory& h, float x) const { return section.step(h.second, section.step(h.first, x)); }
};

BiquadSection section_of(const ButterworthFilter& f) { return BiquadSection{f.b0, f.b1, f.b2, f.a1, f.a2}; }

// Both channels of a Linkwitz-Riley filter in one vector: lanes 0 and 1 run
// the first section of the left and right channel on frame i while lanes 2
// and 3 run the second section on frame i - 2, whose input the first lanes
// gave two steps before (their y2). Two steps apart rather than one, the
// second section's input is not waiting on the step just before, so each
// step waits only on the lanes' own recurrences. Each lane does
// biquad_step's operations in its order, so the output is the filter's,
// bit for bit; the first section of the first two frames and the second
// section of the last two run on their own.
template <class S>
void linkwitz_riley_stereo(const BiquadSection& f, LinkwitzRileyHistory h[2], const float* input, float* output,
                           int frames) {
    using F4 = typename S::F4;
    // The first section's outputs are left in its history's y1 and y2.
    const int lead = frames < 2 ? frames : 2;
    for (int i = 0; i < lead; ++i)
        for (int c = 0; c < 2; ++c) f.step(h[c].first, input[2 * i + c]);
    if (frames > 2) {
        auto lanes = [&](float BiquadHistory::*field) {
            return S::set(h[0].first.*field, h[1].first.*field, h[0].second.*field, h[1].second.*field);
        };
        F4 x1 = lanes(&BiquadHistory::x1), x2 = lanes(&BiquadHistory::x2);
        F4 y1 = lanes(&BiquadHistory::y1), y2 = lanes(&BiquadHistory::y2);
        const F4 b0 = S::set1(f.b0), b1 = S::set1(f.b1), b2 = S::set1(f.b2), a1 = S::set1(f.a1), a2 = S::set1(f.a2);
        for (int i = 2; i < frames; ++i) {
            const F4 x = S::low_pairs(S::load_pair_twice(input + 2 * i), y2);
            const F4 sum = S::add(S::add(S::mul(b0, x), S::mul(b1, x1)), S::mul(b2, x2));
            const F4 y = S::sub(S::sub(sum, S::mul(a1, y1)), S::mul(a2, y2));
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            S::store_high_pair(output + 2 * (i - 2), y);
        }
        alignas(16) float v[4][4];
        S::store(v[0], x1), S::store(v[1], x2), S::store(v[2], y1), S::store(v[3], y2);
        for (int c = 0; c < 2; ++c) {
            h[c].first = BiquadHistory{v[0][c], v[1][c], v[2][c], v[3][c]};
            h[c].second = BiquadHistory{v[0][2 + c], v[1][2 + c], v[2][2 + c], v[3][2 + c]};
        }
    }
    // The second section of the last two frames (or fewer): their inputs
    // are the first section's y2 and y1.
    for (int i = frames - lead; i < frames; ++i) {
        float firstOutputs[2];
        for (int c = 0; c < 2; ++c) firstOutputs[c] = i == frames - 1 ? h[c].first.y1 : h[c].first.y2;
        for (int c = 0; c < 2; ++c) output[2 * i + c] = f.step(h[c].second, firstOutputs[c]);
    }
}

// The ring entry the next input goes to: the ring runs downwards, so the
// newest input comes first and the older ones follow it.
int fir_advance(FirFilter& filter) {
    int position = filter.position - 1;
    // A position left out of range by an owner counts as a fresh start.
    if (position < 0 || position >= filter.taps) position = filter.taps - 1;
    filter.position = position;
    return position;
}

void fir_write(FirFilter& filter, int position, double input) {
    filter.history[position] = input;
    filter.history[position + filter.taps] = input;
}

// Taps the filter sums over now; 0 when it has no coefficients or no taps.
int fir_usable_taps(const FirFilter& filter) {
    if (filter.coefficients == nullptr || filter.active <= 0) return 0;
    return filter.active < filter.taps ? filter.active : filter.taps;
}

// The ring records every input, even while no tap is in use, so a raised
// tap count sums the true past.
bool fir_has_ring(const FirFilter& filter) { return filter.history != nullptr && filter.taps > 0; }

float shelf_boost_norm(const ShelfFilter& filter) {
    const float sum = 1.0f + filter.g;
    const float diffTimesA = (1.0f - filter.g) * filter.a;
    return filter.kind != 0 ? 2.0f / (sum + diffTimesA) : 2.0f / (sum - diffTimesA);
}

}  // namespace

// ---- a cascade of peaking sections side by side --------------------------

namespace {

// SSE2's sixteen registers spill when two sets of outputs sit beside the
// histories, so the SSE2 and plain forms keep a skew of one.
template <class S, int Vectors>
void cascade_run_vectors(CascadeLanes& c, float* samples, int frames) {
    cascade_run<S, Vectors, 1>(c, samples, frames);
}

template <class S>
void cascade_run_form(CascadeLanes& c, float* samples, int frames) {
    switch (c.vectors) {
    case 1: return cascade_run_vectors<S, 1>(c, samples, frames);
    case 2: return cascade_run_vectors<S, 2>(c, samples, frames);
    case 3: return cascade_run_vectors<S, 3>(c, samples, frames);
    case 4: return cascade_run_vectors<S, 4>(c, samples, frames);
    case 5: return cascade_run_vectors<S, 5>(c, samples, frames);
    case 6: return cascade_run_vectors<S, 6>(c, samples, frames);
    case 7: return cascade_run_vectors<S, 7>(c, samples, frames);
    default: return cascade_run_vectors<S, 8>(c, samples, frames);
    }
}

}  // namespace

void peaking_cascade_init(PeakingCascade& cascade, PeakingFilter* const filters[], BiquadHistory* const histories[],
                          int count) {
    cascade.count = count < 0 ? 0 : (count > kMaxCascade ? kMaxCascade : count);
    for (int k = 0; k < cascade.count; ++k) cascade.filters[k] = filters[k], cascade.histories[k] = histories[k];
    cascade.live = 0;
    cascade.wide = 0;
}

namespace {

// Notes the sections that run in the chunk ahead in cascade.running (the
// others count as sitting out) and returns how many; `ramps` tells whether
// a running ramp moves a gain.
int collect_running(PeakingCascade& cascade, bool& ramps) {
    ramps = false;
    int sections = 0;
    for (int k = 0; k < cascade.count; ++k) {
        PeakingFilter& f = *cascade.filters[k];
        if (f.gainStep != 0.0f && f.off == 0) ramps = true;
        if (!peaking_filter_idle(f)) cascade.running[sections++] = k;
    }
    return sections;
}

// Lays the running sections out in lanes, waking those that sat out: AVX
// takes four sections to a vector, skewed by two frames per section for up
// to eight, so it fills and drains over twice as many frames as the SSE2
// form's two sections to a vector, and still costs less from 32 frames up.
// Both give the same bits.
void lay_out_cascade(PeakingCascade& cascade, int sections, bool wide) {
    const int perVector = wide ? 4 : 2;
    CascadeLanes& c = cascade.lanes;
    c.sections = sections;
    c.vectors = (sections + perVector - 1) / perVector;
    for (int j = 0; j < perVector * c.vectors; ++j) {
        // Lanes past the last section repeat it and compute whatever comes;
        // nothing reads them.
        const int k = j < sections ? cascade.running[j] : cascade.running[sections - 1];
        PeakingFilter& f = *cascade.filters[k];
        if (j < sections) wake_peaking(f, cascade.histories[k]);
        for (int ch = 0; ch < 2; ++ch) {
            const BiquadHistory& h = cascade.histories[k][ch];
            c.k1[j][ch] = f.k1, c.k2[j][ch] = f.k2, c.direct[j][ch] = f.directMix, c.allpass[j][ch] = f.allpassMix;
            c.x1[j][ch] = h.x1, c.x2[j][ch] = h.x2, c.y1[j][ch] = h.y1, c.y2[j][ch] = h.y2;
        }
    }
    cascade.wide = wide ? 1 : 0;
    cascade.live = 1;
}

}  // namespace

void peaking_cascade_hand_back(PeakingCascade& cascade) {
    if (cascade.live == 0) return;
    const CascadeLanes& c = cascade.lanes;
    for (int j = 0; j < c.sections; ++j)
        for (int ch = 0; ch < 2; ++ch)
            cascade.histories[cascade.running[j]][ch] =
                BiquadHistory{c.x1[j][ch], c.x2[j][ch], c.y1[j][ch], c.y2[j][ch]};
    cascade.live = 0;
}

void peaking_cascade_process(PeakingCascade& cascade, float* samples, int frames, int channels) {
    const bool wide = simd::avx_path();
    // The lanes stay as they are while nothing changes the sections and the
    // chunks stay stereo on the same SIMD form.
    if (cascade.live != 0 && (channels != 2 || cascade.wide != (wide ? 1 : 0))) peaking_cascade_hand_back(cascade);
    if (cascade.live == 0) {
        bool ramps;
        const int sections = collect_running(cascade, ramps);
        // Sections whose gain moves during the chunk, and mono chunks, run
        // one after the other, as the primitive runs them.
        if (ramps || channels != 2 || sections < 2) {
            for (int j = 0; j < sections; ++j) {
                const int k = cascade.running[j];
                peaking_filter_process(*cascade.filters[k], cascade.histories[k], samples, frames, channels);
            }
            return;
        }
        lay_out_cascade(cascade, sections, wide);
    }
    if (wide)
        peaking_cascade_run_avx(cascade.lanes, samples, frames);
    else
        simd::run([&](auto form) { cascade_run_form<decltype(form)>(cascade.lanes, samples, frames); });
}

void biquad_bank_clear(BiquadBank& bank, int lanes) {
    bank.lanes = lanes < 0 ? 0 : (lanes > kBankLanes ? kBankLanes : lanes);
    bank.sections = 0;
    for (int& n : bank.length) n = 0;
}

void biquad_bank_add(BiquadBank& bank, int lane, float b0, float b1, float b2, float a1, float a2,
                     BiquadHistory* history) {
    if (lane < 0 || lane >= bank.lanes || bank.length[lane] >= kBankSections) return;
    const int k = bank.length[lane]++;
    bank.b0[k][lane] = b0, bank.b1[k][lane] = b1, bank.b2[k][lane] = b2;
    bank.a1[k][lane] = a1, bank.a2[k][lane] = a2;
    bank.home[k][lane] = history;
    if (bank.length[lane] > bank.sections) bank.sections = bank.length[lane];
}

void biquad_bank_add_linkwitz_riley(BiquadBank& bank, int lane, const ButterworthFilter& filter,
                                    LinkwitzRileyHistory& history) {
    if (filter.off != 0) return;
    biquad_bank_add(bank, lane, filter.b0, filter.b1, filter.b2, filter.a1, filter.a2, &history.first);
    biquad_bank_add(bank, lane, filter.b0, filter.b1, filter.b2, filter.a1, filter.a2, &history.second);
}

void biquad_bank_begin(BiquadBank& bank) {
    for (int k = 0; k < bank.sections; ++k) {
        for (int lane = 0; lane < kBankLanes; ++lane) {
            if (lane >= bank.lanes || k >= bank.length[lane]) {
                // Padding: 1 x + 0 x1 + 0 x2 - 0 y1 - 0 y2 is x.
                bank.b0[k][lane] = 1.0f;
                bank.b1[k][lane] = bank.b2[k][lane] = bank.a1[k][lane] = bank.a2[k][lane] = 0.0f;
                bank.home[k][lane] = nullptr;
            }
            const BiquadHistory h = bank.home[k][lane] != nullptr ? *bank.home[k][lane] : BiquadHistory{};
            bank.x1[k][lane] = h.x1, bank.x2[k][lane] = h.x2, bank.y1[k][lane] = h.y1, bank.y2[k][lane] = h.y2;
        }
    }
}

void biquad_bank_run(BiquadBank& bank, float* samples, int frames, int stride) {
    if (bank.lanes == 0) return;
    // The AVX form takes its lanes eight at a time.
    if (simd::avx_path() && stride % 8 == 0) return biquad_bank_run_avx(bank, samples, frames, stride);
    simd::run([&](auto form) { bank_run<decltype(form)>(bank, samples, frames, stride); });
}

void biquad_bank_end(BiquadBank& bank) {
    for (int k = 0; k < bank.sections; ++k)
        for (int lane = 0; lane < bank.lanes; ++lane)
            if (BiquadHistory* h = bank.home[k][lane])
                *h = BiquadHistory{bank.x1[k][lane], bank.x2[k][lane], bank.y1[k][lane], bank.y2[k][lane]};
}

void peaking_filter_init(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories]) {
    for (int i = 0; i < kPeakingHistories; ++i) histories[i] = BiquadHistory{0.0f, 0.0f, 0.0f, 0.0f};
    filter.gain = 1.0f;
    filter.targetGain = 1.0f;
    apply_peaking_gain_now(filter, 1.0f);
    filter.smoothing = 1;
    filter.off = 0;
    filter.resting = 0;
    peaking_filter_design(filter, 850, 1.8f, 44100);
}

void peaking_filter_design(PeakingFilter& filter, int frequency, float q, int sampleRate) {
    if (sampleRate <= 0) return;  // a zero rate would leave NaN coefficients behind
    // At or beyond Nyquist the centre would fold back to its mirror image
    // below it: the centre keeps the Butterworth designs' 100 Hz margin.
    const int highest = sampleRate / 2 - 100 < 20000 ? sampleRate / 2 - 100 : 20000;
    int f = frequency > highest ? highest : frequency;
    f = f < 28 ? 28 : f;
    q = clamped_float(q, 0.4f, 8.0f);
    const float w0 = 2.0f * kPi * static_cast<float>(f) / static_cast<float>(sampleRate);
    // A bandwidth wider than the band up to Nyquist has no valid tangent;
    // widen Q just past that point instead.
    if (w0 / q >= kPi) q = (w0 / kPi) * 1.05f;
    const float t = std::tan(w0 / q / 2.0f);
    filter.frequency = f;
    filter.q = q;
    filter.k2 = (1.0f - t) / (1.0f + t);
    filter.k1 = -std::cos(w0) * (1.0f + filter.k2);
}

void peaking_filter_design_truncated(PeakingFilter& filter, float frequency, float q, int sampleRate) {
    peaking_filter_design(filter, clamped_int(frequency, 28, 20000), q, sampleRate);
}

void peaking_filter_set_gain(PeakingFilter& filter, float gain) {
    const float g = clamped_float(gain, 0.1f, 10.0f);
    filter.targetGain = g;
    filter.gain = g;
    if (filter.smoothing != 0 && std::fabs(g - filter.currentGain) > kPeakingGainStep) {
        filter.gainStep = g > filter.currentGain ? kPeakingSampleStep : -kPeakingSampleStep;
        return;
    }
    apply_peaking_gain_now(filter, g);
}

void peaking_filter_set_coefficients(PeakingFilter& filter, float directMix, float allpassMix, float k2, float k1) {
    const bool finite = std::isfinite(directMix) && std::isfinite(allpassMix) && std::isfinite(k2) && std::isfinite(k1);
    if (!finite || !(std::fabs(k2) < 1.0f) || !(std::fabs(k1) < 1.0f + k2)) return;
    filter.directMix = directMix;
    filter.allpassMix = allpassMix;
    filter.k2 = k2;
    filter.k1 = k1;
}

void peaking_filter_process(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories], float* samples,
                            int frames, int channels) {
    if (filter.off != 0) {
        filter.resting = 1;
        return;
    }
    if (channels < 1 || channels > kPeakingHistories) return;
    if (peaking_filter_at_unity(filter)) {
        filter.resting = 1;
        return;
    }
    wake_peaking(filter, histories);
    const int ramped = run_peaking_ramp(filter, histories, samples, frames, channels);
    float* rest = samples + ramped * channels;
    if (ramped < frames && peaking_filter_at_unity(filter)) {
        filter.resting = 1;
        return;
    }
    run_interleaved(peaking_step(filter), histories, rest, rest, frames - ramped, channels);
}

void peaking_filter_restart(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories]) {
    for (int i = 0; i < kPeakingHistories; ++i) histories[i] = BiquadHistory{};
    if (filter.gainStep != 0.0f) apply_peaking_gain_now(filter, filter.targetGain);
}

void butterworth_design(ButterworthFilter& filter, int frequency, int sampleRate, int lowPass) {
    const int f = frequency < 20 ? 20 : (frequency > 20000 ? 20000 : frequency);
    butterworth_design_clamped(filter, static_cast<float>(f), static_cast<float>(sampleRate),
                               lowPass != 0);
}

void butterworth_lowpass_design(int frequency, float sampleRate, ButterworthFilter& filter) {
    butterworth_design_clamped(filter, static_cast<float>(frequency), sampleRate, true);
}

void linkwitz_riley_process(int stride, LinkwitzRileyHistory& history, const ButterworthFilter& filter,
                            const float* input, float* output, int frames) {
    if (filter.off != 0) return;
    const LinkwitzRileyStep step{section_of(filter)};
    LinkwitzRileyHistory h = history;
    const float* in = input;
    float* out = output;
    for (int i = 0; i < frames; ++i, in += stride, out += stride) *out = step.step(h, *in);
    history = h;
}

void linkwitz_riley_process(LinkwitzRileyHistory histories[], const ButterworthFilter& filter, const float* input,
                            float* output, int frames, int channels) {
    if (filter.off != 0) return;
    if (channels == 2 && frames > 0)
        return simd::run([&](auto form) {
            linkwitz_riley_stereo<decltype(form)>(section_of(filter), histories, input, output, frames);
        });
    run_interleaved(LinkwitzRileyStep{section_of(filter)}, histories, input, output, frames, channels);
}

void allpass_process(AllpassSection& section, const float* input, float* output, int frames, int channels) {
    if (section.off != 0 || channels < 1 || channels > 2) return;
    const BiquadSection biquad{section.b0, section.b1, section.b2, section.a1, section.a2};
    run_interleaved(biquad, section.history, input, output, frames, channels);
}

void allpass_process(int stride, int channel, AllpassSection& section, const float* input,
                     float* output, int frames) {
    if (section.off != 0) return;
    if (channel < 0 || channel > 1) return;  // the section holds two histories only
    const BiquadSection biquad{section.b0, section.b1, section.b2, section.a1, section.a2};
    BiquadHistory h = section.history[channel];
    const float* in = input;
    float* out = output;
    for (int i = 0; i < frames; ++i, in += stride, out += stride) *out = biquad.step(h, *in);
    section.history[channel] = h;
}

void shelf_filter_set_gain(ShelfFilter& filter, float gain) {
    filter.gain = clamped_float(gain, 0.2511885f, 3.9810718f);
    if (filter.gain > 1.0f) {
        filter.boost = 1;
        filter.g = 1.0f / filter.gain;
        filter.boostNorm = shelf_boost_norm(filter);
    } else {
        filter.boost = 0;
        filter.g = filter.gain;
        filter.boostNorm = 0.0f;
    }
    filter.halfSum = (1.0f + filter.g) / 2.0f;
    filter.halfDiff = (1.0f - filter.g) / 2.0f;
}

void shelf_filter_reset(ShelfFilter& filter, int32_t kind) {
    filter = ShelfFilter{};
    filter.kind = kind;
    filter.off = 0;
    shelf_filter_set_gain(filter, 1.0f);
}

void shelf_filter_update(ShelfFilter& filter) {
    if (filter.boost != 0) filter.boostNorm = shelf_boost_norm(filter);
}

void shelf_filter_set_1khz_corner(ShelfFilter& filter, int sampleRate) {
    const float k = 3141.5928f / static_cast<float>(sampleRate);
    const float a = (1.0f - k) / (1.0f + k);
    filter.a = a;
    filter.boostFeedback = a * a - 1.0f;
    filter.cutFeedback = -a;
    shelf_filter_update(filter);
}

void shelf_filter_process(int stride, float& history, const ShelfFilter& filter, float* channel,
                          int frames) {
    if (filter.off != 0) return;
    float s = history;
    float* p = channel;
    with_shelf_form(shelf_step(filter), [&](auto step) {
        for (int i = 0; i < frames; ++i, p += stride) *p = step.step(s, *p);
    });
    history = s;
}

void shelf_filter_process(float histories[], const ShelfFilter& filter, float* samples, int frames, int channels) {
    if (filter.off != 0) return;
    with_shelf_form(shelf_step(filter),
                    [&](auto step) { run_interleaved(step, histories, samples, samples, frames, channels); });
}

namespace {

// Two per-sample filters in series, each with its own state per channel.
template <typename First, typename Second>
struct SeriesStep {
    First first;
    Second second;

    struct History {
        float first, second;
    };
    float step(History& h, float x) const { return second.step(h.second, first.step(h.first, x)); }
};

template <typename First, typename Second>
void run_series(const First& first, float* firstHistories, const Second& second, float* secondHistories,
                float* samples, int frames, int channels) {
    using Step = SeriesStep<First, Second>;
    typename Step::History h[2];
    for (int c = 0; c < channels; ++c) h[c] = {firstHistories[c], secondHistories[c]};
    run_interleaved(Step{first, second}, h, samples, samples, frames, channels);
    for (int c = 0; c < channels; ++c) firstHistories[c] = h[c].first, secondHistories[c] = h[c].second;
}

}  // namespace

void shelf_filter_pair_process(float firstHistories[], const ShelfFilter& first, float secondHistories[],
                               const ShelfFilter& second, float* samples, int frames, int channels) {
    if (first.off != 0 || second.off != 0 || channels < 1 || channels > 2) {
        shelf_filter_process(firstHistories, first, samples, frames, channels);
        shelf_filter_process(secondHistories, second, samples, frames, channels);
        return;
    }
    with_shelf_form(shelf_step(first), [&](auto a) {
        with_shelf_form(shelf_step(second), [&](auto b) {
            run_series(a, firstHistories, b, secondHistories, samples, frames, channels);
        });
    });
}

void shelf_filter_pair_process(int stride, float& firstHistory, const ShelfFilter& first, float& secondHistory,
                               const ShelfFilter& second, float* channel, int frames) {
    if (first.off != 0 || second.off != 0) {
        shelf_filter_process(stride, firstHistory, first, channel, frames);
        shelf_filter_process(stride, secondHistory, second, channel, frames);
        return;
    }
    with_shelf_form(shelf_step(first), [&](auto a) {
        with_shelf_form(shelf_step(second), [&](auto b) {
            const SeriesStep<decltype(a), decltype(b)> step{a, b};
            typename decltype(step)::History h{firstHistory, secondHistory};
            float* p = channel;
            for (int i = 0; i < frames; ++i, p += stride) *p = step.step(h, *p);
            firstHistory = h.first, secondHistory = h.second;
        });
    });
}

// The sums run over the taps in ascending order, a plain sequential sum.
double fir_process(FirFilter& filter, double input) {
    if (!fir_has_ring(filter)) return 0.0;
    const int position = fir_advance(filter);
    fir_write(filter, position, input);
    const int n = fir_usable_taps(filter);
    const double* c = filter.coefficients;
    const double* h = filter.history + position;
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += c[k] * h[k];
    return sum;
}

BiquadSection peaking_section_design(float gain, float omega, float q) {
    const float a = std::sqrt(gain);
    const float alpha = std::sin(omega) / (2.0f * q);
    const float a0 = 1.0f + alpha / a;
    const float b1 = -2.0f * std::cos(omega) / a0;
    return BiquadSection{(1.0f + alpha * a) / a0, b1, (1.0f - alpha * a) / a0, b1, (1.0f - alpha / a) / a0};
}

void biquad_process(int stride, BiquadHistory& history, const BiquadSection& section, float* channel, int frames) {
    BiquadHistory h = history;
    float* p = channel;
    for (int i = 0; i < frames; ++i, p += stride) *p = section.step(h, *p);
    history = h;
}

void biquad_process_stereo(BiquadHistory histories[2], const BiquadSection& section, float* frames, int count) {
    run_channels<2>(section, histories, frames, frames, count);
}
