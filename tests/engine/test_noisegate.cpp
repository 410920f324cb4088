// The noise gate: off path, closing curve, reopening with hysteresis, one gain
// for both channels, sample-rate rescaling and the clamps that keep it stable.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "flush_to_zero.h"
#include "module_slot.h"
#include "modules/noisegate.h"

using namespace module_slot;

namespace {

constexpr int kSlot = 18;
constexpr int kOtherSlot = 14;
constexpr int kChunk = 2048;

// The built-in presets' values, switched on.
NoisegateParams preset_gate() { return NoisegateParams{1.0f, 79.0f, 1.77828f, 0.316228f, 0.001f, 90, 0}; }

class Noisegate : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        saved[0] = instance_area(kSlot).params.noisegate;
        saved[1] = instance_area(kOtherSlot).params.noisegate;
        noisegate_global_init();
    }

    // Hands every slot back the state the engine's set-up leaves it in.
    void TearDown() override {
        instance_area(kSlot).params.noisegate = saved[0];
        instance_area(kOtherSlot).params.noisegate = saved[1];
        noisegate_global_init();
        for (int s = 0; s < kMaxInstances; ++s) {
            mark_changed(s, &EngineParams::noisegate);
            noisegate_set_sample_rate(s, instance_control(s).sampleRate);
            noisegate_set_params(s, &instance_area(s).params.noisegate);
        }
    }

    static void apply(const NoisegateParams& p, int slot = kSlot) {
        instance_area(slot).params.noisegate = p;
        mark_changed(slot, &EngineParams::noisegate);
        noisegate_set_params(slot, &instance_area(slot).params.noisegate);
    }

    // Every slot's gate back to its initial, open state.
    static void reset() { noisegate_global_init(); }

    // A constant level through the gate, in chunks; returns the output.
    static std::vector<float> run_level(float level, int frames, int slot = kSlot) {
        std::vector<float> s(static_cast<size_t>(frames), level);
        for (int at = 0; at < frames; at += kChunk)
            noisegate_process(slot, s.data() + at, std::min(kChunk, frames - at), 1);
        return s;
    }

    FlushToZero ftz;
    NoisegateParams saved[2]{};
};

// Frames until the open gate starts to close once the signal falls below the
// threshold, then frames until the closed gate starts to reopen.
struct GateTimes { int closing; int opening; };

GateTimes measure_gate_times(int slot) {
    auto settle = [slot](float level, int frames) {
        std::vector<float> s(static_cast<size_t>(frames), level);
        noisegate_process(slot, s.data(), frames, 1);
    };
    auto frames_until = [slot](float level, auto changed) {
        for (int n = 0; n < 100000; ++n) {
            float x = level;
            noisegate_process(slot, &x, 1, 1);
            if (changed(x, level)) return n;
        }
        return -1;
    };
    settle(0.5f, 10 * kChunk);
    const int closing = frames_until(1e-4f, [](float y, float x) { return y < x; });
    settle(1e-4f, 20 * kChunk);
    const int opening = frames_until(0.002f, [](float y, float x) { return y > 0.5f * x; });
    return {closing, opening};
}

}  // namespace

TEST_F(Noisegate, OffLeavesTheBlockBitExact) {
    NoisegateParams p = preset_gate();
    p.off = 1;
    apply(p);
    auto s = sine(4096, 2, 50.0f, 44100, 1e-4f);
    const auto original = s;
    noisegate_process(kSlot, s.data(), 4096, 2);
    EXPECT_TRUE(same_bits(s, original));
}

TEST_F(Noisegate, BelowThresholdGainFallsByTheClosingFactorToTheFloor) {
    apply(preset_gate());
    constexpr float kLevel = 1e-4f;
    const auto out = run_level(kLevel, 10 * kChunk);
    for (int n : {0, 1, 100, 5000, 11000}) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(out[n] / kLevel, std::pow(0.9999, n + 1), 1e-4);
    }
    EXPECT_EQ(out.back(), kLevel * 0.316228f);
}

TEST_F(Noisegate, ReopensOnlyAboveThresholdTimesHysteresis) {
    apply(preset_gate());
    run_level(1e-4f, 10 * kChunk);  // closed, at the floor
    constexpr float kBetween = 0.0015f;  // above 0.001, below 0.001 * 1.77828
    auto between = run_level(kBetween, 4 * kChunk);
    EXPECT_EQ(between.back(), kBetween * 0.316228f);

    auto loud = run_level(0.01f, 2 * kChunk);
    EXPECT_EQ(loud.back(), 0.01f);

    // An open gate stays open between the threshold and the open level.
    between = run_level(kBetween, 4 * kChunk);
    for (float y : between) ASSERT_EQ(y, kBetween);
}

TEST_F(Noisegate, OneGainServesBothChannels) {
    struct Case { float right; bool open; };
    for (auto c : {Case{0.5f, true}, Case{0.0f, false}}) {
        SCOPED_TRACE(c.right);
        reset();
        apply(preset_gate());
        std::vector<float> s(2 * 4096);
        for (size_t i = 0; i < s.size(); i += 2) {
            s[i] = 1e-4f;
            s[i + 1] = c.right;
        }
        noisegate_process(kSlot, s.data(), 4096, 2);
        if (c.open)
            EXPECT_EQ(s[2 * 4095], 1e-4f);
        else
            EXPECT_LT(s[2 * 4095], 0.7f * 1e-4f);
    }
}

TEST_F(Noisegate, RateChangeRescalesAttackAndRelease) {
    const NoisegateParams p{10.0f, 3.0f, 1.0f, 0.5f, 0.001f, 0, 0};
    apply(p);
    const GateTimes at44k = measure_gate_times(kSlot);

    reset();
    apply(p);                                   // designed at 44100 Hz ...
    noisegate_set_sample_rate(kSlot, 88200);    // ... then rescaled
    noisegate_set_sample_rate(kOtherSlot, 88200);
    apply(p, kOtherSlot);                       // designed at 88200 Hz
    const GateTimes rescaled = measure_gate_times(kSlot);
    const GateTimes direct = measure_gate_times(kOtherSlot);

    EXPECT_NEAR(rescaled.closing, direct.closing, 1);
    EXPECT_NEAR(rescaled.opening, direct.opening, 1);
    EXPECT_NEAR(rescaled.closing, 2 * at44k.closing, 2);
    EXPECT_NEAR(rescaled.opening, 2 * at44k.opening, 2);
    EXPECT_GT(at44k.opening, 50);  // the attack really takes time
}

// A close speed above 100 would make a closing gain grow without bound, and a
// floor above 1 would make a closed gate boost.
TEST_F(Noisegate, ClosingGateNeverBoosts) {
    struct Case { int32_t closeSpeed; float floorGain; };
    for (auto c : {Case{1000, 0.316228f}, Case{INT_MAX, 0.316228f}, Case{INT_MIN, 0.316228f},
                   Case{90, 4.0f}, Case{90, NAN}, Case{90, -1.0f}}) {
        SCOPED_TRACE(testing::Message() << c.closeSpeed << ", floor " << c.floorGain);
        reset();
        NoisegateParams p = preset_gate();
        p.closeSpeed = c.closeSpeed;
        p.floorGain = c.floorGain;
        apply(p);
        for (float y : run_level(1e-4f, 10 * kChunk)) {
            ASSERT_TRUE(std::isfinite(y));
            ASSERT_LE(y, 1e-4f);
            ASSERT_GE(y, 0.0f);
        }
    }
}
