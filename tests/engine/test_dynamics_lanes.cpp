// The compressors, limiters and clippers that run side by side in SIMD
// lanes against the same dynamics run one at a time: every lane must give
// the bits its own primitive gives, in both forms of the lanes, over runs
// of odd lengths, with lanes left out, and with a limiter restarted while
// the others run on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "flush_to_zero.h"
#include "primitives/dynamics.h"
#include "primitives/simd.h"
#include "simd_paths.h"

namespace {

constexpr int kLanes = kDynamicsLanes;
constexpr float kFloor = 0.01f;

using Samples = std::vector<float>;

// Noise with loud bursts, so the dynamics both act and recover.
Samples bursts(int frames, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Samples s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
        // Quiet and loud stretches, and now and then a lone spike 60 dB up
        // (a deep fall of the limiters' gain).
        const float level = i % 1000 == 777 ? 1000.0f : ((i / 300) % 3 == 1 ? 1.8f : 0.05f);
        for (int c = 0; c < channels; ++c) s[static_cast<size_t>(i * channels + c)] = level * dist(rng);
    }
    return s;
}

// The lanes' layout: frame i, channel c, lane l at (i * channels + c) * 4 + l.
Samples to_lanes(const std::vector<Samples>& signals, int channels) {
    const size_t frames = signals[0].size() / static_cast<size_t>(channels);
    Samples lanes(frames * static_cast<size_t>(channels) * kLanes);
    for (size_t i = 0; i < frames * static_cast<size_t>(channels); ++i)
        for (int l = 0; l < kLanes; ++l) lanes[i * kLanes + static_cast<size_t>(l)] = signals[static_cast<size_t>(l)][i];
    return lanes;
}

// Each lane's own signal and side chain (bursts from seed + l and
// seed + 10 + l), and both in the lanes' layout.
struct LaneSignals {
    std::vector<Samples> signals, keys;
    Samples run, key;
};

LaneSignals lane_signals(int frames, int channels, unsigned seed) {
    LaneSignals in;
    for (unsigned l = 0; l < kLanes; ++l) {
        in.signals.push_back(bursts(frames, channels, seed + l));
        in.keys.push_back(bursts(frames, channels, seed + 10 + l));
    }
    in.run = to_lanes(in.signals, channels);
    in.key = to_lanes(in.keys, channels);
    return in;
}

Samples lane_of(const Samples& lanes, int l) {
    Samples s(lanes.size() / kLanes);
    for (size_t i = 0; i < s.size(); ++i) s[i] = lanes[i * kLanes + static_cast<size_t>(l)];
    return s;
}

bool same_bits(const Samples& a, const Samples& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Run lengths that cut the signal at odd places.
const int kRuns[] = {100, 512, 7, 333, 1000, 64, 901};

class DynamicsLanes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dynamics_build_curves(); }
    SimdPathGuard guard;
    FlushToZero ftz;

    // Every SIMD path, mono and stereo, keyed by the signal and by a side chain.
    template <typename Check>
    void for_each_layout(Check&& check) {
        for (simd::Path path : simd_paths()) {
            for (int channels = 1; channels <= 2; ++channels) {
                for (bool keyed : {false, true}) {
                    SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", " << channels << " channels, keyed "
                                                    << keyed);
                    simd::set_path(path);
                    check(channels, keyed);
                }
            }
        }
    }
};

DynamicsParams compressor(float thresholdDb, float ratio, float attackMs, float releaseMs, float makeup) {
    DynamicsParams p{};
    dynamics_reset(p, attackMs, releaseMs, 48000.0f, 1);
    dynamics_set_threshold(p, std::pow(10.0f, thresholdDb / 20.0f));
    dynamics_set_ratio(p, ratio);
    dynamics_set_makeup(p, makeup);  // the make-up ramps from 1 toward it
    return p;
}

}  // namespace

