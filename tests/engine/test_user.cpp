// The user filters: transparent as the engine leaves them, a peak meter on
// both the chain and the bypass path, and a block that only the command
// interface applies.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "flush_to_zero.h"
#include "module_slot.h"
#include "modules/user.h"
#include "primitives/dynamics.h"

using namespace module_slot;

namespace {

constexpr int kSlot = 16;
constexpr int kRate = 48000;
constexpr int kMeterUserPeak = 9;

using Stage = void (*)(int, float*, int, int);

class User : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        saved = block();
        user_global_init();
        user_set_sample_rate(kSlot, kRate);
    }

    // Hands every slot back the state the engine's set-up leaves it in.
    void TearDown() override {
        block() = saved;
        user_global_init();
        for (int s = 0; s < kMaxInstances; ++s) user_set_sample_rate(s, instance_control(s).sampleRate);
    }

    static UserParams& block() { return instance_area(kSlot).params.user; }
    static float& meter(int i) { return instance_area(kSlot).meters.values[i]; }

    // The command interface's way in: every field counts as changed.
    static void command(const UserParams& params) {
        block() = params;
        mark_changed(kSlot, &EngineParams::user);
        user_set_params(kSlot, &block());
    }

    static void run(Stage stage, std::vector<float>& s, int channels) {
        const int frames = static_cast<int>(s.size()) / channels;
        stage(kSlot, s.data(), frames, channels);
    }

    static UserParams transparent() {
        UserParams p{};
        p.gain[0] = p.gain[1] = 1.0f;
        p.filters[0] = EqBand{1.0f, 1.4f, 160.0f, 1};
        p.filters[1] = EqBand{1.0f, 1.4f, 4000.0f, 1};
        return p;
    }

    FlushToZero ftz;
    UserParams saved{};
};

}  // namespace

TEST_F(User, InitialStateIsBitExactAndMetersThePeaks) {
    struct Case { const char* path; Stage stage; int channels; };
    for (auto c : {Case{"chain", user_process, 1}, Case{"chain", user_process, 2},
                   Case{"bypass", user_apply_gains, 1}, Case{"bypass", user_apply_gains, 2}}) {
        SCOPED_TRACE(testing::Message() << c.path << ", " << c.channels << " channels");
        meter(kMeterUserPeak) = meter(kMeterUserPeak + 1) = 7.0f;
        auto s = sine(700, c.channels, 440.0f, kRate, 0.4f);
        const auto original = s;
        run(c.stage, s, c.channels);
        EXPECT_TRUE(same_bits(s, original));
        EXPECT_EQ(meter(kMeterUserPeak), channel_peak(s, 0, c.channels));
        EXPECT_EQ(meter(kMeterUserPeak + 1), c.channels == 2 ? channel_peak(s, 1, c.channels) : 7.0f);
    }
}

TEST_F(User, AppliedRecordLeavesTheModuleAlone) {
    snapshot(kSlot);
    UserParams& p = block();
    p.gain[0] = 0.5f;
    p.gain[1] = 3.0f;
    p.filters[0] = EqBand{4.0f, 1.0f, 1000.0f, 0};
    p.position = 1;
    engine_apply_params(kSlot, &instance_area(kSlot).params);
    EXPECT_EQ(user_position(kSlot), 0);
    auto s = sine(2048, 2, 1000.0f, kRate);
    const auto original = s;
    run(user_process, s, 2);
    EXPECT_TRUE(same_bits(s, original));
}

TEST_F(User, CommandSetsGainsAndPosition) {
    UserParams p = transparent();
    p.gain[0] = 0.5f;
    p.gain[1] = 2.0f;
    p.position = 2;
    command(p);
    EXPECT_EQ(user_position(kSlot), 2);
    // Every 512 frames take about half the remaining way (0.512); within
    // 8192 frames the step no longer moves the gain and the ramp lands.
    std::vector<float> ones(2 * 16 * 512, 1.0f);
    run(user_process, ones, 2);
    const double left = std::pow(1.0 - static_cast<double>(kGainRampPace), 512);
    EXPECT_NEAR(left, 0.488, 1e-6);
    EXPECT_NEAR(ones[2 * 512], 0.5 + 0.5 * left, 5e-5);
    EXPECT_NEAR(ones[2 * 512 + 1], 2.0 - left, 5e-5);
    EXPECT_EQ(ones[ones.size() - 2], 0.5f);
    EXPECT_EQ(ones[ones.size() - 1], 2.0f);

    // A gain that is not a number would stick in the ramp; it is ignored.
    p.gain[0] = NAN;
    command(p);
    std::vector<float> more(2 * 4, 1.0f);
    run(user_process, more, 2);
    EXPECT_EQ(more[0], 0.5f);
}

TEST_F(User, CommandFilterShapesTheChannel) {
    UserParams p = transparent();
    p.filters[1] = EqBand{2.0f, 1.0f, 1000.0f, 0};
    command(p);
    ReferenceBand reference(1000, 1.0f, 2.0f, kRate, true);
    for (int b = 0; b < 30; ++b) {
        auto s = sine(256, 1, 900.0f, kRate);
        auto expected = s;
        run(user_process, s, 1);
        reference.process(expected, 1);
        ASSERT_TRUE(same_bits(s, expected)) << "block " << b;
        EXPECT_EQ(meter(kMeterUserPeak), channel_peak(s, 0, 1));
    }
}
