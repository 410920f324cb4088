// Echo and reverb: what passes untouched, the echo's spacing and the rings'
// reach, the two reverb sides, hostile gains, and the effect-table load.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine.h"
#include "flush_to_zero.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/karaoke.h"

namespace {

// Every test shares slot 14, and its state carries from one test to the next unless settle clears
// it.
constexpr int kSlot = 14;

KaraokeParams echo_only(int echoMs) {
    // Dry gain and reverb level are 0 and wet gain is 1, so the output is the echo alone.
    KaraokeParams b{};
    b.combFilterOff = 0;
    b.allpassFilterOff = 0;
    b.preDelayOff = 1;
    for (float& g : b.combGains) g = 0.7f;
    b.dryGain = 0.0f;
    b.wetGain = 1.0f;
    b.reverbLevel = 0.0f;
    b.echoFeedback = 1.0f;
    b.echoMs = echoMs;
    b.preDelayMs = 20;
    b.dampingHz = 8000;
    b.echoLowPassHz = 20000;
    b.off = 0;
    return b;
}

void apply(const KaraokeParams& block) {
    module_slot::apply_block(kSlot, &EngineParams::karaoke, block, karaoke_set_params);
}

// With every feedback at 0, silence empties every ring and filter.
void settle(int rate) {
    // The rate is set before the silence runs, so the lines empty at the rate the next test uses.
    // 100000 frames of silence pass through in blocks of 2048.
    engine_set_sample_rate(kSlot, rate);
    KaraokeParams quiet = echo_only(10);
    quiet.echoFeedback = 0.0f;
    for (float& g : quiet.combGains) g = 0.0f;
    apply(quiet);
    std::vector<float> silence(2 * 100000, 0.0f);
    module_slot::process_in_blocks(karaoke_process, kSlot, silence, 2, 2048);
}

constexpr int kImpulseAt = 3;

// A few silent frames first: a shortened line spends its first step on its
// old current cell before it wraps.
std::vector<float> impulse(int frames) {
    std::vector<float> s(static_cast<size_t>(2 * frames), 0.0f);
    // The impulse is placed on both channels at frame kImpulseAt.
    s[2 * kImpulseAt] = s[2 * kImpulseAt + 1] = 1.0f;
    return s;
}

int first_sound(const std::vector<float>& s) {
    // Only the left channel (even indices) is scanned. Returns -1 if every sample stays at or
    // below 1e-6.
    for (size_t i = 0; i < s.size(); i += 2)
        if (std::fabs(s[i]) > 1e-6f) return static_cast<int>(i / 2);
    return -1;
}

}  // namespace

TEST(Karaoke, OffAndDryOnlyPassTheBlockBitExact) {
    FlushToZero ftz;
    KaraokeParams off = echo_only(50);
    off.off = 1;
    KaraokeParams dryOnly = echo_only(50);
    dryOnly.dryGain = 1.0f;
    dryOnly.wetGain = 0.0f;
    // A reverb level of 1 with a wet gain of 0 must still leave the dry signal untouched.
    dryOnly.reverbLevel = 1.0f;
    for (const KaraokeParams& block : {off, dryOnly}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "off " << block.off << ", channels " << channels);
            apply(block);
            const std::vector<float> in = module_slot::noise(5000, channels, 17);
            std::vector<float> out = in;
            module_slot::process_in_blocks(karaoke_process, kSlot, out, channels, 1024);
            EXPECT_TRUE(module_slot::same_bits(out, in));
        }
    }
}

// Echoes of the mono sum every echoMs, the same on both channels.
TEST(Karaoke, EchoRepeatsEveryEchoMs) {
    FlushToZero ftz;
    settle(48000);
    // 10 ms at 48000 Hz is 0.01 * 48000 = 480 frames, and 2500 frames reach past the fourth echo
    // at 3 + 4 * 480 = 1923.
    apply(echo_only(10));  // 480 frames
    std::vector<float> s = impulse(2500);
    module_slot::process_in_blocks(karaoke_process, kSlot, s, 2, 700);
    for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << i / 2;
    EXPECT_EQ(first_sound(s), kImpulseAt + 480);
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        float near = 0.0f, between = 0.0f;
        const int echo = kImpulseAt + k * 480;
        for (int n = echo; n < echo + 8; ++n) near = std::fmax(near, std::fabs(s[static_cast<size_t>(2 * n)]));
        // From 60 frames after an echo up to the next one, the output must stay near silent, since
        // the reverb level is 0.
        for (int n = echo + 60; n < echo + 480; ++n)
            between = std::fmax(between, std::fabs(s[static_cast<size_t>(2 * n)]));
        EXPECT_GT(near, 0.3f);
        EXPECT_LT(between, 1e-3f);
    }
}

