// The spatial enhancer: the set gain, the IIR mode against hand-computed
// frames, the clamps, the coefficient tables' calibration points, ordering
// and flatness, the FIR mode against the tables, and pairs that are missing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "engine.h"
#include "flush_to_zero.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/v3d.h"
#include "modules/v3d_tables.h"
#include "primitives/filters.h"
#include "primitives/simd.h"
#include "simd_paths.h"

namespace {

constexpr int kSlot = 14;
constexpr int kRate = 44100;

V3dParams block_for(int set, int type) {
    V3dParams b{};
    b.directGain = b.midGain = b.sideGain = b.crossWeight = 1.0f;
    b.midDelay = 4;
    b.type = type;
    b.firLength = 512;
    b.firSet = set;
    b.off = 0;
    return b;
}

void apply(const V3dParams& block) { module_slot::apply_block(kSlot, &EngineParams::v3d, block, v3d_set_params); }

// Silence through both modes until every history (the IIR mode's, the FIR
// rings, the bass crossover) has flushed to zero.
void settle() {
    std::vector<float> silence(2 * 20000, 0.0f);
    for (int set : {0, 2}) {
        apply(block_for(set, 0));
        module_slot::process_in_blocks(v3d_process, kSlot, silence, 2, 2048);
    }
}

// The IIR mode's side filter, written out in double precision.
struct Shelf {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double operator()(double x) {
        const double y = 0.269598 * x - 0.463012 * x1 + 0.202919 * x2 + 1.857453 * y1 - 0.866958 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
};

struct Pair {
    std::vector<float> a, b;
};

Pair table_pair(int set, int type) {
    Pair p{std::vector<float>(kV3dMaxTaps), std::vector<float>(kV3dMaxTaps)};
    const int taps = v3d_generate_pair(set, type, p.a.data(), p.b.data());
    p.a.resize(static_cast<size_t>(taps));
    p.b.resize(static_cast<size_t>(taps));
    return p;
}

int largest(const std::vector<float>& t) {
    int at = 0;
    for (size_t k = 1; k < t.size(); ++k)
        if (std::fabs(t[k]) > std::fabs(t[static_cast<size_t>(at)])) at = static_cast<int>(k);
    return at;
}

}  // namespace

TEST(V3d, MonoBlockGetsOnlyTheSetGain) {
    FlushToZero ftz;
    struct Case { int set; int type; float gain; };
    for (auto c : {Case{0, 0, 0.7943282f}, Case{2, 0, 0.63095737f}, Case{3, 0, 1.0f}, Case{8, 1, 0.7943282f}}) {
        SCOPED_TRACE(c.set);
        apply(block_for(c.set, c.type));
        const std::vector<float> in = module_slot::noise(300, 1, 7);
        std::vector<float> out = in;
        v3d_process(kSlot, out.data(), 300, 1);
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], c.gain * in[i]) << i;
    }
}

TEST(V3d, IirModeMatchesHandComputedFrames) {
    FlushToZero ftz;
    struct Case {
        int type;
        int midDelay;
        float direct, mid, side;  // what the type leaves in force
    };
    const Case cases[] = {
        {0, 1, 0.70794576f, 0.0f, 1.4125376f},  // the delayed mid is the previous frame's
        {6, 4, 0.0f, 1.2589254f, 0.0f},          // both channels 1.2589254 x (L + R) / 2
        {7, 3, 0.5f, 0.25f, 2.0f},               // the block's own gains; the mid of 3 frames ago
    };
    const float left[] = {0.5f, -0.25f, 0.75f, 0.1f, -0.6f, 0.3f, 0.0f, 0.9f, -0.2f, 0.4f};
    const float right[] = {0.2f, 0.6f, -0.4f, 0.0f, 0.35f, -0.8f, 0.5f, 0.1f, 0.7f, -0.3f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        settle();
        V3dParams block = block_for(0, c.type);
        block.midDelay = c.midDelay;
        block.directGain = 0.5f, block.midGain = 0.25f, block.sideGain = 2.0f;
        apply(block);
        std::vector<float> s;
        for (int i = 0; i < 10; ++i) s.insert(s.end(), {left[i], right[i]});
        v3d_process(kSlot, s.data(), 10, 2);

        Shelf shelfL, shelfR;
        std::vector<double> mids;
        for (int i = 0; i < 10; ++i) {
            const double l = 0.7943282 * left[i], r = 0.7943282 * right[i];
            const double mid = (l + r) / 2;
            const double delayed = i >= c.midDelay ? mids[static_cast<size_t>(i - c.midDelay)] : 0.0;
            mids.push_back(mid);
            const double expectL = c.mid * mid + c.direct * l + c.side * shelfL(l - delayed);
            const double expectR = c.mid * mid + c.direct * r + c.side * shelfR(r - delayed);
            EXPECT_NEAR(s[static_cast<size_t>(2 * i)], expectL, 2e-6) << "frame " << i;
            EXPECT_NEAR(s[static_cast<size_t>(2 * i + 1)], expectR, 2e-6) << "frame " << i;
        }
    }
}

