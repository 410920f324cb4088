// The output compressor and limiter: the 64-frame delay of every delayed mode,
// the clip laws, the ceiling the limiter holds, the gain meter, the undelayed
// paths, the output gain ramp and the switches between modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine.h"
#include "flush_to_zero.h"
#include "instances.h"
#include "module_slot.h"
#include "modules/outputcomp.h"
#include "presets.h"

namespace {

constexpr int kSlot = 17;
constexpr int kDelay = 64;
// Long enough for any gain ramp to land.
constexpr int kSettleFrames = 16384;

OutputcompParams plain_block() {
    OutputcompParams b{};
    b.mode = 1;
    b.limiterDrive = 1.0f;
    b.limiterThreshold = 1.0f;
    b.limiterOutputLevel = 1.0f;
    b.limiterReleaseMs = 100.0f;
    b.limiterOff = 0;
    b.clipperSoft = 0;
    b.clipperDrive = 1.0f;
    b.clipperOutputGain = 1.0f;
    b.reserved36 = 1;
    b.outputGain = 1.0f;
    b.off = 0;
    return b;
}

OutputcompParams ceiling_block(float ceiling) {
    OutputcompParams b = plain_block();
    b.limiterThreshold = ceiling;
    b.limiterOutputLevel = ceiling;
    return b;
}

OutputcompParams mode_block(int mode) {
    OutputcompParams b = plain_block();
    b.mode = mode;
    return b;
}

// Interleaved signal of `frames` frames, each channel its own function of the
// frame index.
template <typename F>
std::vector<float> make_signal(int frames, int channels, F f) {
    std::vector<float> s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) s[static_cast<size_t>(i * channels + c)] = f(i, c);
    return s;
}

std::vector<float> quiet_sines(int frames, int channels) {
    return make_signal(frames, channels, [](int i, int c) {
        return 0.3f * std::sin(0.01f * static_cast<float>(i) * static_cast<float>(c + 1) + 0.5f);
    });
}

class OutputComp : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        // Every field counts as changed once, so the module's state matches
        // the record whatever earlier tests left behind.
        module_slot::mark_changed(kSlot, &EngineParams::outputcomp);
        outputcomp_set_params(kSlot, &instance_area(kSlot).params.outputcomp);
        // Leave the slot's rings silent and its output gain settled at 1,
        // whatever earlier tests did with it.
        apply(mode_block(7));
        std::vector<float> silence(2 * kSettleFrames, 0.0f);
        process(silence, 2, 2048);
    }

    // Back to the slot's preset block, through the setter so the module
    // state follows the record.
    void TearDown() override { apply(enginePresets[kSlot].outputcomp); }

    static void apply(const OutputcompParams& block) {
        module_slot::apply_block(kSlot, &EngineParams::outputcomp, block, outputcomp_set_params);
    }

    static void process(std::vector<float>& s, int channels, int blockFrames) {
        module_slot::process_in_blocks(outputcomp_process, kSlot, s, channels, blockFrames);
    }

    static float meter() { return instance_area(kSlot).meters.values[28]; }

    FlushToZero ftz;
};

// The output frame i is the input frame i - 64, times gain; the first 64
// frames are the silence the rings held.
void expect_delayed(const std::vector<float>& in, const std::vector<float>& out, int channels, float gain) {
    const int frames = static_cast<int>(in.size()) / channels;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const float expected = i < kDelay ? 0.0f : gain * in[static_cast<size_t>((i - kDelay) * channels + c)];
            ASSERT_EQ(out[static_cast<size_t>(i * channels + c)], expected) << "frame " << i << " channel " << c;
        }
}

}  // namespace

TEST_F(OutputComp, DelayModesGiveExactly64FramesOfDelay) {
    // Modes 0 and 3 are fixed at unity whatever the rest of the block says;
    // any mode outside 0..3 is a plain delay.
    for (int mode : {0, 3, 4, 7, -1}) {
        for (int channels : {1, 2}) {
            for (int blockFrames : {1, 50, 64, 2048}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << channels << " ch, blocks of "
                                                << blockFrames);
                SetUp();
                OutputcompParams b = mode_block(mode);
                b.limiterDrive = 3.0f;
                b.limiterThreshold = 0.1f;
                b.clipperDrive = 5.0f;
                b.clipperOutputGain = 0.2f;
                apply(b);
                const auto in = quiet_sines(3000, channels);
                auto out = in;
                process(out, channels, blockFrames);
                expect_delayed(in, out, channels, 1.0f);
                EXPECT_EQ(meter(), 1.0f);
            }
        }
    }
}