// The rings hold the longest delays at 192 kHz, so a clamped delay is always
// applied; 0 ms (and below) acts as one sample.
TEST(Karaoke, EchoDelayReachesItsLongestAtEveryRate) {
    FlushToZero ftz;
    struct Case { int rate; int ms; int frames; };
    // 340 ms gives 0.34 * 48000 = 16320 and 0.34 * 192000 = 65280 frames. 400 ms at 44100 Hz gives
    // 14994 = 0.34 * 44100, so the delay is clamped to 340 ms.
    for (auto c : {Case{48000, 340, 16320}, Case{44100, 400, 14994}, Case{192000, 340, 65280}, Case{44100, -5, 1},
                   Case{96000, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.rate);
        settle(c.rate);
        apply(echo_only(c.ms));
        std::vector<float> s = impulse(c.frames + 10);
        module_slot::process_in_blocks(karaoke_process, kSlot, s, 2, 2048);
        EXPECT_EQ(first_sound(s), kImpulseAt + c.frames);
    }
}

// A longer echo and a pre-delay switched back on reach cells that last
// held audio from long ago: they must start silent instead of replaying it.
TEST(Karaoke, LinesThatGrowOrReturnStartFromSilence) {
    FlushToZero ftz;
    struct Case {
        const char* what;
        void (*before)(KaraokeParams&);  // while the rings fill with noise
        void (*meanwhile)(KaraokeParams&);
    };
    const Case cases[] = {
        {"echo 100 ms, then 10 ms, then 100 ms again",
         [](KaraokeParams& b) { b.echoMs = 100; }, [](KaraokeParams& b) { b.echoMs = 10; }},
        {"pre-delay on, off, then on again", [](KaraokeParams& b) { b.preDelayOff = 0; },
         [](KaraokeParams& b) { b.preDelayOff = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settle(48000);
        KaraokeParams block = echo_only(100);
        block.echoFeedback = 0.5f;
        block.reverbLevel = 1.0f;
        block.preDelayMs = 80;
        c.before(block);
        apply(block);
        // 9600 frames, 200 ms at 48000 Hz, fill the echo and pre-delay lines with noise before the
        // change.
        std::vector<float> s = module_slot::noise(9600, 2, 61);
        module_slot::process_in_blocks(karaoke_process, kSlot, s, 2, 2048);
        KaraokeParams changed = block;
        c.meanwhile(changed);
        apply(changed);
        std::vector<float> quiet(2 * 150000, 0.0f);  // every tail dies away
        module_slot::process_in_blocks(karaoke_process, kSlot, quiet, 2, 2048);
        apply(block);
        std::vector<float> after(2 * 9600, 0.0f);
        module_slot::process_in_blocks(karaoke_process, kSlot, after, 2, 2048);
        // Only the left channel's peak is checked.
        EXPECT_LT(module_slot::channel_peak(after, 0, 2), 1e-6f);
    }
}

// A mono input feeds both reverbs the same; the right's longer lines make it differ.
TEST(Karaoke, RightReverbDiffersFromTheLeft) {
    FlushToZero ftz;
    settle(44100);
    KaraokeParams reverb = echo_only(50);
    reverb.echoFeedback = 0.0f;
    reverb.reverbLevel = 1.0f;
    apply(reverb);
    std::vector<float> mono = module_slot::noise(6000, 1, 23), stereo;
    for (float v : mono) stereo.insert(stereo.end(), {v, v});
    module_slot::process_in_blocks(karaoke_process, kSlot, stereo, 2, 512);
    double difference = 0.0, level = 0.0;
    // Starting at interleaved index 4000 skips the first 2000 frames, before the reverb has built
    // up.
    for (size_t i = 4000; i < stereo.size(); i += 2) {
        difference += std::fabs(stereo[i] - stereo[i + 1]);
        level += std::fabs(stereo[i]);
    }
    EXPECT_GT(level, 1.0);
    // The total absolute difference between the channels must exceed a tenth of the left channel's
    // level.
    EXPECT_GT(difference, 0.1 * level);
}

TEST(Karaoke, HostileGainsKeepTheOutputFinite) {
    FlushToZero ftz;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float comb[4];
        float feedback, dry, wet, level;
    };
    const Case cases[] = {
        {"comb gains summing to 0", {0.5f, -0.5f, 0.25f, -0.25f}, 0.5f, 1.0f, 1.0f, 1.0f},
        {"feedback gains of 1e30", {1e30f, 1e30f, -1e30f, 1e30f}, 1e30f, 1.0f, 1.0f, 1.0f},
        {"every gain NaN", {nan, nan, nan, nan}, nan, nan, nan, nan},
        {"infinite gains", {inf, -inf, inf, inf}, -inf, inf, inf, inf},
        {"a comb sum too small to invert", {1.0f, -1.0f, 1e-38f, 0.0f}, 0.0f, 1.0f, 1.0f, 1.0f},
        {"combs that nearly cancel", {0.9f, -0.9f, 0.9f, -0.8999f}, 0.5f, 1.0f, 1.0f, 1.0f},
        {"dry, wet and reverb gains of 1e30", {0.7f, 0.7f, 0.7f, 0.7f}, 0.5f, 1e30f, -1e30f, 1e30f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KaraokeParams block = echo_only(5);
        std::memcpy(block.combGains, c.comb, sizeof c.comb);
        block.echoFeedback = c.feedback;
        block.dryGain = c.dry;
        block.wetGain = c.wet;
        block.reverbLevel = c.level;
        block.preDelayOff = 0;
        apply(block);
        std::vector<float> s = module_slot::noise(40000, 2, 31);
        module_slot::process_in_blocks(karaoke_process, kSlot, s, 2, 2048);
        for (float v : s) ASSERT_TRUE(std::isfinite(v));
        // Beyond finiteness, the later part of the left channel must stay below 1e4.
        EXPECT_LT(module_slot::channel_peak(s, 0, 2, 30000), 1e4f) << "the rings do not grow without bound";
    }
}

TEST(Karaoke, PresetLoadKeepsTheModulesOnOffFlag) {
    FlushToZero ftz;
    KaraokeParams off = echo_only(50);
    off.off = 1;
    apply(off);
    const EngineParams before = instance_area(kSlot).params;
    // Row 20 is refused and the record stays byte-identical.
    karaoke_load_preset(kSlot, 20);
    EXPECT_EQ(std::memcmp(&instance_area(kSlot).params, &before, sizeof before), 0) << "row 20 does not exist";

    karaoke_load_preset(kSlot, 7);
    const KaraokeParams& loaded = instance_area(kSlot).params.karaoke;
    // The loaded row replaces the parameters but keeps the slot's off flag of 1.
    EXPECT_EQ(loaded.off, 1);
    EXPECT_EQ(loaded.preDelayOff, 1);
    // Exact float comparison is used, so the stored values must equal these literals bit for bit.
    EXPECT_EQ(loaded.combGains[3], 0.40738f);
    EXPECT_EQ(loaded.echoFeedback, 0.794328f);
    EXPECT_EQ(loaded.echoMs, 100);
    EXPECT_EQ(loaded.echoLowPassHz, 1764);
    const std::vector<float> in = module_slot::noise(1000, 2, 41);
    std::vector<float> out = in;
    karaoke_process(kSlot, out.data(), 1000, 2);
    EXPECT_TRUE(module_slot::same_bits(out, in)) << "still off";

    KaraokeParams on = loaded;
    on.off = 0;
    apply(on);
    // With the module on, loading row 2 keeps off at 0 while echoMs takes the row's 189.
    karaoke_load_preset(kSlot, 2);
    EXPECT_EQ(instance_area(kSlot).params.karaoke.off, 0);
    EXPECT_EQ(instance_area(kSlot).params.karaoke.echoMs, 189);
}

TEST(Karaoke, OutputDoesNotDependOnTheHostBlockSize) {
    FlushToZero ftz;
    for (int channels : {1, 2}) {
        std::vector<float> reference;
        // The first block size gives the reference for each channel count. settle before each run
        // makes every run start from empty lines.
        for (int blockFrames : {2048, 1, 300}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, blocks of " << blockFrames);
            settle(44100);
            KaraokeParams block = echo_only(30);
            block.echoFeedback = 0.6f;
            block.reverbLevel = 0.8f;
            block.dryGain = 0.7f;
            block.preDelayOff = 0;
            apply(block);
            std::vector<float> s = module_slot::noise(6000, channels, 53);
            module_slot::process_in_blocks(karaoke_process, kSlot, s, channels, blockFrames);
            if (reference.empty()) reference = s;
            EXPECT_TRUE(module_slot::same_bits(s, reference));
        }
    }
}