TEST(V3d, SettersClampAndKeepWhatTheyMust) {
    struct Case {
        const char* what;
        void (*change)(V3dParams&);
        int type, firSet, firLength, activeTaps, midDelay;
        float direct, mid, side, cross;
    };
    // Before each change: set 4, type 8 (a pair of 256 taps), the block's gains.
    const Case cases[] = {
        {"type 25 acts as 17, keeping the block's gains", [](V3dParams& b) { b.type = 25; },
         17, 4, 512, 0, 4, 0.5f, 0.25f, 2.0f, 1.0f},
        {"type -4 acts as 0 with type 0's gains", [](V3dParams& b) { b.type = -4, b.firSet = 2; },
         0, 2, 512, 512, 4, 0.70794576f, 0.0f, 1.4125376f, 1.0f},
        {"firLength 1000 gives 512, of which set 4 has 256", [](V3dParams& b) { b.firLength = 1000; },
         8, 4, 512, 256, 4, 0.5f, 0.25f, 2.0f, 1.0f},
        {"set 8 has 418; type 5 brings its gains", [](V3dParams& b) { b.firLength = 1000, b.firSet = 8, b.type = 5; },
         5, 8, 512, 418, 4, 0.063095734f, 1.0f, 1.4125376f, 1.0f},
        {"firLength 10 gives 80", [](V3dParams& b) { b.firLength = 10; }, 8, 4, 80, 80, 4, 0.5f, 0.25f, 2.0f, 1.0f},
        {"firSet 9 keeps the set in force", [](V3dParams& b) { b.firSet = 9; }, 8, 4, 512, 256, 4, 0.5f, 0.25f, 2.0f, 1.0f},
        {"firSet -1 keeps the set in force", [](V3dParams& b) { b.firSet = -1; }, 8, 4, 512, 256, 4, 0.5f, 0.25f, 2.0f, 1.0f},
        {"gains and delay clamp", [](V3dParams& b) {
             b.directGain = -1.0f, b.midGain = 100.0f, b.sideGain = std::nanf(""), b.crossWeight = 41.0f;
             b.midDelay = 0;
         },
         8, 4, 512, 256, 1, 0.0f, 40.0f, 0.0f, 40.0f},
        {"midDelay 99 gives 13", [](V3dParams& b) { b.midDelay = 99; }, 8, 4, 512, 256, 13, 0.5f, 0.25f, 2.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V3dParams block = block_for(4, 8);
        block.directGain = 0.5f, block.midGain = 0.25f, block.sideGain = 2.0f;
        apply(block);
        c.change(block);
        apply(block);
        const V3dSettings s = v3d_settings(kSlot);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.firSet, c.firSet);
        EXPECT_EQ(s.firLength, c.firLength);
        EXPECT_EQ(s.activeTaps, c.activeTaps);
        EXPECT_EQ(s.midDelay, c.midDelay);
        EXPECT_EQ(s.directGain, c.direct);
        EXPECT_EQ(s.midGain, c.mid);
        EXPECT_EQ(s.sideGain, c.side);
        EXPECT_EQ(s.crossWeight, c.cross);
    }
}

