// The stereo widener: what it leaves alone (mono, bypass, a centred image),
// the band and width gains with their clamps, the flat crossover sum, the
// side compressor's floor and meter, and its on/off switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine.h"
#include "flush_to_zero.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/sw.h"
#include "presets.h"

namespace {

constexpr int kSlot = 18;
constexpr int kRate = 44100;
constexpr int kMeterPeakLeft = 11;
constexpr int kMeterPeakRight = 12;
constexpr int kMeterGain = 27;

SwParams widening_block() {
    SwParams b = enginePresets[0].sw;
    b.threshold = 0.177828f;
    b.ratioInverse = 0.5f;
    b.attackMs = 0.0f;
    b.releaseMs = 90.0f;
    b.makeupGain = 1.0f;
    b.compressorOff = 0;
    b.lowPassHz = 500.0f;
    b.highPassHz = 500.0f;
    b.detectLowShelfGain = 0.251189f;
    b.detectHighShelfGain = 3.98107f;
    b.midGain = 1.0f;
    b.width = 1.99526f;
    b.lowBandGain = 1.0f;
    b.highBandGain = 1.99526f;
    b.bypass = 0;
    return b;
}

// Both crossovers at 20 Hz: an 11025 Hz tone lies wholly in the high band and
// DC wholly in the low band, so each gain can be measured on its own.
SwParams measuring_block() {
    SwParams b = widening_block();
    b.lowPassHz = 20.0f;
    b.highPassHz = 20.0f;
    b.threshold = 1.0f;  // the quiet test tones never reach it
    return b;
}

// Quarter-rate tone: every period is four samples, so the RMS of whole
// periods is exact.
std::vector<float> tone(int frames, float left, float right) {
    std::vector<float> s(static_cast<size_t>(2 * frames));
    const float pattern[4] = {0.6f, 0.8f, -0.6f, -0.8f};
    for (int i = 0; i < frames; ++i) {
        s[static_cast<size_t>(2 * i)] = left * pattern[i % 4];
        s[static_cast<size_t>(2 * i + 1)] = right * pattern[i % 4];
    }
    return s;
}

std::vector<float> noise_pair(int frames, unsigned seed, float leftScale, float rightScale) {
    std::vector<float> s(static_cast<size_t>(2 * frames));
    unsigned x = seed;
    for (int i = 0; i < frames; ++i) {
        x = x * 1664525u + 1013904223u;
        const float a = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        x = x * 1664525u + 1013904223u;
        const float b = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        s[static_cast<size_t>(2 * i)] = leftScale * a + 0.3f * b;
        s[static_cast<size_t>(2 * i + 1)] = rightScale * a - 0.3f * b;
    }
    return s;
}

float rms(const std::vector<float>& s, int channel, int fromFrame) {
    double sum = 0.0;
    int n = 0;
    for (size_t i = static_cast<size_t>(2 * fromFrame + channel); i < s.size(); i += 2, ++n) sum += double(s[i]) * s[i];
    return static_cast<float>(std::sqrt(sum / n));
}

class StereoWidener : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        sw_set_sample_rate(kSlot, kRate);
        // Every field counts as changed once, so the module's state matches
        // the record whatever earlier tests left behind.
        module_slot::mark_changed(kSlot, &EngineParams::sw);
        sw_set_params(kSlot, &instance_area(kSlot).params.sw);
        sw_restart(kSlot);  // nor a switch's crossfade that an earlier test left under way
    }

    void TearDown() override { apply(enginePresets[kSlot].sw); }

    static void apply(const SwParams& block) {
        module_slot::apply_block(kSlot, &EngineParams::sw, block, sw_set_params);
    }

    static void process(std::vector<float>& s, int channels, int blockFrames = 512) {
        module_slot::process_in_blocks(sw_process, kSlot, s, channels, blockFrames);
    }

    // Silence through the running filters until every history is an exact
    // zero (flush-to-zero is on) and the make-up ramp has settled.
    static void flush() {
        for (int i = 0; i < 20; ++i) {
            std::vector<float> silence(2 * 2048, 0.0f);
            process(silence, 2, 2048);
        }
    }

    static float& meter(int i) { return instance_area(kSlot).meters.values[i]; }

    FlushToZero ftz;
};

}  // namespace

