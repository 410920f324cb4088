#include "filters.h"

#include <cmath>
#include <cstdint>

namespace {

// The designs work with single-precision angles and this value of pi.
constexpr float kPi = 3.1415927f;

void apply_peaking_gain_now(PeakingFilter& filter, float gain) {
    filter.currentGain = gain;
    filter.gainStep = 0.0f;
    filter.directMix = (1.0f + gain) / 2.0f;
    filter.allpassMix = (1.0f - gain) / 2.0f;
}

// One ramp step, clamped at the target.
void advance_peaking_ramp(PeakingFilter& filter) {
    if (filter.gainStep == 0.0f) return;
    filter.currentGain += filter.gainStep;
    const bool passedUp = filter.gainStep > 0.0f && filter.currentGain > filter.targetGain;
    const bool passedDown = filter.gainStep < 0.0f && filter.currentGain < filter.targetGain;
    if (passedUp || passedDown) {
        filter.currentGain = filter.targetGain;
        filter.gainStep = 0.0f;
    }
    filter.directMix = (1.0f + filter.currentGain) / 2.0f;
    filter.allpassMix = (1.0f - filter.currentGain) / 2.0f;
}

// The Regalia-Mitra section over one channel at the filter's present mix.
void run_peaking(int stride, BiquadHistory& history, const PeakingFilter& filter, float* channel, int frames) {
    const float k1 = filter.k1, k2 = filter.k2;
    const float direct = filter.directMix, allpass = filter.allpassMix;
    float x1 = history.x1, x2 = history.x2, y1 = history.y1, y2 = history.y2;
    float* p = channel;
    for (int i = 0; i < frames; ++i, p += stride) {
        const float x = *p;
        const float ap = k2 * x + k1 * x1 + x2 - k1 * y1 - k2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = ap;
        *p = direct * x + allpass * ap;
    }
    history = BiquadHistory{x1, x2, y1, y2};
}

// Keeps the corner 100 Hz below Nyquist and at least 20 Hz; the trig then
// runs on the stored integer frequency.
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
    const float kappa = lowPass ? (0.5f + beta - gamma) / 4.0f : (0.5f + beta + gamma) / 4.0f;
    filter.b0 = 2.0f * kappa;
    filter.b1 = lowPass ? 4.0f * kappa : -4.0f * kappa;
    filter.b2 = 2.0f * kappa;
    filter.a1 = -2.0f * gamma;
    filter.a2 = 2.0f * beta;
    filter.type = lowPass ? 1 : 0;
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

void peaking_filter_init(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories]) {
    for (int i = 0; i < kPeakingHistories; ++i) histories[i] = BiquadHistory{0.0f, 0.0f, 0.0f, 0.0f};
    filter.gain = 1.0f;
    filter.targetGain = 1.0f;
    apply_peaking_gain_now(filter, 1.0f);
    filter.smoothing = 1;
    filter.off = 0;
    peaking_filter_design(filter, 850, 1.8f, 44100);
}

void peaking_filter_design(PeakingFilter& filter, int frequency, float q, int sampleRate) {
    if (sampleRate <= 0) return;  // a zero rate would leave NaN coefficients behind
    const int f = frequency < 28 ? 28 : (frequency > 20000 ? 20000 : frequency);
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
        filter.gainStep = g > filter.currentGain ? kPeakingGainStep : -kPeakingGainStep;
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

void peaking_filter_process(int stride, BiquadHistory& history, PeakingFilter& filter,
                            float* channel, int frames) {
    if (filter.off != 0) return;
    advance_peaking_ramp(filter);
    run_peaking(stride, history, filter, channel, frames);
}

void peaking_filter_process(CellPosition at, PeakingFilter& filter, BiquadHistory histories[kPeakingHistories],
                            float* samples, int frames, int channels) {
    if (filter.off != 0) return;
    const int filtered = channels < kPeakingHistories ? channels : kPeakingHistories;
    for_each_cell_piece(at, frames, [&](const CellPiece& piece) {
        if (piece.startsCell) advance_peaking_ramp(filter);
        float* first = samples + piece.start * channels;
        for (int c = 0; c < filtered; ++c) run_peaking(channels, histories[c], filter, first + c, piece.frames);
    });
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
    const BiquadSection biquad{filter.b0, filter.b1, filter.b2, filter.a1, filter.a2};
    BiquadHistory first = history.first, second = history.second;
    const float* in = input;
    float* out = output;
    for (int i = 0; i < frames; ++i, in += stride, out += stride) *out = biquad.step(second, biquad.step(first, *in));
    history.first = first;
    history.second = second;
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
    const float k = filter.kind != 0 ? filter.halfDiff : -filter.halfDiff;
    const float a = filter.a;
    float s = history;
    float* p = channel;
    if (filter.boost != 0) {
        const float feedback = filter.boostFeedback, norm = filter.boostNorm;
        for (int i = 0; i < frames; ++i, p += stride) {
            const float y = (*p - feedback * s * k) * norm;
            s = a * s + y;
            *p = y;
        }
    } else {
        const float feedback = filter.cutFeedback, halfSum = filter.halfSum;
        for (int i = 0; i < frames; ++i, p += stride) {
            const float x = *p;
            const float h = x - feedback * s;
            *p = (h * a - s) * k + x * halfSum;
            s = h;
        }
    }
    history = s;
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

void fir_process_pair(FirFilter& first, FirFilter& second, double firstInput, double secondInput,
                      double& firstOutput, double& secondOutput) {
    const int n = fir_usable_taps(first);
    if (!fir_has_ring(first) || !fir_has_ring(second) || n != fir_usable_taps(second)) {
        firstOutput = fir_process(first, firstInput);
        secondOutput = fir_process(second, secondInput);
        return;
    }
    const int p1 = fir_advance(first), p2 = fir_advance(second);
    fir_write(first, p1, firstInput);
    fir_write(second, p2, secondInput);
    const double* c1 = first.coefficients;
    const double* c2 = second.coefficients;
    const double* h1 = first.history + p1;
    const double* h2 = second.history + p2;
    double sum1 = 0.0, sum2 = 0.0;
    for (int k = 0; k < n; ++k) {
        sum1 += c1[k] * h1[k];
        sum2 += c2[k] * h2[k];
    }
    firstOutput = sum1;
    secondOutput = sum2;
}

void fir_clear(FirFilter& filter) {
    if (fir_has_ring(filter))
        for (int i = 0; i < 2 * filter.taps; ++i) filter.history[i] = 0.0;
    filter.position = 0;  // the next input starts the ring as at set-up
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
    BiquadHistory l = histories[0], r = histories[1];
    float* p = frames;
    for (int i = 0; i < count; ++i, p += 2) {
        p[0] = section.step(l, p[0]);
        p[1] = section.step(r, p[1]);
    }
    histories[0] = l;
    histories[1] = r;
}
