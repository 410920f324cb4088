// Spatial enhancer. The whole block is first scaled by its FIR set's gain.
// Set 0 (and type 6 of sets 1 to 3) runs the IIR mode: each channel becomes
// a mix of itself, the mid and its difference from the mid of a few frames
// ago through a fixed high-shelf cut. The other sets run the FIR mode: mid
// and side pass the (set, type) pair's filters in double precision, and a
// 4th-order Linkwitz-Riley crossover at 120 Hz sums the bass to mono. Both
// modes need two channels; a mono block only gets the set gain.
//
// The coefficient tables are read-only and the same for every slot, so they
// are built once per process; each slot keeps its own histories. The mid and
// side filters of a slot share one input history each, whatever pair is in
// force: a change of set, type or length keeps the past input and never
// replays audio from an earlier time the pair ran.
#include "v3d.h"

#include <cmath>
#include <cstring>

#include "../instances.h"
#include "../primitives/convolver.h"
#include "../primitives/dynamics.h"
#include "../primitives/filters.h"
#include "../primitives/simd.h"
#include "v3d_tables.h"

namespace {

constexpr int kMidHistorySize = 14;
constexpr int kMinMidDelay = 1;
constexpr int kMaxMidDelay = 13;
constexpr int kMinFirLength = 80;
constexpr int kMaxFirLength = 512;
constexpr int kHighestType = kV3dTypeCount - 1;
constexpr int kHighestSet = kV3dSetCount - 1;
constexpr float kHighestGain = 40.0f;
constexpr int kBassHz = 120;
constexpr int kIirOnlyType = 6;  // sets 1 to 3 run the IIR mode for it
// Frames the FIR mode converts to double precision and back per run.
constexpr int kFirRunFrames = 256;

// Each set's level, applied to the whole block before either mode.
constexpr float kFirSetGains[kV3dSetCount] = {
    0.7943282f, 1.0f, 0.63095737f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.7943282f,
};

struct TypeGains {
    float direct, mid, side;
};

// The three IIR gains types 0 to 6 impose (-3/+3 dB, -6/+6 dB, ...).
constexpr TypeGains kTypeGains[] = {
    {0.70794576f, 0.0f, 1.4125376f}, {0.5011872f, 0.0f, 1.9952623f}, {0.63095737f, 0.70794576f, 0.0f},
    {0.44668359f, 1.0f, 0.0f},       {0.25118864f, 0.70794576f, 1.0f}, {0.063095734f, 1.0f, 1.4125376f},
    {0.0f, 1.2589254f, 0.0f},
};
constexpr int kTypesWithGains = static_cast<int>(sizeof kTypeGains / sizeof kTypeGains[0]);

// The IIR mode's side filter: a high-shelf cut, 0 dB at DC, -6 dB near
// 1 kHz and -12 dB toward Nyquist at 44.1 kHz, whatever the rate.
constexpr float kSideB0 = 0.269598f, kSideB1 = -0.463012f, kSideB2 = 0.202919f;
constexpr float kSideA1 = -1.857453f, kSideA2 = 0.866958f;

// Coefficients of every pair, back to back: 3 x 6 x 512 + 66 x 256 + 6 x 418.
constexpr int kStoreSize = 28620;

struct FirPair {
    const double* mid;
    const double* side;
    int32_t taps;  // 0: the set has no pair for the type
};

double midStore[kStoreSize];
double sideStore[kStoreSize];
int storeUsed = 0;
FirPair firPairs[kV3dSetCount][kV3dTypeCount];

struct V3dState {
    int32_t type;
    int32_t firSet;
    float directGain, midGain, sideGain, crossWeight;
    int32_t midDelay, firLength, off;
    // The tap of the mid filter's largest coefficient among those in use:
    // where a centred sound's main arrival comes out in the FIR mode.
    int32_t mainArrival;
    float midHistory[kMidHistorySize];  // newest first
    BiquadHistory sideHistory[2];
    // The mid and side filters of the pair in force (activeTaps of them;
    // 0 when the set has no pair for the type) and their shared past input.
    ConvolverFilters filters;
    ConvolverState convolver;
    const double* filtersMid;
    int32_t activeTaps;
    int32_t firRan;  // the FIR mode took the previous chunk
    int32_t bassEnabled, bassFrequency;
    float bassGain;
    ButterworthFilter bassLowPass, highPass[2];
    LinkwitzRileyHistory bassLowHistory, highHistory[2];
    // The bass crossover's filters side by side. While bassInBank is set
    // the bank holds their history, from one chunk to the next; otherwise
    // the histories above do.
    BiquadBank bassBank;
    int32_t bassInBank;
    int32_t sampleRate;
};

V3dState states[kMaxInstances];
int instanceCount = 0;

bool slot_valid(int slot) { return slot >= 0 && slot < instanceCount; }

// Puts the pair in force into the filters, with the taps it uses. The past
// input stays; what it owes to the rest of the current block is worked out
// again for the new filters.
void select_pair(V3dState& state) {
    const FirPair& pair = firPairs[state.firSet][state.type];
    const int active = pair.taps < state.firLength ? pair.taps : state.firLength;
    if (pair.mid == state.filtersMid && active == state.activeTaps) return;
    state.mainArrival = 0;
    for (int k = 1; k < active; ++k)
        if (std::fabs(pair.mid[k]) > std::fabs(pair.mid[state.mainArrival])) state.mainArrival = k;
    state.filtersMid = pair.mid;
    state.activeTaps = active;
    convolver_set_filters(state.filters, pair.mid, pair.side, active);
    convolver_refresh(state.convolver, state.filters);
}

// The bank's history back to the filters' own, so new coefficients or a
// restart take it from there.
void bass_out_of_bank(V3dState& state) {
    if (state.bassInBank != 0) biquad_bank_end(state.bassBank);
    state.bassInBank = 0;
}

void design_bass(V3dState& state) {
    bass_out_of_bank(state);
    const int hz = state.bassFrequency < 20 ? 20 : (state.bassFrequency > 20000 ? 20000 : state.bassFrequency);
    butterworth_lowpass_design(hz, static_cast<float>(state.sampleRate), state.bassLowPass);
    butterworth_design(state.highPass[0], state.bassFrequency, state.sampleRate, 0);
    butterworth_design(state.highPass[1], state.bassFrequency, state.sampleRate, 0);
}

void build_tables() {
    storeUsed = 0;
    std::memset(firPairs, 0, sizeof firPairs);
    float a[kV3dMaxTaps], b[kV3dMaxTaps];
    for (int set = 1; set < kV3dSetCount; ++set)
        for (int type = 0; type < kV3dTypeCount; ++type)
            if (const int taps = v3d_generate_pair(set, type, a, b)) v3d_load_fir_pair(set, type, a, b, taps);
}

void init_state(V3dState& state) {
    std::memset(&state, 0, sizeof state);
    convolver_restart(state.convolver);
    state.activeTaps = -1;  // no filters yet
    state.firSet = 2;
    state.type = 0;
    state.directGain = state.midGain = state.sideGain = state.crossWeight = 1.0f;
    state.midDelay = 4;
    state.firLength = 256;
    select_pair(state);
    state.bassEnabled = 1;
    state.bassFrequency = kBassHz;
    state.bassGain = 1.0f;
    state.sampleRate = kInitialSampleRate;
    design_bass(state);
}

// The delayed mid is the mid of exactly midDelay frames ago. Entries beyond
// the delay are not shifted, so raising the delay first reads what they
// held when it was last that long.
void process_iir(V3dState& state, float* samples, int frames) {
    const int delay = state.midDelay;
    const float direct = state.directGain, midGain = state.midGain, sideGain = state.sideGain;
    float* history = state.midHistory;
    BiquadHistory left = state.sideHistory[0], right = state.sideHistory[1];
    for (int i = 0; i < frames; ++i, samples += 2) {
        const float l = samples[0], r = samples[1];
        const float mid = (l + r) * 0.5f;
        const float delayed = history[delay - 1];
        for (int k = delay - 1; k >= 0; --k) history[k + 1] = history[k];
        history[0] = mid;
        const float yl = biquad_step(kSideB0, kSideB1, kSideB2, kSideA1, kSideA2, left, l - delayed);
        const float yr = biquad_step(kSideB0, kSideB1, kSideB2, kSideA1, kSideA2, right, r - delayed);
        samples[0] = midGain * mid + direct * l + sideGain * yl;
        samples[1] = midGain * mid + direct * r + sideGain * yr;
    }
    state.sideHistory[0] = left;
    state.sideHistory[1] = right;
}

// The bass crossover from silence: the bank's history is dropped with the
// filters' own.
void restart_bass(V3dState& state) {
    state.bassInBank = 0;
    state.bassLowHistory = LinkwitzRileyHistory{};
    state.highHistory[0] = state.highHistory[1] = LinkwitzRileyHistory{};
}

// The bass crossover's three Linkwitz-Riley filters side by side: lane 0
// the low-pass of L + R, lanes 1 and 2 the high-passes of L and R. Set up
// once, not per chunk: the bank keeps the history until something changes.
void begin_bass(V3dState& state) {
    if (state.bassInBank != 0) return;
    state.bassInBank = 1;
    BiquadBank& bank = state.bassBank;
    biquad_bank_clear(bank, 3);
    biquad_bank_add_linkwitz_riley(bank, 0, state.bassLowPass, state.bassLowHistory);
    biquad_bank_add_linkwitz_riley(bank, 1, state.highPass[0], state.highHistory[0]);
    biquad_bank_add_linkwitz_riley(bank, 2, state.highPass[1], state.highHistory[1]);
    biquad_bank_begin(bank);
}

// Left and right, scaled by the set gain, to the convolver's (mid, side)
// pairs in double precision: mid = l + w r, side = l - w r. Four frames at
// a time, then one by one, each the same operations.
template <class S>
void to_mid_side(const float* frames, int count, float gain, float weight, double* pairs) {
    const auto g = S::set1(gain), w = S::set1(weight);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto a = S::load(frames + 2 * i), b = S::load(frames + 2 * i + 4);
        const auto l = S::mul(g, S::even_lanes(a, b)), r = S::mul(g, S::odd_lanes(a, b));
        const auto mid = S::add(l, S::mul(w, r)), side = S::sub(l, S::mul(w, r));
        const auto low = S::interleave_low(mid, side), high = S::interleave_high(mid, side);
        S::store(pairs + 2 * i, S::widen_low(low));
        S::store(pairs + 2 * i + 2, S::widen_high(low));
        S::store(pairs + 2 * i + 4, S::widen_low(high));
        S::store(pairs + 2 * i + 6, S::widen_high(high));
    }
    for (; i < count; ++i) {
        const float l = gain * frames[2 * i], r = gain * frames[2 * i + 1];
        pairs[2 * i] = static_cast<double>(l + weight * r);
        pairs[2 * i + 1] = static_cast<double>(l - weight * r);
    }
}