TEST_F(DynamicsLanes, CompressorsMatchTheirOwnCompressors) {
    // Lane 2 applies make-up only (a ratio of 1), or compresses like the
    // others: the envelopes' chain takes another form where no lane has a
    // ratio of 1. Lane 1 limits, or reads a curve like the others: the
    // gains take another form where no lane limits.
    const float ratios[][2] = {{50.0f, 1.0f}, {50.0f, 3.0f}, {4.0f, 1.0f}, {4.0f, 3.0f}};  // lanes 1 and 2
    for (const auto& ratio : ratios) {
        const float secondRatio = ratio[0], thirdRatio = ratio[1];
        SCOPED_TRACE(testing::Message() << "ratios " << secondRatio << ", " << thirdRatio);
        for_each_layout([&](int channels, bool keyed) {
            // A curve, limiting, make-up only, and a lane left out (then
            // one switched off in its place).
            DynamicsParams lanes[kLanes] = {compressor(-20.0f, 2.0f, 5.0f, 80.0f, 2.0f),
                                            compressor(-26.0f, secondRatio, 0.0f, 40.0f, 0.5f),
                                            compressor(-20.0f, thirdRatio, 10.0f, 100.0f, 3.0f),
                                            compressor(-12.0f, 6.0f, 1.0f, 300.0f, 1.0f)};
            lanes[3].off = 1;
            DynamicsParams alone[kLanes];
            std::memcpy(alone, lanes, sizeof alone);
            float envelopes[kLanes] = {}, aloneEnvelopes[kLanes] = {};
            LaneSignals in = lane_signals(3000, channels, 10);
            std::vector<Samples>& signals = in.signals;
            const std::vector<Samples>& keys = in.keys;
            Samples& run = in.run;
            const Samples& key = in.key;
            CompressorLanes inLanes{};
            for (int l = 0; l < kLanes; ++l) {
                inLanes.params[l] = l == 2 && channels == 1 ? nullptr : &lanes[l];
                inLanes.envelopes[l] = &envelopes[l];
            }
            float smallest[kLanes];
            for (int start = 0, r = 0; start < 3000; ++r) {
                const int n = std::min(kRuns[r % 7], 3000 - start);
                const size_t skip = static_cast<size_t>(start * channels * kLanes);
                dynamics_process_lanes(inLanes, run.data() + skip, keyed ? key.data() + skip : nullptr, kFloor,
                                       n, channels, smallest);
                for (int l = 0; l < kLanes; ++l) {
                    if (inLanes.params[l] == nullptr) continue;
                    float* s = signals[static_cast<size_t>(l)].data() + start * channels;
                    const float* k = keyed ? keys[static_cast<size_t>(l)].data() + start * channels : nullptr;
                    EXPECT_EQ(smallest[l], dynamics_process(channels, s, k, alone[l], aloneEnvelopes[l], kFloor,
                                                            channels, n, 1))
                        << "lane " << l << " at " << start;
                }
                start += n;
            }
            for (int l = 0; l < kLanes; ++l) {
                SCOPED_TRACE(l);
                EXPECT_TRUE(same_bits(lane_of(run, l), signals[static_cast<size_t>(l)]));
                if (inLanes.params[l] == nullptr) continue;
                EXPECT_EQ(envelopes[l], aloneEnvelopes[l]);
                EXPECT_EQ(lanes[l].makeupCurrent, alone[l].makeupCurrent);
            }
        });
    }
}

TEST_F(DynamicsLanes, LimitersMatchTheirOwnLimitersThroughARestart) {
    for_each_layout([&](int channels, bool keyed) {
        LimiterParams params[kLanes] = {};
        const float drives[kLanes] = {1.0f, 2.0f, 3.162278f, 1.4f};
        const float releases[kLanes] = {150.0f, 40.0f, 1000.0f, 5.0f};
        for (int l = 0; l < kLanes; ++l) {
            limiter_set_levels(params[l], drives[l], 1.0f, 1.0f);
            limiter_set_release(params[l], releases[l], 48000.0f);
        }
        LimiterLanes lanes{};
        LimiterState alone[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            limiter_lanes_reset(lanes, l);
            limiter_reset(alone[l]);
        }
        LaneSignals in = lane_signals(4000, channels, 30);
        std::vector<Samples>& signals = in.signals;
        const std::vector<Samples>& keys = in.keys;
        Samples& run = in.run;
        const Samples& key = in.key;
        // Lane 3 sits out for a while, then comes back restarted,
        // at a position of its own; lane 1 restarts in the middle.
        const LimiterParams* on[kLanes] = {&params[0], &params[1], &params[2], &params[3]};
        for (int start = 0, r = 0; start < 4000; ++r) {
            const int n = std::min(kRuns[r % 7], 4000 - start);
            if (start == 612) {
                limiter_lanes_reset(lanes, 1);
                limiter_reset(alone[1]);
            }
            on[3] = start >= 100 && start < 1952 ? nullptr : &params[3];
            if (start == 1952) {
                limiter_lanes_reset(lanes, 3);
                limiter_reset(alone[3]);
            }
            const size_t skip = static_cast<size_t>(start * channels * kLanes);
            float smallest[kLanes];
            limiter_process_lanes(lanes, on, run.data() + skip, keyed ? key.data() + skip : nullptr, n,
                                  channels, smallest);
            for (int l = 0; l < kLanes; ++l) {
                if (on[l] == nullptr) continue;
                float* s = signals[static_cast<size_t>(l)].data() + start * channels;
                const float* k = keyed ? keys[static_cast<size_t>(l)].data() + start * channels : nullptr;
                EXPECT_EQ(smallest[l], limiter_process(channels, alone[l], params[l], s, s, k, n))
                    << "lane " << l << " at " << start;
            }
            start += n;
        }
        for (int l = 0; l < kLanes; ++l)
            EXPECT_TRUE(same_bits(lane_of(run, l), signals[static_cast<size_t>(l)])) << "lane " << l;
    });
}