TEST(V3dTables, CalibrationPeaksAndOrderOfEveryPair) {
    struct Peak { int set; int aTap; float a; int bTap; float b; };
    for (auto p : {Peak{1, 13, 0.36989f, 35, 0.06334f}, Peak{3, 124, 0.63401f, 131, -0.26767f},
                   Peak{4, 129, 0.7164f, 133, 0.34121f}, Peak{8, 84, 0.43635f, 85, 0.47661f}}) {
        SCOPED_TRACE(p.set);
        const Pair t = table_pair(p.set, 0);
        EXPECT_EQ(largest(t.a), p.aTap);
        EXPECT_EQ(largest(t.b), p.bTap);
        EXPECT_EQ(t.a[static_cast<size_t>(p.aTap)], p.a);
        EXPECT_EQ(t.b[static_cast<size_t>(p.bTap)], p.b);
    }
    struct SetShape { int set; int types; int taps; };
    for (auto s : {SetShape{0, 0, 0}, SetShape{1, 6, 512}, SetShape{2, 6, 512}, SetShape{3, 6, 512}, SetShape{4, 17, 256},
                   SetShape{5, 16, 256}, SetShape{6, 17, 256}, SetShape{7, 16, 256}, SetShape{8, 6, 418}}) {
        for (int type = 0; type < kV3dTypeCount; ++type) {
            SCOPED_TRACE(testing::Message() << "set " << s.set << " type " << type);
            const Pair t = table_pair(s.set, type);
            ASSERT_EQ(static_cast<int>(t.a.size()), type < s.types ? s.taps : 0);
            if (t.a.empty()) continue;
            const int a = largest(t.a), b = largest(t.b);
            EXPECT_LE(a, b);
            if (s.set != 8 || type != 0) {
                EXPECT_GT(std::fabs(t.a[static_cast<size_t>(a)]), std::fabs(t.b[static_cast<size_t>(b)]));
            }
            for (size_t k = 0; k < t.a.size(); ++k) ASSERT_TRUE(std::isfinite(t.a[k]) && std::isfinite(t.b[k]));
        }
    }
}

// A mono signal hears A + B (the mid filter takes L + R): the pairs the
// built-in profiles use must not colour it.
TEST(V3dTables, MidPathOfTheProfilesPairsIsFlat) {
    for (int set : {2, 3}) {
        const Pair t = table_pair(set, 0);
        for (double rate : {44100.0, 48000.0}) {
            SCOPED_TRACE(testing::Message() << "set " << set << " at " << rate);
            for (double hz = 100.0; hz <= 10000.0; hz *= 1.02) {
                std::complex<double> response = 0.0;
                for (size_t k = 0; k < t.a.size(); ++k)
                    response += static_cast<double>(t.a[k] + t.b[k]) * std::polar(1.0, -2.0 * M_PI * hz / rate * k);
                const double db = 20.0 * std::log10(std::abs(response));
                ASSERT_LE(std::fabs(db), 3.0) << hz << " Hz";
            }
        }
    }
}

// The FIR mode against the tables themselves: mid and side convolutions,
// then the 120 Hz Linkwitz-Riley crossover that sums the bass to mono.
namespace {

// The FIR mode written out: the set gain, mid and side through the tables
// by straight sums in double precision, then the bass crossover.
std::vector<float> fir_mode_by_hand(const std::vector<float>& in, int set, int type, int taps, float weight,
                                    float setGain) {
    const int frames = static_cast<int>(in.size() / 2);
    const Pair t = table_pair(set, type);
    std::vector<float> expected(in.size());
    for (int n = 0; n < frames; ++n) {
        double mid = 0.0, side = 0.0;
        for (int k = 0; k < taps && k <= n; ++k) {
            const float l = setGain * in[static_cast<size_t>(2 * (n - k))];
            const float r = setGain * in[static_cast<size_t>(2 * (n - k) + 1)];
            mid += static_cast<double>((t.a[static_cast<size_t>(k)] + t.b[static_cast<size_t>(k)]) * 0.5f) *
                   static_cast<double>(l + weight * r);
            side += static_cast<double>(t.a[static_cast<size_t>(k)] - t.b[static_cast<size_t>(k)]) *
                    static_cast<double>(l - weight * r);
        }
        const float m = static_cast<float>(mid), s = static_cast<float>(side);
        expected[static_cast<size_t>(2 * n)] = m + s;
        expected[static_cast<size_t>(2 * n + 1)] = m - s;
    }
    ButterworthFilter low{}, high{};
    butterworth_lowpass_design(120, static_cast<float>(kRate), low);
    butterworth_design(high, 120, kRate, 0);
    LinkwitzRileyHistory lowHistory{}, highHistory[2]{};
    std::vector<float> bass(static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) bass[static_cast<size_t>(n)] = expected[static_cast<size_t>(2 * n)] + expected[static_cast<size_t>(2 * n + 1)];
    linkwitz_riley_process(1, lowHistory, low, bass.data(), bass.data(), frames);
    for (int c = 0; c < 2; ++c)
        linkwitz_riley_process(2, highHistory[c], high, expected.data() + c, expected.data() + c, frames);
    for (int n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c) expected[static_cast<size_t>(2 * n + c)] += bass[static_cast<size_t>(n)];
    return expected;
}

}  // namespace

