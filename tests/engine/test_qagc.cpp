// The automatic gain control: its transparent settings, the emphasis shelves
// undoing each other, the leveller's work on loud and quiet passages, the
// linked side chain, the clamps and the shared make-up ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine.h"
#include "flush_to_zero.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/qagc.h"
#include "presets.h"

namespace {

constexpr int kSlot = 16;
constexpr int kRate = 44100;

// Transparent: unity shelves, ratio 1, make-up 1.
QagcParams unity_block() {
    QagcParams b{};
    b.emphasisLowGain = 1.0f;
    b.deemphasisLowGain = 1.0f;
    b.emphasisHighGain = 1.0f;
    b.deemphasisHighGain = 1.0f;
    b.threshold = 1.0f;
    b.ratioInverse = 1.0f;
    b.attackMs = 0.0f;
    b.releaseMs = 0.0f;
    b.makeupGain = 1.0f;
    b.reserved36 = 1.0f;
    b.sideChain = 0;
    b.off = 0;
    return b;
}

// The built-in presets' leveller: shelves tilting -12/+6 dB before and back
// after, a low threshold, slow times and 12 dB of make-up.
QagcParams leveller_block() {
    QagcParams b = unity_block();
    b.emphasisLowGain = 0.251189f;
    b.deemphasisLowGain = 3.98107f;
    b.emphasisHighGain = 1.99526f;
    b.deemphasisHighGain = 0.501187f;
    b.threshold = 0.0251189f;
    b.ratioInverse = 0.5f;
    b.attackMs = 99.0f;
    b.releaseMs = 2220.0f;
    b.makeupGain = 3.98107f;
    return b;
}

std::vector<float> noise(int frames, int channels, float scale, unsigned seed) {
    std::vector<float> s(static_cast<size_t>(frames * channels));
    unsigned x = seed;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        v = scale * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

std::vector<float> sine(int frames, int channels, float amplitude, float hz) {
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i * channels + c)] =
                amplitude * std::sin(6.2831853f * hz * static_cast<float>(i) / kRate + static_cast<float>(c));
    return s;
}

float rms(const std::vector<float>& s, size_t from) {
    double sum = 0.0;
    for (size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(s.size() - from)));
}

using module_slot::same_bits;

class Agc : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        qagc_set_sample_rate(kSlot, kRate);
        // Every field counts as changed once, so the module's state matches
        // the record whatever earlier tests left behind.
        module_slot::mark_changed(kSlot, &EngineParams::qagc);
        qagc_set_params(kSlot, &instance_area(kSlot).params.qagc);
    }

    void TearDown() override {
        qagc_set_sample_rate(kSlot, kRate);
        apply(enginePresets[kSlot].qagc);
    }

    static void apply(const QagcParams& block) {
        module_slot::apply_block(kSlot, &EngineParams::qagc, block, qagc_set_params);
    }

    // Applies the block, then lets the make-up ramp arrive and the shelves
    // and envelopes settle on silence.
    static void apply_settled(const QagcParams& block) {
        apply(block);
        for (int i = 0; i < 40; ++i) {
            std::vector<float> silence(2 * 2048, 0.0f);
            qagc_process(kSlot, silence.data(), 2048, 2);
        }
    }

    static void process(std::vector<float>& s, int channels, int blockFrames = 512) {
        module_slot::process_in_blocks(qagc_process, kSlot, s, channels, blockFrames);
    }

    static float meter(int i) { return instance_area(kSlot).meters.values[i]; }

    FlushToZero ftz;
};

}  // namespace

TEST_F(Agc, OffPassesBitExactlyAndMetersPeaks) {
    QagcParams b = leveller_block();
    b.off = 1;
    apply(b);
    auto s = noise(1000, 2, 0.8f, 1);
    s[6] = -0.95f;
    s[9] = 0.9f;
    const auto original = s;
    process(s, 2, 1000);
    EXPECT_TRUE(same_bits(s, original));
    EXPECT_EQ(meter(7), 1.0f);
    EXPECT_EQ(meter(8), 1.0f);
    EXPECT_EQ(meter(5), 0.95f);
    EXPECT_EQ(meter(6), 0.9f);
}

TEST_F(Agc, UnitySettingsAreBitExact) {
    for (int sideChain : {0, 1}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "side chain " << sideChain << ", " << channels << " ch");
            QagcParams b = unity_block();
            b.sideChain = sideChain;
            apply_settled(b);
            auto s = noise(3000, channels, 0.9f, 2);
            const auto original = s;
            process(s, channels, 700);
            EXPECT_TRUE(same_bits(s, original));
        }
    }
}