// The filtered (mid, side) pairs back to left and right, l = m + s and
// r = m - s in single precision: into the frames, or, with the bass
// crossover, into its lanes (l + r, l, r, 0) per frame.
template <class S, bool Lanes>
void from_mid_side(const double* pairs, int count, float* out) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto a = S::narrow(S::load(pairs + 2 * i), S::load(pairs + 2 * i + 2));
        const auto b = S::narrow(S::load(pairs + 2 * i + 4), S::load(pairs + 2 * i + 6));
        const auto mid = S::even_lanes(a, b), side = S::odd_lanes(a, b);
        const auto l = S::add(mid, side), r = S::sub(mid, side);
        if constexpr (Lanes) {
            const auto sumRight = S::interleave_low(S::add(l, r), r), leftZero = S::interleave_low(l, S::set1(0.0f));
            const auto sumRightHigh = S::interleave_high(S::add(l, r), r);
            const auto leftZeroHigh = S::interleave_high(l, S::set1(0.0f));
            S::store(out + 4 * i, S::interleave_low(sumRight, leftZero));
            S::store(out + 4 * i + 4, S::interleave_high(sumRight, leftZero));
            S::store(out + 4 * i + 8, S::interleave_low(sumRightHigh, leftZeroHigh));
            S::store(out + 4 * i + 12, S::interleave_high(sumRightHigh, leftZeroHigh));
        } else {
            S::store(out + 2 * i, S::interleave_low(l, r));
            S::store(out + 2 * i + 4, S::interleave_high(l, r));
        }
    }
    for (; i < count; ++i) {
        const float m = static_cast<float>(pairs[2 * i]), s = static_cast<float>(pairs[2 * i + 1]);
        const float l = m + s, r = m - s;
        if constexpr (Lanes) {
            out[4 * i] = l + r, out[4 * i + 1] = l, out[4 * i + 2] = r, out[4 * i + 3] = 0.0f;
        } else {
            out[2 * i] = l, out[2 * i + 1] = r;
        }
    }
}

