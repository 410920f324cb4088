// The ten-band equaliser: band shapes, bit-exact unity bands, gain ramps,
// clamps, the off path with its meters, rate changes and raw coefficients.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "flush_to_zero.h"
#include "module_slot.h"
#include "modules/eq.h"

using namespace module_slot;

namespace {

constexpr int kSlot = 17;
constexpr int kRate = 48000;
constexpr int kMeterEqPeak = 13;
constexpr float kBandHz[kEqBandCount] = {42, 100, 205, 365, 631, 1287, 2091, 3513, 6166, 9733};

class Eq : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        saved = block();
        reset();
    }

    // Fresh filters, every band transparent at its usual place, module on.
    static void reset() {
        eq_global_init();
        for (int k = 0; k < kEqBandCount; ++k) block().bands[k] = EqBand{1.0f, 1.0f, kBandHz[k], 0};
        block().off = 0;
        eq_set_sample_rate(kSlot, kRate);
        apply_all();
    }

    // Hands every slot back the state the engine's set-up leaves it in.
    void TearDown() override {
        block() = saved;
        eq_global_init();
        for (int s = 0; s < kMaxInstances; ++s) {
            mark_changed(s, &EngineParams::eq);
            eq_set_sample_rate(s, instance_control(s).sampleRate);
            eq_set_params(s, &instance_area(s).params.eq);
        }
    }

    static EqParams& block() { return instance_area(kSlot).params.eq; }

    static void apply_all() {
        mark_changed(kSlot, &EngineParams::eq);
        eq_set_params(kSlot, &block());
    }

    // Only band 0 on, with the given raw settings.
    static void only_band_zero(float hz, float q, float gain) {
        for (EqBand& band : block().bands) band.off = 1;
        block().bands[0] = EqBand{gain, q, hz, 0};
        apply_all();
    }

    static void run(std::vector<float>& s, int channels) {
        const int frames = static_cast<int>(s.size()) / channels;
        eq_process(kSlot, s.data(), frames, channels);
    }

    // Steady-state gain at one frequency, through a ramp that has finished.
    static float measured_gain(float hz, int channels) {
        constexpr int kChunk = 480;
        constexpr float kAmplitude = 0.1f;
        auto signal = sine(2 * kRate, channels, hz, kRate, kAmplitude);
        for (size_t at = 0; at < signal.size(); at += kChunk * channels)
            eq_process(kSlot, signal.data() + at, kChunk, channels);
        return channel_peak(signal, 0, channels, 2 * kRate - kRate / 4) / kAmplitude;
    }

    static float meter(int i) { return instance_area(kSlot).meters.values[i]; }

    FlushToZero ftz;
    EqParams saved{};
};

}  // namespace

TEST_F(Eq, BandGainAtItsCentreAndUnityFarAway) {
    struct Case { float gain; float probeHz; float expected; float tolerance; };
    for (auto c : {Case{4.0f, 1000.0f, 4.0f, 0.02f}, Case{0.25f, 1000.0f, 0.25f, 0.005f},
                   Case{4.0f, 30.0f, 1.0f, 0.03f}, Case{4.0f, 20000.0f, 1.0f, 0.05f},
                   Case{0.25f, 30.0f, 1.0f, 0.01f}}) {
        SCOPED_TRACE(testing::Message() << "gain " << c.gain << " at " << c.probeHz << " Hz");
        reset();
        block().bands[3] = EqBand{c.gain, 1.0f, 1000.0f, 0};
        apply_all();
        EXPECT_NEAR(measured_gain(c.probeHz, 2), c.expected, c.tolerance);
    }
}

TEST_F(Eq, BandsAtUnityGainAreBitExact) {
    struct Case { float hz; float q; };
    for (auto c : {Case{42.0f, 1.0f}, Case{27.9f, 0.1f}, Case{20000.0f, 0.4f}, Case{1e12f, 100.0f},
                   Case{NAN, NAN}, Case{-5.0f, -1.0f}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, Q " << c.q);
        for (EqBand& band : block().bands) band = EqBand{1.0f, c.q, c.hz, 0};
        apply_all();
        for (int channels : {1, 2}) {
            auto s = sine(1024, channels, 440.0f, kRate);
            const auto original = s;
            run(s, channels);
            EXPECT_TRUE(same_bits(s, original)) << channels << " channels";
        }
    }
}

// The ramp moves 0.0592537 per 512 frames in equal steps, one before every
// frame, the same for both channels: 1 to 2 lands on the 8641st frame
// (512 / 0.0592537 = 8640.8 steps), mono or stereo, up or down (where at
// unity the band then rests), and from that frame on the band gives what a
// band set to its target from the start gives.
TEST_F(Eq, GainJumpRampsEveryFrameOnEveryChannel) {
    struct Case { float from, to; };
    for (auto c : {Case{1.0f, 2.0f}, Case{2.0f, 1.0f}}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << ", " << channels << " channels");
            reset();
            only_band_zero(1000.0f, 1.0f, c.from);
            std::vector<float> silence(static_cast<size_t>(10000 * channels), 0.0f);
            run(silence, channels);  // the band reaches its starting gain
            block().bands[0].gain = c.to;
            apply_all();
            ReferenceBand atTarget(1000, 1.0f, c.to, kRate, false);
            constexpr int kBlock = 64, kBlocks = 140;
            std::vector<float> out, expected;
            for (int b = 0; b < kBlocks; ++b) {
                auto s = sine(kBlock, channels, 1000.0f, kRate);
                auto reference = s;
                run(s, channels);
                atTarget.process(reference, channels);
                out.insert(out.end(), s.begin(), s.end());
                expected.insert(expected.end(), reference.begin(), reference.end());
            }
            // The first sample from which the outputs agree, in each channel.
            for (int ch = 0; ch < channels; ++ch) {
                int landed = kBlock * kBlocks;
                while (landed > 0 && out[static_cast<size_t>((landed - 1) * channels + ch)] ==
                                         expected[static_cast<size_t>((landed - 1) * channels + ch)])
                    --landed;
                EXPECT_NEAR(landed + 1, 8641, 2) << "channel " << ch;
            }
        }
    }
}