TEST_F(StereoWidener, MonoPassesUntouchedAndLeavesTheMeters) {
    apply(widening_block());
    auto s = noise_pair(3000, 7, 0.9f, 0.9f);
    std::vector<float> mono(s.begin(), s.begin() + 3000);
    const auto original = mono;
    for (int i : {kMeterPeakLeft, kMeterPeakRight, kMeterGain}) meter(i) = 7.0f;
    process(mono, 1);
    EXPECT_EQ(std::memcmp(mono.data(), original.data(), mono.size() * sizeof(float)), 0);
    for (int i : {kMeterPeakLeft, kMeterPeakRight, kMeterGain}) EXPECT_EQ(meter(i), 7.0f);
}

TEST_F(StereoWidener, BypassIsBitExactAndMetersPeaks) {
    SwParams b = widening_block();
    b.bypass = 1;
    apply(b);
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        meter(kMeterGain) = 0.3f;
        auto s = noise_pair(1000, 3, 1.5f, 0.2f);
        s.resize(static_cast<size_t>(1000 * channels));
        s[10] = -2.5f;
        const auto original = s;
        process(s, channels, 1000);
        EXPECT_EQ(std::memcmp(s.data(), original.data(), s.size() * sizeof(float)), 0);
        EXPECT_EQ(meter(kMeterGain), 1.0f);
        EXPECT_EQ(meter(kMeterPeakLeft), 2.5f);
    }
}

TEST_F(StereoWidener, CentredImageStaysCentred) {
    // Whatever the width and however loud: with L = R the side is 0, so the
    // channels come out identical.
    SwParams b = widening_block();
    b.width = 3.981072f;
    b.threshold = 0.01f;
    apply(b);
    flush();
    auto s = noise_pair(6000, 11, 3.0f, 3.0f);
    for (size_t i = 0; i < s.size(); i += 2) s[i + 1] = s[i];
    process(s, 2, 333);
    for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << "frame " << i / 2;
}

TEST_F(StereoWidener, CrossoverSumIsFlatAtUnitySettings) {
    SwParams b = widening_block();
    b.width = 1.0f;
    b.midGain = 1.0f;
    b.lowBandGain = 1.0f;
    b.highBandGain = 2.0f;  // the re-matrix halves the high band
    b.threshold = 1.0f;
    apply(b);
    flush();
    // A 4th-order Linkwitz-Riley pair sums to an allpass: every tone keeps
    // its level.
    for (float hz : {60.0f, 500.0f, 2000.0f, 9000.0f}) {
        SCOPED_TRACE(hz);
        std::vector<float> s(2 * 20000);
        for (int i = 0; i < 20000; ++i) {
            s[static_cast<size_t>(2 * i)] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / kRate);
            s[static_cast<size_t>(2 * i + 1)] = 0.2f * std::sin(6.2831853f * hz * static_cast<float>(i) / kRate + 1.0f);
        }
        const auto in = s;
        process(s, 2);
        for (int c = 0; c < 2; ++c) EXPECT_NEAR(rms(s, c, 6000) / rms(in, c, 6000), 1.0f, 1e-3);
    }
}