// A limiter band's gain below its threshold is outputLevel / threshold, so a
// moved threshold moves the band's gain: the lane's threshold follows the
// move with the gain ramp's law, one step per frame from the frame after the
// move's run on, and the frame's scales with it, landing on the gain the
// new threshold gives at rest. Lanes not moved keep their gain, and a lane
// restarted with a new threshold starts there. A signal well below every
// threshold keeps each lane's smoothed gain at exactly 1, so each frame's
// output is the delayed input times the gain its scales make.
TEST_F(DynamicsLanes, MovedThresholdRampsTheGainAndLands) {
    constexpr float kLevel = 0.5f, kFrom = 0.8f, kTo = 0.4f, kInput = 0.1f;
    constexpr int kBefore = 300, kFrames = 16000;
    // The gain of a frame at threshold t, made as the lanes make it.
    auto gain_at = [](float t) {
        const float outputScale = kLevel / (t * 1026.0f);
        return static_cast<float>(1026.0 * static_cast<double>(outputScale)) * kInput;
    };
    for (simd::Path path : simd_paths()) {
        for (int channels = 1; channels <= 2; ++channels) {
            SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", " << channels << " channels");
            simd::set_path(path);
            LimiterParams params[kLanes] = {};
            LimiterLanes lanes{};
            const LimiterParams* on[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                limiter_set_levels(params[l], 1.0f, kFrom, kLevel);
                limiter_set_release(params[l], 100.0f, 48000.0f);
                limiter_lanes_reset(lanes, l);
                on[l] = &params[l];
            }
            Samples run(static_cast<size_t>(kFrames * channels * kLanes), kInput);
            float smallest[kLanes];
            limiter_process_lanes(lanes, on, run.data(), nullptr, kBefore, channels, smallest);
            // Lanes 0 and 2 move; lane 3 restarts where it moves.
            limiter_set_levels(params[0], 1.0f, kTo, kLevel);
            limiter_set_levels(params[2], 1.0f, kTo, kLevel);
            limiter_set_levels(params[3], 1.0f, kTo, kLevel);
            limiter_lanes_reset(lanes, 3);
            for (int start = kBefore, r = 0; start < kFrames; ++r) {
                const int n = std::min(kRuns[r % 7], kFrames - start);
                limiter_process_lanes(lanes, on, run.data() + static_cast<size_t>(start * channels * kLanes),
                                      nullptr, n, channels, smallest);
                start += n;
            }
            float ramp = kFrom;
            for (int i = kBefore; i < kFrames; ++i) {
                const float moved = gain_at(gain_ramp_next(ramp, kTo));
                // The restarted lane's delay line hands out silence first.
                const float restarted = i < kBefore + kLimiterDelay ? 0.0f : gain_at(kTo);
                const float expected[kLanes] = {moved, gain_at(kFrom), moved, restarted};
                for (int c = 0; c < channels; ++c)
                    for (int l = 0; l < kLanes; ++l)
                        ASSERT_EQ(run[static_cast<size_t>((i * channels + c) * kLanes + l)], expected[l])
                            << "frame " << i << ", lane " << l;
            }
            ASSERT_EQ(ramp, kTo) << "the ramp has not landed in the frames checked";
        }
    }
}