constexpr int kBassLanes = 4;

// The low band of L + R goes to both channels; the rest stays each channel's.
void bass_to_mono(V3dState& state, float* lanes, float* frames, int count) {
    biquad_bank_run(state.bassBank, lanes, count, kBassLanes);
    const float gain = state.bassGain;
    for (int i = 0; i < count; ++i) {
        float low = lanes[kBassLanes * i];
        if (gain != 1.0f) low = gain * low;
        frames[2 * i] = lanes[kBassLanes * i + 1] + low;
        frames[2 * i + 1] = lanes[kBassLanes * i + 2] + low;
    }
}

// The set gain, then mid and side through their filters, in double
// precision, then back to left and right, and the bass to mono.
void process_fir(V3dState& state, float setGain, float* samples, int frames) {
    const float weight = state.crossWeight;
    const bool bass = state.bassEnabled != 0;
    if (bass) begin_bass(state);
    double pairs[2 * kFirRunFrames];
    float lanes[kBassLanes * kFirRunFrames];
    for (int start = 0; start < frames; start += kFirRunFrames) {
        const int n = frames - start < kFirRunFrames ? frames - start : kFirRunFrames;
        float* frame = samples + 2 * start;
        simd::run([&](auto form) { to_mid_side<decltype(form)>(frame, n, setGain, weight, pairs); });
        convolver_process(state.convolver, state.filters, pairs, n);
        if (bass) {
            simd::run([&](auto form) { from_mid_side<decltype(form), true>(pairs, n, lanes); });
            bass_to_mono(state, lanes, frame, n);
        } else {
            simd::run([&](auto form) { from_mid_side<decltype(form), false>(pairs, n, frame); });
        }
    }
}