// Each gain is measured where it acts alone: the band gains on DC (low band)
// and on a quarter-rate tone (high band), the mid gain on a centred tone, the
// width on a tone of opposite polarity in the two channels (pure side). The
// low band's DC passes a 20 Hz crossover whose single-precision recursion
// settles a few tenths of a percent off unity, so its gain is read against
// the same run at unity gain.
TEST_F(StereoWidener, GainsAreClampedToTheirRanges) {
    enum Field { kLowBand, kHighBand, kMid, kWidth };
    struct Case { Field field; float requested; float applied; };
    const Case cases[] = {
        {kLowBand, 3.0f, 2.511887f},  {kLowBand, 0.1f, 0.398106f},  {kLowBand, 1.5f, 1.5f},
        {kHighBand, 3.0f, 2.511887f}, {kHighBand, 0.2f, 0.398106f}, {kHighBand, NAN, 0.398106f},
        {kMid, 0.1f, 0.251187f},      {kMid, 5.0f, 3.981072f},      {kMid, 2.0f, 2.0f},
        {kWidth, 0.5f, 1.0f},         {kWidth, 10.0f, 3.981072f},   {kWidth, 2.5f, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << c.field << ", requested " << c.requested);
        SwParams b = measuring_block();
        b.highBandGain = 2.0f;
        b.midGain = 1.0f;
        b.width = 1.0f;
        switch (c.field) {
            case kLowBand: b.lowBandGain = c.requested; break;
            case kHighBand: b.highBandGain = c.requested; break;
            case kMid: b.midGain = c.requested; break;
            case kWidth: b.width = c.requested; break;
        }
        std::vector<float> in;
        float expected = 0.0f;
        switch (c.field) {
            case kLowBand: in.assign(2 * 40000, 0.1f); expected = c.applied; break;
            case kHighBand: in = tone(20000, 0.1f, 0.1f); expected = c.applied * 0.5f; break;
            case kMid: in = tone(20000, 0.1f, 0.1f); expected = c.applied; break;
            case kWidth: in = tone(20000, 0.1f, -0.1f); expected = c.applied; break;
        }
        const int from = static_cast<int>(in.size()) / 4;
        auto gain_of = [&](const SwParams& block) {
            apply(block);
            flush();
            auto s = in;
            process(s, 2);
            return rms(s, 0, from) / rms(in, 0, from);
        };
        float measured = gain_of(b);
        if (c.field == kLowBand) {
            SwParams unity = b;
            unity.lowBandGain = 1.0f;
            measured /= gain_of(unity);
        }
        EXPECT_NEAR(measured, expected, 2e-3 * expected);
    }
}

TEST_F(StereoWidener, ThresholdIsClampedToItsRange) {
    // A quiet mid (0.002) stays below the lowest threshold (0.0025117), and a
    // mid of 1.5 is above the highest (1): threshold 0 and 5 are applied at
    // those limits.
    struct Case { float threshold; float mid; bool compresses; };
    for (auto c : {Case{0.0f, 0.002f, false}, Case{-1.0f, 0.002f, false}, Case{5.0f, 1.5f, true}}) {
        SCOPED_TRACE(c.threshold);
        SwParams b = measuring_block();
        b.detectLowShelfGain = 1.0f;
        b.detectHighShelfGain = 1.0f;
        b.width = 3.0f;
        b.threshold = c.threshold;
        apply(b);
        flush();
        auto s = tone(4000, c.mid, c.mid);
        s[1] += 0.001f;  // a little side, so there is something to compress
        process(s, 2, 4000 / 2);
        if (c.compresses)
            EXPECT_LT(meter(kMeterGain), 0.99f);
        else
            EXPECT_EQ(meter(kMeterGain), 1.0f);
    }
}

TEST_F(StereoWidener, SideGainNeverFallsBelowOneOverWidth) {
    SwParams b = widening_block();
    b.width = 3.981072f;
    b.threshold = 0.0025117f;
    b.ratioInverse = 0.0f;  // limiting: the gain would reach far below 1 / width
    apply(b);
    flush();
    float lowest = 1.0f;
    for (int k = 0; k < 20; ++k) {
        auto s = noise_pair(1024, 100 + k, 4.0f, 3.5f);
        process(s, 2, 1024);
        const float g = meter(kMeterGain);
        ASSERT_GE(g, 1.0f / 3.981072f);
        ASSERT_LE(g, 1.0f);
        lowest = std::fmin(lowest, g);
    }
    EXPECT_NEAR(lowest, 1.0f / 3.981072f, 1e-6);  // the floor is reached, not just respected
}

