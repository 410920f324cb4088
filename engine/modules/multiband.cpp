// Five-band multiband dynamics with bass harmonics: setters, band split and
// block processing.
#include "multiband.h"

#include <cmath>
#include <cstring>

#include "../instances.h"
#include "../primitives/meters.h"
#include "../primitives/numeric.h"
#include "../primitives/simd.h"

namespace {

MultibandState states[kMaxInstances];
int instanceCount = 0;

constexpr float kPi = 3.1415927f;
constexpr int kInitialDesignHz = 850;

// Meter indices inside EngineMeters.
constexpr int kHarmonicsMeter = 4;
constexpr int kOutputPeakMeter = 15;  // + channel
constexpr int kBandGainMeter = 17;    // + band
constexpr int kBandPeakMeter = 22;    // + band

// Band types.
constexpr int kCompressor = 0;
constexpr int kLimiter = 1;
constexpr int kClipper = 2;
constexpr int kPlainGain = 3;

// Topologies.
constexpr int kParallel = 0;
constexpr int kFromBelow = 1;
constexpr int kFromAbove = 2;

// Compressor gains never fall below -40 dB while the side chain drives them.
constexpr float kCompressorGainFloor = 0.01f;
constexpr float kMinAllpassQ = 0.1f;
constexpr float kMaxAllpassQ = 8.0f;
constexpr float kMaxDelayMs = 10.0f;
// The harmonics generator's levels and drive: far beyond anything useful, yet
// finite, so a hostile record cannot turn the sum into inf or NaN.
constexpr float kMaxHarmonicsLevel = 1000.0f;
constexpr float kMaxDriveDb = 60.0f;
// Band gains the record leaves unclamped still must stay finite.
constexpr float kMaxBandGain = 1000.0f;
// A cookbook low-pass keeps its poles inside the unit circle only with a
// positive Q and a corner below Nyquist.
constexpr float kMinLowpassQ = 0.1f;
constexpr float kMaxLowpassQ = 50.0f;
constexpr float kMinLowpassHz = 10.0f;
// The low-pass frequency and Q that mean "no low-pass" in the global block.
constexpr float kNoLowpassHz = 350.0f;
constexpr float kNoLowpassQ = 0.1f;

bool slot_in_range(int slot) { return slot >= 0 && slot < instanceCount; }
bool band_in_range(int band) { return band >= 0 && band < kMultibandBands; }
bool stage_in_range(int stage) { return stage >= 0 && stage < kMultibandStages; }

// Record frequencies are truncated to integers; the designs clamp them further.
int truncated_hz(float hz) { return clamped_int(hz, 0, 1000000); }

// 10^(20 log10(x) / 20): x itself for positive x, 0 for the rest.
float level_through_db(float x)
{
    if (!(x > 0.0f))
        return 0.0f;
    const float level = std::pow(10.0f, 20.0f * std::log10(x) * 0.05f);
    return level < kMaxHarmonicsLevel ? level : kMaxHarmonicsLevel;
}

// Gains the record does not clamp: NaN means unity, the rest stays finite.
float finite_gain(float gain)
{
    if (gain != gain)
        return 1.0f;
    return clamped_float(gain, -kMaxBandGain, kMaxBandGain);
}

bool field_changed(const void* field, int slot) { return engine_param_changed(field, slot) != 0; }

// ---- designs -----------------------------------------------------------

// The cookbook allpass at the section's stored frequency and Q. Above Nyquist
// its poles leave the unit circle, so at low rates the design stays 100 Hz
// below half the rate, as the crossover filters do.
void design_allpass_section(AllpassSection& section, int sampleRate)
{
    if (sampleRate <= 0)
        return;
    const float limit = static_cast<float>(sampleRate) / 2.0f - 100.0f;
    float f = static_cast<float>(section.frequency);
    if (f > limit)
        f = limit;
    const float q = clamped_float(section.q, kMinAllpassQ, kMaxAllpassQ);
    const float w0 = 2.0f * kPi * f / static_cast<float>(sampleRate);
    const float alpha = std::sin(w0) / (2.0f * q);
    const float h = 1.0f + alpha;
    section.b0 = section.a2 = (1.0f - alpha) / h;
    section.b1 = section.a1 = -2.0f * std::cos(w0) / h;
    section.b2 = 1.0f;
}

void design_lowpasses(MultibandBandState& band, int hz, int sampleRate)
{
    const int f = hz < 20 ? 20 : (hz > 20000 ? 20000 : hz);
    butterworth_lowpass_design(f, static_cast<float>(sampleRate), band.lowPass1);
    butterworth_lowpass_design(f, static_cast<float>(sampleRate), band.lowPass2);
}

// Crossover k is shared: stage k of every band compensates it.
void design_stage_everywhere(int slot, int stage, int hz)
{
    for (int b = 0; b < kMultibandBands; ++b)
        multiband_design_allpass(slot, b, stage, hz);
}

void design_upper_crossover(int slot, int band, int hz)
{
    MultibandState& st = states[slot];
    design_lowpasses(st.bands[band], hz, st.sampleRate);
    if (band + 1 < kMultibandStages)
        design_stage_everywhere(slot, band + 1, hz);
}

// Stale audio must never be replayed: a band that comes back, or starts
// aligning a different way, starts from silence, and so do its gains.
void clear_alignment(MultibandState& st, int band)
{
    for (auto& entry : st.laneDelay[band / 4])
        entry[band % 4] = entry[4 + band % 4] = 0.0f;
    limiter_lanes_reset(st.limiterLanes[band / 4], band % 4);
    st.bandsToLand |= 1 << band;
}

// Landed once the setters that restarted the bands have all run, so the
// gains land where those setters left them. (The limiter lanes land their
// thresholds themselves after a reset.)
void land_restarted_gains(MultibandState& st)
{
    for (int b = 0; b < kMultibandBands; ++b) {
        if ((st.bandsToLand >> b & 1) == 0)
            continue;
        MultibandBandState& band = st.bands[b];
        dynamics_finish_makeup(band.compressor);
        gain_ramp_finish(band.plainGain, band.plainGainCurrent);
        gain_ramp_finish(band.clipper.outputGain, band.clipperGainCurrent);
    }
    st.bandsToLand = 0;
}

// The parallel split's bank keeps the crossover and allpass histories from
// one chunk to the next while nothing changes; anything else that reads or
// writes them, or changes a design, has the bank hand them back first.
void hand_back_bank(MultibandState& st)
{
    if (st.bankLive == 0)
        return;
    biquad_bank_end(st.bank);
    st.bankLive = 0;
}

// What the module holds of past audio: the crossover, allpass and harmonics
// histories, the envelopes, and each band's delay line and limiter (the
// side-chain filters are restarted or set up by the callers).
void clear_held_audio(MultibandState& st)
{
    hand_back_bank(st);
    std::memset(st.crossoverHistories, 0, sizeof st.crossoverHistories);
    std::memset(st.finalHighPassHistories, 0, sizeof st.finalHighPassHistories);
    std::memset(st.envelopes, 0, sizeof st.envelopes);
    std::memset(&st.harmonicsLowpass.history, 0, sizeof st.harmonicsLowpass.history);
    for (int b = 0; b < kMultibandBands; ++b) {
        MultibandBandState& band = st.bands[b];
        clear_alignment(st, b);
        for (AllpassSection& section : band.allpass)
            section.history[0] = section.history[1] = BiquadHistory{};
    }
}

// ---- setters' parts ----------------------------------------------------

void apply_side_chain_filters(int slot, MultibandBandState& band, const MultibandBandParams& p)
{
    const int rate = states[slot].sampleRate;
    for (int e = 0; e < 2; ++e) {
        const EqBand& entry = p.eq[e];
        band.eq[e].off = entry.off;
        if (field_changed(&entry.frequency, slot) || field_changed(&entry.q, slot))
            peaking_filter_design_truncated(band.eq[e], entry.frequency, entry.q, rate);
        peaking_filter_set_gain(band.eq[e], entry.gain);
    }
}

void apply_compressor(int slot, int n, const MultibandBandParams& p)
{
    DynamicsParams& c = states[slot].bands[n].compressor;
    const float rate = static_cast<float>(states[slot].sampleRate);
    c.off = p.compressorOff;
    if (field_changed(&p.attackMs, slot))
        dynamics_set_attack(c, p.attackMs, rate);
    if (field_changed(&p.releaseMs, slot))
        dynamics_set_release(c, p.releaseMs, rate);
    if (field_changed(&p.makeupGain, slot))
        dynamics_set_makeup(c, p.makeupGain);
    if (field_changed(&p.threshold, slot))
        multiband_set_band_threshold(slot, n, p.threshold);
    if (field_changed(&p.ratioInverse, slot))
        dynamics_set_ratio(c, 1.0f / p.ratioInverse);
}

void apply_limiter(int slot, MultibandBandState& band, const MultibandBandParams& p)
{
    // A limiter band whose limiter goes on or off moves between the
    // limiter's lookahead and the alignment ring: whichever it turns to may
    // hold audio from long ago, so both start from silence. (Any other type
    // clears them when it turns into a limiter.)
    if (p.type == kLimiter && (band.limiter.off != 0) != (p.limiterOff != 0))
        clear_alignment(states[slot], p.bandNumber);
    band.limiter.off = p.limiterOff;
    if (field_changed(&p.limiterDrive, slot) || field_changed(&p.limiterThreshold, slot) ||
        field_changed(&p.limiterOutputLevel, slot))
        limiter_set_levels(band.limiter, p.limiterDrive, p.limiterThreshold, p.limiterOutputLevel);
    if (field_changed(&p.limiterReleaseMs, slot))
        limiter_set_release(band.limiter, p.limiterReleaseMs, static_cast<float>(states[slot].sampleRate));
}

void apply_clipper_and_gain(int slot, MultibandBandState& band, const MultibandBandParams& p)
{
    band.clipper.hard = p.clipperSoft == 0 ? 1 : 0;
    if (field_changed(&p.clipperDrive, slot))
        band.clipper.drive = finite_gain(p.clipperDrive);
    if (field_changed(&p.clipperOutputGain, slot)) {
        band.clipper.outputGain = finite_gain(p.clipperOutputGain);
        states[slot].gainsMoved = 1;
    }
    if (field_changed(&p.plainGain, slot)) {
        band.plainGain = finite_gain(p.plainGain);
        states[slot].gainsMoved = 1;
    }
}

// ---- initial state -----------------------------------------------------

void init_band(MultibandState& st, int b)
{
    MultibandBandState& band = st.bands[b];
    const int rate = st.sampleRate;
    band.type = kCompressor;
    band.active = 1;
    butterworth_design(band.lowPass1, kInitialDesignHz, rate, 1);
    butterworth_design(band.lowPass2, kInitialDesignHz, rate, 1);
    butterworth_design(band.highPass1, kInitialDesignHz, rate, 0);
    butterworth_design(band.highPass2, kInitialDesignHz, rate, 0);
    band.lowPass1.off = 0;
    band.highPass1.off = 0;
    for (AllpassSection& section : band.allpass) {
        section.q = 1.0f;
        section.frequency = kInitialDesignHz;
        section.off = 1;
        design_allpass_section(section, rate);
    }

    dynamics_reset(band.compressor, 0.0f, 0.0f, static_cast<float>(rate), 1);

    limiter_set_levels(band.limiter, 1.0f, 1.0f, 1.0f);
    limiter_set_release(band.limiter, 150.0f, static_cast<float>(rate));
    band.limiter.off = 0;
    band.clipper = ClipperParams{0, 1.0f, 1.0f};
    band.plainGain = 1.0f;
    band.plainGainCurrent = band.clipperGainCurrent = 1.0f;
    band.singleBandLowPass = b == kMultibandBands - 1 ? 1 : 0;
}

void init_global(MultibandState& st)
{
    st.harmonicsOff = 0;
    st.harmonicsToBand0 = 0;
    st.harmonicsToBand1 = 0;
    st.harmonics.mix = st.harmonics.driveFactor = st.harmonics.target = st.harmonics.maxGain = 1.0f;
    harmonics_set_speed(st.harmonics, 0);
    harmonics_restart(st.harmonics);
    st.harmonicsLowpass.frequency = 0.0f;
    st.harmonicsLowpass.q = 0.1f;
    lowpass_design(st.harmonicsLowpass, st.sampleRate);
    st.topology = kParallel;
    st.delayMs = 0.0f;
}

// ---- processing helpers ------------------------------------------------

void negate_into(float* destination, const float* source, int stride, int frames)
{
    for (int i = 0; i < frames; ++i)
        destination[i * stride] = -source[i * stride];
}

void add_into(float* destination, const float* source, int stride, int frames)
{
    for (int i = 0; i < frames; ++i)
        destination[i * stride] += source[i * stride];
}

void run_crossover(MultibandState& st, int filter, int b, int c, const ButterworthFilter& section,
                   int frames, int channels)
{
    float* w = st.work + c;
    linkwitz_riley_process(channels, st.crossoverHistories[filter][b][c], section, w, w, frames);
}

void run_low_passes(MultibandState& st, int b, int c, int frames, int channels)
{
    MultibandBandState& band = st.bands[b];
    run_crossover(st, kLowPass1, b, c, band.lowPass1, frames, channels);
    if (band.secondLowPass != 0)
        run_crossover(st, kLowPass2, b, c, band.lowPass2, frames, channels);
}

void run_high_passes(MultibandState& st, int b, int c, int frames, int channels)
{
    MultibandBandState& band = st.bands[b];
    run_crossover(st, kHighPass1, b, c, band.highPass1, frames, channels);
    if (band.secondHighPass != 0)
        run_crossover(st, kHighPass2, b, c, band.highPass2, frames, channels);
}

// The subtractive topologies keep the negated filtered copy of an inactive
// band too, because its neighbour subtracts it.
void form_inactive_band(MultibandState& st, int b, int frames, int channels)
{
    MultibandBandState& band = st.bands[b];
    const bool fromBelow = st.topology == kFromBelow;
    const ButterworthFilter& section = fromBelow ? band.lowPass1 : band.highPass1;
    const int filter = fromBelow ? kLowPass1 : kHighPass1;
    for (int c = 0; c < channels; ++c) {
        run_crossover(st, filter, b, c, section, frames, channels);
        negate_into(st.bandBuffers[b] + c, st.work + c, channels, frames);
    }
}

void mix_in_harmonics(MultibandState& st, int frames, int channels)
{
    const float* h = st.harmonicsBuffer;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            st.work[i * channels + c] = (h[i] + st.work[i * channels + c]) * 0.5f;
}

// Crossover filters and subtraction of one channel of band b in the
// subtractive topologies (the parallel one runs split_parallel), leaving the
// band signal in the work buffer.
void split_channel(MultibandState& st, int b, int c, int frames, int channels, int activeCount)
{
    MultibandBandState& band = st.bands[b];
    float* w = st.work + c;
    const int topology = st.topology;
    if (topology == kFromAbove)
        run_high_passes(st, b, c, frames, channels);
    else
        run_low_passes(st, b, c, frames, channels);

    if (topology == kFromBelow || topology == kFromAbove) {
        negate_into(st.bandBuffers[b] + c, w, channels, frames);
        if (topology == kFromBelow && b > 0)
            add_into(w, st.bandBuffers[b - 1] + c, channels, frames);
        if (topology == kFromAbove && b < activeCount - 1)
            add_into(w, st.bandBuffers[b + 1] + c, channels, frames);
    }

    if (topology == kFromBelow) {
        if (b == 0)
            run_high_passes(st, b, c, frames, channels);
    } else if (topology == kFromAbove) {
        const bool top = activeCount > 1 && b == activeCount - 1;
        const bool alone = activeCount == 1 && band.singleBandLowPass != 0;
        if (top || alone)
            run_low_passes(st, b, c, frames, channels);
    }
}

bool harmonics_into(const MultibandState& st, int b)
{
    return st.harmonicsOff == 0 && ((b == 0 && st.harmonicsToBand0 != 0) || (b == 1 && st.harmonicsToBand1 != 0));
}

void meter_inactive_band(MultibandState& st, int b)
{
    st.meters->values[kBandGainMeter + b] = 1.0f;
    st.meters->values[kBandPeakMeter + b] = 0.0f;
}

// ---- the bands side by side ---------------------------------------------
//
// After the split every band runs in a lane of its own: bands 0..3 in lane
// group 0, band 4 in group 1, each channel of a frame a vector of the
// group's four bands. Alignment, the band dynamics, the band meters and the
// sum work on these vectors a run of frames at a time; each lane computes
// what the band's own code would, in the same order, so the bands come out
// as they would one after the other.

// Frames per run: the run's lanes stay in the first-level cache.
constexpr int kLaneRun = kMultibandLaneRun;
constexpr int kLaneGroups = 2;
constexpr int kLanes = kDynamicsLanes;
using BandLanes = MultibandLanes;

int group_of(int b) { return b / kLanes; }
int lane_of(int b) { return b % kLanes; }

// What the run needs to know of the bands, gathered once per chunk.
struct LanePlan {
    int active[kMultibandBands];  // the active bands, in band order
    int count;
    bool fromAbove;  // the sum runs from the top band down, as that topology forms the bands
    bool sideFilters[kMultibandBands];  // a side-chain filter of the band is in use
    bool anySideFilters;
    bool gainBands;  // a plain-gain or clipper band is active
    float smallest[kMultibandBands];  // the band's smallest dynamics gain so far
    float peak[kLaneGroups][kLanes];  // the running peak of each band's last channel
};

// The split's lanes are laid out as the bands' lanes of a frame: group q's
// channel c takes lanes 4 (q channels + c) onwards, band b lane b % 4 of
// them. With bands 0..3 alone the split runs in the bands' lanes
// themselves and hands nothing over.
int split_lane(int b, int c, int channels) { return (group_of(b) * channels + c) * kLanes + lane_of(b); }

// The sections of one channel of band b in the parallel topology, in order:
// low-passes, high-passes (two Linkwitz-Riley passes each), then the
// enabled allpass stages.
void add_parallel_chain(BiquadBank& bank, MultibandState& st, int b, int c, int lane)
{
    MultibandBandState& band = st.bands[b];
    auto add_linkwitz_riley = [&](const ButterworthFilter& f, int filter) {
        biquad_bank_add_linkwitz_riley(bank, lane, f, st.crossoverHistories[filter][b][c]);
    };
    add_linkwitz_riley(band.lowPass1, kLowPass1);
    if (band.secondLowPass != 0)
        add_linkwitz_riley(band.lowPass2, kLowPass2);
    add_linkwitz_riley(band.highPass1, kHighPass1);
    if (band.secondHighPass != 0)
        add_linkwitz_riley(band.highPass2, kHighPass2);
    for (AllpassSection& section : band.allpass)
        if (section.off == 0)
            biquad_bank_add(bank, lane, section.b0, section.b1, section.b2, section.a1, section.a2,
                            &section.history[c]);
}

// The split's sections for every active band; an inactive band's lanes
// carry only padding and are never used.
void begin_split(MultibandState& st, const LanePlan& plan, int channels)
{
    biquad_bank_clear(st.bank, split_lane(plan.active[plan.count - 1], channels - 1, channels) + 1);
    for (int j = 0; j < plan.count; ++j)
        for (int c = 0; c < channels; ++c)
            add_parallel_chain(st.bank, st, plan.active[j], c, split_lane(plan.active[j], c, channels));
    biquad_bank_begin(st.bank);
}

// The split's input for frames [start, start + n), frame i at out + i *
// stride in the split's lanes: each band's lanes take the block, or its mix
// with the harmonics signal, (h + x) / 2.
template <class S, int Channels, int Groups>
void fill_split_frames(const float* h, const float* block, int start, int n, const typename S::F4* mixMask,
                       float* out, int stride)
{
    using F4 = typename S::F4;
    for (int i = 0; i < n; ++i) {
        const float* frame = block + (start + i) * Channels;
        for (int c = 0; c < Channels; ++c) {
            const F4 x = S::set1(frame[c]), mix = S::set1((h[start + i] + frame[c]) * 0.5f);
            for (int g = 0; g < Groups; ++g)
                S::store(out + i * stride + (g * Channels + c) * kLanes, S::select(mixMask[g], mix, x));
        }
    }
}

template <class S>
void fill_split(const MultibandState& st, const float* block, int channels, int groups, int start, int n,
                float* out, int stride)
{
    using F4 = typename S::F4;
    F4 mixMask[kLaneGroups];
    for (int g = 0; g < groups; ++g) {
        bool mixed[kLanes];
        for (int l = 0; l < kLanes; ++l)
            mixed[l] = harmonics_into(st, g * kLanes + l);
        mixMask[g] = S::mask(mixed[0], mixed[1], mixed[2], mixed[3]);
    }
    const float* h = st.harmonicsBuffer;
    if (channels == 2 && groups == 1)
        fill_split_frames<S, 2, 1>(h, block, start, n, mixMask, out, stride);
    else if (channels == 2)
        fill_split_frames<S, 2, 2>(h, block, start, n, mixMask, out, stride);
    else if (groups == 1)
        fill_split_frames<S, 1, 1>(h, block, start, n, mixMask, out, stride);
    else
        fill_split_frames<S, 1, 2>(h, block, start, n, mixMask, out, stride);
}

// With band 4 in use the split's frames hold both lane groups, which go to
// the bands' lanes group by group.
template <class S>
void split_to_bands(const float* run, int n, BandLanes& lanes)
{
    const int width = lanes.channels * kLanes;
    for (int i = 0; i < n; ++i)
        for (int q = 0; q < kLaneGroups; ++q)
            for (int v = 0; v < width; v += kLanes)
                S::store(lanes.data[q] + i * width + v, S::load(run + (2 * i + q) * width + v));
}

// The bands the subtractive topologies formed, one after the other, into
// their lanes.
void formed_to_bands(const MultibandState& st, const LanePlan& plan, int start, int n, BandLanes& lanes)
{
    const int channels = lanes.channels;
    for (int j = 0; j < plan.count; ++j) {
        const int b = plan.active[j];
        const float* in = st.formed[b] + start * channels;
        strided_copy(1, 4, in, lanes.data[group_of(b)] + lane_of(b), n * channels);
    }
}

// One band's channels out of its lane into an interleaved run, and back:
// for the band code that runs one band at a time.
void band_out_of_lanes(const BandLanes& lanes, int b, int n, float* out)
{
    strided_copy(4, 1, lanes.data[group_of(b)] + lane_of(b), out, n * lanes.channels);
}

void band_into_lanes(BandLanes& lanes, int b, int n, const float* in)
{
    strided_copy(1, 4, in, lanes.data[group_of(b)] + lane_of(b), n * lanes.channels);
}

// The 64-frame alignment of every band but a limiter band whose limiter runs
// (its lookahead delays it by as much): one ring of lane vectors with one
// position for all bands. A band's ring holds its own last 64 frames
// whatever the position, and a band that comes back, or turns from a running
// limiter into anything else, finds it cleared; so a group of running
// limiters alone leaves its ring alone.
template <class S, int Channels, bool AllDelayed>
void align_group(MultibandState& st, float* x, int q, typename S::F4 mask, int n)
{
    using F4 = typename S::F4;
    int position = st.laneDelayPosition;
    for (int i = 0; i < n; ++i, x += Channels * kLanes) {
        position = position == 0 ? kMultibandDelay - 1 : position - 1;
        float* ring = st.laneDelay[q][position];
        for (int c = 0; c < Channels; ++c) {
            const F4 in = S::load(x + 4 * c), out = S::load(ring + 4 * c);
            S::store(ring + 4 * c, in);
            S::store(x + 4 * c, AllDelayed ? out : S::select(mask, out, in));
        }
    }
}

template <class S, bool AllDelayed>
void align_group(MultibandState& st, BandLanes& lanes, int q, typename S::F4 mask, int n)
{
    if (lanes.channels == 2)
        align_group<S, 2, AllDelayed>(st, lanes.data[q], q, mask, n);
    else
        align_group<S, 1, AllDelayed>(st, lanes.data[q], q, mask, n);
}

template <class S>
void align_bands(MultibandState& st, BandLanes& lanes, int n)
{
    for (int q = 0; q < lanes.groups; ++q) {
        bool delayed[kLanes];
        int count = 0;
        for (int l = 0; l < kLanes; ++l) {
            const int b = q * kLanes + l;
            delayed[l] = b < kMultibandBands && (st.bands[b].type != kLimiter || st.bands[b].limiter.off != 0);
            count += delayed[l] ? 1 : 0;
        }
        const auto mask = S::mask(delayed[0], delayed[1], delayed[2], delayed[3]);
        if (count == kLanes)
            align_group<S, true>(st, lanes, q, mask, n);
        else if (count > 0)
            align_group<S, false>(st, lanes, q, mask, n);
    }
    st.laneDelayPosition = (st.laneDelayPosition - n % kMultibandDelay + kMultibandDelay) % kMultibandDelay;
}

// The side chain of the bands whose side-chain filters are in use: their
// aligned signal through the filters. The other bands listen to their own
// aligned signal.
void filter_side_chains(MultibandState& st, const LanePlan& plan, const BandLanes& lanes, BandLanes& side, int n)
{
    // Only the frames of this run, not the whole lane buffers.
    side.channels = lanes.channels;
    side.groups = lanes.groups;
    for (int q = 0; q < lanes.groups; ++q)
        std::memcpy(side.data[q], lanes.data[q], sizeof(float) * static_cast<size_t>(n * lanes.channels * kLanes));
    float run[kLaneRun * 2];
    for (int j = 0; j < plan.count; ++j) {
        const int b = plan.active[j];
        if (!plan.sideFilters[b])
            continue;
        MultibandBandState& band = st.bands[b];
        band_out_of_lanes(side, b, n, run);
        for (int e = 0; e < 2; ++e)
            peaking_filter_process(band.eq[e], band.eqHistories[e], run, n, lanes.channels);
        band_into_lanes(side, b, n, run);
    }
}

// The plain-gain and clipper bands of lane group q while one of their gains
// ramps: the clippers clip at unit output gain, then frame by frame each
// lane's gain takes its ramp's step (a lane at rest keeps its gain, 1 for a
// band of neither type) and every channel of the frame takes the gain
// before the step. A clipper's output times its gain either way, so once
// the ramps land the bits are those of the lanes at rest. Never inlined:
// the runs at rest, which never call it, keep their own code lean.
[[gnu::noinline]] void ramp_gains_and_clip(MultibandState& st, int q, BandLanes& lanes, int n)
{
    const ClipperParams* clippers[kLanes] = {};
    ClipperParams unitGain[kLanes];
    float target[kLanes] = {1.0f, 1.0f, 1.0f, 1.0f}, current[kLanes] = {1.0f, 1.0f, 1.0f, 1.0f};
    float* reached[kLanes] = {};
    bool anyClipper = false;
    for (int l = 0; l < kLanes; ++l) {
        const int b = q * kLanes + l;
        if (b >= kMultibandBands || st.bands[b].active == 0)
            continue;
        MultibandBandState& band = st.bands[b];
        if (band.type == kPlainGain) {
            target[l] = band.plainGain, current[l] = band.plainGainCurrent, reached[l] = &band.plainGainCurrent;
        } else if (band.type == kClipper) {
            target[l] = band.clipper.outputGain, current[l] = band.clipperGainCurrent;
            reached[l] = &band.clipperGainCurrent;
            unitGain[l] = band.clipper;
            unitGain[l].outputGain = 1.0f;
            clippers[l] = &unitGain[l], anyClipper = true;
        }
    }
    float* x = lanes.data[q];
    const int channels = lanes.channels;
    if (anyClipper)
        clipper_process_lanes(clippers, x, n * channels);
    simd::run([&](auto form) {
        using S = decltype(form);
        auto g = S::load(current);
        const auto to = S::load(target);
        float* frame = x;
        for (int i = 0; i < n; ++i) {
            const auto gain = gain_ramp_next_lanes<S>(g, to);
            for (int c = 0; c < channels; ++c, frame += 4)
                S::store(frame, S::mul(gain, S::load(frame)));
        }
        S::store(current, g);
    });
    for (int l = 0; l < kLanes; ++l)
        if (reached[l] != nullptr)
            *reached[l] = current[l];
}

// Plain gains and clippers, lane by lane.
void shape_gain_and_clip(MultibandState& st, const LanePlan& plan, BandLanes& lanes, int n)
{
    if (!plan.gainBands)
        return;
    const bool moved = st.gainsMoved != 0;
    bool anyRamping = false;
    for (int q = 0; q < lanes.groups; ++q) {
        const ClipperParams* clippers[kLanes] = {};
        float gains[kLanes] = {1.0f, 1.0f, 1.0f, 1.0f};
        bool anyClipper = false, anyGain = false, ramping = false;
        for (int l = 0; l < kLanes; ++l) {
            const int b = q * kLanes + l;
            if (b >= kMultibandBands || st.bands[b].active == 0)
                continue;
            const MultibandBandState& band = st.bands[b];
            if (band.type == kPlainGain) {
                // A gain of 1 changes no sample.
                if (band.plainGain != 1.0f)
                    gains[l] = band.plainGain, anyGain = true;
                ramping = ramping || (moved && band.plainGainCurrent != band.plainGain);
            } else if (band.type == kClipper) {
                clippers[l] = &band.clipper, anyClipper = true;
                ramping = ramping || (moved && band.clipperGainCurrent != band.clipper.outputGain);
            }
        }
        if (ramping) {
            ramp_gains_and_clip(st, q, lanes, n);
            anyRamping = true;
            continue;
        }
        const int vectors = n * lanes.channels;
        float* x = lanes.data[q];
        if (anyGain)
            simd::run([&](auto form) {
                using S = decltype(form);
                const auto g = S::load(gains);
                for (int i = 0; i < vectors; ++i)
                    S::store(x + 4 * i, S::mul(g, S::load(x + 4 * i)));
            });
        if (anyClipper)
            clipper_process_lanes(clippers, x, vectors);
    }
    // The gains of bands that do not run land when those bands start again.
    if (moved && !anyRamping)
        st.gainsMoved = 0;
}

// A compressor that cannot run in a lane (two channels without the stereo
// link) runs on its own, as dynamics_process runs it.
float compress_alone(MultibandState& st, int b, BandLanes& lanes, const BandLanes* side, int n)
{
    float run[kLaneRun * 2], key[kLaneRun * 2];
    band_out_of_lanes(lanes, b, n, run);
    if (side != nullptr)
        band_out_of_lanes(*side, b, n, key);
    const int channels = lanes.channels;
    const float g = dynamics_process(channels, run, side != nullptr ? key : run, st.bands[b].compressor,
                                     st.envelopes[b][0], kCompressorGainFloor, channels, n, 1);
    band_into_lanes(lanes, b, n, run);
    return g;
}

void compress_bands(MultibandState& st, LanePlan& plan, BandLanes& lanes, const BandLanes* side, int n)
{
    for (int q = 0; q < lanes.groups; ++q) {
        CompressorLanes compressors{};
        bool any = false;
        for (int l = 0; l < kLanes; ++l) {
            const int b = q * kLanes + l;
            if (b >= kMultibandBands || st.bands[b].active == 0 || st.bands[b].type != kCompressor)
                continue;
            if (!dynamics_fits_lanes(st.bands[b].compressor, lanes.channels)) {
                plan.smallest[b] = std::fmin(plan.smallest[b], compress_alone(st, b, lanes, side, n));
                continue;
            }
            compressors.params[l] = &st.bands[b].compressor;
            compressors.envelopes[l] = &st.envelopes[b][0];
            any = true;
        }
        if (!any)
            continue;
        float smallest[kLanes];
        dynamics_process_lanes(compressors, lanes.data[q], side != nullptr ? side->data[q] : nullptr,
                               kCompressorGainFloor, n, lanes.channels, smallest);
        for (int l = 0; l < kLanes; ++l)
            if (compressors.params[l] != nullptr && smallest[l] < plan.smallest[q * kLanes + l])
                plan.smallest[q * kLanes + l] = smallest[l];
    }
}

// The limiter bands through their lookahead limiters, side by side; each
// delays its band by 64 frames as the alignment delays the others.
void limit_bands(MultibandState& st, LanePlan& plan, BandLanes& lanes, const BandLanes* side, int n)
{
    for (int q = 0; q < lanes.groups; ++q) {
        const LimiterParams* limiters[kLanes] = {};
        bool any = false;
        for (int l = 0; l < kLanes; ++l) {
            const int b = q * kLanes + l;
            if (b < kMultibandBands && st.bands[b].active != 0 && st.bands[b].type == kLimiter)
                limiters[l] = &st.bands[b].limiter, any = true;
        }
        if (!any)
            continue;
        float smallest[kLanes];
        limiter_process_lanes(st.limiterLanes[q], limiters, lanes.data[q], side != nullptr ? side->data[q] : nullptr,
                              n, lanes.channels, smallest);
        for (int l = 0; l < kLanes; ++l)
            if (limiters[l] != nullptr && smallest[l] < plan.smallest[q * kLanes + l])
                plan.smallest[q * kLanes + l] = smallest[l];
    }
}

// Bands 0 .. Count - 1 of stereo lanes summed in band order into the
// output frames, as sum_bands sums them.
template <class S, int Count>
void sum_stereo_from_band_zero(const BandLanes& lanes, int n, float* out)
{
    using F4 = typename S::F4;
    const F4 zero = S::set1(0.0f);
    for (int i = 0; i < n; ++i) {
        // Back to (left, right) pairs: band 0 and 1, band 2 and 3, band 4.
        F4 pairs[3];
        const float* g0 = lanes.data[0] + i * 2 * kLanes;
        const F4 l0 = S::load(g0), r0 = S::load(g0 + 4);
        pairs[0] = S::interleave_low(l0, r0);
        pairs[1] = S::interleave_high(l0, r0);
        if (Count > 4) {
            const float* g1 = lanes.data[1] + i * 2 * kLanes;
            pairs[2] = S::interleave_low(S::load(g1), S::load(g1 + 4));
        }
        F4 sum = zero;
        for (int b = 0; b < Count; ++b)
            sum = S::add(sum, b % 2 == 0 ? pairs[b / 2] : S::high_pair(pairs[b / 2]));
        S::store_low_pair(out + 2 * i, sum);
    }
}

// The active bands summed in band order into the output frames, and each
// band's running peak of its last channel.
template <class S>
void sum_bands(LanePlan& plan, const BandLanes& lanes, int n, float* out)
{
    using F4 = typename S::F4;
    const int channels = lanes.channels;
    const int width = channels * kLanes;
    const F4 zero = S::set1(0.0f);
    for (int q = 0; q < lanes.groups; ++q) {
        // Four running peaks taking every fourth frame, so the frames do not
        // wait on one chain of maxima; a lane's peak rises only where its
        // sample is larger (never for NaN), so which one saw the largest
        // sample does not matter.
        F4 peak[4] = {S::load(plan.peak[q]), zero, zero, zero};
        const float* last = lanes.data[q] + (channels - 1) * kLanes;
        int i = 0;
        for (; i + 4 <= n; i += 4)
            for (int k = 0; k < 4; ++k)
                peak[k] = S::max(S::abs(S::load(last + (i + k) * width)), peak[k]);
        for (; i < n; ++i)
            peak[0] = S::max(S::abs(S::load(last + i * width)), peak[0]);
        S::store(plan.peak[q], S::max(S::max(peak[0], peak[1]), S::max(peak[2], peak[3])));
    }
    // Bands 0, 1, ... in use from below, as most settings have them: the
    // same sums with the order fixed at compile time.
    bool fromBandZero = !plan.fromAbove;
    for (int k = 0; k < plan.count; ++k)
        fromBandZero = fromBandZero && plan.active[k] == k;
    if (channels == 2 && fromBandZero) {
        switch (plan.count) {
        case 1: return sum_stereo_from_band_zero<S, 1>(lanes, n, out);
        case 2: return sum_stereo_from_band_zero<S, 2>(lanes, n, out);
        case 3: return sum_stereo_from_band_zero<S, 3>(lanes, n, out);
        case 4: return sum_stereo_from_band_zero<S, 4>(lanes, n, out);
        default: return sum_stereo_from_band_zero<S, 5>(lanes, n, out);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (channels == 2) {
            // Back to (left, right) pairs: band 0 and 1, band 2 and 3, band 4.
            F4 pairs[3];
            const float* g0 = lanes.data[0] + i * width;
            const F4 l0 = S::load(g0), r0 = S::load(g0 + 4);
            pairs[0] = S::interleave_low(l0, r0);
            pairs[1] = S::interleave_high(l0, r0);
            pairs[2] = zero;
            if (lanes.groups > 1) {
                const float* g1 = lanes.data[1] + i * width;
                pairs[2] = S::interleave_low(S::load(g1), S::load(g1 + 4));
            }
            F4 sum = zero;
            for (int k = 0; k < plan.count; ++k) {
                const int b = plan.active[plan.fromAbove ? plan.count - 1 - k : k];
                const F4 pair = pairs[b / 2];
                sum = S::add(sum, b % 2 == 0 ? pair : S::high_pair(pair));
            }
            S::store_low_pair(out + 2 * i, sum);
        } else {
            float sum = 0.0f;
            for (int k = 0; k < plan.count; ++k) {
                const int b = plan.active[plan.fromAbove ? plan.count - 1 - k : k];
                sum += lanes.data[group_of(b)][i * kLanes + lane_of(b)];
            }
            out[i] = sum;
        }
    }
}

LanePlan plan_bands(MultibandState& st)
{
    if (st.bandsToLand != 0)
        land_restarted_gains(st);
    LanePlan plan{};
    plan.fromAbove = st.topology == kFromAbove;
    for (int b = 0; b < kMultibandBands; ++b) {
        plan.smallest[b] = 1.0f;
        MultibandBandState& band = st.bands[b];
        if (band.active == 0) {
            meter_inactive_band(st, b);
            continue;
        }
        plan.active[plan.count++] = b;
        plan.gainBands = plan.gainBands || band.type == kPlainGain || band.type == kClipper;
        // Only the compressor and the limiter listen through the side-chain
        // filters; an idle filter is marked as sitting out.
        if (band.type == kCompressor || band.type == kLimiter) {
            bool inUse = false;
            for (int e = 0; e < 2; ++e)
                inUse = !peaking_filter_idle(band.eq[e]) || inUse;
            plan.sideFilters[b] = inUse;
            plan.anySideFilters = plan.anySideFilters || inUse;
        }
    }
    return plan;
}

void meter_bands(MultibandState& st, const LanePlan& plan, int channels)
{
    float* meters = st.meters->values;
    for (int j = 0; j < plan.count; ++j) {
        const int b = plan.active[j];
        MultibandBandState& band = st.bands[b];
        switch (band.type) {
        case kCompressor:
            for (int c = 0; c < channels; ++c)
                band.compressorGain[c] = plan.smallest[b];
            meters[kBandGainMeter + b] = plan.smallest[b];
            break;
        case kLimiter:
            band.limiterGain = plan.smallest[b];
            meters[kBandGainMeter + b] = plan.smallest[b];
            break;
        case kClipper:
        case kPlainGain:
            meters[kBandGainMeter + b] = 1.0f;
            break;
        default:  // a type of no dynamics keeps its last gain
            break;
        }
        // With two channels the last channel's peak is the one that stays.
        st.bandPeaks[b] = plan.peak[group_of(b)][lane_of(b)];
        meters[kBandPeakMeter + b] = st.bandPeaks[b];
    }
}

// Alignment, dynamics and the sum of one run of frames already in the
// bands' lanes.
void finish_run(MultibandState& st, LanePlan& plan, BandLanes& lanes, int n, float* out)
{
    simd::run([&](auto form) { align_bands<decltype(form)>(st, lanes, n); });
    const BandLanes* key = nullptr;
    if (plan.anySideFilters) {
        filter_side_chains(st, plan, lanes, st.sideLanes, n);
        key = &st.sideLanes;
    }
    shape_gain_and_clip(st, plan, lanes, n);
    compress_bands(st, plan, lanes, key, n);
    limit_bands(st, plan, lanes, key, n);
    simd::run([&](auto form) { sum_bands<decltype(form)>(plan, lanes, n, out); });
}

// The parallel topology: each run of frames is split in the bands' lanes
// and finished; the output goes over the block's frames as soon as the
// split has read them.
void process_parallel(MultibandState& st, float* block, int frames, int channels)
{
    LanePlan plan = plan_bands(st);
    if (plan.count == 0) {
        std::memset(block, 0, sizeof(float) * static_cast<size_t>(frames * channels));
        return;
    }
    // Whole vectors of the widest form the bank runs.
    const int width = simd::float_width();
    if (st.bankLive == 0 || st.bankChannels != channels || st.bankWidth != width) {
        hand_back_bank(st);
        begin_split(st, plan, channels);
        st.bankLive = 1;
        st.bankChannels = channels;
        st.bankWidth = width;
    }
    BandLanes& lanes = st.lanes;
    lanes.channels = channels;
    lanes.groups = plan.active[plan.count - 1] >= kLanes ? 2 : 1;
    // Bands 0..3 alone split in their lanes; with band 4 the split's frames
    // hold both groups.
    const int stride = lanes.groups * channels * kLanes;
    alignas(kMultibandLineBytes) float run[kLaneRun * kLaneGroups * 2 * kLanes];
    float* split = lanes.groups == 1 ? lanes.data[0] : run;
    for (int start = 0; start < frames; start += kLaneRun) {
        const int n = frames - start < kLaneRun ? frames - start : kLaneRun;
        simd::run([&](auto form) {
            fill_split<decltype(form)>(st, block, channels, lanes.groups, start, n, split, stride);
        });
        biquad_bank_run(st.bank, split, n, stride);
        if (lanes.groups == 2)
            simd::run([&](auto form) { split_to_bands<decltype(form)>(run, n, lanes); });
        finish_run(st, plan, lanes, n, block + start * channels);
    }
    meter_bands(st, plan, channels);
}

// A band of the subtractive topologies (or of an unknown one): formed one
// channel at a time in the work buffer, kept for the finishing runs.
void form_band(MultibandState& st, const float* block, int b, int frames, int channels, int activeCount)
{
    const int n = frames * channels;
    std::memcpy(st.work, block, sizeof(float) * static_cast<size_t>(n));
    if (st.bands[b].active == 0) {
        form_inactive_band(st, b, frames, channels);
        return;
    }
    if (harmonics_into(st, b))
        mix_in_harmonics(st, frames, channels);
    for (int c = 0; c < channels; ++c)
        split_channel(st, b, c, frames, channels, activeCount);
    std::memcpy(st.formed[b], st.work, sizeof(float) * static_cast<size_t>(n));
}

void process_subtractive(MultibandState& st, float* block, int frames, int channels)
{
    hand_back_bank(st);
    LanePlan plan = plan_bands(st);
    if (st.topology == kFromAbove) {
        const int activeCount = plan.count;
        for (int b = kMultibandBands - 1; b >= 0; --b)
            form_band(st, block, b, frames, channels, activeCount);
    } else {
        for (int b = 0; b < kMultibandBands; ++b)
            form_band(st, block, b, frames, channels, 0);
    }
    if (plan.count == 0) {
        std::memset(block, 0, sizeof(float) * static_cast<size_t>(frames * channels));
        return;
    }
    BandLanes& lanes = st.lanes;
    lanes.channels = channels;
    lanes.groups = plan.active[plan.count - 1] >= kLanes ? 2 : 1;
    for (int start = 0; start < frames; start += kLaneRun) {
        const int n = frames - start < kLaneRun ? frames - start : kLaneRun;
        formed_to_bands(st, plan, start, n, lanes);
        finish_run(st, plan, lanes, n, block + start * channels);
    }
    meter_bands(st, plan, channels);
}

void process_off(MultibandState& st, const float* block, int frames, int channels)
{
    float* meters = st.meters->values;
    meters[kHarmonicsMeter] = 1.0f;
    for (int b = 0; b < kMultibandBands; ++b) {
        meters[kBandGainMeter + b] = 1.0f;
        meters[kBandPeakMeter + b] = 0.0f;
    }
    interleaved_peaks(block, frames, channels, false, st.outputPeaks);
    for (int c = 0; c < channels; ++c)
        meters[kOutputPeakMeter + c] = st.outputPeaks[c];
}

// The tracking's levels: |h| rounded to a multiple of 2^-24, none above
// 127, so a window's sum (below 2^16) and every step of it are exact in
// double precision. Adding 2^28 leaves a double of that step; taking it
// away again is exact.
constexpr float kLargestLevel = 127.0f;
constexpr double kLevelRounder = 268435456.0;
static_assert((kHarmonicsWindow & (kHarmonicsWindow - 1)) == 0, "the window's ring wraps with a mask");

inline double window_level(float x)
{
    const float a = std::fabs(x);
    const float bounded = a < kLargestLevel ? a : kLargestLevel;  // NaN counts as the loudest
    return (static_cast<double>(bounded) + kLevelRounder) - kLevelRounder;
}

// The harmonics signal of one frame: the mono input plus mix times half
// the tracked low band plus its asymmetric (even-harmonic) term, at the
// frame's tracking gain.
float harmonic_of(float low, float mono, float gain, float drive, float mix)
{
    const float l = low * gain;
    const float t = 15.0f * drive * l;
    const float nl = (std::fabs(t) + t) - 10.0f * drive * l;
    return nl * 0.01f * mix + (mix * l * 0.5f + mono);
}

// harmonic_of, four frames at a time: the same operations in the same order.
template <class S>
void generate_harmonics(const HarmonicsParams& hp, const float* low, const float* mono, const float* gains,
                        float* h, int frames)
{
    const float drive = hp.driveFactor, mix = hp.mix;
    const auto drive15 = S::set1(15.0f * drive), drive10 = S::set1(10.0f * drive);
    const auto hundredth = S::set1(0.01f), half = S::set1(0.5f), m = S::set1(mix);
    int i = 0;
    for (; i + 4 <= frames; i += 4) {
        const auto l = S::mul(S::load(low + i), S::load(gains + i));
        const auto t = S::mul(drive15, l);
        const auto nl = S::sub(S::add(S::abs(t), t), S::mul(drive10, l));
        const auto direct = S::add(S::mul(S::mul(m, l), half), S::load(mono + i));
        S::store(h + i, S::add(S::mul(S::mul(nl, hundredth), m), direct));
    }
    for (; i < frames; ++i)
        h[i] = harmonic_of(low[i], mono[i], gains[i], drive, mix);
}

// Both channels' mean, four frames at a time.
template <class S>
void fold_to_mono(const float* block, float* mono, int frames)
{
    const auto half = S::set1(0.5f);
    int i = 0;
    for (; i + 4 <= frames; i += 4) {
        const auto a = S::load(block + 2 * i), b = S::load(block + 2 * i + 4);
        S::store(mono + i, S::mul(S::add(S::even_lanes(a, b), S::odd_lanes(a, b)), half));
    }
    for (; i < frames; ++i)
        mono[i] = (block[2 * i] + block[2 * i + 1]) * 0.5f;
}

// The low band of a run of mono frames and each frame's tracking gain, in
// one pass: the low-pass's recurrence and the tracking's run side by side.
// Before each frame the gain moves from the mean level of the window (the
// frames before it): up while the tracked level is below the target, then
// down while it is above, within 1..maxGain; then the frame's level joins
// the window and the oldest leaves it. Without Moves (a ceiling of exactly
// 1) the gain stays 1 and only the window moves.
template <bool Lowpassed, bool Moves>
void track_run(const BiquadSection& lowpass, BiquadHistory& history, HarmonicsParams& hp, const float* mono,
               float* low, float* gains, int frames)
{
    const BiquadSection section = lowpass;  // copies no store can alias: they stay in registers
    BiquadHistory past = history;
    // The tracked level g x sum / 512 against the target is g x sum against
    // 512 x target: scaling by a power of two is exact (sums of whole steps
    // of 2^-24 stay far from the smallest doubles), and it takes a multiply
    // out of every frame.
    const double up = hp.upStep, down = hp.downStep, windowTarget = hp.target * double{kHarmonicsWindow};
    const double maxGain = hp.maxGain;
    double g = Moves ? hp.gain : 1.0, sum = hp.levelSum;
    double* const levels = hp.levels;
    int position = hp.levelPosition & (kHarmonicsWindow - 1);
    for (int i = 0; i < frames; ++i) {
        const float l = Lowpassed ? section.step(past, mono[i]) : mono[i];
        if (Moves) {
            if (windowTarget > g * sum)
                g *= up;
            if (g * sum > windowTarget)
                g *= down;
            if (!(g >= 1.0))  // NaN included: the tracking must never get stuck
                g = 1.0;
            if (g > maxGain)
                g = maxGain;
        }
        gains[i] = static_cast<float>(g);
        low[i] = l;
        const double level = window_level(l);
        sum += level - levels[position];
        levels[position] = level;
        position = (position + 1) & (kHarmonicsWindow - 1);
    }
    history = past;
    hp.gain = g;
    hp.levelSum = sum;
    hp.levelPosition = position;
    if (frames > 0)
        hp.trackingGain = gains[frames - 1];
}

template <bool Lowpassed>
void track(const BiquadSection& lowpass, BiquadHistory& history, HarmonicsParams& hp, const float* mono, float* low,
           float* gains, int frames)
{
    if (hp.maxGain != 1.0f)
        track_run<Lowpassed, true>(lowpass, history, hp, mono, low, gains, frames);
    else
        track_run<Lowpassed, false>(lowpass, history, hp, mono, low, gains, frames);
}

// The harmonics low-pass as one second-order section.
BiquadSection lowpass_section(const HarmonicsLowpass& lp)
{
    return BiquadSection{lp.b0, lp.b1, lp.b2, lp.a1, lp.a2};
}

// Builds the harmonics signal from the block's mono fold: the fold and the
// generation four frames at a time, the low-pass and the tracking, whose
// recurrences wait on the frame before, in a pass of their own.
void build_harmonics(MultibandState& st, const float* block, int frames, int channels)
{
    HarmonicsLowpass& lp = st.harmonicsLowpass;
    const bool lowpassed = !(lp.frequency == kNoLowpassHz && std::floor(lp.q * 1000.0f) / 1000.0f == kNoLowpassQ);
    const BiquadSection lowpass = lowpass_section(lp);
    HarmonicsParams& hp = st.harmonics;
    float* h = st.harmonicsBuffer;
    // The work buffer is free until the bands are formed.
    float* gains = st.work + kMaxChunkFrames;
    const float* mono = block;
    if (channels == 2) {
        simd::run([&](auto form) { fold_to_mono<decltype(form)>(block, st.work, frames); });
        mono = st.work;
    }
    if (lowpassed)
        track<true>(lowpass, lp.history, hp, mono, h, gains, frames);
    else
        track<false>(lowpass, lp.history, hp, mono, h, gains, frames);
    simd::run([&](auto form) { generate_harmonics<decltype(form)>(hp, h, mono, gains, h, frames); });
    st.meters->values[kHarmonicsMeter] = hp.trackingGain;
}

}  // namespace

// ---- initialisation ------------------------------------------------------

void multiband_global_init()
{
    // Every page of the slots' states, work buffers included, is touched
    // here rather than by the audio thread when a slot first runs or first
    // meets a longer chunk: 4.8 MB for the twenty slots.
    std::memset(states, 0, sizeof states);
    instanceCount = kMaxInstances;
    for (int slot = 0; slot < kMaxInstances; ++slot) {
        states[slot].off = 0;
        states[slot].meters = &instance_area(slot).meters;
        multiband_init(slot);
    }
}

void multiband_init(int slot)
{
    if (!slot_in_range(slot))
        return;
    MultibandState& st = states[slot];
    multiband_reset_state(slot);
    st.sampleRate = kInitialSampleRate;
    for (int b = 0; b < kMultibandBands; ++b)
        init_band(st, b);
    butterworth_design(st.finalHighPass, kInitialDesignHz, kInitialSampleRate, 0);
    init_global(st);
    multiband_set_sample_rate(slot, kInitialSampleRate);
}

void multiband_reset_state(int slot)
{
    if (!slot_in_range(slot))
        return;
    MultibandState& st = states[slot];
    const ButterworthFilter cleared{0, 1, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    clear_held_audio(st);
    st.finalHighPass = cleared;
    for (int b = 0; b < kMultibandBands; ++b) {
        MultibandBandState& band = st.bands[b];
        band.highPass1 = band.lowPass1 = band.highPass2 = band.lowPass2 = cleared;
        std::memset(band.allpass, 0, sizeof band.allpass);
        band.compressor.stereoLink = 0;
        band.compressor.makeupCurrent = 1.0f;
        for (int e = 0; e < 2; ++e)
            peaking_filter_init(band.eq[e], band.eqHistories[e]);
    }
}

void multiband_restart(int slot)
{
    if (!slot_in_range(slot))
        return;
    MultibandState& st = states[slot];
    clear_held_audio(st);
    harmonics_restart(st.harmonics);
    for (MultibandBandState& band : st.bands) {
        dynamics_finish_makeup(band.compressor);
        for (int e = 0; e < 2; ++e)
            peaking_filter_restart(band.eq[e], band.eqHistories[e]);
    }
}

// ---- setters ---------------------------------------------------------------

void multiband_set_sample_rate(int slot, int rate)
{
    if (!slot_in_range(slot) || rate <= 0)
        return;
    hand_back_bank(states[slot]);
    MultibandState& st = states[slot];
    st.sampleRate = rate;
    const EngineParams& record = instance_area(slot).params;
    for (int k = 0; k < kMultibandBands; ++k) {
        const MultibandBandParams& p = record.bands[k];
        const int n = p.bandNumber;
        if (band_in_range(n)) {
            multiband_set_lower_crossover(slot, n, truncated_hz(p.lowerCrossoverHz));
            design_upper_crossover(slot, n, truncated_hz(p.upperCrossoverHz));
        }
        MultibandBandState& band = st.bands[k];
        limiter_set_release(band.limiter, band.limiter.releaseMs, static_cast<float>(rate));
        if (band_in_range(n)) {
            dynamics_set_attack(st.bands[n].compressor, p.attackMs, static_cast<float>(rate));
            dynamics_set_release(st.bands[n].compressor, p.releaseMs, static_cast<float>(rate));
        }
        for (int stage = 0; stage < kMultibandStages; ++stage)
            multiband_set_allpass_q(slot, k, stage, record.multibandGlobal.allpassQ);
        for (int e = 0; e < 2; ++e)
            peaking_filter_design_truncated(band.eq[e], p.eq[e].frequency, p.eq[e].q, rate);
    }
    st.harmonicsLowpass.frequency = static_cast<float>(truncated_hz(record.multibandGlobal.harmonicsLowPassHz));
    st.harmonicsLowpass.q = record.multibandGlobal.harmonicsLowPassQ;
    lowpass_design(st.harmonicsLowpass, rate);
}

void multiband_set_global(int slot, const MultibandGlobalParams* block)
{
    if (!slot_in_range(slot) || block == nullptr)
        return;
    hand_back_bank(states[slot]);
    MultibandState& st = states[slot];
    // While the module is off no band's delay line is fed: coming back, the
    // bands start from silence instead of what they held back then.
    if (st.off != 0 && block->off == 0)
        for (int b = 0; b < kMultibandBands; ++b)
            clear_alignment(st, b);
    st.off = block->off;
    st.harmonicsToBand0 = block->harmonicsToBand0 != 0 ? 1 : 0;
    st.harmonicsToBand1 = block->harmonicsToBand1 != 0 ? 1 : 0;
    st.harmonicsOff = block->harmonicsOff;

    st.harmonics.mix = level_through_db(block->harmonicsMix);
    const float drive = block->harmonicsDrive;
    // A drive of 0 or below has no level in dB; it counts as no drive.
    multiband_set_drive(slot, drive > 0.0f ? 20.0f * std::log10(drive) : 0.0f);
    st.harmonics.target = level_through_db(block->harmonicsTarget);
    st.harmonics.maxGain = level_through_db(block->harmonicsMaxGain);
    harmonics_set_speed(st.harmonics, block->harmonicsSpeed);

    multiband_set_harmonics_lowpass(slot, truncated_hz(block->harmonicsLowPassHz));
    st.harmonicsLowpass.q = block->harmonicsLowPassQ;
    lowpass_design(st.harmonicsLowpass, st.sampleRate);

    std::memcpy(st.reserved, block->reserved44, sizeof st.reserved);
    multiband_set_delay(slot, block->delayMs);
    st.reserved60 = block->reserved60;
    for (int b = 0; b < kMultibandBands; ++b)
        for (int stage = 0; stage < kMultibandStages; ++stage)
            multiband_set_allpass_q(slot, b, stage, block->allpassQ);
}

void multiband_set_band(int slot, const MultibandBandParams* record)
{
    if (!slot_in_range(slot) || record == nullptr)
        return;
    hand_back_bank(states[slot]);
    const MultibandBandParams& p = *record;
    const int n = p.bandNumber;
    if (!band_in_range(n))
        return;
    MultibandState& st = states[slot];
    MultibandBandState& band = st.bands[n];

    const int active = p.off == 0 ? 1 : 0;
    if ((active != 0 && band.active == 0) || p.type != band.type)
        clear_alignment(st, n);
    band.active = active;
    band.type = p.type;
    band.secondHighPass = p.secondHighPass;
    band.secondLowPass = p.secondLowPass;
    band.highPass1.off = p.highPassOn == 0 ? 1 : 0;
    if (field_changed(&p.lowerCrossoverHz, slot))
        multiband_set_lower_crossover(slot, n, truncated_hz(p.lowerCrossoverHz));
    band.lowPass1.off = p.lowPassOn == 0 ? 1 : 0;
    if (field_changed(&p.upperCrossoverHz, slot))
        design_upper_crossover(slot, n, truncated_hz(p.upperCrossoverHz));

    apply_side_chain_filters(slot, band, p);
    apply_compressor(slot, n, p);
    apply_limiter(slot, band, p);
    apply_clipper_and_gain(slot, band, p);
    multiband_set_allpass_enables(slot, n, p.allpassStages);
    if (n == 0)
        st.topology = p.topology;
    band.singleBandLowPass = p.singleBandLowPass;
}

void multiband_set_band_threshold(int slot, int band, float threshold)
{
    if (!slot_in_range(slot) || !band_in_range(band))
        return;
    dynamics_set_threshold(states[slot].bands[band].compressor, threshold);
}

void multiband_set_lower_crossover(int slot, int band, int hz)
{
    if (!slot_in_range(slot) || !band_in_range(band))
        return;
    hand_back_bank(states[slot]);
    MultibandState& st = states[slot];
    butterworth_design(st.bands[band].highPass1, hz, st.sampleRate, 0);
    butterworth_design(st.bands[band].highPass2, hz, st.sampleRate, 0);
    if (band == 0)
        butterworth_design(st.finalHighPass, hz, st.sampleRate, 0);
    design_stage_everywhere(slot, band, hz);
}

void multiband_design_allpass(int slot, int band, int stage, int hz)
{
    if (!slot_in_range(slot) || !band_in_range(band) || !stage_in_range(stage))
        return;
    hand_back_bank(states[slot]);
    AllpassSection& section = states[slot].bands[band].allpass[stage];
    section.frequency = hz < 28 ? 28 : (hz > 20000 ? 20000 : hz);
    design_allpass_section(section, states[slot].sampleRate);
}

void multiband_set_allpass_q(int slot, int band, int stage, float q)
{
    if (!slot_in_range(slot) || !band_in_range(band) || !stage_in_range(stage))
        return;
    hand_back_bank(states[slot]);
    AllpassSection& section = states[slot].bands[band].allpass[stage];
    section.q = clamped_float(q, kMinAllpassQ, kMaxAllpassQ);
    design_allpass_section(section, states[slot].sampleRate);
}

void multiband_set_allpass_enables(int slot, int band, int stageBits)
{
    if (!slot_in_range(slot) || !band_in_range(band))
        return;
    hand_back_bank(states[slot]);
    for (int stage = 0; stage < kMultibandStages; ++stage)
        states[slot].bands[band].allpass[stage].off = (stageBits >> stage & 1) == 0 ? 1 : 0;
}

void multiband_set_drive(int slot, float db)
{
    if (!slot_in_range(slot))
        return;
    const float distance = clamped_float(std::fabs(db), 0.0f, kMaxDriveDb);
    states[slot].harmonics.driveFactor = std::pow(10.0f, distance / 20.0f);
}

void multiband_set_harmonics_lowpass(int slot, int hz)
{
    if (!slot_in_range(slot))
        return;
    hand_back_bank(states[slot]);
    MultibandState& st = states[slot];
    st.harmonicsLowpass.frequency = static_cast<float>(hz);
    lowpass_design(st.harmonicsLowpass, st.sampleRate);
}

void multiband_set_delay(int slot, float ms)
{
    if (!slot_in_range(slot))
        return;
    states[slot].delayMs = clamped_float(ms, 0.0f, kMaxDelayMs);
}

int multiband_latency_frames(int slot)
{
    if (!slot_in_range(slot) || states[slot].off != 0)
        return 0;
    // Every active band is 64 frames late: through the alignment ring, or
    // through its limiter's lookahead.
    for (const MultibandBandState& band : states[slot].bands)
        if (band.active != 0)
            return kMultibandDelay;
    return 0;
}

const MultibandState* multiband_state(int slot)
{
    return slot_in_range(slot) ? &states[slot] : nullptr;
}

// ---- harmonics -------------------------------------------------------------

void lowpass_design(HarmonicsLowpass& lp, int sampleRate)
{
    if (sampleRate <= 0)
        return;
    // A corner at or above Nyquist, or a Q of 0 or below, puts the poles on
    // or outside the unit circle; a hostile record must not get there.
    const float highest = static_cast<float>(sampleRate) / 2.0f - 100.0f;
    const float f = clamped_float(lp.frequency, kMinLowpassHz, highest);
    const float q = clamped_float(lp.q, kMinLowpassQ, kMaxLowpassQ);
    const float w0 = 2.0f * kPi * f / static_cast<float>(sampleRate);
    const float alpha = std::sin(w0) / (2.0f * q);
    const float d = 1.0f / (1.0f + alpha);
    const float cosine = std::cos(w0);
    lp.b0 = lp.b2 = (1.0f - cosine) * 0.5f * d;
    lp.b1 = (1.0f - cosine) * d;
    lp.a1 = -2.0f * cosine * d;
    lp.a2 = (1.0f - alpha) * d;
}

void lowpass_process(const HarmonicsLowpass& lp, BiquadHistory& history, float* samples, int frames)
{
    const BiquadSection section = lowpass_section(lp);
    BiquadHistory past = history;  // kept in registers: no store to samples can alias it
    for (int i = 0; i < frames; ++i)
        samples[i] = section.step(past, samples[i]);
    history = past;
}

void harmonics_process(HarmonicsParams& hp, float* h, const float* mono, int frames)
{
    constexpr int kPiece = 256;
    float gains[kPiece];
    BiquadHistory unused{};
    for (int start = 0; start < frames; start += kPiece) {
        const int n = frames - start < kPiece ? frames - start : kPiece;
        float* run = h + start;
        track<false>(BiquadSection{}, unused, hp, run, run, gains, n);
        simd::run([&](auto form) { generate_harmonics<decltype(form)>(hp, run, mono + start, gains, run, n); });
    }
}

void harmonics_set_speed(HarmonicsParams& hp, int speed)
{
    hp.speed = speed;
    const float s = static_cast<float>(speed) * 0.0004f;
    const float up = 1.0018f + 0.5f * s;
    const float down = 0.9999f - 1.5f * s;
    // A factor of 0 or below (a huge speed) took the gain to 1 at once; a
    // step of 0 still does.
    auto per_frame = [](float factor) {
        return factor > 0.0f ? std::pow(static_cast<double>(factor), 1.0 / kHarmonicsWindow) : 0.0;
    };
    hp.upStep = per_frame(up);
    hp.downStep = per_frame(down);
}

void harmonics_restart(HarmonicsParams& hp)
{
    hp.gain = 1.0;
    hp.trackingGain = 1.0f;
    hp.levelSum = 0.0;
    hp.levelPosition = 0;
    for (double& level : hp.levels)
        level = 0.0;
}

// ---- block processing -------------------------------------------------------

void multiband_process(int slot, float* samples, void* /*ignored*/, int frames, int channels)
{
    if (!slot_in_range(slot) || samples == nullptr)
        return;
    // The work buffers hold at most 2048 frames of two channels.
    if (frames < 0 || frames > kMaxChunkFrames || channels < 1 || channels > 2)
        return;
    MultibandState& st = states[slot];
    if (st.off != 0) {
        process_off(st, samples, frames, channels);
        return;
    }
    if (channels != st.lastChannels) {
        for (int b = 0; b < kMultibandBands; ++b)
            clear_alignment(st, b);
        st.lastChannels = channels;
    }

    const bool harmonicsOn = st.harmonicsOff == 0;
    if (harmonicsOn)
        build_harmonics(st, samples, frames, channels);
    else
        st.meters->values[kHarmonicsMeter] = 1.0f;

    // The bands' sum replaces the block.
    if (st.topology == kParallel)
        process_parallel(st, samples, frames, channels);
    else
        process_subtractive(st, samples, frames, channels);

    interleaved_peaks(samples, frames, channels, false, st.outputPeaks);
    for (int c = 0; c < channels; ++c)
        st.meters->values[kOutputPeakMeter + c] = st.outputPeaks[c];

    // The harmonics carry DC and sub-bass; this high-pass clears them from the sum.
    if (harmonicsOn)
        linkwitz_riley_process(st.finalHighPassHistories, st.finalHighPass, samples, samples, frames, channels);
}
