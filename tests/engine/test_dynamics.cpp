/*
 * Unit tests for the dynamics primitives: the compressor's gain curves, its attack, release,
 * ratio, threshold and make-up setters and its per-sample gain; the look-ahead limiter's settings,
 * delay and ceiling; the soft and hard clipper; the gain ramp; copies, stereo averaging and fades;
 * the crossfade; and the stage timer. Most tests build parameters through the setters, run one
 * process call on a short buffer and compare against values worked out by hand from the curves and
 * coefficients. Tests that need many blocks feed fixed-seed noise through the same state object,
 * so state carried between calls is exercised and every run is reproducible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "flush_to_zero.h"
#include "primitives/dynamics.h"

namespace {

// Every test reads compressorCurves, so the curves are built once in SetUpTestSuite, before any
// test of the suite runs.
class Dynamics : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dynamics_build_curves(); }
    FlushToZero ftz;
};

// A compressor whose envelope follows the level at once (0 ms times), so the
// gain of each sample is the static curve at that sample's level.
DynamicsParams instant_compressor(float threshold, float ratio) {
    // Make-up target and current are both 1, so no make-up ramp moves the gain. detectorScale is 1
    // / threshold, which puts the detector's level in threshold units, the t that curve_at takes.
    // Attack and release of 0 ms give coefficients of 0, so the envelope equals each sample's
    // level.
    DynamicsParams p{};
    p.makeupTarget = 1.0f;
    p.makeupCurrent = 1.0f;
    p.threshold = threshold;
    p.detectorScale = 1.0f / threshold;
    dynamics_set_attack(p, 0.0f, 48000.0f);
    dynamics_set_release(p, 0.0f, 48000.0f);
    dynamics_set_ratio(p, ratio);
    return p;
}

// Rounds 64 t to the nearest entry i and blends toward entry i + 1 by the distance from i, capped
// at 1. For 64 t = 100.6, i = 101 and frac = 0.4, so it reads entries 101 and 102. The caller must
// keep i + 1 inside the table.
float curve_at(int table, float t) {
    const int i = static_cast<int>(std::nearbyint(t * 64.0f));
    const float frac = std::min(std::fabs(t * 64.0f - static_cast<float>(i)), 1.0f);
    return compressorCurves[table][i] + frac * (compressorCurves[table][i + 1] - compressorCurves[table][i]);
}

}  // namespace

// Entry e holds (e / 64)^(1/r - 1), so entry 64 (t = 1) is 1 in every table and entry 0 is 0.
// Table 1 has r = 2: entry 128 is 2^-0.5 and entry 256 is 4^-0.5 = 0.5. Table 2 (r = 3) gives
// 8^(-2/3) = 0.25 at entry 512. Tables 0 and 3 use r = 1.5 and r = 6. The tolerance grows with the
// value, for entries above 1.
TEST_F(Dynamics, CurvesHoldThePowerLawPerThresholdUnit) {
    struct Case { int table; int entry; float value; };
    for (auto c : {Case{0, 0, 0.0f}, Case{3, 0, 0.0f}, Case{0, 64, 1.0f}, Case{3, 64, 1.0f},
                   Case{1, 128, 0.70710678f}, Case{1, 256, 0.5f}, Case{2, 512, 0.25f},
                   Case{0, 32, std::pow(0.5f, 1.0f / 1.5f - 1.0f)},
                   Case{3, 2047, std::pow(2047.0f / 64.0f, 1.0f / 6.0f - 1.0f)}}) {
        SCOPED_TRACE(testing::Message() << "table " << c.table << " entry " << c.entry);
        EXPECT_NEAR(compressorCurves[c.table][c.entry], c.value, 1e-6f * std::max(1.0f, c.value));
    }
}

// The coefficient is exp(-2 / (rate * ms / 1000)). Attack is capped at 99 ms and release at 4000
// ms. Negative, NaN and zero times are stored as 0 ms with a coefficient of 0, so the envelope
// jumps straight to the level.
TEST_F(Dynamics, AttackAndReleaseCoefficientsUseMinusTwo) {
    struct Case { bool attack; float ms; float rate; float storedMs; double coef; };
    for (auto c : {Case{true, 10.0f, 48000.0f, 10.0f, std::exp(-2.0 / 480.0)},
                   Case{true, 150.0f, 48000.0f, 99.0f, std::exp(-2.0 / (48000 * 0.099))},
                   Case{true, -5.0f, 48000.0f, 0.0f, 0.0}, Case{true, std::nanf(""), 48000.0f, 0.0f, 0.0},
                   Case{false, 5000.0f, 44100.0f, 4000.0f, std::exp(-2.0 / (44100 * 4.0))},
                   Case{false, 100.0f, 44100.9f, 100.0f, std::exp(-2.0 / 4410.0)},
                   Case{false, 0.0f, 44100.0f, 0.0f, 0.0}}) {
        SCOPED_TRACE(c.ms);
        DynamicsParams p{};
        if (c.attack) {
            dynamics_set_attack(p, c.ms, c.rate);
            EXPECT_EQ(p.attackMs, c.storedMs);
            EXPECT_NEAR(p.attackCoef, c.coef, 1e-6);
        } else {
            dynamics_set_release(p, c.ms, c.rate);
            EXPECT_EQ(p.releaseMs, c.storedMs);
            EXPECT_NEAR(p.releaseCoef, c.coef, 1e-6);
        }
    }
}

// The tables hold ratios 1.5, 2, 3 and 6, and a ratio picks the first table whose ratio is at
// least its own: 1.2 takes table 0 and 2.5 takes table 2. Ratios up to 1, and NaN, are stored as
// 1. Anything above 6 is stored as 999 and leaves the curve pointer on table 0.
TEST_F(Dynamics, RatioSelectsTheFirstTableAtLeastAsSteep) {
    struct Case { float ratio; float stored; int table; };
    for (auto c : {Case{0.5f, 1.0f, 0}, Case{1.0f, 1.0f, 0}, Case{1.2f, 1.2f, 0}, Case{2.0f, 2.0f, 1},
                   Case{2.5f, 2.5f, 2}, Case{6.0f, 6.0f, 3}, Case{6.01f, 999.0f, 0}, Case{1000.0f, 999.0f, 0},
                   Case{std::nanf(""), 1.0f, 0}}) {
        SCOPED_TRACE(c.ratio);
        DynamicsParams p{};
        dynamics_set_ratio(p, c.ratio);
        EXPECT_EQ(p.ratio, c.stored);
        EXPECT_EQ(p.curve, compressorCurves[c.table]);
    }
}

// With threshold 0.5 and level 1, t = 2 and 64 t = 128 lands on an entry. With threshold 0.025 and
// level 1, t = 40 and 64 t = 2560 lies past entry 2047, so the expected gain is the last entry.
TEST_F(Dynamics, StaticGainFollowsTheRoundedTableIndex) {
    struct Case { float threshold; float ratio; float level; int table; };
    // 64 t = 128 exactly; 64 t = 100.6 reads entries 101 and 102 (rounded index);
    // t = 40 lies past the table and reads its last entry.
    for (auto c : {Case{0.5f, 2.0f, 1.0f, 1}, Case{0.64f, 3.0f, 0.64f * 100.6f / 64.0f, 2},
                   Case{0.025f, 1.5f, 1.0f, 0}}) {
        SCOPED_TRACE(c.level);
        DynamicsParams p = instant_compressor(c.threshold, c.ratio);
        float envelope = 0.0f;
        float sample = c.level;
        const float t = c.level / c.threshold;
        const float expected = t * 64.0f >= 2047.0f ? compressorCurves[c.table][2047] : curve_at(c.table, t);
        // One mono sample: the returned gain is the gain applied to that sample, and the sample
        // comes back multiplied by it.
        const float gain = dynamics_process(1, &sample, nullptr, p, envelope, 0.0f, 1, 1, 0);
        EXPECT_NEAR(gain, expected, 1e-6);
        EXPECT_NEAR(sample, c.level * expected, 1e-6);
    }
    EXPECT_NEAR(compressorCurves[1][128] * 1.0f, 0.70710678f, 1e-6);  // 0.5 * sqrt(2): output level follows level^(1/2)
}

TEST_F(Dynamics, LimitingRatioGivesInverseLevelAndSideChainFloorHolds) {
    // A ratio of 1000 is stored as 999, the limiting law, where the gain is 1 / t. Level 0.5 over
    // threshold 0.1 gives t = 5 and gain 0.2, so the output sits on the threshold at 0.1.
    DynamicsParams p = instant_compressor(0.1f, 1000.0f);
    float envelope = 0.0f;
    float sample = 0.5f;
    EXPECT_NEAR(dynamics_process(1, &sample, nullptr, p, envelope, 0.0f, 1, 1, 0), 0.2f, 1e-6);
    EXPECT_NEAR(sample, 0.1f, 1e-6);

    // With a side chain the gain never falls below the floor, limiting included.
    DynamicsParams q = instant_compressor(0.001f, 1000.0f);
    float env = 0.0f;
    std::vector<float> samples(64, 0.5f), side(64, 100.0f);
    // A side chain of 100 over threshold 0.001 gives t = 1e5 and a raw gain of 1e-5. The floor of
    // 0.01 replaces it, so each 0.5 sample leaves as 0.005 and the call returns exactly the floor.
    EXPECT_EQ(dynamics_process(1, samples.data(), side.data(), q, env, 0.01f, 1, 64, 1), 0.01f);
    EXPECT_FLOAT_EQ(samples[63], 0.005f);
}

TEST_F(Dynamics, OffAndUnityRatio) {
    DynamicsParams off = instant_compressor(0.1f, 4.0f);
    off.off = 1;
    float env = 0.0f;
    float samples[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // When off, the call returns 1 and writes nothing.
    EXPECT_EQ(dynamics_process(2, samples, nullptr, off, env, 0.0f, 2, 2, 0), 1.0f);
    for (float s : samples) EXPECT_EQ(s, 1.0f);

    // Ratio 1 only ramps the make-up gain, on both channels when linked:
    // each frame takes the gain before its step.
    DynamicsParams unity = instant_compressor(0.1f, 1.0f);
    unity.stereoLink = 1;
    unity.makeupTarget = 2.0f;
    std::vector<float> stereo(2 * 3, 1.0f);
    // At ratio 1 the call still returns 1, because the make-up ramp is not counted in the returned
    // gain. The distance to the target shrinks by a factor of 1 - k on each frame, k being
    // kGainRampPace. The three frames get 1, 1 + k and 2 - (1 - k)^2, and the stored current ends
    // at 2 - (1 - k)^3.
    EXPECT_EQ(dynamics_process(2, stereo.data(), nullptr, unity, env, 0.0f, 2, 3, 0), 1.0f);
    const float k = kGainRampPace;
    EXPECT_EQ(stereo[0], 1.0f);
    EXPECT_EQ(stereo[1], 1.0f);
    EXPECT_FLOAT_EQ(stereo[2], 1.0f + k);
    EXPECT_EQ(stereo[3], stereo[2]);
    EXPECT_FLOAT_EQ(stereo[5], 2.0f - (1.0f - k) * (1.0f - k));
    EXPECT_FLOAT_EQ(unity.makeupCurrent, 2.0f - (1.0f - k) * (1.0f - k) * (1.0f - k));
    // The detector does not run at ratio 1, so the envelope stays 0.
    EXPECT_EQ(env, 0.0f);
}

TEST_F(Dynamics, LinkedDetectorServesBothChannelsUnlinkedTouchesOne) {
    for (int link : {1, 0}) {
        SCOPED_TRACE(link);
        DynamicsParams p = instant_compressor(0.25f, 2.0f);
        p.stereoLink = link;
        float env = 0.0f;
        float frame[2] = {1.0f, 0.0f};
        dynamics_process(2, frame, nullptr, p, env, 0.0f, 2, 1, 0);
        if (link) {
            // Level |1 + 0| / 2 = 0.5, t = 2: both samples get curve[128].
            EXPECT_NEAR(frame[0], compressorCurves[1][128], 1e-6);
            EXPECT_EQ(frame[1], 0.0f);
            // The envelope holds the raw level 0.5, not the level in threshold units.
            EXPECT_NEAR(env, 0.5f, 1e-6);
        } else {
            // Unlinked, channel 0 is heard alone: level 1 over threshold 0.25 gives t = 4, which
            // is entry 256, a gain of 0.5.
            EXPECT_NEAR(frame[0], compressorCurves[1][256], 1e-6);
            EXPECT_EQ(frame[1], 0.0f);
        }
    }
}

TEST_F(Dynamics, EnvelopeAttacksAndReleasesWithItsCoefficients) {
    // Attack 1 ms at 48 kHz gives exp(-2/48), and release 100 ms gives exp(-2/4800).
    DynamicsParams p = instant_compressor(0.5f, 2.0f);
    dynamics_set_attack(p, 1.0f, 48000.0f);
    dynamics_set_release(p, 100.0f, 48000.0f);
    float env = 0.0f;
    float up = 0.2f;
    dynamics_process(1, &up, nullptr, p, env, 0.0f, 1, 1, 0);
    // A rising level moves the envelope by (level - env) * (1 - attackCoef); from 0 that is 0.2 *
    // (1 - attackCoef).
    EXPECT_NEAR(env, 0.2f * (1.0f - p.attackCoef), 1e-7);
    const float before = env;
    float down = 0.0f;
    dynamics_process(1, &down, nullptr, p, env, 0.0f, 1, 1, 0);
    // A level of 0 while falling leaves env * releaseCoef.
    EXPECT_NEAR(env, before * p.releaseCoef, 1e-7);
}

namespace {

// Sets levels, then a release at 48 kHz, then resets the running state, so the state starts empty
// for the params just set.
struct Limiter {
    LimiterParams params{};
    LimiterState state{};
    Limiter(float drive, float threshold, float outputLevel, float releaseMs) {
        limiter_set_levels(params, drive, threshold, outputLevel);
        limiter_set_release(params, releaseMs, 48000.0f);
        limiter_reset(state);
    }
};

}  // namespace

TEST_F(Dynamics, CompressorThresholdAndMakeupClamp) {
    struct Case { float value; float threshold; float makeup; };
    // Threshold is clamped to the range 0.0025117 to 1, and make-up to 0.009999 to 14.962357. NaN
    // takes the lower bound of each. The detector scale is recomputed from the clamped threshold.
    for (auto c : {Case{0.5f, 0.5f, 0.5f}, Case{0.0f, 0.0025117f, 0.009999f}, Case{20.0f, 1.0f, 14.962357f},
                   Case{std::nanf(""), 0.0025117f, 0.009999f}}) {
        SCOPED_TRACE(c.value);
        DynamicsParams p{};
        dynamics_set_threshold(p, c.value);
        dynamics_set_makeup(p, c.value);
        EXPECT_EQ(p.threshold, c.threshold);
        EXPECT_EQ(p.detectorScale, 1.0f / c.threshold);
        EXPECT_EQ(p.makeupTarget, c.makeup);
    }
}

TEST_F(Dynamics, ResetCompressorLeavesLoudSignalsAlone) {
    DynamicsParams p;
    // Filling every byte with 0x7F means the test only passes if dynamics_reset writes every field
    // that decides the gain.
    std::memset(&p, 0x7F, sizeof p);  // whatever an earlier owner left behind
    dynamics_reset(p, 30.0f, 150.0f, 44100.0f, 1);
    EXPECT_EQ(p.stereoLink, 1);
    EXPECT_EQ(p.attackMs, 30.0f);
    EXPECT_EQ(p.releaseMs, 150.0f);
    std::vector<float> samples = {0.9f, -0.8f, 2.0f, -3.0f, 0.1f, 0.0f};
    const auto original = samples;
    float envelope = 0.0f;
    // Samples up to magnitude 3 pass through bit for bit, with gain 1.
    EXPECT_EQ(dynamics_process(2, samples.data(), nullptr, p, envelope, 0.0f, 2, 3, 0), 1.0f);
    EXPECT_EQ(samples, original);
}

TEST_F(Dynamics, LimiterSettingsClamp) {
    struct Case { float drive, threshold, output; float d, t, o; };
    // Drive is clamped to the range 0 to 3.162278, threshold to 0.031623 to 1 and output to at
    // most 1. A NaN drive becomes 0, and a NaN threshold or output becomes 0.031623. The derived
    // scales use the clamped values.
    for (auto c : {Case{-1.0f, 0.5f, 0.5f, 0.0f, 0.5f, 0.5f}, Case{10.0f, 0.001f, 2.0f, 3.162278f, 0.031623f, 1.0f},
                   Case{std::nanf(""), std::nanf(""), std::nanf(""), 0.0f, 0.031623f, 0.031623f}}) {
        LimiterParams p{};
        limiter_set_levels(p, c.drive, c.threshold, c.output);
        EXPECT_EQ(p.drive, c.d);
        EXPECT_EQ(p.threshold, c.t);
        EXPECT_EQ(p.outputLevel, c.o);
        EXPECT_FLOAT_EQ(p.detectorScale, c.d / c.t);
        EXPECT_FLOAT_EQ(p.outputScale, c.o / (c.t * 1026.0f));
    }
    LimiterParams r{};
    // The release has a minimum of 1 ms. The coefficient 0.1^(1/48) takes the gain a tenth of the
    // way in 48 samples, which is one ms at 48 kHz.
    limiter_set_release(r, 0.0f, 48000.0f);
    EXPECT_EQ(r.releaseMs, 1.0f);
    EXPECT_NEAR(r.releaseCoef, std::pow(0.1, 1.0 / 48.0), 1e-6);
}

TEST_F(Dynamics, LimiterDelaysBy64FramesAndScalesQuietSignals) {
    // Drive 1, threshold 0.5 and output 0.25: below the threshold the gain is output / threshold =
    // 0.5.
    Limiter lim(1.0f, 0.5f, 0.25f, 50.0f);
    const int frames = 1024;
    std::vector<float> in(2 * frames), out(2 * frames);
    for (int i = 0; i < frames; ++i) {
        in[2 * i] = 0.3f * std::sin(0.05f * static_cast<float>(i));  // below threshold / drive
        in[2 * i + 1] = -0.1f;
    }
    // The moving sums start empty, so the first 64 frames fade in.
    EXPECT_LT(limiter_process(2, lim.state, lim.params, in.data(), out.data(), nullptr, frames), 0.01f);
    // From frame 200 on, the fade-in is long past, so each output frame is the input from 64
    // frames earlier, times 0.5, on both channels.
    for (int i = 200; i < frames; ++i) {
        ASSERT_NEAR(out[2 * i], in[2 * (i - 64)] * 0.5f, 1e-5) << i;
        ASSERT_NEAR(out[2 * i + 1], -0.05f, 1e-5) << i;
    }
    // Silence after warm-up: full gain, zero output.
    std::vector<float> silence(2 * 256, 0.0f);
    EXPECT_NEAR(limiter_process(2, lim.state, lim.params, silence.data(), silence.data(), nullptr, 256), 1.0f, 1e-5);
}

TEST_F(Dynamics, LimiterNeverExceedsOutputOverDriveAfterLookahead) {
    struct Case { float drive, threshold, output, release; int channels; };
    for (auto c : {Case{1.0f, 0.25f, 0.5f, 100.0f, 2}, Case{3.162278f, 0.5f, 1.0f, 5.0f, 1},
                   Case{1.0f, 1.0f, 1.0f, 1.0f, 2}}) {
        SCOPED_TRACE(c.drive);
        Limiter lim(c.drive, c.threshold, c.output, c.release);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        // The allowed peak is output / drive, capped at 0.99996, plus a relative slack of 2e-5 for
        // rounding.
        const float bound = std::min(c.output / c.drive, 0.99996f) * (1.0f + 2e-5f);
        float peak = 0.0f;
        float smallest = 1.0f;
        // Ten seconds in 512-frame calls: many laps of the running sums.
        for (int block = 0; block < 940; ++block) {
            std::vector<float> buf(static_cast<size_t>(512 * c.channels));
            const float level = (block % 7 == 3) ? 20.0f : 2.0f;
            for (float& s : buf) s = level * noise(rng);
            // The buffer is processed in place, with input and output being the same pointer.
            smallest = std::min(smallest, limiter_process(c.channels, lim.state, lim.params, buf.data(), buf.data(),
                                                          nullptr, 512));
            for (float s : buf) peak = std::max(peak, std::fabs(s));
        }
        EXPECT_LE(peak, bound);
        // The lower bound on the peak and smallest < 1 show the limiter acted without simply
        // muting the signal.
        EXPECT_GT(peak, 0.5f * bound);
        EXPECT_LT(smallest, 1.0f);
    }
}

// Single-sample spikes up to +100 dB over a bed, and falls of the gain by
// 40 dB and more: every gain averaged for a sample is at most the inverse of
// that sample's detector value, so the ceiling holds to rounding. Each
// ceiling is below full scale, where the output clamp would hide an overshoot.
TEST_F(Dynamics, LimiterHoldsItsCeilingThroughHugeSpikes) {
    struct Case { float drive, threshold, output, release; int channels; float bed; };
    for (auto c : {Case{1.0f, 0.5f, 0.5f, 50.0f, 2, 0.3f}, Case{1.0f, 0.5f, 0.5f, 1.0f, 1, 0.3f},
                   Case{1.0f, 0.1f, 0.1f, 1.0f, 2, 0.05f}, Case{3.162278f, 0.031623f, 0.031623f, 1.0f, 2, 0.01f},
                   Case{1.0f, 1.0f, 0.5f, 1.0f, 2, 0.3f}, Case{0.5f, 0.3f, 0.3f, 20.0f, 1, 0.001f}}) {
        SCOPED_TRACE(testing::Message() << "drive " << c.drive << ", threshold " << c.threshold << ", output "
                                        << c.output << ", " << c.channels << " ch");
        Limiter lim(c.drive, c.threshold, c.output, c.release);
        // Below full scale, so any overshoot would show rather than be clipped away.
        const float ceiling = c.output / c.drive;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::uniform_int_distribution<int> gap(1, 200);
        float peak = 0.0f;
        // The first spike comes at frame 100, and each later one comes 1 to 200 frames after the
        // last.
        int nextSpike = 100;
        for (int block = 0; block < 400; ++block) {
            std::vector<float> buf(static_cast<size_t>(512 * c.channels));
            for (int i = 0; i < 512; ++i) {
                const int frame = block * 512 + i;
                // Every 20th block a stretch 40 dB louder than the bed.
                const float bed = block % 20 == 7 ? 100.0f * c.bed : c.bed;
                for (int ch = 0; ch < c.channels; ++ch) buf[static_cast<size_t>(i * c.channels + ch)] = bed * unit(rng);
                if (frame == nextSpike) {
                    // |unit| lies in [0, 1], so size spans 10^1 to 10^5.
                    const float size = std::pow(10.0f, 1.0f + 4.0f * std::fabs(unit(rng)));  // +20..+100 dB
                    // The spike falls on the channel frame % channels and takes its sign from the
                    // frame's parity.
                    buf[static_cast<size_t>(i * c.channels + frame % c.channels)] = (frame % 2 ? -size : size);
                    nextSpike += gap(rng);
                }
            }
            limiter_process(c.channels, lim.state, lim.params, buf.data(), buf.data(), nullptr, 512);
            for (float s : buf) peak = std::max(peak, std::fabs(s));
        }
        EXPECT_LE(peak, ceiling * (1.0f + 1e-5f));
        EXPECT_GT(peak, 0.9f * ceiling);
    }
}

TEST_F(Dynamics, LimiterSideChainDrivesTheGainAndOffTouchesNothing) {
    Limiter lim(1.0f, 0.5f, 0.5f, 10.0f);
    std::vector<float> in(300, 0.1f), side(300, 5.0f), out(300, 0.0f);
    // With a side chain of 5 over threshold 0.5 the detector reads 10, so the gain is 0.1. Output
    // over threshold is 1, so each 0.1 sample leaves as 0.01 once the look-ahead has filled.
    limiter_process(1, lim.state, lim.params, in.data(), out.data(), side.data(), 300);
    EXPECT_NEAR(out[299], 0.1f * 0.1f, 1e-5);  // gain 1 / (5 / 0.5), times 0.5 / 0.5

    Limiter off(1.0f, 0.5f, 0.5f, 10.0f);
    off.params.off = 1;
    std::vector<float> untouched(8, 3.0f);
    // Off returns 1 and neither copies the input over the output nor advances the delay position.
    EXPECT_EQ(limiter_process(2, off.state, off.params, in.data(), untouched.data(), nullptr, 4), 1.0f);
    for (float s : untouched) EXPECT_EQ(s, 3.0f);
    EXPECT_EQ(off.state.position, 0);
}

TEST_F(Dynamics, ClipperLaws) {
    struct Case { int hard; float drive; float out; float in; float expected; };
    // Soft law: the output is out times a curve of drive * in. The curve slightly lifts 0.5, gives
    // 0.9557 at 1 and 1.004 at 1.9, and settles on out from 2 upward and on -out for large
    // negative input. Drive 2 at 0.25 matches drive 1 at 0.5. Any nonzero hard value, including 5,
    // takes the hard law. That law clamps ±1.5 to ±1, and with drive 2 and out 0.5 it leaves 0.3
    // unchanged.
    for (auto c : {Case{0, 1.0f, 1.0f, 0.5f, 0.502545f}, Case{0, 1.0f, 1.0f, 1.0f, 0.9557f},
                   Case{0, 1.0f, 1.0f, 1.9f, 1.0040f}, Case{0, 1.0f, 1.0f, 2.0f, 1.0f},
                   Case{0, 1.0f, 1.0f, -7.0f, -1.0f}, Case{0, 1.0f, 0.5f, 3.0f, 0.5f},
                   Case{0, 2.0f, 1.0f, 0.25f, 0.502545f}, Case{1, 1.0f, 1.0f, 1.5f, 1.0f},
                   Case{1, 1.0f, 1.0f, -1.5f, -1.0f}, Case{1, 2.0f, 0.5f, 0.3f, 0.3f},
                   Case{5, 1.0f, 1.0f, 2.5f, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << "hard " << c.hard << " in " << c.in);
        // The aggregate order is {hard, drive, out}.
        ClipperParams p{c.hard, c.drive, c.out};
        float s = c.in;
        clipper_process(p, 1, &s, 1, 1);
        EXPECT_NEAR(s, c.expected, 1e-4);
    }
}

TEST_F(Dynamics, ClipperStridesOverInterleavedSamples) {
    ClipperParams p{1, 1.0f, 1.0f};
    float frames[6] = {5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f};
    // Three samples, two apart, starting at frames + 1; the left samples at indexes 0, 2 and 4
    // stay 5.
    clipper_process(p, 2, frames + 1, 3, 2);  // the right channel: indexes 1, 3, 5
    EXPECT_EQ(frames[0], 5.0f);
    EXPECT_EQ(frames[1], 1.0f);
    EXPECT_EQ(frames[4], 5.0f);
    EXPECT_EQ(frames[5], 1.0f);
}

TEST_F(Dynamics, GainRampClosesItsShareOfTheDistanceEverySample) {
    // Over 512 samples the distance to the target shrinks to 0.488 of itself.
    std::vector<float> ones(512, 1.0f);
    // Each sample is scaled by the gain before its step, and then the gain moves by kGainRampPace
    // of the distance. After 512 steps the remaining share is (1 - k)^512 = 0.488, so from 0
    // toward 1 the gain reaches 0.512.
    float current = 0.0f;
    gain_ramp_apply(1, 1, 1.0f, current, ones.data(), 512);
    EXPECT_EQ(ones[0], 0.0f);  // each sample uses the gain before its step
    EXPECT_EQ(ones[1], kGainRampPace);
    EXPECT_NEAR(current, 0.512f, 1e-5);
    std::fill(ones.begin(), ones.end(), 1.0f);
    gain_ramp_apply(1, 1, 1.0f, current, ones.data(), 512);
    // The second call starts from 0.512 and closes the same share of the remaining 0.488.
    EXPECT_NEAR(current, 0.512f + 0.488f * 0.512f, 3e-5);

    // Rising and falling ramps keep the same pace.
    for (auto [from, to] : {std::pair{0.1f, 0.2f}, std::pair{0.2f, 0.1f}}) {
        SCOPED_TRACE(from);
        std::vector<float> s(512, 1.0f);
        float g = from;
        gain_ramp_apply(1, 1, to, g, s.data(), 512);
        EXPECT_NEAR((to - g) / (to - from), 0.488f, 1e-4);
    }

    // One ramp serves both samples of a stereo frame.
    float stereo[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float shared = 0.5f;
    // Two frames of two channels: one step per frame, shared by both samples of the frame.
    gain_ramp_apply(2, 2, 1.0f, shared, stereo, 2);
    EXPECT_EQ(stereo[0], 0.5f);
    EXPECT_EQ(stereo[1], 0.5f);
    EXPECT_EQ(stereo[2], stereo[3]);
    EXPECT_GT(stereo[2], 0.5f);
}

// A ramp lands exactly on its target once a step no longer moves its gain,
// and holds it from then on; cut into any runs, it gives the same bits.
TEST_F(Dynamics, GainRampLandsOnItsTargetWhereverItIsCut) {
    for (auto [from, to] : {std::pair{0.2f, 0.1f}, std::pair{0.1f, 0.2f}, std::pair{1.0f, 4.0f}}) {
        SCOPED_TRACE(from);
        std::vector<float> whole(20000, 1.0f);
        float g = from;
        // The ramp keeps only the current gain between calls, which is why cutting the run
        // anywhere cannot change the bits.
        gain_ramp_apply(1, 1, to, g, whole.data(), static_cast<int>(whole.size()));
        EXPECT_EQ(g, to);
        EXPECT_EQ(whole.back(), to);
        // The index of the first sample scaled by exactly the target.
        const auto landed = std::find(whole.begin(), whole.end(), to) - whole.begin();
        EXPECT_LT(landed, 13000);
        // The last gain before landing is within a few hundred units in the
        // last place of the target.
        EXPECT_LT(std::fabs(whole[landed - 1] - to), 400.0f * (std::nextafter(to, 10.0f) - to));
        for (int run : {1, 7, 512, 3333}) {
            SCOPED_TRACE(run);
            std::vector<float> cut(whole.size(), 1.0f);
            float h = from;
            for (size_t at = 0; at < cut.size(); at += static_cast<size_t>(run))
                gain_ramp_apply(1, 1, to, h, cut.data() + at, static_cast<int>(std::min(cut.size() - at, size_t(run))));
            EXPECT_EQ(cut, whole);
        }
    }
}

TEST_F(Dynamics, CopiesAndStereoAverage) {
    float frames[4] = {1.0f, -1.0f, 0.5f, 0.25f};
    stereo_average(frames, 2);
    EXPECT_EQ(frames[0], 0.0f);
    EXPECT_EQ(frames[1], 0.0f);
    EXPECT_EQ(frames[2], 0.375f);

    // Two channels by three frames, copied as six floats.
    float src[6] = {1, 2, 3, 4, 5, 6}, dst[6] = {};
    buffer_copy(2, src, dst, 3);
    EXPECT_EQ(std::memcmp(src, dst, sizeof src), 0);
    float mono[3] = {};
    // Three samples, read two apart starting at src + 1: 2, 4 and 6.
    strided_copy(2, 1, src + 1, mono, 3);
    EXPECT_EQ(mono[0], 2.0f);
    EXPECT_EQ(mono[2], 6.0f);
    float g[2] = {2.0f, 4.0f};
    // Only g[0] is scaled; g[1] stays 4.
    gain_apply(2, 0.5f, g, 1);
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[1], 4.0f);
}

TEST_F(Dynamics, FadeOutDecaysThenSilences) {
    // The gain is multiplied by 0.999 before each sample, including between the channels of one
    // frame.
    FadeState fade{kFadeOut, 1.0f, 0, nullptr};
    float frame[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    fade_out_apply(fade, frame, 2, 2);
    // The decay continues across the channels of a frame.
    EXPECT_FLOAT_EQ(frame[0], 0.999f);
    EXPECT_FLOAT_EQ(frame[1], 0.999f * 0.999f);
    EXPECT_EQ(fade.phase, kFadeOut);

    std::vector<float> block(2 * 4096, 1.0f);
    // The first call used 4 samples, hence firstZero + 4 is compared against the log(0.001) /
    // log(0.999) ≈ 6904 steps needed to reach 0.001. Once there, the phase turns silent and the
    // rest of the block is zeroed.
    fade_out_apply(fade, block.data(), 4096, 2);
    EXPECT_EQ(fade.phase, kFadeSilent);
    EXPECT_LE(fade.gain, 0.001f);
    EXPECT_EQ(block.back(), 0.0f);
    const int firstZero = static_cast<int>(std::find(block.begin(), block.end(), 0.0f) - block.begin());
    EXPECT_EQ(firstZero % 2, 0);  // the silence starts on a frame boundary
    EXPECT_NEAR(firstZero + 4, std::log(0.001) / std::log(0.999), 2.0);

    FadeState held{kFadeSilentUntilGroup, 0.0005f, 0, nullptr};
    // This phase is left as it is by the call.
    fade_out_apply(held, block.data(), 4, 2);
    EXPECT_EQ(held.phase, kFadeSilentUntilGroup);
}

// The first signal all ones and the second all zeros: each output frame is
// the first signal's weight. Turned back mid-way, the crossfade walks back
// through the very weights it came by, then rests exactly on the first
// signal; a wait holds the first signal and is dropped at once when the
// switch turns back.
TEST_F(Dynamics, CrossfadeTurnsBackFromWhereItStands) {
    Crossfade fade{};
    crossfade_set_rate(fade, 48000);
    // At 48 kHz the crossfade is 480 frames long.
    ASSERT_EQ(fade.length, 480);
    // Starts at rest on the first signal.
    crossfade_land(fade, false);
    // Feeds stereo frames in calls of at most 7 frames, so every test below crosses many call
    // boundaries.
    auto run = [&](bool toSecond, int frames) {
        const std::vector<float> ones(2 * static_cast<size_t>(frames), 1.0f);
        std::vector<float> out(ones.size(), 0.0f);
        for (int done = 0; done < frames; done += 7) {
            const int n = std::min(7, frames - done);
            crossfade_run(fade, toSecond, ones.data() + 2 * done, out.data() + 2 * done, n, 2);
        }
        return out;
    };

    const std::vector<float> there = run(true, 200);
    for (size_t i = 2; i < there.size(); ++i) ASSERT_LT(there[i], there[i - 2]) << "frame " << i / 2;
    EXPECT_GT(there[0], 0.99f);
    // After 200 frames toward the second signal, 200 frames remain to walk back to the first.
    EXPECT_EQ(crossfade_frames_left(fade, false), 200);
    const std::vector<float> back = run(false, 200);
    // Walking back repeats the weights in reverse, one frame offset: back frame k equals there
    // frame 198 - k.
    for (size_t k = 0; k + 1 < 200; ++k) ASSERT_EQ(back[2 * k], there[2 * (198 - k)]) << "frame " << k;
    EXPECT_EQ(back.back(), 1.0f);
    EXPECT_EQ(crossfade_frames_left(fade, false), 0);

    crossfade_wait(fade, 10);
    // A wait of 10 adds to the full 480 frames still to go toward the second signal.
    EXPECT_EQ(crossfade_frames_left(fade, true), 490);
    const std::vector<float> waiting = run(true, 11);
    // During the wait the first 10 frames stay wholly on the first signal, and the fade starts on
    // frame 10.
    for (size_t i = 0; i < 20; ++i) ASSERT_EQ(waiting[i], 1.0f) << "frame " << i / 2;
    EXPECT_LT(waiting[20], 1.0f);
    crossfade_land(fade, false);
    crossfade_wait(fade, 10);
    EXPECT_EQ(crossfade_frames_left(fade, false), 0) << "turned back, the wait is over";
}

TEST_F(Dynamics, StageTimerPublishesEveryPeriod) {
    ProfileResult result{9, -1.0f, -1.0f, -1.0f};
    StageTimer timer{};
    timer.result = &result;
    // Publishes after every second stage end. A 480-frame block at 48 kHz is 10 ms, which sets the
    // load percentage.
    timer.period = 2;
    timer.blockFrames = 480;
    timer.sampleRate = 48000;
    timer.startMs = clock_ms();
    profile_stage_end(timer);
    // With the timer disabled the count stays 0.
    EXPECT_EQ(timer.count, 0);  // disabled: nothing happens
    timer.enabled = 1;
    profile_stage_end(timer);
    EXPECT_EQ(timer.count, 1);
    // Nothing is published before the period is reached.
    EXPECT_EQ(result.meanMs, -1.0f);
    profile_stage_end(timer);
    // Publishing clears the count and the total.
    EXPECT_EQ(timer.count, 0);
    EXPECT_EQ(timer.totalMs, 0.0f);
    EXPECT_GE(result.meanMs, 0.0f);
    EXPECT_GE(result.maxMs, result.meanMs);
    EXPECT_FLOAT_EQ(result.loadPercent, result.meanMs / 10.0f * 100.0f);
    // Publishing leaves the stage field alone.
    EXPECT_EQ(result.stage, 9);
}
