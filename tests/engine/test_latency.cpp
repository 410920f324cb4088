// The engine's latency and the dry line behind both bypass paths: the
// bypassed output is the input delayed by the latency, from fresh input only
// (never a previous occupant's audio or a channel's audio from before it sat
// out), and the host's bypass, once it has crossfaded in, runs no module
// and moves no meter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "control.h"
#include "engine.h"
#include "instances.h"

namespace {

using Samples = std::vector<float>;

// A record whose only delay is the output compressor's, in its fixed-gain
// mode at unity: the chain is then an exact 64-frame delay.
EngineParams delayOnlyRecord() {
    EngineParams r = *static_cast<EngineParams*>(engine_param_block(2, 0, nullptr));
    r.header.bypass = 0;
    r.input = InputParams{1.0f, 20.0f, 1, 0};
    r.output.off = r.qagc.off = r.eq.off = r.noisegate.off = 1;
    r.sw.bypass = 1;
    for (auto& band : r.bands) band.off = 1;
    r.multibandGlobal.off = 1;
    r.outputcomp.off = 0;
    r.outputcomp.mode = 3;
    r.outputcomp.outputGain = 1.0f;
    r.karaoke.off = r.fbx.off = r.pitch.off = r.v3d.off = 1;
    return r;
}

Samples ramp(int frames, int channels, float start) {
    Samples s(static_cast<size_t>(frames * channels));
    for (size_t i = 0; i < s.size(); ++i) s[i] = start + 0.001f * static_cast<float>(i);
    return s;
}

class EngineLatency : public ::testing::Test {
protected:
    void SetUp() override {
        engine_free_all_slots();
        registerHandle();
        engine_set_sample_rate(slot, 48000);
        const EngineParams record = delayOnlyRecord();
        engine_set_params(&handle, &record);
        ASSERT_EQ(engine_latency_frames(slot, 2), 64);
    }

    void TearDown() override {
        engine_load_preset(slot, slot);
        engine_release_instance(&handle);
        engine_free_all_slots();
    }

    void registerHandle() {
        handle = new EngineHandle();
        handle->owner = &handle;
        slot = engine_register_instance(handle);
        handle->instance = slot;
        handle->params = static_cast<EngineParams*>(engine_param_block(2, slot, nullptr));
    }

    void process(Samples& s, int channels) {
        engine_process_block(&handle, s.data(), nullptr, static_cast<int>(s.size()) / channels, channels);
    }
    void bypassByHost(Samples& s, int channels) {
        engine_process_bypassed(&handle, s.data(), static_cast<int>(s.size()) / channels, channels);
    }

    EngineHandle* handle = nullptr;
    int slot = -1;
};

}  // namespace

TEST_F(EngineLatency, ANewOccupantHearsNothingOfThePreviousOne) {
    Samples loud = ramp(512, 2, 0.5f);
    process(loud, 2);
    engine_release_instance(&handle);
    registerHandle();
    ASSERT_EQ(slot, 0);

    engine_set_enabled(&handle, false);
    Samples quiet = ramp(512, 2, 0.001f);
    const Samples input = quiet;
    process(quiet, 2);
    for (size_t i = 0; i < quiet.size(); ++i)
        ASSERT_EQ(quiet[i], i < 128 ? 0.0f : input[i - 128]) << "sample " << i;
}

TEST_F(EngineLatency, AChannelBackFromMonoStartsFromSilence) {
    engine_set_enabled(&handle, false);
    // More stereo audio than the line holds, so the mono chunk's frames land
    // where channel 1 holds something.
    for (int chunk = 0; chunk < 16; ++chunk) {
        Samples stereo = ramp(kMaxChunkFrames, 2, 0.5f);
        process(stereo, 2);
    }
    const Samples monoInput = ramp(256, 1, 0.25f);
    Samples mono = monoInput;
    process(mono, 1);

    Samples back = ramp(256, 2, 0.75f);
    const Samples input = back;
    process(back, 2);
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        const size_t left = static_cast<size_t>(2 * i);
        if (i < 64) {
            EXPECT_EQ(back[left], monoInput[static_cast<size_t>(192 + i)]);
            EXPECT_EQ(back[left + 1], 0.0f) << "not the stereo audio from before the mono chunk";
        } else {
            EXPECT_EQ(back[left], input[left - 128]);
            EXPECT_EQ(back[left + 1], input[left + 1 - 128]);
        }
    }
}

TEST_F(EngineLatency, HostBypassDelaysCleansAndLeavesTheChainAlone) {
    Samples warm = ramp(512, 2, 0.1f);
    process(warm, 2);
    // The switch crossfades from the chain, which runs until it is out.
    Samples crossfade = ramp(1024, 2, 0.1f);
    bypassByHost(crossfade, 2);
    warm = ramp(512, 2, 0.1f);
    bypassByHost(warm, 2);
    const Samples lastInput = ramp(512, 2, 0.1f);
    InstanceControl& control = instance_control(slot);
    const int lastFrames = control.lastFrames;
    const EngineMeters meters = *engine_meters(slot);

    Samples block = ramp(300, 2, -0.2f);
    block[10] = std::numeric_limits<float>::quiet_NaN();
    block[11] = std::numeric_limits<float>::infinity();
    Samples input = block;
    input[10] = input[11] = 0.0f;
    bypassByHost(block, 2);

    for (int i = 0; i < 300; ++i)
        for (int c = 0; c < 2; ++c) {
            const size_t at = static_cast<size_t>(2 * i + c);
            const float expected = i < 64 ? lastInput[static_cast<size_t>(2 * (512 - 64 + i) + c)]
                                          : input[static_cast<size_t>(2 * (i - 64) + c)];
            ASSERT_EQ(block[at], expected) << "frame " << i << " channel " << c;
        }
    EXPECT_EQ(control.lastFrames, lastFrames);
    EXPECT_EQ(std::memcmp(engine_meters(slot), &meters, sizeof meters), 0);
}