TEST_F(OutputComp, OutputGainIsAppliedBeforeTheDelay) {
    OutputcompParams b = mode_block(3);
    b.outputGain = 0.5f;
    apply(b);
    std::vector<float> settle(2 * kSettleFrames, 0.0f);
    process(settle, 2, 2048);  // the ramp has landed on 0.5 and the rings are silent
    const auto in = quiet_sines(1000, 2);
    auto out = in;
    process(out, 2, 333);
    expect_delayed(in, out, 2, 0.5f);
}

TEST_F(OutputComp, HardClipLaw) {
    OutputcompParams b = mode_block(2);
    b.clipperSoft = 0;
    b.clipperDrive = 2.0f;
    b.clipperOutputGain = 0.5f;
    apply(b);
    const auto in = make_signal(400, 2, [](int i, int c) { return (c ? -1.0f : 1.0f) * (static_cast<float>(i) / 200.0f - 1.0f); });
    auto out = in;
    process(out, 2, 128);
    for (int i = kDelay; i < 400; ++i)
        for (int c = 0; c < 2; ++c) {
            const float x = in[static_cast<size_t>((i - kDelay) * 2 + c)];
            const float expected = std::fabs(x) >= 0.5f ? std::copysign(0.5f, x) : x;
            ASSERT_EQ(out[static_cast<size_t>(i * 2 + c)], expected) << "x = " << x;
        }
    EXPECT_EQ(meter(), 1.0f);
}

TEST_F(OutputComp, SoftClipKeepsItsPolynomialOvershoot) {
    OutputcompParams b = mode_block(2);
    b.clipperSoft = 1;
    apply(b);
    struct Case { float x; float y; };
    const Case cases[] = {{0.5f, 0.5025f}, {1.0f, 0.9557f}, {1.9f, 1.0040f}, {2.0f, 1.0f}, {5.0f, 1.0f},
                          {-1.9f, -1.0040f}, {-3.0f, -1.0f}, {0.0f, 0.0f}};
    std::vector<float> s(kDelay + std::size(cases), 0.0f);
    for (size_t k = 0; k < std::size(cases); ++k) s[k] = cases[k].x;
    process(s, 1, static_cast<int>(s.size()));
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].x);
        EXPECT_NEAR(s[kDelay + k], cases[k].y, 1e-4);
    }
}

// The product's promise: in the limiter mode with drive 1 and threshold equal
// to the output level, no sample leaves above that level, whatever comes in
// and however the host cuts the blocks.
TEST_F(OutputComp, CeilingHoldsForEverySignalAndBlockSize) {
    struct Signal {
        const char* name;
        float (*f)(int i, int c);
    };
    static std::mt19937 rng(12345);
    static std::normal_distribution<float> gauss(0.0f, 1.0f);
    const Signal signals[] = {
        {"noise +12 dB", [](int, int) { return 4.0f * gauss(rng); }},
        {"full-scale sine", [](int i, int c) { return std::sin(0.0713f * static_cast<float>(i) + static_cast<float>(c)); }},
        {"sine +12 dB", [](int i, int) { return 4.0f * std::sin(0.0201f * static_cast<float>(i)); }},
        {"spikes", [](int i, int c) {
             // Isolated single-sample spikes of growing size over a quiet bed.
             if (i % 397 == 5 * c + 100) return (i % 2 ? -1.0f : 1.0f) * (1.0f + static_cast<float>(i % 13) * 10.0f);
             return 0.01f * std::sin(0.05f * static_cast<float>(i));
         }},
        {"DC steps", [](int i, int c) {
             const int step = i / 701 + c;
             return (step % 3 == 0 ? 0.05f : step % 3 == 1 ? 8.0f : -1.5f);
         }},
        {"bursts after silence", [](int i, int) { return (i / 1500) % 2 ? 30.0f * gauss(rng) : 0.0f; }},
        {"spikes to +100 dB", [](int i, int c) {
             // Single-sample spikes of +20 to +100 dB, some closer together
             // than the lookahead, over a bed at the ceiling's level.
             if ((i * 7 + c * 3) % 89 == 0) return (i % 2 ? -1.0f : 1.0f) * std::pow(10.0f, 1.0f + static_cast<float>(i % 5));
             return 0.5f * std::sin(0.031f * static_cast<float>(i));
         }},
        {"40 dB falls", [](int i, int) {
             // Loud stretches 40 and 60 dB above quiet ones, each with a spike.
             const int stretch = i / 800;
             const float level = stretch % 3 == 0 ? 0.01f : stretch % 3 == 1 ? 1.0f : 10.0f;
             return (i % 800 == 400 ? 1000.0f : level) * gauss(rng);
         }},
    };
    for (float ceiling : {1.0f, 0.70794576f, 0.5011872f, 0.1f}) {
        for (const Signal& signal : signals) {
            for (int channels : {1, 2}) {
                for (int blockFrames : {1, 7, 64, 333, 2047, 2048}) {
                    SCOPED_TRACE(testing::Message() << "ceiling " << ceiling << ", " << signal.name << ", "
                                                    << channels << " ch, blocks of " << blockFrames);
                    SetUp();
                    apply(ceiling_block(ceiling));
                    auto s = make_signal(12000, channels, signal.f);
                    process(s, channels, blockFrames);
                    float peak = 0.0f;
                    for (float v : s) peak = std::max(peak, std::fabs(v));
                    ASSERT_LE(peak, ceiling * (1.0f + 1e-5f));
                }
            }
        }
    }
}