// While the width ramps, the compressor's floor 1 / width follows it frame
// by frame. A side held down at its floor by a loud mid comes out of the
// re-matrix at width x 1 / width, its own level, so a move of the width
// leaves it where it was, frame by frame, as it does at rest; a floor that
// jumped while the width glides would halve it at first.
TEST_F(StereoWidener, SideHeldAtItsFloorStaysThroughAWidthMove) {
    SwParams b = widening_block();
    b.threshold = 0.0025117f;
    b.ratioInverse = 0.0f;  // limiting: the gain would fall far below the floor
    SwParams wider = b;
    wider.width = 3.981072f;
    const auto in = tone(12000, 0.55f, 0.45f);  // a mid of 0.5 and a side of 0.05
    apply(b);
    flush();
    auto still = in;
    process(still, 2);
    apply(b);
    flush();
    auto moved = in;
    std::vector<float> first(moved.begin(), moved.begin() + 2 * 3072), rest(moved.begin() + 2 * 3072, moved.end());
    process(first, 2);
    apply(wider);
    process(rest, 2);
    EXPECT_NEAR(meter(kMeterGain), 1.0f / 3.981072f, 1e-6) << "the side is not held at its floor";
    first.insert(first.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < first.size(); ++i)
        ASSERT_NEAR(first[i], still[i], 1e-6f) << "frame " << i / 2;
}

TEST_F(StereoWidener, ClampingSettersIgnoreSlotsOutsideTheRange) {
    for (int slot : {-1, kMaxInstances}) {
        sw_set_threshold(slot, 0.5f);
        sw_set_width(slot, 2.0f);
        sw_set_mid_gain(slot, 2.0f);
        sw_set_low_band_gain(slot, 2.0f);
        sw_set_high_band_gain(slot, 2.0f);
        sw_set_sample_rate(slot, 48000);
        sw_set_params(slot, &enginePresets[0].sw);
    }
    SUCCEED();
}

// The crossover's filters keep their state from one chunk to the next; a
// restart must still start them from silence, and a moved crossover must
// act from the next chunk on, both in the middle of a stream.
TEST_F(StereoWidener, RestartAndMovedCrossoverActMidStream) {
    const SwParams settled = widening_block();
    SwParams moved = settled;
    moved.lowPassHz = 2000.0f;
    moved.highPassHz = 3000.0f;
    const std::vector<float> before = noise_pair(3000, 7u, 0.5f, 0.2f);
    const std::vector<float> after = noise_pair(3000, 8u, 0.3f, 0.6f);
    // The second chunk's output with the given settings, from a restart with
    // or without the first chunk before it.
    auto second_chunk = [&](const SwParams& secondSettings, bool firstChunk, bool restartBetween) {
        apply(settled);
        sw_restart(kSlot);
        if (firstChunk) {
            std::vector<float> s = before;
            process(s, 2);
        }
        apply(secondSettings);
        if (restartBetween) sw_restart(kSlot);
        std::vector<float> s = after;
        process(s, 2);
        return s;
    };
    EXPECT_EQ(second_chunk(settled, true, true), second_chunk(settled, false, false));
    EXPECT_EQ(second_chunk(moved, true, true), second_chunk(moved, false, true));
    EXPECT_NE(second_chunk(moved, true, false), second_chunk(settled, true, false));
}