bool runs_iir(const V3dState& state) { return state.firSet == 0 || (state.firSet <= 3 && state.type == kIirOnlyType); }

// When the FIR mode comes back after sitting out a chunk, its filters start
// from silence (their past would be old audio), their blocks counted from
// there on.
void restart_fir_if_it_sat_out(V3dState& state) {
    if (state.firRan != 0) return;
    convolver_restart(state.convolver);
    restart_bass(state);  // what follows the filters holds the same old audio
}

bool runs_fir(const V3dState& state, int channels) {
    return channels == 2 && !runs_iir(state) && state.activeTaps > 0;
}

// Returns whether the FIR mode ran.
bool process_chunk(V3dState& state, float* samples, int frames, int channels) {
    const float setGain = kFirSetGains[state.firSet];
    if (runs_fir(state, channels)) {
        // The FIR mode takes the set gain with its input: one pass less.
        restart_fir_if_it_sat_out(state);
        process_fir(state, setGain, samples, frames);
        return true;
    }
    if (setGain != 1.0f) gain_apply(1, setGain, samples, frames * channels);
    // A mono block, or a type the set has no pair for, keeps the block as
    // the set gain left it.
    if (channels == 2 && runs_iir(state)) process_iir(state, samples, frames);
    return false;
}

}  // namespace

void v3d_load_fir_pair(int set, int type, const float* a, const float* b, int taps) {
    if (set < 0 || set > kHighestSet || type < 0 || type > kHighestType || a == nullptr || b == nullptr) return;
    if (taps <= 0 || taps > kV3dMaxTaps || taps > kStoreSize - storeUsed) return;
    double* mid = midStore + storeUsed;
    double* side = sideStore + storeUsed;
    for (int k = 0; k < taps; ++k) {
        mid[k] = static_cast<double>((a[k] + b[k]) * 0.5f);
        side[k] = static_cast<double>(a[k] - b[k]);
    }
    storeUsed += taps;
    firPairs[set][type] = FirPair{mid, side, taps};
}