// On every SIMD path, in runs that leave odd frames over, with and without
// a set gain.
TEST(V3d, FirModeFollowsTheTablesAndTheBassCrossover) {
    FlushToZero ftz;
    SimdPathGuard guard;
    struct Case { int set, type, taps; float weight, setGain; };
    for (const Case c : {Case{3, 2, 100, 0.5f, 1.0f}, Case{2, 1, 90, 1.0f, 0.63095737f}}) {
        const std::vector<float> in = module_slot::noise(700, 2, 99);
        const std::vector<float> expected = fir_mode_by_hand(in, c.set, c.type, c.taps, c.weight, c.setGain);
        for (simd::Path path : simd_paths()) {
            SCOPED_TRACE(testing::Message() << "set " << c.set << ", " << simd_path_name(path));
            simd::set_path(path);
            settle();
            engine_set_sample_rate(kSlot, kRate);
            V3dParams block = block_for(c.set, c.type);
            block.crossWeight = c.weight;
            block.firLength = c.taps;
            apply(block);
            std::vector<float> out = in;
            module_slot::process_in_blocks(v3d_process, kSlot, out, 2, 97);
            EXPECT_TRUE(module_slot::same_bits(out, expected));
        }
    }
}

TEST(V3d, IdenticalChannelsStayIdenticalInTheFirMode) {
    FlushToZero ftz;
    settle();
    apply(block_for(2, 0));
    std::vector<float> s = module_slot::noise(3000, 1, 5), stereo;
    for (float v : s) stereo.insert(stereo.end(), {v, v});
    const std::vector<float> in = stereo;
    module_slot::process_in_blocks(v3d_process, kSlot, stereo, 2, 512);
    for (size_t i = 0; i < stereo.size(); i += 2) ASSERT_EQ(stereo[i], stereo[i + 1]) << i / 2;
    EXPECT_FALSE(module_slot::same_bits(stereo, in));
}

// A type its set has no pair for (type 17 for every set) leaves the block as
// the set gain left it, at any tap count.
TEST(V3d, MissingPairsPassTheScaledBlock) {
    FlushToZero ftz;
    struct Case { int set; int type; float gain; };
    for (auto c : {Case{1, 7, 1.0f}, Case{2, 17, 0.63095737f}, Case{5, 16, 1.0f}, Case{4, 17, 1.0f}, Case{8, 6, 0.7943282f},
                   Case{8, 17, 0.7943282f}}) {
        SCOPED_TRACE(testing::Message() << "set " << c.set << " type " << c.type);
        V3dParams block = block_for(c.set, c.type);
        block.firLength = 1000;
        apply(block);
        EXPECT_EQ(v3d_settings(kSlot).activeTaps, 0);
        const std::vector<float> in = module_slot::noise(600, 2, 3);
        std::vector<float> out = in;
        v3d_process(kSlot, out.data(), 600, 2);
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], c.gain * in[i]) << i;
    }
}