// The switch crossfades between the widener's input and its widened output,
// sample-aligned (the widener adds no delay). Switched on, the widener
// starts from silence at the switch, so what it blends in is what a widener
// that heard only silence before gives; switched off, it runs until the
// crossfade has left it. Every frame is (1 - w) input + w widened, one w for
// both channels, moving one way over 5 to 20 ms, and outside the crossfade
// the output is exactly one of the two. The same at every chunk size.
TEST_F(StereoWidener, SwitchCrossfadesBetweenInputAndWidenedOutput) {
    constexpr int kOn = 8000, kOff = 16000, kEnd = 24000;
    constexpr int kShortest = kRate * 5 / 1000, kLongest = kRate * 20 / 1000;
    const std::vector<float> input = noise_pair(kEnd, 5u, 0.8f, 0.1f);
    SwParams on = widening_block(), off = on;
    off.bypass = 1;
    auto render = [&](const std::vector<float>& in, bool switched, int chunk) {
        apply(switched ? off : on);
        sw_restart(kSlot);
        std::vector<float> out = in;
        for (int at = 0; at < kEnd; at += chunk) {
            if (switched && (at == kOn || at == kOff)) apply(at == kOn ? on : off);
            sw_process(kSlot, out.data() + 2 * at, chunk, 2);
        }
        return out;
    };
    std::vector<float> silenceThenInput = input;
    std::fill(silenceThenInput.begin(), silenceThenInput.begin() + 2 * kOn, 0.0f);
    const std::vector<float> widened = render(silenceThenInput, false, 64);
    const std::vector<float> out = render(input, true, 64);
    EXPECT_TRUE(out == render(input, true, 1000)) << "the same at every chunk size";

    auto sample = [](const std::vector<float>& s, int i, int c) { return s[static_cast<size_t>(2 * i + c)]; };
    auto rests_on = [&](const std::vector<float>& s, int i) {
        return sample(out, i, 0) == sample(s, i, 0) && sample(out, i, 1) == sample(s, i, 1);
    };
    // Frames [from, the first that rests on `target`) blend, moving one way.
    auto blend_until = [&](int from, const std::vector<float>& target) {
        const bool toWidened = &target == &widened;
        float last = toWidened ? 0.0f : 1.0f;
        int i = from;
        for (; i < kEnd && !rests_on(target, i); ++i) {
            // The weight from the channel where the two signals differ most;
            // the other channel must agree with it.
            const int c = std::fabs(sample(widened, i, 0) - sample(input, i, 0)) >
                                  std::fabs(sample(widened, i, 1) - sample(input, i, 1))
                              ? 0
                              : 1;
            const float x = sample(input, i, c), y = sample(widened, i, c);
            if (std::fabs(y - x) < 0.01f) continue;
            const float w = (sample(out, i, c) - x) / (y - x);
            const float other = sample(input, i, 1 - c) + w * (sample(widened, i, 1 - c) - sample(input, i, 1 - c));
            EXPECT_NEAR(sample(out, i, 1 - c), other, 1e-5f) << "frame " << i;
            EXPECT_GT(w, -1e-5f) << "frame " << i;
            EXPECT_LT(w, 1.0f + 1e-5f) << "frame " << i;
            EXPECT_TRUE(toWidened ? w >= last - 1e-5f : w <= last + 1e-5f) << "frame " << i;
            last = w;
        }
        EXPECT_GE(i - from, kShortest);
        EXPECT_LE(i - from, kLongest);
        return i;
    };

    for (int i = 0; i < kOn; ++i) ASSERT_TRUE(rests_on(input, i)) << "frame " << i;
    const int onRests = blend_until(kOn, widened);
    for (int i = onRests; i < kOff; ++i) ASSERT_TRUE(rests_on(widened, i)) << "frame " << i;
    const int offRests = blend_until(kOff, input);
    for (int i = offRests; i < kEnd; ++i) ASSERT_TRUE(rests_on(input, i)) << "frame " << i;
}

// Switched back on, or given stereo again after mono chunks, the widener
// starts from silence: after loud audio and a stretch out, silence in gives
// exact silence out, never the ringing of what it heard before.
TEST_F(StereoWidener, BackInItStartsFromSilence) {
    SwParams on = widening_block(), off = on;
    off.bypass = 1;
    for (bool monoChunks : {false, true}) {
        SCOPED_TRACE(monoChunks ? "mono chunks" : "switched off");
        apply(on);
        sw_restart(kSlot);
        auto loud = noise_pair(4096, 9u, 1.5f, 0.7f);
        process(loud, 2);
        std::vector<float> silence(2 * 4096, 0.0f);
        if (monoChunks) {
            process(silence, 1);
        } else {
            apply(off);
            process(silence, 2);
            apply(on);
        }
        std::fill(silence.begin(), silence.end(), 0.0f);
        process(silence, 2);
        for (size_t i = 0; i < silence.size(); ++i) ASSERT_EQ(silence[i], 0.0f) << "frame " << i / 2;
    }
}
