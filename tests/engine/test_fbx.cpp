// The feedback suppressor: which tones it finds, the cut schedule, the notch
// design and where a cut takes effect, the clamps of its block, the off and
// analysis-off paths, and notches that sat out.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "flush_to_zero.h"
#include "module_slot.h"
#include "modules/fbx.h"

using namespace module_slot;

namespace {

constexpr int kSlot = 14;
constexpr int kRate = 44100;
constexpr int kFft = 1024;
constexpr float kCut = 0.70794576f;
constexpr double kTwoPi = 6.283185307179586;

using Notches = std::array<float, 20>;  // (gain, centre in Hz) per notch

// A tone of the given (possibly fractional) bin of a kFft-point frame.
std::vector<float> tone(int frames, double bin, double phase = 0.0, int fft = kFft, float amplitude = 0.5f) {
    std::vector<float> s(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        s[static_cast<size_t>(i)] = amplitude * static_cast<float>(std::cos(kTwoPi * bin * i / fft + phase));
    return s;
}

// Channel 0 carries the signal, channel 1 the same at half level.
std::vector<float> stereo_of(const std::vector<float>& mono) {
    std::vector<float> s(2 * mono.size());
    for (size_t i = 0; i < mono.size(); ++i) {
        s[2 * i] = mono[i];
        s[2 * i + 1] = 0.5f * mono[i];
    }
    return s;
}

// The notch a cut places, from its textbook form: a peaking section with
// Q 10 whose centre gain is the cut.
BiquadSection expected_notch(float gain, int bin, int fft = kFft) {
    const float a = std::sqrt(gain);
    const float w = 2.0f * 3.1415927f * static_cast<float>(bin) / static_cast<float>(fft);
    const float alpha = std::sin(w) / 20.0f;
    const float a0 = 1.0f + alpha / a;
    return {(1.0f + alpha * a) / a0, -2.0f * std::cos(w) / a0, (1.0f - alpha * a) / a0, -2.0f * std::cos(w) / a0,
            (1.0f - alpha / a) / a0};
}

class Fbx : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        saved = block();
        fbx_global_init();
        fbx_set_sample_rate(kSlot, kRate);
        // Cuts at the second analysis of a tone, then at every one after.
        apply(FbxParams{0, 40, 20, 50, kFft, 4, 5, 10, 0});
    }

    // Hands every slot back the state the engine's set-up leaves it in.
    void TearDown() override {
        block() = saved;
        fbx_global_init();
        for (int s = 0; s < kMaxInstances; ++s) {
            mark_changed(s, &EngineParams::fbx);
            fbx_set_sample_rate(s, instance_control(s).sampleRate);
            fbx_set_params(s, &instance_area(s).params.fbx);
        }
    }

    static FbxParams& block() { return instance_area(kSlot).params.fbx; }

    static void apply(const FbxParams& p) { apply_block(kSlot, &EngineParams::fbx, p, fbx_set_params); }

    static void run(std::vector<float>& s, int channels, int blockFrames = 512) {
        process_in_blocks(fbx_process, kSlot, s, channels, blockFrames);
    }

    static Notches notches() {
        Notches n{};
        fbx_get_notches(kSlot, n.data());
        return n;
    }

    FlushToZero ftz;
    FbxParams saved{};
};

// A notch in use has a gain below 1.
int notches_in_use(const Notches& n) {
    int used = 0;
    for (int k = 0; k < 10; ++k) used += n[static_cast<size_t>(2 * k)] > 0.0f && n[static_cast<size_t>(2 * k)] < 1.0f;
    return used;
}

}  // namespace

// A bin-centred cosine of bin 100: the first cut when the peak has persisted
// cutInterval analyses, one more at 2x and 3x, then two in a row every
// cutInterval + 1 analyses, down to -40 dB and no further.
TEST_F(Fbx, SteadyToneIsCutOnTheSchedule) {
    apply(FbxParams{0, 40, 500, 50, kFft, 4, 5, 10, 0});  // 25 analyses per cut
    const std::vector<int> expectedCuts = {26, 51, 76, 77, 102, 103, 128, 129, 154, 155, 180, 181, 206, 207};
    std::vector<int> cuts;
    std::vector<float> gains;
    float last = 1.0f;
    for (int analysis = 1; analysis <= 300; ++analysis) {
        std::vector<float> frame = tone(kFft, 100.0);
        run(frame, 1, kFft);
        const float gain = notches()[0];
        if (gain != last) {
            cuts.push_back(analysis);
            gains.push_back(gain);
        }
        last = gain;
    }
    EXPECT_EQ(cuts, expectedCuts);
    float expected = 1.0f;
    for (size_t i = 0; i < gains.size(); ++i) {
        expected = std::fmax(expected * kCut, 0.01f);
        EXPECT_FLOAT_EQ(gains[i], expected) << "cut " << i + 1;
    }
    ASSERT_FALSE(gains.empty());
    EXPECT_FLOAT_EQ(gains.front(), 0.70794576f);
    EXPECT_FLOAT_EQ(gains.back(), 0.01f);
    const Notches n = notches();
    EXPECT_FLOAT_EQ(n[1], 100.0f * kRate / kFft) << "centre in Hz";
    EXPECT_EQ(notches_in_use(n), 1);
}