// The latency the module reports is where a centred impulse comes out
// strongest: the main arrival of the FIR pair in use (after the set gain and
// the bass crossover), the undelayed direct path in the IIR mode.
TEST(V3d, LatencyIsWhereACentredImpulseArrives) {
    FlushToZero ftz;
    struct Case { const char* what; int set, type, firLength, channels, off; };
    const Case cases[] = {
        {"IIR mode", 0, 0, 512, 2, 0},
        {"set 1, ears", 1, 0, 512, 2, 0},
        {"set 2, mono-compatible ears", 2, 0, 512, 2, 0},
        {"set 3, canceller", 3, 0, 512, 2, 0},
        {"set 3 cut to 100 taps", 3, 0, 100, 2, 0},
        {"set 3, type 6 runs the IIR mode", 3, 6, 512, 2, 0},
        {"set 4, short ears", 4, 5, 256, 2, 0},
        {"set 8, room", 8, 2, 512, 2, 0},
        {"a missing pair", 2, 17, 512, 2, 0},
        {"mono", 3, 0, 512, 1, 0},
        {"off", 3, 0, 512, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settle();
        V3dParams block = block_for(c.set, c.type);
        block.firLength = c.firLength;
        block.off = c.off;
        apply(block);
        std::vector<float> s(static_cast<size_t>(1024 * c.channels), 0.0f);
        for (int ch = 0; ch < c.channels; ++ch) s[static_cast<size_t>(ch)] = 0.5f;
        v3d_process(kSlot, s.data(), 1024, c.channels);
        std::vector<float> left(1024);
        for (size_t i = 0; i < left.size(); ++i) left[i] = s[i * static_cast<size_t>(c.channels)];
        EXPECT_EQ(v3d_latency_frames(kSlot, c.channels), largest(left));
    }
    apply(block_for(3, 0));
    EXPECT_EQ(v3d_latency_frames(kSlot, 2), 124) << "the canceller's mid is a plain delay";
    EXPECT_EQ(v3d_latency_frames(-1, 2), 0);
}

// The FIR mode's past is a 512-frame delay line: when the mode sits out a
// chunk (module off, a mono chunk, the IIR mode) it must come back from
// silence, not replay what it held. Set 3's mid is a plain delay of 124
// frames: an impulse taken just before the pause would come out after it.
TEST(V3d, FirModeComingBackDoesNotReplayOldAudio) {
    FlushToZero ftz;
    struct Case { const char* what; void (*pause)(); };
    const Case cases[] = {
        {"no pause", [] {}},
        {"module off", [] {
             V3dParams off = block_for(3, 0);
             off.off = 1;
             apply(off);
             std::vector<float> s(2 * 32, 0.0f);
             module_slot::process_in_blocks(v3d_process, kSlot, s, 2, 32);
             apply(block_for(3, 0));
         }},
        {"a mono chunk", [] {
             std::vector<float> s(32, 0.0f);
             module_slot::process_in_blocks(v3d_process, kSlot, s, 1, 32);
         }},
        {"the IIR mode", [] {
             apply(block_for(0, 0));
             std::vector<float> s(2 * 32, 0.0f);
             module_slot::process_in_blocks(v3d_process, kSlot, s, 2, 32);
             apply(block_for(3, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settle();
        apply(block_for(3, 0));
        // Programme through every filter first (the bass crossover too),
        // then an impulse that is still inside the FIR when the pause comes.
        std::vector<float> before = module_slot::noise(256, 2, 5);
        before.resize(2 * 320, 0.0f);
        before[2 * 256] = before[2 * 256 + 1] = 0.5f;
        module_slot::process_in_blocks(v3d_process, kSlot, before, 2, 64);
        c.pause();
        std::vector<float> after(2 * 200, 0.0f);
        module_slot::process_in_blocks(v3d_process, kSlot, after, 2, 200);
        const float arrival = module_slot::channel_peak(after, 0, 2);
        if (c.pause == cases[0].pause)
            EXPECT_GT(arrival, 0.1f);
        else
            EXPECT_LT(arrival, 0.01f);
        if (c.pause != cases[0].pause) {
            // Silence in, silence out: not even the bass crossover rings on.
            EXPECT_EQ(module_slot::channel_peak(after, 0, 2), 0.0f);
            EXPECT_EQ(module_slot::channel_peak(after, 1, 2), 0.0f);
        }
    }
}

TEST(V3d, OutputDoesNotDependOnTheHostBlockSize) {
    FlushToZero ftz;
    for (int set : {0, 3}) {
        std::vector<float> reference;
        for (int blockFrames : {2048, 1, 333}) {
            SCOPED_TRACE(testing::Message() << "set " << set << ", blocks of " << blockFrames);
            settle();
            apply(block_for(set, 1));
            std::vector<float> s = module_slot::noise(5000, 2, 11);
            module_slot::process_in_blocks(v3d_process, kSlot, s, 2, blockFrames);
            if (reference.empty()) reference = s;
            EXPECT_TRUE(module_slot::same_bits(s, reference));
        }
    }
}