TEST_F(OutputComp, LimiterSettlesAtTheCeilingAndMetersItsGain) {
    apply(ceiling_block(0.5011872f));  // -6 dB
    auto s = make_signal(20000, 2, [](int i, int) { return std::sin(0.0571f * static_cast<float>(i)); });
    process(s, 2, 512);
    float peak = 0.0f;
    for (size_t k = s.size() - 2 * 2048; k < s.size(); ++k) peak = std::max(peak, std::fabs(s[k]));
    EXPECT_NEAR(peak, 0.5011872f, 0.01f);
    // The gain meter reads the gain the loud sine needs, about -6 dB.
    EXPECT_NEAR(meter(), 0.5011872f, 0.02f);

    // A quiet signal needs no gain reduction once the loud one has left the
    // release (100 ms).
    auto quiet = make_signal(20000, 2, [](int i, int) { return 0.1f * std::sin(0.0571f * static_cast<float>(i)); });
    process(quiet, 2, 512);
    EXPECT_NEAR(meter(), 1.0f, 1e-3);
}

TEST_F(OutputComp, LimiterDelaysBy64Frames) {
    // Below the threshold the limiter is a delay of unity gain.
    apply(plain_block());
    const auto in = quiet_sines(3000, 2);
    auto out = in;
    process(out, 2, 256);
    for (int i = kDelay; i < 3000; ++i)
        ASSERT_NEAR(out[static_cast<size_t>(2 * i)], in[static_cast<size_t>(2 * (i - kDelay))], 1e-6) << i;
}

