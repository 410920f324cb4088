// The engine's shared filter building blocks. Each filter is a plain record
// plus free functions; the module that owns a record keeps it in its per-slot
// state and passes it in. Nothing here allocates, locks or fails.
//
// Buffers are interleaved f32 frames. A filter walks one channel: the caller
// passes the address of the channel's first sample and the stride (the number
// of interleaved channels).
#pragma once
#include <cstdint>

#include "numeric.h"

struct BiquadHistory {
    float x1;  // previous input
    float x2;  // the one before
    float y1;  // previous output
    float y2;  // the one before
};

// Regalia-Mitra peaking filter: a second-order allpass mixed with the direct
// signal. One record serves all channels; each channel has its own history.
struct PeakingFilter {
    float gain;           // last requested gain after clamping, 0.1..10
    int32_t frequency;    // Hz, 28..20000 and at least 100 Hz below Nyquist
    float q;              // 0.4..8, possibly widened by the design
    int32_t off;          // non-zero: processing is a no-op
    float targetGain;     // where the ramp goes
    float currentGain;    // gain in use
    float gainStep;       // added before each frame while a ramp runs (kPeakingSampleStep); 0 when none runs
    int32_t smoothing;    // non-zero: large gain changes ramp instead of jumping
    float directMix;      // (1 + currentGain) / 2
    float allpassMix;     // (1 - currentGain) / 2
    float k2;             // allpass bandwidth coefficient
    float k1;             // allpass centre coefficient
    int32_t resting;      // non-zero: the chain skipped the section (off, or at unity), so its histories are stale
};

constexpr int kPeakingHistories = 6;
// Largest gain change applied at once (half a decibel above unity); bigger
// changes ramp by this much per 512 frames, in equal steps frame by frame.
constexpr float kPeakingGainStep = 0.0592537f;
constexpr float kPeakingSampleStep = kPeakingGainStep / 512.0f;  // exact: a power of two

void peaking_filter_init(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories]);
void peaking_filter_design(PeakingFilter& filter, int frequency, float q, int sampleRate);
// The design from a record's frequency field: truncated to whole hertz after
// a clamp in float, so NaN and huge values convert safely.
void peaking_filter_design_truncated(PeakingFilter& filter, float frequency, float q, int sampleRate);
void peaking_filter_set_gain(PeakingFilter& filter, float gain);
// Writes mixes and allpass coefficients computed elsewhere, as they stand;
// gain, frequency, Q and ramp are left alone, so the next design or gain
// change replaces them. A set that is not finite, or whose allpass is not
// stable (|k2| < 1 and |k1| < 1 + k2), is refused and nothing is written: it
// would fill the histories with values no later design could clear.
void peaking_filter_set_coefficients(PeakingFilter& filter, float directMix, float allpassMix, float k2, float k1);
// Every channel of an interleaved chunk (histories[c] for channel c): a
// running gain ramp takes its step before each frame, the same step for
// every channel, and lands exactly on its target. A section at unity with no
// ramp running passes its input unchanged, so the chain skips it (a ramp
// that lands at unity rests from the next frame on); a section that sat out
// (at unity, or off) starts again from cleared histories rather than from
// the state it had back then.
void peaking_filter_process(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories], float* samples,
                            int frames, int channels);

constexpr int kMaxCascade = 16;  // sections of a peaking cascade

// The sections of a cascade laid out in lanes: section k's two channels in
// lanes 2k and 2k + 1 counted across the vectors, so a vector of W floats
// holds W / 2 sections of both channels. Each array starts a cache line, so
// a cascade of up to eight sections touches one line per array.
struct alignas(64) CascadeLanes {
    int32_t sections, vectors;
    alignas(64) float k1[kMaxCascade][2];
    alignas(64) float k2[kMaxCascade][2];
    alignas(64) float direct[kMaxCascade][2];
    alignas(64) float allpass[kMaxCascade][2];
    alignas(64) float x1[kMaxCascade][2];
    alignas(64) float x2[kMaxCascade][2];
    alignas(64) float y1[kMaxCascade][2];
    alignas(64) float y2[kMaxCascade][2];
};

// A cascade kept by its owner from one chunk to the next. Once laid out in
// lanes it stays there: while it is live the lanes hold the running
// sections' coefficients and histories, so a chunk reads neither the
// sections nor their histories and writes nothing back. Whatever changes a
// section (gain, design, coefficients, on or off) or reads or clears its
// histories hands them back first (peaking_cascade_hand_back).
struct PeakingCascade {
    PeakingFilter* filters[kMaxCascade];
    BiquadHistory* histories[kMaxCascade];  // each section's kPeakingHistories
    int32_t count;
    int32_t live;  // the lanes hold the running sections
    int32_t wide;  // laid out four sections to a vector
    int32_t running[kMaxCascade];  // the sections in the lanes, in order
    CascadeLanes lanes;
};