TEST_F(Agc, EmphasisAndDeemphasisCancelBelowTheThreshold) {
    // With the compressor idle the two shelf pairs undo each other, at any
    // rate: their corners follow the sample rate together.
    for (int rate : {44100, 96000}) {
        SCOPED_TRACE(rate);
        qagc_set_sample_rate(kSlot, rate);
        QagcParams b = leveller_block();
        b.threshold = 1.0f;
        b.makeupGain = 1.0f;
        apply_settled(b);
        auto s = noise(4000, 2, 0.2f, 3);
        const auto in = s;
        process(s, 2);
        for (size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(s[i], in[i], 2e-5) << i;
    }
}

TEST_F(Agc, LevellerReducesLoudPassagesAndRestoresQuietOnes) {
    apply_settled(leveller_block());
    // Ten seconds at each level: several release times.
    auto loud = sine(441000, 2, 0.5f, 700.0f);
    auto quiet = sine(441000, 2, 0.005f, 700.0f);
    const auto loudIn = loud, quietIn = quiet;
    process(loud, 2);
    process(quiet, 2);
    const size_t lastSecond = loud.size() - 2 * 44100;
    const float loudGain = rms(loud, lastSecond) / rms(loudIn, lastSecond);
    const float quietGain = rms(quiet, lastSecond) / rms(quietIn, lastSecond);
    // Below the threshold the make-up alone acts (+12 dB); 26 dB above it at
    // ratio 2 the level is pulled down by about 13 dB before the make-up.
    EXPECT_NEAR(quietGain, 3.98107f, 0.05f);
    EXPECT_LT(loudGain, 0.5f * quietGain);
    EXPECT_LT(meter(7), 1.0f + 1e-6f);
}

TEST_F(Agc, LinkedSideChainAppliesOneGainToBothChannels) {
    QagcParams b = leveller_block();
    b.sideChain = 1;
    b.ratioInverse = 0.0f;  // limiting: without the floor the gain would go far below 0.01
    b.attackMs = 0.0f;
    b.makeupGain = 1.0f;
    apply_settled(b);
    auto s = noise(8000, 2, 1.0f, 4);
    for (size_t i = 0; i < s.size(); i += 2) {
        s[i] *= 50.0f;  // a very loud left
        s[i + 1] *= 0.1f;
    }
    const auto in = s;
    float lowest = 1.0f;
    for (int start = 0; start < 8000; start += 1000) {
        qagc_process(kSlot, s.data() + 2 * start, 1000, 2);
        ASSERT_EQ(meter(7), meter(8));
        ASSERT_GE(meter(7), 0.01f);
        lowest = std::fmin(lowest, meter(7));
    }
    EXPECT_EQ(lowest, 0.01f);  // the floor is reached
    for (size_t i = 0; i < s.size(); i += 2) {
        const float gainLeft = s[i] / in[i], gainRight = s[i + 1] / in[i + 1];
        ASSERT_NEAR(gainLeft, gainRight, 1e-6f * gainLeft) << "frame " << i / 2;
        ASSERT_GE(gainLeft, 0.01f * (1.0f - 1e-6f));
    }
}

// Observed on DC through transparent shelves with instant attack: limiting
// brings any level above the threshold to exactly the threshold, and below
// it only the make-up acts.
TEST_F(Agc, FieldsAreClampedToTheirRanges) {
    struct Case { const char* name; float threshold; float ratioInverse; float makeup; float in; float out; };
    const Case cases[] = {
        {"threshold 0", 0.0f, 0.0f, 1.0f, 0.5f, 0.0025117f},
        {"threshold NaN", NAN, 0.0f, 1.0f, 0.5f, 0.0025117f},
        {"threshold 5", 5.0f, 0.0f, 1.0f, 0.5f, 0.5f},
        {"ratio inverse 0 limits", 0.1f, 0.0f, 1.0f, 0.5f, 0.1f},
        {"make-up 20", 1.0f, 1.0f, 20.0f, 0.01f, 0.01f * 14.962357f},
        {"make-up 0.001", 1.0f, 1.0f, 0.001f, 0.5f, 0.5f * 0.009999f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QagcParams b = unity_block();
        b.threshold = c.threshold;
        b.ratioInverse = c.ratioInverse;
        b.makeupGain = c.makeup;
        apply_settled(b);
        std::vector<float> s(2 * 2048, c.in);
        process(s, 2, 2048);
        EXPECT_NEAR(s.back(), c.out, 1e-6f * (1.0f + c.out));
    }
}

TEST_F(Agc, BothChannelsFollowTheSameMakeupRamp) {
    apply_settled(unity_block());
    QagcParams b = unity_block();
    b.makeupGain = 4.0f;
    apply(b);
    // Identical channels must stay identical while the make-up rises, in the
    // per-channel compressor's ratio-1 path and in its compressing path.
    for (float ratioInverse : {1.0f, 0.5f}) {
        SCOPED_TRACE(ratioInverse);
        b.makeupGain = b.makeupGain == 4.0f ? 1.0f : 4.0f;
        b.ratioInverse = ratioInverse;
        b.threshold = 0.1f;
        apply(b);
        auto s = noise(3000, 2, 0.5f, 5);
        for (size_t i = 0; i < s.size(); i += 2) s[i + 1] = s[i];
        process(s, 2, 300);
        for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << "frame " << i / 2;
    }
}

TEST_F(Agc, SlotsOutsideTheRangeAreIgnored) {
    for (int slot : {-1, kMaxInstances}) {
        qagc_set_params(slot, &enginePresets[0].qagc);
        qagc_set_threshold(slot, 0.5f);
        qagc_set_sample_rate(slot, 48000);
    }
    SUCCEED();
}