// Steady tones whatever their phase and wherever they fall between bins.
TEST_F(Fbx, ToneIsFoundWhateverItsPhaseOrPlace) {
    struct Case { const char* name; double bin; double phase; };
    for (auto c : {Case{"cosine", 100.0, 0.0}, Case{"sine", 100.0, -kTwoPi / 4}, Case{"between bins", 100.5, 0.0},
                   Case{"quarter bin, odd phase", 150.25, 1.0}}) {
        SCOPED_TRACE(c.name);
        fbx_reset(kSlot);
        std::vector<float> s = tone(2 * kFft, c.bin, c.phase);
        run(s, 1);
        const Notches n = notches();
        EXPECT_FLOAT_EQ(n[0], kCut);
        EXPECT_NEAR(n[1] / (static_cast<float>(kRate) / kFft), c.bin, 1.0);
    }
}

// Signals whose only peak sits where no notch may go.
TEST_F(Fbx, PeaksOutsideTheCandidateBinsAreNeverCut) {
    struct Case { const char* name; std::vector<float> signal; };
    std::vector<float> nyquist(10 * kFft);
    for (size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = i % 2 ? -0.5f : 0.5f;
    const Case cases[] = {
        {"bin 0", std::vector<float>(10 * kFft, 0.5f)},
        {"bin N/2 - 1", tone(10 * kFft, kFft / 2 - 1)},
        {"bin N/2", nyquist},
        // Counted as the untracked peak -1 while within the tolerance of it.
        {"bin 4 with a tolerance of 5", tone(10 * kFft, 4.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fbx_reset(kSlot);
        std::vector<float> s = c.signal;
        run(s, 1);
        EXPECT_EQ(notches_in_use(notches()), 0);
    }
}

// The cut found by the analysis of the frame that ends at frame F acts from
// F + 1 on, as the textbook notch continuing the history of the stream, in
// whatever blocks the host delivers.
TEST_F(Fbx, CutActsFromTheFrameAfterItsAnalysis) {
    const std::vector<float> input = stereo_of(tone(3 * kFft, 100.0));
    std::vector<float> reference = input;
    BiquadHistory h[2] = {};
    const BiquadSection notch = expected_notch(kCut, 100);
    biquad_process_stereo(h, kIdentitySection, reference.data(), 2 * kFft);
    biquad_process_stereo(h, notch, reference.data() + 2 * 2 * kFft, kFft);

    for (int blockFrames : {1, 300, 512, 2048}) {
        SCOPED_TRACE(blockFrames);
        fbx_reset(kSlot);
        std::vector<float> s = input;
        run(s, 2, blockFrames);
        EXPECT_TRUE(same_bits(s, reference));
    }
}

TEST_F(Fbx, AllNotchesInUseGiveUpTheShallowest) {
    apply(FbxParams{0, 40, 20, 50, kFft, 4, 5, 2, 0});
    auto play = [&](double bin, int analyses) {
        std::vector<float> s = tone(analyses * kFft, bin);
        run(s, 1);
    };
    play(100.0, 3);  // notch 0: two cuts
    play(200.0, 2);  // notch 1: one cut
    play(300.0, 2);  // takes notch 1, the shallower
    const Notches n = notches();
    const float hzPerBin = static_cast<float>(kRate) / kFft;
    EXPECT_FLOAT_EQ(n[0], kCut * kCut);
    EXPECT_FLOAT_EQ(n[1], 100.0f * hzPerBin);
    EXPECT_FLOAT_EQ(n[2], kCut);
    EXPECT_FLOAT_EQ(n[3], 300.0f * hzPerBin);

    fbx_reset(kSlot);
    const Notches cleared = notches();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(cleared[static_cast<size_t>(2 * k)], 1.0f);
        EXPECT_EQ(cleared[static_cast<size_t>(2 * k + 1)], 0.0f);
    }
}

// Out-of-range sizes run 4096 points (the first cut comes after two frames
// of 4096 and sits on a 4096-point bin); notch counts are held to 2..10.
TEST_F(Fbx, BlockValuesAreClamped) {
    apply(FbxParams{0, 40, 20, 50, 3000, 4, 5, 10, 0});
    std::vector<float> s = tone(2 * 4096 - 1, 401.0, 0.0, 4096);
    run(s, 1);
    EXPECT_EQ(notches_in_use(notches()), 0);
    std::vector<float> last = {tone(2 * 4096, 401.0, 0.0, 4096).back()};
    run(last, 1);
    EXPECT_FLOAT_EQ(notches()[1], 401.0f * kRate / 4096);

    struct Case { int32_t requested; int used; };
    for (auto c : {Case{12, 10}, Case{0, 2}, Case{-5, 2}, Case{5, 5}}) {
        SCOPED_TRACE(c.requested);
        apply(FbxParams{0, 40, 20, 50, kFft, 4, 5, c.requested, 0});
        fbx_reset(kSlot);
        const Notches n = notches();
        int reported = 0;
        for (int k = 0; k < 10; ++k) reported += n[static_cast<size_t>(2 * k)] == 1.0f;
        EXPECT_EQ(reported, c.used);
    }
}

// With the analysis off the notches hold their cuts and keep filtering,
// whatever the signal does.
TEST_F(Fbx, AnalysisOffKeepsTheNotchesFiltering) {
    std::vector<float> s = tone(2 * kFft, 100.0);
    run(s, 1);
    const Notches placed = notches();
    ASSERT_FLOAT_EQ(placed[0], kCut);
    apply(FbxParams{1, 40, 20, 50, kFft, 4, 5, 10, 0});
    std::vector<float> more = tone(20 * kFft, 100.0);
    std::vector<float> other = tone(20 * kFft, 200.0);
    run(more, 1);
    run(other, 1);
    EXPECT_EQ(notches(), placed);
    EXPECT_NEAR(channel_peak(more, 0, 1, 10 * kFft), 0.5f * kCut, 0.005f);
}

// Off passes every block unchanged and finds nothing; on again, the notches
// apply as they were left, their histories starting from silence. A channel
// that sat out mono blocks also starts from silence.
TEST_F(Fbx, NotchesThatSatOutStartFromSilence) {
    std::vector<float> s = stereo_of(tone(2 * kFft, 100.0));
    run(s, 2);
    const Notches placed = notches();
    ASSERT_EQ(notches_in_use(placed), 1);
    const BiquadSection notch = expected_notch(kCut, 100);

    apply(FbxParams{0, 40, 20, 50, kFft, 4, 5, 10, 1});
    const std::vector<float> input = stereo_of(tone(10 * kFft, 300.0));
    std::vector<float> off = input;
    run(off, 2);
    EXPECT_TRUE(same_bits(off, input));
    EXPECT_EQ(notches(), placed);

    apply(FbxParams{0, 40, 20, 50, kFft, 4, 5, 10, 0});
    std::vector<float> on = stereo_of(tone(kFft / 2, 100.0));
    std::vector<float> fresh = on;
    BiquadHistory h[2] = {};
    biquad_process_stereo(h, notch, fresh.data(), kFft / 2);
    run(on, 2);
    EXPECT_TRUE(same_bits(on, fresh)) << "on again";

    const std::vector<float> stretch = tone(100, 100.0);
    std::vector<float> mono = stretch;
    run(mono, 1);
    std::vector<float> back = stereo_of(stretch);
    run(back, 2);
    BiquadHistory right{};
    for (size_t i = 0; i < stretch.size(); ++i)
        ASSERT_EQ(back[2 * i + 1], notch.step(right, 0.5f * stretch[i])) << "channel 1, frame " << i;
}

// Notches left out by a smaller count sit out the blocks; counted in again,
// they start from silence. After a silent stretch that lets the others ring
// down, silence must come out as silence.
TEST_F(Fbx, NotchesLeftOutByTheCountStartFromSilence) {
    for (double bin : {100.0, 200.0, 300.0}) {
        std::vector<float> s = tone(2 * kFft, bin);
        run(s, 1);
    }
    ASSERT_EQ(notches_in_use(notches()), 3);
    apply(FbxParams{0, 40, 20, 50, kFft, 4, 5, 2, 0});
    std::vector<float> quiet(kRate, 0.0f);
    run(quiet, 1);
    apply(FbxParams{0, 40, 20, 50, kFft, 4, 5, 10, 0});
    std::vector<float> s(kFft, 0.0f);
    run(s, 1);
    EXPECT_EQ(channel_peak(s, 0, 1), 0.0f);
    EXPECT_EQ(notches_in_use(notches()), 3);
}

// A new rate or FFT size keeps every cut; the centre is reported at the bin
// width of the moment.
TEST_F(Fbx, RateAndSizeChangesKeepTheNotches) {
    std::vector<float> s = tone(2 * kFft, 100.0);
    run(s, 1);
    ASSERT_FLOAT_EQ(notches()[0], kCut);
    fbx_set_sample_rate(kSlot, 48000);
    EXPECT_FLOAT_EQ(notches()[0], kCut);
    EXPECT_FLOAT_EQ(notches()[1], 100.0f * 48000 / kFft);
    apply(FbxParams{1, 40, 20, 50, 2048, 4, 5, 10, 0});
    EXPECT_FLOAT_EQ(notches()[0], kCut);
    EXPECT_FLOAT_EQ(notches()[1], 100.0f * 48000 / 2048);
    std::vector<float> more = tone(10 * kFft, 100.0);
    run(more, 1);
    EXPECT_NEAR(channel_peak(more, 0, 1, 5 * kFft), 0.5f * kCut, 0.005f) << "still cutting the tone";
}