TEST_F(DynamicsLanes, ClippersMatchTheirOwnClippers) {
    const ClipperParams hard{1, 1.5f, 0.8f}, soft{0, 1.0f, 1.0f}, driven{0, 3.0f, 0.5f};
    Samples signal;
    for (float x = -2.5f; x <= 2.5f; x += 0.0625f) signal.push_back(x);
    for (float x : {2.0f, -2.0f, 1.0f, -1.0f, 0.6666667f, -0.0f}) signal.push_back(x);
    for (simd::Path path : simd_paths()) {
        SCOPED_TRACE(simd_path_name(path));
        simd::set_path(path);
        const ClipperParams* lanes[kLanes] = {&hard, &soft, nullptr, &driven};
        Samples run = to_lanes({signal, signal, signal, signal}, 1);
        clipper_process_lanes(lanes, run.data(), static_cast<int>(signal.size()));
        for (int l = 0; l < kLanes; ++l) {
            // One sample per call takes the plain clipper; a whole run of
            // samples side by side (87, not a whole number of vectors) goes
            // through the lanes but for its last few.
            Samples expected = signal, whole = signal;
            if (lanes[l] != nullptr) {
                for (float& x : expected) clipper_process(*lanes[l], 1, &x, 1, 1);
                clipper_process(*lanes[l], 1, whole.data(), static_cast<int>(whole.size()), 1);
            }
            EXPECT_TRUE(same_bits(lane_of(run, l), expected)) << "lane " << l;
            EXPECT_TRUE(same_bits(whole, expected)) << "lane " << l;
        }
    }
}

// Both channels in one loop, each with its own detector from the same
// make-up: the bits of one channel at a time from the same start.
TEST_F(DynamicsLanes, EachChannelOfAPairMatchesItsOwnRun) {
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        for (float ratio : {1.0f, 3.0f, 50.0f}) {
            SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", ratio " << ratio);
            DynamicsParams pair = compressor(-22.0f, ratio, 3.0f, 120.0f, 2.5f);
            DynamicsParams alone[2] = {pair, pair};
            float envelopes[2] = {}, aloneEnvelopes[2] = {};
            Samples stereo = bursts(3000, 2, 50);
            Samples left(3000), right(3000);
            for (int i = 0; i < 3000; ++i) left[i] = stereo[2 * i], right[i] = stereo[2 * i + 1];
            for (int start = 0, r = 0; start < 3000; ++r) {
                const int n = std::min(kRuns[r % 7], 3000 - start);
                float smallest[2];
                dynamics_process_each_channel(stereo.data() + 2 * start, n, 2, pair, envelopes, smallest);
                EXPECT_EQ(smallest[0], dynamics_process(1, left.data() + start, nullptr, alone[0],
                                                        aloneEnvelopes[0], 0.0f, 1, n, 0));
                EXPECT_EQ(smallest[1], dynamics_process(1, right.data() + start, nullptr, alone[1],
                                                        aloneEnvelopes[1], 0.0f, 1, n, 0));
                start += n;
            }
            Samples expected(6000);
            for (int i = 0; i < 3000; ++i) expected[2 * i] = left[i], expected[2 * i + 1] = right[i];
            EXPECT_TRUE(same_bits(stereo, expected));
            EXPECT_EQ(envelopes[0], aloneEnvelopes[0]);
            EXPECT_EQ(envelopes[1], aloneEnvelopes[1]);
            EXPECT_EQ(pair.makeupCurrent, alone[1].makeupCurrent);
        }
    }
}

namespace {

// A shelf turning at 1 kHz at 48 kHz: kind 1 keeps the shelf term, 0 negates it.
ShelfFilter shelf_at(int kind, float gain) {
    ShelfFilter f;
    shelf_filter_reset(f, kind);
    shelf_filter_set_1khz_corner(f, 48000);
    shelf_filter_set_gain(f, gain);
    return f;
}

}  // namespace