TEST_F(OutputComp, OffAndLimiterOffPassUndelayed) {
    struct Case { const char* name; int off; int mode; int limiterOff; float outputGain; };
    for (auto c : {Case{"off", 1, 1, 0, 2.0f}, Case{"off in mode 0", 1, 0, 0, 1.0f},
                   Case{"limiter off", 0, 1, 1, 1.0f}, Case{"limiter off, gain 0.5", 0, 1, 1, 0.5f}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        OutputcompParams b = mode_block(c.mode);
        b.off = c.off;
        b.limiterOff = c.limiterOff;
        b.limiterThreshold = 0.1f;  // would limit if it ran
        b.limiterOutputLevel = 0.1f;
        b.outputGain = c.outputGain;
        apply(b);
        std::vector<float> settle(2 * kSettleFrames, 0.0f);
        process(settle, 2, 2048);  // the output gain ramp has landed
        const auto in = make_signal(700, 2, [](int i, int ch) { return 0.9f * std::sin(0.03f * static_cast<float>(i + ch)); });
        auto out = in;
        process(out, 2, 100);
        for (size_t k = 0; k < in.size(); ++k) ASSERT_EQ(out[k], c.outputGain * in[k]) << k;
        EXPECT_EQ(meter(), 1.0f);
    }
}

// Every frame the gain closes the same share of the distance left, whatever
// the blocks (over 512 frames it shrinks to 0.488 of itself); both channels
// take the same gain.
TEST_F(OutputComp, OutputGainRampsEveryFrame) {
    OutputcompParams b = mode_block(1);
    b.off = 1;
    apply(b);
    b.outputGain = 2.0f;
    apply(b);
    std::vector<float> ones(2 * 1024, 1.0f);
    process(ones, 2, 100);
    for (int frame : {0, 1, 511, 512, 1023}) {
        SCOPED_TRACE(frame);
        const double expected = 2.0 - std::pow(1.0 - static_cast<double>(kGainRampPace), frame);
        EXPECT_NEAR(ones[static_cast<size_t>(2 * frame)], expected, 2e-5);
        EXPECT_EQ(ones[static_cast<size_t>(2 * frame)], ones[static_cast<size_t>(2 * frame + 1)]);
    }
    EXPECT_NEAR(ones[2 * 512], 1.512f, 1e-4);
    // Within 8192 frames the step no longer moves the gain: it lands on 2.
    std::vector<float> more(2 * 14 * 512, 1.0f);
    process(more, 2, 2048);
    for (size_t k = more.size() - 200; k < more.size(); ++k) ASSERT_EQ(more[k], 2.0f) << k;
}

TEST_F(OutputComp, NonFiniteGainsKeepTheLastValue) {
    OutputcompParams b = mode_block(2);
    b.off = 1;
    b.outputGain = 0.5f;
    apply(b);
    b.outputGain = NAN;
    apply(b);
    b.outputGain = INFINITY;
    apply(b);
    std::vector<float> ones(2 * kSettleFrames, 1.0f);
    process(ones, 2, 2048);
    EXPECT_EQ(ones.back(), 0.5f);

    b.off = 0;
    b.clipperDrive = NAN;
    b.clipperOutputGain = INFINITY;
    apply(b);
    process(ones, 2, 1000);
    for (float v : ones) ASSERT_TRUE(std::isfinite(v));
}

// Switching into a delayed mode continues from the most recent input: the
// 64 frames after the switch are the 64 frames just before it, never audio
// from whenever that mode last ran.
TEST_F(OutputComp, SwitchingModesNeverReplaysStaleAudio) {
    struct Case { const char* name; OutputcompParams from; OutputcompParams to; };
    OutputcompParams off = plain_block();
    off.off = 1;
    OutputcompParams limiterOff = plain_block();
    limiterOff.limiterOff = 1;
    const Case cases[] = {
        {"off to delay", off, mode_block(7)},       {"off to limiter", off, mode_block(1)},
        {"limiter to delay", mode_block(1), mode_block(0)}, {"delay to limiter", mode_block(3), mode_block(1)},
        {"limiter off to limiter", limiterOff, mode_block(1)}, {"limiter off to clipper", limiterOff, mode_block(2)},
    };
    for (const Case& c : cases) {
        // Chunks longer than the delay, and shorter ones, which leave the
        // ring part old and part new.
        for (int channels : {1, 2}) {
            for (int block : {250, 50}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " ch, blocks of " << block);
                SetUp();
                // An old loud passage in the target mode, a long stretch in the
                // source mode, then the switch.
                apply(c.to);
                auto old = make_signal(500, channels, [](int, int) { return 0.8f; });
                process(old, channels, 500);
                apply(c.from);
                const int switchFrame = 3000;
                const auto in = quiet_sines(switchFrame + 1000, channels);
                std::vector<float> head(in.begin(), in.begin() + switchFrame * channels);
                std::vector<float> tail(in.begin() + switchFrame * channels, in.end());
                process(head, channels, 4 * block);
                apply(c.to);
                process(tail, channels, block);
                for (int i = 0; i < 1000; ++i)
                    for (int ch = 0; ch < channels; ++ch) {
                        const float expected = in[static_cast<size_t>((switchFrame + i - kDelay) * channels + ch)];
                        ASSERT_NEAR(tail[static_cast<size_t>(i * channels + ch)], expected, 1e-6)
                            << "frame " << i << " after the switch";
                    }
            }
        }
    }
}

TEST_F(OutputComp, SlotsOutsideTheRangeAreIgnored) {
    OutputcompParams b = plain_block();
    float sample = 0.5f;
    for (int slot : {-1, kMaxInstances, 1000}) {
        outputcomp_set_params(slot, &b);
        outputcomp_set_sample_rate(slot, 48000);
        outputcomp_process(slot, &sample, 1, 1);
    }
    EXPECT_EQ(sample, 0.5f);
}