// Takes `count` sections (at most kMaxCascade), filters[k] with the
// histories at histories[k]; the cascade starts handed back.
void peaking_cascade_init(PeakingCascade& cascade, PeakingFilter* const filters[], BiquadHistory* const histories[],
                          int count);
// A cascade of peaking sections (an equaliser's bands, in order) over every
// channel of a chunk, each exactly as peaking_filter_process runs it. When
// no running ramp moves a section's gain in the chunk, the stereo sections
// in use run side by side in SIMD lanes, two sections of both channels to a
// vector, section k working on frame i - k while section 0 takes frame i
// (on AVX: four sections to a vector, and up to eight sections section k
// on frame i - 2k).
void peaking_cascade_process(PeakingCascade& cascade, float* samples, int frames, int channels);
// Puts the histories back into the sections' own; the next chunk lays the
// cascade out again from the sections as they then stand.
void peaking_cascade_hand_back(PeakingCascade& cascade);
// At unity with no ramp running the section gives direct x + allpass ap =
// 1 x + 0 ap = x: its output is its input, bit for bit.
inline bool peaking_filter_at_unity(const PeakingFilter& filter) {
    return filter.directMix == 1.0f && filter.allpassMix == 0.0f && filter.gainStep == 0.0f;
}
// Whether the chain skips the section for a whole chunk ahead: it is off, or
// at unity with no ramp running. It then counts as sitting out, as
// peaking_filter_process would count it. Inline: the chain asks it of every
// section on every call.
inline bool peaking_filter_idle(PeakingFilter& filter) {
    if (filter.off == 0 && !peaking_filter_at_unity(filter)) return false;
    filter.resting = 1;
    return true;
}
// Starts the filter again from silence: empty histories, and a running gain
// ramp lands on its target at once, as there is no audio for it to smooth.
// Without a ramp running the mixes stay as they are (raw coefficients
// included).
void peaking_filter_restart(PeakingFilter& filter, BiquadHistory histories[kPeakingHistories]);

// Second-order Butterworth section (Q = 1/sqrt(2)), normalised to a0 = 1.
struct ButterworthFilter {
    int32_t frequency;  // Hz after the design's clamps
    int32_t type;       // 0 high-pass, 1 low-pass (informational)
    int32_t off;        // non-zero: processing writes nothing; owned by the caller
    float b0, b1, b2, a1, a2;
};

// Two cascaded Butterworth passes make the 4th-order Linkwitz-Riley filter.
struct LinkwitzRileyHistory {
    BiquadHistory first;
    BiquadHistory second;
};

// One pass of a second-order section normalised to a0 = 1 (direct form I):
// the Linkwitz-Riley passes, the allpass sections and the modules that run a
// single Butterworth section sample by sample share it.
inline float biquad_step(float b0, float b1, float b2, float a1, float a2, BiquadHistory& h, float x) {
    const float y = b0 * x + b1 * h.x1 + b2 * h.x2 - a1 * h.y1 - a2 * h.y2;
    h.x2 = h.x1;
    h.x1 = x;
    h.y2 = h.y1;
    h.y1 = y;
    return y;
}

inline float butterworth_step(const ButterworthFilter& f, BiquadHistory& h, float x) {
    return biquad_step(f.b0, f.b1, f.b2, f.a1, f.a2, h, x);
}

// One second-order section with its coefficients in one record.
struct BiquadSection {
    float b0, b1, b2, a1, a2;

    float step(BiquadHistory& h, float x) const { return biquad_step(b0, b1, b2, a1, a2, h, x); }
};