// The pair between two shelf pairs, the shelves worked into the
// compressor's loops: the bits of the shelf pairs and the compressor run one
// after the other, for every form of each shelf (boost or cut), a curve and
// the limiting law, on every SIMD path; where the pair does not run its
// stereo detectors it declines and touches nothing.
TEST_F(DynamicsLanes, PairBetweenShelvesMatchesItsStepsInTurn) {
    // Gains of the four shelves (emphasis low, high, de-emphasis low, high):
    // above 1 a shelf boosts, below 1 it cuts.
    const float gainSets[][4] = {{0.25f, 2.0f, 4.0f, 0.5f}, {2.0f, 3.0f, 0.3f, 0.7f}, {0.5f, 0.6f, 0.7f, 0.8f},
                                 {3.0f, 1.5f, 2.5f, 3.5f}};
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        for (const auto& gains : gainSets) {
            for (float ratio : {3.0f, 50.0f, kLimitingRatio}) {
                SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", gains " << gains[0] << " " << gains[1]
                                                << " " << gains[2] << " " << gains[3] << ", ratio " << ratio);
                ShelfFilter shelves[4];
                for (int f = 0; f < 4; ++f) shelves[f] = shelf_at(f % 2 == 0 ? 1 : 0, gains[f]);
                DynamicsParams fused = compressor(-22.0f, ratio, 3.0f, 120.0f, 2.5f), apart = fused;
                float history[4][2] = {}, apartHistory[4][2] = {};
                float envelopes[2] = {}, apartEnvelopes[2] = {};
                const CompressorShelves around{{shelf_step(shelves[0]), shelf_step(shelves[1])},
                                               {shelf_step(shelves[2]), shelf_step(shelves[3])},
                                               {history[0], history[1]},
                                               {history[2], history[3]}};
                Samples stereo = bursts(3000, 2, 70), expected = stereo;
                for (int start = 0, r = 0; start < 3000; ++r) {
                    const int n = std::min(kRuns[r % 7], 3000 - start);
                    float smallest[2], apartSmallest[2];
                    float* s = expected.data() + 2 * start;
                    ASSERT_TRUE(dynamics_process_each_channel(stereo.data() + 2 * start, n, 2, fused, envelopes,
                                                              smallest, around));
                    shelf_filter_pair_process(apartHistory[0], shelves[0], apartHistory[1], shelves[1], s, n, 2);
                    dynamics_process_each_channel(s, n, 2, apart, apartEnvelopes, apartSmallest);
                    shelf_filter_pair_process(apartHistory[2], shelves[2], apartHistory[3], shelves[3], s, n, 2);
                    EXPECT_EQ(smallest[0], apartSmallest[0]);
                    EXPECT_EQ(smallest[1], apartSmallest[1]);
                    start += n;
                }
                EXPECT_TRUE(same_bits(stereo, expected));
                EXPECT_EQ(std::memcmp(history, apartHistory, sizeof history), 0);
                EXPECT_EQ(envelopes[0], apartEnvelopes[0]);
                EXPECT_EQ(envelopes[1], apartEnvelopes[1]);
                EXPECT_EQ(fused.makeupCurrent, apart.makeupCurrent);
            }
        }
    }
    // Mono, off, or a ratio of 1: declined, nothing touched.
    const ShelfFilter shelf = shelf_at(1, 2.0f);
    float history[4][2] = {};
    const CompressorShelves around{{shelf_step(shelf), shelf_step(shelf)},
                                   {shelf_step(shelf), shelf_step(shelf)},
                                   {history[0], history[1]},
                                   {history[2], history[3]}};
    DynamicsParams off = compressor(-22.0f, 3.0f, 3.0f, 120.0f, 2.5f), flat = off, on = off;
    off.off = 1;
    dynamics_set_ratio(flat, 1.0f);
    struct Case {
        DynamicsParams* params;
        int channels;
    };
    for (Case c : {Case{&off, 2}, Case{&flat, 2}, Case{&on, 1}}) {
        Samples s = bursts(100, c.channels, 3);
        const Samples before = s;
        const DynamicsParams settings = *c.params;
        float envelopes[2] = {}, smallest[2] = {5.0f, 5.0f};
        EXPECT_FALSE(dynamics_process_each_channel(s.data(), 100, c.channels, *c.params, envelopes,
                                                   smallest, around));
        EXPECT_TRUE(same_bits(s, before));
        EXPECT_EQ(std::memcmp(c.params, &settings, sizeof settings), 0);
        EXPECT_EQ(smallest[0], 5.0f);
    }
}