TEST_F(EngineLatency, OddChunksOutsideTheEnginesLimitsPassUntouched) {
    Samples three(30, 0.3f);
    const Samples threeIn = three;
    engine_process_bypassed(&handle, three.data(), 10, 3);
    EXPECT_EQ(three, threeIn);
    EXPECT_EQ(engine_latency_frames(-1, 2), 0);
    EXPECT_EQ(engine_latency_frames(kMaxInstances, 2), 0);
    EngineHandle* none = nullptr;
    engine_process_bypassed(&none, three.data(), 10, 1);
    EXPECT_EQ(three, threeIn);
}

// Both switches crossfade between the dry line and the chain, sample-aligned.
// The chain here is the dry line halved, so every output frame is its dry
// input scaled by 1 - w / 2, where w is the chain's weight: one weight for
// both channels, moving smoothly from one end to the other over 5 to 20 ms
// and resting exactly on either signal outside the crossfade. Switched off,
// the crossfade starts with the switch; switched back on, the dry line goes
// on alone (no frame silent) at least until the restarted chain has given
// its latency's frames. The output is the same for any cut into chunks.
TEST_F(EngineLatency, SwitchesCrossfadeTheDryLineAndTheChainAligned) {
    constexpr int kRate = 48000, kOff = 8000, kOn = 16000, kEnd = 32000, kLatency = 64;
    constexpr int kShortest = kRate * 5 / 1000, kLongest = kRate * 20 / 1000;
    EngineParams record = delayOnlyRecord();
    record.outputcomp.outputGain = 0.5f;
    Samples input(2 * kEnd);
    for (int i = 0; i < kEnd; ++i)
        for (int c = 0; c < 2; ++c)
            input[static_cast<size_t>(2 * i + c)] = 0.3f + 0.2f * std::sin(0.01f * static_cast<float>(i) + c);

    auto render = [&](bool hostBypass, int chunk) {
        engine_release_instance(&handle);
        registerHandle();
        engine_set_params(&handle, &record);
        Samples out = input;
        for (int at = 0; at < kEnd; at += chunk) {
            if (!hostBypass && (at == kOff || at == kOn)) engine_set_enabled(&handle, at == kOn);
            float* s = out.data() + 2 * at;
            if (hostBypass && at >= kOff && at < kOn)
                engine_process_bypassed(&handle, s, chunk, 2);
            else
                engine_process_block(&handle, s, nullptr, chunk, 2);
        }
        return out;
    };

    for (bool hostBypass : {false, true}) {
        SCOPED_TRACE(hostBypass ? "host bypass" : "engine switch");
        const Samples out = render(hostBypass, 64);
        EXPECT_TRUE(out == render(hostBypass, 1000)) << "the same at every chunk size";

        auto dry = [&](int i, int c) { return input[static_cast<size_t>(2 * (i - kLatency) + c)]; };
        auto at = [&](int i, int c) { return out[static_cast<size_t>(2 * i + c)]; };
        auto chain_weight = [&](int i) {
            const float left = 2.0f * (1.0f - at(i, 0) / dry(i, 0)), right = 2.0f * (1.0f - at(i, 1) / dry(i, 1));
            EXPECT_NEAR(left, right, 1e-5f) << "frame " << i;
            return left;
        };
        auto processed = [&](int i) { return at(i, 0) == 0.5f * dry(i, 0) && at(i, 1) == 0.5f * dry(i, 1); };
        auto bypassed = [&](int i) { return at(i, 0) == dry(i, 0) && at(i, 1) == dry(i, 1); };
        // Frames [from, the first that satisfies `rests`) must blend, moving
        // one way; returns that frame.
        auto blend_until = [&](int from, bool toChain, auto rests) {
            float last = toChain ? 0.0f : 1.0f;
            int i = from;
            for (; i < kEnd && !rests(i); ++i) {
                const float w = chain_weight(i);
                EXPECT_GT(w, 0.0f) << "frame " << i;
                EXPECT_LT(w, 1.0f) << "frame " << i;
                EXPECT_TRUE(toChain ? w >= last : w <= last) << "frame " << i;
                last = w;
            }
            EXPECT_GE(i - from, kShortest);
            EXPECT_LE(i - from, kLongest);
            return i;
        };

        for (int i = kLatency; i < kOff; ++i) ASSERT_TRUE(processed(i)) << "frame " << i;
        const int offRests = blend_until(kOff, false, bypassed);
        for (int i = offRests; i < kOn; ++i) ASSERT_TRUE(bypassed(i)) << "frame " << i;
        int blendStarts = kOn;
        while (blendStarts < kEnd && bypassed(blendStarts)) ++blendStarts;
        EXPECT_GE(blendStarts, kOn + kLatency) << "the chain blends in before it has real output";
        const int onRests = blend_until(blendStarts, true, processed);
        ASSERT_LT(onRests, kEnd) << "the chain never comes back";
        for (int i = onRests; i < kEnd; ++i) ASSERT_TRUE(processed(i)) << "frame " << i;
    }
}
