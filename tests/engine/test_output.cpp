// The output stage: delays in samples at several rates, the order of delay,
// inversion and gain, the frozen off path, and rate changes that keep every
// delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "flush_to_zero.h"
#include "module_slot.h"
#include "modules/output.h"
#include "primitives/dynamics.h"

using namespace module_slot;

namespace {

constexpr int kSlot = 15;

OutputParams plain_stage() { return OutputParams{{1.0f, 1.0f}, {0.0f, 0.0f}, {0, 0}, 0}; }

class Output : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        saved = block();
        reset(44100);
    }

    // Hands every slot back the state the engine's set-up leaves it in.
    void TearDown() override {
        block() = saved;
        output_global_init();
        for (int s = 0; s < kMaxInstances; ++s) {
            mark_changed(s, &EngineParams::output);
            output_set_sample_rate(s, instance_control(s).sampleRate);
            output_set_params(s, &instance_area(s).params.output);
        }
    }

    // Cleared rings at position 0, unity gains, no delay, at the rate.
    static void reset(int rate) {
        output_global_init();
        output_set_sample_rate(kSlot, rate);
    }

    static OutputParams& block() { return instance_area(kSlot).params.output; }

    static void apply(const OutputParams& p) {
        block() = p;
        mark_changed(kSlot, &EngineParams::output);
        output_set_params(kSlot, &block());
    }

    static void run(std::vector<float>& s, int channels) {
        const int frames = static_cast<int>(s.size()) / channels;
        for (int at = 0; at < frames; at += 2048)
            output_process(kSlot, s.data() + at * channels, std::min(2048, frames - at), channels);
    }

    // Delay of channel 0 in samples, read from an impulse after the rings
    // have been flushed with silence.
    static int measured_delay() {
        std::vector<float> s(3 * kOutputRingSamples, 0.0f);
        run(s, 1);
        s.assign(2 * kOutputRingSamples, 0.0f);
        s[0] = 1.0f;
        run(s, 1);
        return static_cast<int>(std::find(s.begin(), s.end(), 1.0f) - s.begin());
    }

    FlushToZero ftz;
    OutputParams saved{};
};

}  // namespace

TEST(OutputStage, DelayInSamplesFollowsRate) {
    struct Case { int rate; float ms; int samples; };
    for (auto c : {Case{44100, 10.0f, 441}, Case{48000, 10.0f, 480}, Case{96000, 10.0f, 960},
                   Case{192000, 10.0f, 1920}, Case{384000, 10.0f, 1920}, Case{96000, 5.0f, 480},
                   Case{44100, -3.0f, 0}, Case{44100, 25.0f, 441}, Case{44100, NAN, 0},
                   Case{48000, 2.5f, 120}, Case{44100, 7.0f, 308}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.ms << " ms");
        EXPECT_EQ(output_delay_samples(c.ms, c.rate), c.samples);
    }
}

TEST_F(Output, ImpulseArrivesAfterTheDelay) {
    struct Case { int rate; float ms; int samples; };
    for (auto c : {Case{44100, 10.0f, 441}, Case{48000, 10.0f, 480}, Case{96000, 10.0f, 960}}) {
        SCOPED_TRACE(c.rate);
        reset(c.rate);
        OutputParams p = plain_stage();
        p.delayMs[0] = c.ms;
        apply(p);
        EXPECT_EQ(measured_delay(), c.samples);
    }
}

// Delay first, then the polarity, then the gain ramp: during a ramp each
// output sample carries the gain of its own time, not of its input's time.
TEST_F(Output, DelayThenInversionThenGain) {
    reset(48000);
    OutputParams p = plain_stage();
    p.delayMs[1] = 2.5f;  // 120 samples
    p.invert[1] = 1;
    p.gain[1] = 0.5f;
    apply(p);
    constexpr int kFrames = 1500, kDelay = 120;
    auto s = sine(kFrames, 2, 300.0f, 48000);
    const auto input = s;
    run(s, 2);
    std::vector<float> ramp(kFrames, 1.0f);
    float current = 1.0f;
    gain_ramp_apply(1, 1, 0.5f, current, ramp.data(), kFrames);
    for (int n = 0; n < kFrames; ++n) {
        const float delayed = n < kDelay ? 0.0f : input[2 * (n - kDelay) + 1];
        ASSERT_EQ(s[2 * n + 1], -(ramp[n] * delayed)) << n;
        ASSERT_EQ(s[2 * n], input[2 * n]) << n;  // channel 0 untouched
    }
}

TEST_F(Output, OffFreezesTheRings) {
    OutputParams p = plain_stage();
    p.delayMs[0] = 1.0f;  // 44 samples
    apply(p);
    auto first = sine(300, 1, 440.0f, 44100);
    const auto firstInput = first;
    run(first, 1);

    p.off = 1;
    apply(p);
    auto frozen = sine(300, 1, 1000.0f, 44100, 0.9f);
    const auto frozenInput = frozen;
    run(frozen, 1);
    EXPECT_TRUE(same_bits(frozen, frozenInput));

    p.off = 0;
    apply(p);
    std::vector<float> resumed(44, 0.0f);
    run(resumed, 1);
    for (int n = 0; n < 44; ++n) ASSERT_EQ(resumed[n], firstInput[300 - 44 + n]) << n;
}

// A stretch of mono blocks runs channel 0's ring only; back in stereo,
// channel 1 must not replay what it held before the stretch.
TEST_F(Output, StereoAfterMonoDoesNotReplayStaleAudio) {
    OutputParams p = plain_stage();
    p.delayMs[1] = 1.0f;  // 44 samples
    apply(p);
    auto stereo = sine(300, 2, 440.0f, 44100);
    run(stereo, 2);
    auto mono = sine(300, 1, 440.0f, 44100);
    run(mono, 1);
    std::vector<float> silence(2 * 100, 0.0f);
    run(silence, 2);
    for (int n = 0; n < 100; ++n) ASSERT_EQ(silence[2 * n + 1], 0.0f) << n;
}

TEST_F(Output, RateChangesDoNotWearDelaysDown) {
    OutputParams p = plain_stage();
    p.delayMs[0] = 7.0f;
    apply(p);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        output_set_sample_rate(kSlot, 48000);
        EXPECT_EQ(measured_delay(), 336);
        output_set_sample_rate(kSlot, 44100);
        EXPECT_EQ(measured_delay(), 308);
    }
    // Gains and polarity alone leave the delay where it is.
    snapshot(kSlot);
    block().gain[0] = 0.8f;
    block().invert[1] = 1;
    output_set_params(kSlot, &block());
    std::vector<float> settle(2048, 0.0f);
    run(settle, 1);
    std::vector<float> s(3 * kOutputRingSamples, 0.0f);
    run(s, 1);
    s.assign(1000, 0.0f);
    s[0] = 1.0f;
    run(s, 1);
    EXPECT_EQ(std::find_if(s.begin(), s.end(), [](float x) { return x != 0.0f; }) - s.begin(), 308);
}