// The section that passes its input unchanged.
constexpr BiquadSection kIdentitySection{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// Cookbook peaking section: linear gain at the centre, centre as an angle in
// radians per sample (0..pi), and its Q.
BiquadSection peaking_section_design(float gain, float omega, float q);
// One section over one channel in place.
void biquad_process(int stride, BiquadHistory& history, const BiquadSection& section, float* channel, int frames);
// One section over both channels of an interleaved stereo buffer, the two
// recurrences side by side.
void biquad_process_stereo(BiquadHistory histories[2], const BiquadSection& section, float* frames, int count);

void butterworth_design(ButterworthFilter& filter, int frequency, int sampleRate, int lowPass);
void butterworth_lowpass_design(int frequency, float sampleRate, ButterworthFilter& filter);
// Input and output may be the same channel.
void linkwitz_riley_process(int stride, LinkwitzRileyHistory& history, const ButterworthFilter& filter,
                            const float* input, float* output, int frames);
// Every channel of an interleaved chunk, channel c with histories[c], the
// channels side by side in one loop. Input and output may be the same buffer.
void linkwitz_riley_process(LinkwitzRileyHistory histories[], const ButterworthFilter& filter, const float* input,
                            float* output, int frames, int channels);

// ---- chains of sections side by side ----------------------------------

// Up to kBankLanes independent chains of second-order sections (normalised,
// a0 = 1), run side by side in SIMD lanes: the bands of a crossover, each
// channel of each band on a lane of its own. Pass k runs section k of every
// chain over the whole run before pass k + 1 starts; lanes that fit one
// vector take up to four sections per pass instead, section j a frame
// behind section j - 1, so their recurrences overlap. A chain shorter than
// the longest is padded with identity sections (b0 = 1, the rest 0), which
// pass their input on unchanged. Each lane computes exactly what
// biquad_step computes, in the same order, so the results are the bits the
// chains give one section at a time.
constexpr int kBankLanes = 16;     // five stereo bands, in groups of four or eight lanes
constexpr int kBankSections = 13;  // two Linkwitz-Riley filters of two passes each, twice, and five allpasses

struct BiquadBank {
    int32_t lanes;     // chains in use, lanes 0..lanes-1
    int32_t sections;  // passes: the length of the longest chain
    int32_t length[kBankLanes];
    // Per pass and lane: the coefficients and, while a run is under way,
    // the history; the section's own history lives at `home` (null for a
    // padding section) and is fetched and put back by the run. Each pass's
    // row is one cache line, so no vector of a row straddles two lines
    // (or, wherever the bank lies, two pages).
    alignas(64) float b0[kBankSections][kBankLanes], b1[kBankSections][kBankLanes], b2[kBankSections][kBankLanes];
    alignas(64) float a1[kBankSections][kBankLanes], a2[kBankSections][kBankLanes];
    alignas(64) float x1[kBankSections][kBankLanes], x2[kBankSections][kBankLanes];
    alignas(64) float y1[kBankSections][kBankLanes], y2[kBankSections][kBankLanes];
    BiquadHistory* home[kBankSections][kBankLanes];
};

// Empties the bank for `lanes` chains.
void biquad_bank_clear(BiquadBank& bank, int lanes);
// Appends a section to the chain of `lane`; its history lives at `history`.
void biquad_bank_add(BiquadBank& bank, int lane, float b0, float b1, float b2, float a1, float a2,
                     BiquadHistory* history);
// Appends both passes of a Linkwitz-Riley filter to the chain of `lane`;
// a filter that is off adds nothing.
void biquad_bank_add_linkwitz_riley(BiquadBank& bank, int lane, const ButterworthFilter& filter,
                                    LinkwitzRileyHistory& history);
// Pads the shorter chains and fetches every history: the bank is ready to run.
void biquad_bank_begin(BiquadBank& bank);
// Runs every chain over `frames` frames in place: frame i of lane l is
// samples[i * stride + l], with stride a multiple of 4 no smaller than the
// lanes (a multiple of simd::float_width() lets the widest form run).
void biquad_bank_run(BiquadBank& bank, float* samples, int frames, int stride);
// Puts every history back where it lives.
void biquad_bank_end(BiquadBank& bank);

// Second-order allpass section; the owner designs it. The channel argument
// (0 or 1) picks the history inside the section.
struct AllpassSection {
    int32_t frequency;
    float q;
    int32_t off;
    float b0, b1, b2, a1, a2;
    BiquadHistory history[2];
};

void allpass_process(int stride, int channel, AllpassSection& section, const float* input,
                     float* output, int frames);
// Both channels of an interleaved chunk (one or two) side by side.
void allpass_process(AllpassSection& section, const float* input, float* output, int frames, int channels);

// First-order allpass-based shelf. a, boostFeedback and cutFeedback place the
// corner for the sample rate (shelf_filter_set_1khz_corner); each channel
// keeps one history value.
struct ShelfFilter {
    float gain;           // linear, 0.2511885..3.9810718 (-12..+12 dB)
    int32_t kind;         // 0 negates the shelf term, non-zero keeps it
    int32_t off;          // non-zero: processing is a no-op
    float g;              // gain when cutting, 1 / gain when boosting
    float halfSum;        // (1 + g) / 2
    float halfDiff;       // (1 - g) / 2
    float a;              // first-order allpass coefficient
    float boostNorm;      // boost normaliser, 0 in cut form
    float boostFeedback;
    float cutFeedback;
    int32_t boost;        // 1 in boost form (gain > 1), 0 in cut form
};

// Zeroes the record, then: the given kind, on, gain 1. The corner stays
// unset until shelf_filter_set_1khz_corner.
void shelf_filter_reset(ShelfFilter& filter, int32_t kind);
void shelf_filter_set_gain(ShelfFilter& filter, float gain);
void shelf_filter_update(ShelfFilter& filter);
// Every shelf in the engine turns at 1000 Hz: this sets a and the two
// feedback terms for that corner at the rate, then shelf_filter_update.
void shelf_filter_set_1khz_corner(ShelfFilter& filter, int sampleRate);
void shelf_filter_process(int stride, float& history, const ShelfFilter& filter, float* channel,
                          int frames);
// Every channel of an interleaved chunk, channel c with histories[c], the
// channels side by side in one loop.
void shelf_filter_process(float histories[], const ShelfFilter& filter, float* samples, int frames, int channels);
// Two shelves in series (first, then second) over every channel, all four
// recurrences in one loop: the bits of the two passes one after the other.
void shelf_filter_pair_process(float firstHistories[], const ShelfFilter& first, float secondHistories[],
                               const ShelfFilter& second, float* samples, int frames, int channels);
// The same for one channel at a stride.
void shelf_filter_pair_process(int stride, float& firstHistory, const ShelfFilter& first, float& secondHistory,
                               const ShelfFilter& second, float* channel, int frames);

// A shelf as a per-sample step, the one its own passes take and the one
// loops that fuse shelves into other work take: a sample at a time, or one
// channel on each lane of a SIMD vector (S is one of the forms in simd.h).
// The shelf must be on: an off shelf passes its input, which the step does
// not know. Its form (boost or cut) is a template argument, so a loop
// carries no test on it; with_shelf_form picks it once.
struct ShelfStep {
    float feedback, k, scale, a;  // scale: the boost normaliser or, cutting, (1 + g) / 2
    int32_t boost;
};

// Inline: the modules that fuse shelves take their steps on every call.
inline ShelfStep shelf_step(const ShelfFilter& filter) {
    const float k = filter.kind != 0 ? filter.halfDiff : -filter.halfDiff;
    if (filter.boost != 0) return ShelfStep{filter.boostFeedback, k, filter.boostNorm, filter.a, 1};
    return ShelfStep{filter.cutFeedback, k, filter.halfSum, filter.a, 0};
}

template <bool Boost>
struct ShelfForm {
    float feedback, k, scale, a;

    // One sample; s is the channel's one state value.
    float step(float& s, float x) const {
        if (Boost) {
            const float y = (x - feedback * s * k) * scale;
            s = a * s + y;
            return y;
        }
        const float h = x - feedback * s;
        const float y = (h * a - s) * k + x * scale;
        s = h;
        return y;
    }

    // The same operations on every lane; s holds each lane's state value.
    template <class S>
    typename S::F4 step_lanes(typename S::F4& s, typename S::F4 x) const {
        using F4 = typename S::F4;
        if (Boost) {
            const F4 y = S::mul(S::sub(x, S::mul(S::mul(S::set1(feedback), s), S::set1(k))), S::set1(scale));
            s = S::add(S::mul(S::set1(a), s), y);
            return y;
        }
        const F4 h = S::sub(x, S::mul(S::set1(feedback), s));
        const F4 y = S::add(S::mul(S::sub(S::mul(h, S::set1(a)), s), S::set1(k)), S::mul(x, S::set1(scale)));
        s = h;
        return y;
    }
};

template <typename Run>
void with_shelf_form(const ShelfStep& f, Run&& run) {
    if (f.boost != 0)
        run(ShelfForm<true>{f.feedback, f.k, f.scale, f.a});
    else
        run(ShelfForm<false>{f.feedback, f.k, f.scale, f.a});
}

// Double-precision FIR filter over a mirrored ring: the history holds
// 2 * taps values, each input written at its ring entry and at that entry
// plus taps, so the last `active` inputs always lie side by side and every
// output is one straight dot product with no wrap. The ring length stays
// `taps` whatever `active` is, so lowering or raising the tap count keeps the
// true past inputs. The owner provides the coefficients (at least `active`
// values) and the history for the life of the process.
struct FirFilter {
    const double* coefficients;
    double* history;   // 2 * taps values
    int32_t taps;      // ring length: the most taps the filter can use
    int32_t position;  // ring entry holding the newest input
    int32_t active;    // taps used, at most taps
};

// One straight sum over the active taps. Long filters that run on every
// frame go through the partitioned convolver (convolver.h) instead.
double fir_process(FirFilter& filter, double input);