void v3d_init() {
    build_tables();
    instanceCount = kMaxInstances;
    for (V3dState& state : states) init_state(state);
}

namespace {

void store_type(V3dState& state, int type) {
    state.type = type < 0 ? 0 : (type > kHighestType ? kHighestType : type);
    if (state.type < kTypesWithGains) {
        const TypeGains& gains = kTypeGains[state.type];
        state.directGain = gains.direct;
        state.midGain = gains.mid;
        state.sideGain = gains.side;
    }
}

void store_fir_length(V3dState& state, int taps) {
    state.firLength = taps < kMinFirLength ? kMinFirLength : (taps > kMaxFirLength ? kMaxFirLength : taps);
}

}  // namespace

void v3d_set_type(int slot, int type) {
    if (!slot_valid(slot)) return;
    store_type(states[slot], type);
    select_pair(states[slot]);
}

void v3d_set_fir_length(int slot, int taps) {
    if (!slot_valid(slot)) return;
    store_fir_length(states[slot], taps);
    select_pair(states[slot]);
}

// No change test: every call recomputes everything.
void v3d_set_params(int slot, const V3dParams* block) {
    if (!slot_valid(slot) || block == nullptr) return;
    V3dState& state = states[slot];
    state.off = block->off;
    state.directGain = clamped_float(block->directGain, 0.0f, kHighestGain);
    state.midGain = clamped_float(block->midGain, 0.0f, kHighestGain);
    state.sideGain = clamped_float(block->sideGain, 0.0f, kHighestGain);
    const int delay = block->midDelay;
    state.midDelay = delay < kMinMidDelay ? kMinMidDelay : (delay > kMaxMidDelay ? kMaxMidDelay : delay);
    state.crossWeight = clamped_float(block->crossWeight, 0.0f, kHighestGain);
    store_fir_length(state, block->firLength);
    // Any other set (the validity test lets 9 through) keeps the set in force.
    if (static_cast<uint32_t>(block->firSet) <= static_cast<uint32_t>(kHighestSet)) state.firSet = block->firSet;
    store_type(state, block->type);
    // Length, set and type together choose the pair: the filters are built
    // once, for the pair they name, not for a pair halfway through.
    select_pair(state);
}

void v3d_set_sample_rate(int slot, int rate) {
    if (!slot_valid(slot) || rate <= 0) return;
    V3dState& state = states[slot];
    state.sampleRate = rate;
    design_bass(state);
}

void v3d_restart(int slot) {
    if (!slot_valid(slot)) return;
    V3dState& state = states[slot];
    std::memset(state.midHistory, 0, sizeof state.midHistory);
    state.sideHistory[0] = state.sideHistory[1] = BiquadHistory{};
    convolver_restart(state.convolver);
    state.firRan = 0;  // the next chunk of the FIR mode starts its filters afresh
    restart_bass(state);
}

void v3d_process(int slot, float* samples, int frames, int channels) {
    if (!slot_valid(slot) || samples == nullptr || frames <= 0 || channels < 1 || channels > 2) return;
    V3dState& state = states[slot];
    if (state.off != 0) {
        state.firRan = 0;
        return;
    }
    for (int start = 0; start < frames; start += kMaxChunkFrames) {
        const int count = frames - start < kMaxChunkFrames ? frames - start : kMaxChunkFrames;
        state.firRan = process_chunk(state, samples + start * channels, count, channels) ? 1 : 0;
    }
}

int v3d_latency_frames(int slot, int channels) {
    if (!slot_valid(slot) || channels != 2) return 0;
    const V3dState& state = states[slot];
    if (state.off != 0 || runs_iir(state) || state.activeTaps <= 0) return 0;
    return state.mainArrival;
}

V3dSettings v3d_settings(int slot) {
    if (!slot_valid(slot)) return V3dSettings{};
    const V3dState& s = states[slot];
    return V3dSettings{s.type, s.firSet, s.directGain, s.midGain, s.sideGain, s.crossWeight,
                       s.midDelay, s.firLength, s.activeTaps};
}