// A detector that hears its side chain through two shelves: the bits of
// shelving a copy of the side chain and keying the compressor with it, for
// both forms of each shelf, linked and unlinked, a curve and the limiting
// law; where the detector would not run it declines and touches nothing.
TEST_F(DynamicsLanes, ShelvedKeyMatchesAShelvedCopy) {
    const float gainPairs[][2] = {{0.25f, 4.0f}, {2.0f, 0.5f}, {0.5f, 0.7f}, {3.0f, 1.5f}};
    for (const auto& gains : gainPairs) {
        for (int linked : {0, 1}) {
            for (float ratio : {3.0f, kLimitingRatio}) {
                SCOPED_TRACE(testing::Message() << "gains " << gains[0] << " " << gains[1] << ", linked " << linked
                                                << ", ratio " << ratio);
                const ShelfFilter shelves[2] = {shelf_at(1, gains[0]), shelf_at(0, gains[1])};
                DynamicsParams keyed = compressor(-22.0f, ratio, 3.0f, 120.0f, 2.5f);
                keyed.stereoLink = linked;
                DynamicsParams copied = keyed;
                float history[2][2] = {}, copiedHistory[2][2] = {};
                float envelope = 0.0f, copiedEnvelope = 0.0f;
                const KeyShelves tilt{shelf_step(shelves[0]), shelf_step(shelves[1]), history[0], history[1]};
                Samples signal = bursts(3000, 2, 90), expected = signal;
                const Samples key = bursts(3000, 2, 91);
                for (int start = 0, r = 0; start < 3000; ++r) {
                    const int n = std::min(kRuns[r % 7], 3000 - start);
                    float smallest = 0.0f;
                    ASSERT_TRUE(dynamics_process(2, signal.data() + 2 * start, key.data() + 2 * start, keyed,
                                                 envelope, kFloor, 2, n, tilt, &smallest));
                    // The copy shelves only the channels the detector reads.
                    Samples copy(key.begin() + 2 * start, key.begin() + 2 * (start + n));
                    const int keyChannels = linked ? 2 : 1;
                    for (int c = 0; c < keyChannels; ++c)
                        shelf_filter_pair_process(2, copiedHistory[0][c], shelves[0], copiedHistory[1][c],
                                                  shelves[1], copy.data() + c, n);
                    EXPECT_EQ(smallest, dynamics_process(2, expected.data() + 2 * start, copy.data(), copied,
                                                         copiedEnvelope, kFloor, 2, n, 1));
                    start += n;
                }
                EXPECT_TRUE(same_bits(signal, expected));
                EXPECT_EQ(std::memcmp(history, copiedHistory, sizeof history), 0);
                EXPECT_EQ(envelope, copiedEnvelope);
                EXPECT_EQ(keyed.makeupCurrent, copied.makeupCurrent);
            }
        }
    }
    const ShelfFilter shelf = shelf_at(1, 2.0f);
    float history[2][2] = {};
    const KeyShelves tilt{shelf_step(shelf), shelf_step(shelf), history[0], history[1]};
    DynamicsParams off = compressor(-22.0f, 3.0f, 3.0f, 120.0f, 2.5f), flat = off, on = off;
    off.off = 1;
    dynamics_set_ratio(flat, 1.0f);
    const Samples key = bursts(100, 2, 5);
    struct Case {
        DynamicsParams* params;
        const float* key;
    };
    for (Case c : {Case{&off, key.data()}, Case{&flat, key.data()}, Case{&on, nullptr}}) {
        Samples s = bursts(100, 2, 4);
        const Samples before = s;
        const DynamicsParams settings = *c.params;
        float envelope = 0.5f, smallest = 5.0f;
        EXPECT_FALSE(dynamics_process(2, s.data(), c.key, *c.params, envelope, kFloor, 2, 100, tilt,
                                      &smallest));
        EXPECT_TRUE(same_bits(s, before));
        EXPECT_EQ(std::memcmp(c.params, &settings, sizeof settings), 0);
        EXPECT_EQ(envelope, 0.5f);
        for (const auto& shelfHistory : history) EXPECT_TRUE(shelfHistory[0] == 0.0f && shelfHistory[1] == 0.0f);
    }
}