TEST_F(Eq, BandSettingsAreClamped) {
    struct Case { float hz, q, gain; int expectedHz; float expectedQ, expectedGain; };
    const Case cases[] = {
        {27.9f, 1.0f, 2.0f, 28, 1.0f, 2.0f},        // truncated to 27, then raised to 28
        {1000.7f, 1.0f, 2.0f, 1000, 1.0f, 2.0f},    // the fraction is dropped
        {NAN, 1.0f, 2.0f, 28, 1.0f, 2.0f},
        {-3000.0f, 1.0f, 2.0f, 28, 1.0f, 2.0f},
        {1e12f, 1.0f, 2.0f, 20000, 1.0f, 2.0f},
        {1000.0f, 0.1f, 2.0f, 1000, 0.4f, 2.0f},
        {1000.0f, 100.0f, 2.0f, 1000, 8.0f, 2.0f},
        {1000.0f, 1.0f, 20.0f, 1000, 1.0f, 10.0f},
        {1000.0f, 1.0f, 0.01f, 1000, 1.0f, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, Q " << c.q << ", gain " << c.gain);
        reset();
        only_band_zero(c.hz, c.q, c.gain);
        ReferenceBand reference(c.expectedHz, c.expectedQ, c.expectedGain, kRate, true);
        for (int b = 0; b < 40; ++b) {
            auto s = sine(256, 1, 3000.0f, kRate);
            auto expected = s;
            run(s, 1);
            reference.process(expected, 1);
            ASSERT_TRUE(same_bits(s, expected)) << "block " << b;
        }
    }
}

TEST_F(Eq, PeaksAreMeteredWhetherOnOrOff) {
    block().bands[0].gain = 4.0f;
    for (int off : {1, 0}) {
        SCOPED_TRACE(off);
        block().off = off;
        apply_all();
        auto s = sine(512, 2, 42.0f, kRate, 0.3f);
        const auto original = s;
        run(s, 2);
        if (off != 0) {
            EXPECT_TRUE(same_bits(s, original));
        }
        EXPECT_EQ(meter(kMeterEqPeak), channel_peak(s, 0, 2));
        EXPECT_EQ(meter(kMeterEqPeak + 1), channel_peak(s, 1, 2));

        // A mono block leaves the channel-1 entry alone.
        instance_area(kSlot).meters.values[kMeterEqPeak + 1] = 7.0f;
        auto mono = sine(512, 1, 42.0f, kRate, 0.2f);
        run(mono, 1);
        EXPECT_EQ(meter(kMeterEqPeak), channel_peak(mono, 0, 1));
        EXPECT_EQ(meter(kMeterEqPeak + 1), 7.0f);
    }
}

TEST_F(Eq, RateChangeRedesignsFromTheRecordAndKeepsHistories) {
    only_band_zero(1000.0f, 1.0f, 1.04f);  // within one step: no ramp
    ReferenceBand reference(1000, 1.0f, 1.04f, kRate, true);
    auto compare_blocks = [&](int count) {
        for (int b = 0; b < count; ++b) {
            auto s = sine(256, 2, 700.0f, kRate);
            auto expected = s;
            run(s, 2);
            reference.process(expected, 2);
            ASSERT_TRUE(same_bits(s, expected)) << "block " << b;
        }
    };
    compare_blocks(5);
    eq_set_sample_rate(kSlot, 96000);
    peaking_filter_design(reference.filter, 1000, 1.0f, 96000);
    compare_blocks(5);
}

TEST_F(Eq, RawCoefficientsReachOnlyTheBandTheyName) {
    struct Case { int32_t number; int band; };
    for (auto c : {Case{2, 0}, Case{11, 9}, Case{0, -1}, Case{1, -1}, Case{12, -1}, Case{-1, -1},
                   Case{INT_MIN, -1}}) {
        SCOPED_TRACE(c.number);
        apply_all();
        // Direct mix 0.5 and no allpass path: the band becomes a plain half gain.
        const EqBandCoefficients record{c.number, 0.5f, 0.0f, 0.3f, -0.2f};
        eq_set_band(kSlot, &record);
        auto s = sine(256, 2, 440.0f, kRate);
        auto expected = s;
        if (c.band >= 0)
            for (float& x : expected) x = 0.5f * x;
        run(s, 2);
        EXPECT_TRUE(same_bits(s, expected));
    }
    // A record with every field counted as changed replaces the raw values.
    apply_all();
    auto s = sine(256, 2, 440.0f, kRate);
    const auto original = s;
    run(s, 2);
    EXPECT_TRUE(same_bits(s, original));
}
