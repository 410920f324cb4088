// Helpers for tests that drive one engine module directly on one slot: the
// module's block lives in the slot's live record, and the change test
// compares it with the slot's previous copy, as the control functions leave
// it.
#pragma once
#include <cmath>
#include <cstring>
#include <vector>

#include "control.h"
#include "engine.h"
#include "instances.h"
#include "primitives/filters.h"

namespace module_slot {

// Every field of the block counts as changed at the next setter call.
template <typename Block>
void mark_changed(int slot, Block EngineParams::*member) {
    std::memset(&(instance_area(slot).previous.*member), 0xFF, sizeof(Block));
}

// What a control function does before it edits the record: afterwards only
// the fields that really differ count as changed.
inline void snapshot(int slot) {
    InstanceParamArea& area = instance_area(slot);
    std::memcpy(&area.previous, &area.params, sizeof(EngineParams));
}

// The way a control-side change reaches a module: previous copy, new bytes
// in the slot's live record, then the module's setter.
template <typename Block>
void apply_block(int slot, Block EngineParams::*member, const Block& block, void (*setter)(int, const Block*)) {
    InstanceParamArea& area = instance_area(slot);
    area.previous = area.params;
    area.params.*member = block;
    setter(slot, &(area.params.*member));
}

// Every module off, the input stage on at unity gain without its high-pass:
// the chain then passes audio through bit-exactly, whichever modules exist.
inline void switch_everything_off(EngineParams& r) {
    r.header.bypass = 0;
    r.input = InputParams{1.0f, 20.0f, 1, 0};
    r.output.off = 1;
    r.qagc.off = 1;
    r.eq.off = 1;
    r.noisegate.off = 1;
    r.sw.bypass = 1;
    for (auto& band : r.bands) band.off = 1;
    r.multibandGlobal.off = 1;
    r.outputcomp.off = 1;
    r.outputcomp.outputGain = 1.0f;  // the output gain applies even while the module is off
    r.karaoke.off = 1;
    r.fbx.off = 1;
    r.pitch.off = 1;
    r.v3d.off = 1;
}

// A module's process function.
using ModuleProcess = void (*)(int slot, float* samples, int frames, int channels);

// Runs the whole interleaved signal through a module's process function in
// blocks of blockFrames frames, the last one shorter.
inline void process_in_blocks(ModuleProcess process, int slot, std::vector<float>& s, int channels,
                              int blockFrames) {
    const int frames = static_cast<int>(s.size()) / channels;
    for (int start = 0; start < frames; start += blockFrames) {
        const int n = frames - start < blockFrames ? frames - start : blockFrames;
        process(slot, s.data() + start * channels, n, channels);
    }
}

inline std::vector<float> sine(int frames, int channels, float hz, int rate, float amplitude = 0.5f) {
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i * channels + c)] =
                amplitude * static_cast<float>(std::sin(6.283185307179586 * hz * i / rate + 0.7 * c));
    return s;
}

// Reproducible white noise in -0.5..0.5.
inline std::vector<float> noise(int frames, int channels, unsigned seed) {
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (auto& v : s) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    return s;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline float channel_peak(const std::vector<float>& s, int channel, int channels, int from = 0) {
    float peak = 0.0f;
    for (size_t i = static_cast<size_t>(from * channels + channel); i < s.size(); i += static_cast<size_t>(channels))
        peak = std::fmax(peak, std::fabs(s[i]));
    return peak;
}

// One peaking filter run through the primitive on its own: the oracle for
// what a module must produce when only that filter is on.
struct ReferenceBand {
    PeakingFilter filter;
    BiquadHistory histories[kPeakingHistories];

    ReferenceBand(int hz, float q, float gain, int rate, bool smoothing) {
        peaking_filter_init(filter, histories);
        filter.smoothing = smoothing ? 1 : 0;
        peaking_filter_design(filter, hz, q, rate);
        peaking_filter_set_gain(filter, gain);
    }

    void process(std::vector<float>& s, int channels) {
        const int frames = static_cast<int>(s.size()) / channels;
        peaking_filter_process(filter, histories, s.data(), frames, channels);
    }
};

}  // namespace module_slot
