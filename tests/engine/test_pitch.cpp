// The pitch shifter: pass-through cases, the fixed latency whatever the
// block lengths, the frequency a ratio gives and its clamp, frame sizes,
// mono against mid/side, freezing and restarting, a long run, and the
// vocoder's console lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "flush_to_zero.h"
#include "module_slot.h"
#include "modules/pitch.h"

using namespace module_slot;

namespace {

constexpr int kSlot = 13;
constexpr int kOther = 12;  // a second slot, started fresh as a reference
constexpr int kRate = 44100;
constexpr double kTwoPi = 6.283185307179586;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<float> mono_sine(int frames, double hz, float amplitude = 0.25f) {
    std::vector<float> s(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        s[static_cast<size_t>(i)] = amplitude * static_cast<float>(std::sin(kTwoPi * hz * i / kRate));
    return s;
}

// Runs the signal through in blocks whose lengths cycle through the list.
void run(int slot, std::vector<float>& s, int channels, const std::vector<int>& blocks = {512}) {
    const int frames = static_cast<int>(s.size()) / channels;
    size_t next = 0;
    for (int at = 0; at < frames;) {
        const int n = std::min(blocks[next++ % blocks.size()], frames - at);
        pitch_process(slot, s.data() + at * channels, n, channels);
        at += n;
    }
}

// Level of the part of a mono stretch that is a sine of the given frequency
// against everything else, in decibels. The stretch spans whole cycles.
double tone_to_rest_db(const std::vector<float>& s, size_t from, size_t count, double hz) {
    double c = 0.0, d = 0.0, total = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double x = s[from + i], w = kTwoPi * hz * static_cast<double>(i) / kRate;
        c += x * std::cos(w);
        d += x * std::sin(w);
        total += x * x;
    }
    const double tone = 2.0 * (c * c + d * d) / static_cast<double>(count);
    return 10.0 * std::log10(tone / std::max(total - tone, 1e-30));
}

// Frequency from the upward zero crossings of a mono stretch.
double measured_hz(const std::vector<float>& s, size_t from, size_t count) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = from + 1; i < from + count; ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : static_cast<double>(crossings - 1) * kRate / static_cast<double>(last - first);
}

class Pitch : public ::testing::Test {
protected:
    void SetUp() override {
        engine_global_init();
        saved = instance_area(kSlot).params.pitch;
        savedOther = instance_area(kOther).params.pitch;
        pitch_global_init();
    }

    // Hands every slot back the state the engine's set-up leaves it in.
    void TearDown() override {
        instance_area(kSlot).params.pitch = saved;
        instance_area(kOther).params.pitch = savedOther;
        pitch_global_init();
        for (int s = 0; s < kMaxInstances; ++s) pitch_set_params(s, &instance_area(s).params.pitch);
    }

    static void apply(int slot, const PitchParams& p) { apply_block(slot, &EngineParams::pitch, p, pitch_set_params); }

    // Every slot back to its set-up state, then the block on the given slot.
    static void fresh(int slot, const PitchParams& p) {
        pitch_global_init();
        apply(slot, p);
    }

    FlushToZero ftz;
    PitchParams saved{}, savedOther{};
};

}  // namespace

TEST_F(Pitch, PassThroughCasesLeaveTheBlockUntouched) {
    struct Case { const char* name; PitchParams block; };
    for (auto c : {Case{"ratio exactly 1", {1.0f, 256, 0}}, Case{"ratio not a number", {kNaN, 256, 0}},
                   Case{"off", {2.0f, 256, 1}}}) {
        SCOPED_TRACE(c.name);
        fresh(kSlot, c.block);
        EXPECT_EQ(pitch_latency_frames(kSlot), 0);
        for (int channels : {1, 2}) {
            const std::vector<float> input = noise(3000, channels, 1);
            std::vector<float> s = input;
            run(kSlot, s, channels, {300});
            EXPECT_TRUE(same_bits(s, input)) << channels << " channels";
        }
    }
}

// Every block is delivered in full, so the output is the same however the
// stream is cut, and it lags the input by four hops.
TEST_F(Pitch, OutputDoesNotDependOnBlockLengths) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::vector<float> input = noise(20000, channels, 1);
        fresh(kSlot, {1.5f, 256, 0});
        EXPECT_EQ(pitch_latency_frames(kSlot), 1024);
        std::vector<float> reference = input;
        run(kSlot, reference, channels, {512});
        for (const std::vector<int>& blocks : {std::vector<int>{1}, std::vector<int>{300},
                                               std::vector<int>{1, 300, 2048, 7, 256, 1000, 2047}}) {
            SCOPED_TRACE(blocks.size() == 1 ? blocks[0] : -1);
            fresh(kSlot, {1.5f, 256, 0});
            std::vector<float> s = input;
            run(kSlot, s, channels, blocks);
            EXPECT_TRUE(same_bits(s, reference));
        }
    }
}

// A ratio next to 1 leaves broadband noise close to itself: the output
// correlates best with the input four hops earlier. (Each hop the ratio's
// excess moves the output a further (ratio - 1) x N samples ahead, so the
// ratio must be very close to 1 to leave the peak on a whole sample.)
TEST_F(Pitch, LatencyIsFourHops) {
    for (int n : {256, 512, 1024}) {
        SCOPED_TRACE(n);
        fresh(kSlot, {1.00001f, n, 0});
        EXPECT_EQ(pitch_latency_frames(kSlot), 4 * n);
        const std::vector<float> input = noise(16 * n, 1, 1);
        std::vector<float> s = input;
        run(kSlot, s, 1, {300});
        int best = -1;
        double bestSum = 0.0;
        for (int lag = 0; lag <= 6 * n; ++lag) {
            double sum = 0.0;
            for (int i = 8 * n; i < 16 * n; ++i) sum += static_cast<double>(s[static_cast<size_t>(i)]) * input[static_cast<size_t>(i - lag)];
            if (sum > bestSum) bestSum = sum, best = lag;
        }
        EXPECT_EQ(best, 4 * n);
    }
}

TEST_F(Pitch, RatioScalesTheFrequency) {
    struct Case { float ratio; double hz; };
    for (auto c : {Case{2.0f, 882.0}, Case{0.5f, 220.5}, Case{1.5f, 661.5}}) {
        SCOPED_TRACE(c.ratio);
        fresh(kSlot, {c.ratio, 256, 0});
        std::vector<float> s = mono_sine(3 * kRate, 441.0);
        run(kSlot, s, 1);
        EXPECT_NEAR(measured_hz(s, kRate, kRate), c.hz, c.hz * 0.002);
    }
}

TEST_F(Pitch, RatiosBeyondTheRangeActAsItsEnds) {
    struct Case { float ratio; float actsAs; };
    const std::vector<float> input = noise(10000, 2, 1);
    for (auto c : {Case{3.0f, 2.0f}, Case{kInf, 2.0f}, Case{0.25f, 0.5f}, Case{-2.0f, 0.5f}, Case{-kInf, 0.5f}}) {
        SCOPED_TRACE(c.ratio);
        fresh(kSlot, {c.actsAs, 256, 0});
        std::vector<float> expected = input;
        run(kSlot, expected, 2);
        fresh(kSlot, {c.ratio, 256, 0});
        std::vector<float> s = input;
        run(kSlot, s, 2);
        EXPECT_TRUE(same_bits(s, expected));
    }
}

TEST_F(Pitch, OnlyTheThreeFrameSizesAreTaken) {
    fresh(kSlot, {1.5f, 256, 0});
    struct Case { int32_t requested; int latency; };
    for (auto c : {Case{768, 1024}, Case{4096, 1024}, Case{0, 1024}, Case{1024, 4096}, Case{512, 2048}}) {
        SCOPED_TRACE(c.requested);
        apply(kSlot, {1.5f, c.requested, 0});
        EXPECT_EQ(pitch_latency_frames(kSlot), c.latency);
    }
}

// A new frame size, or a new channel count, starts the shifter over from
// silence: what follows is what a freshly engaged shifter makes of it.
TEST_F(Pitch, SizeOrLayoutChangeStartsFromSilence) {
    struct Case { const char* name; int firstChannels; int firstSize; int channels; int size; };
    for (auto c : {Case{"frame size 256 to 512", 2, 256, 2, 512}, Case{"frame size 1024 to 256", 1, 1024, 1, 256},
                   Case{"mono to stereo", 1, 256, 2, 256}, Case{"stereo to mono", 2, 512, 1, 512}}) {
        SCOPED_TRACE(c.name);
        pitch_global_init();
        apply(kSlot, {0.75f, c.firstSize, 0});
        std::vector<float> before = noise(5000, c.firstChannels, 7);
        run(kSlot, before, c.firstChannels, {300});
        apply(kSlot, {0.75f, c.size, 0});
        apply(kOther, {0.75f, c.size, 0});
        const std::vector<float> input = noise(6000, c.channels, 9);
        std::vector<float> s = input, expected = input;
        run(kSlot, s, c.channels, {300});
        run(kOther, expected, c.channels, {300});
        EXPECT_TRUE(same_bits(s, expected));
    }
}

// The mono path doubles the vocoder's output; the stereo path gets the same
// factor from mid + side, so a signal in the left channel alone comes out
// as the mono one and the right channel stays silent.
TEST_F(Pitch, MonoIsDoubledStereoCarriesItInMidAndSide) {
    pitch_global_init();
    apply(kSlot, {1.5f, 256, 0});
    apply(kOther, {1.5f, 256, 0});
    const std::vector<float> input = noise(8000, 1, 1);
    std::vector<float> mono = input;
    run(kSlot, mono, 1);
    std::vector<float> stereo(2 * input.size(), 0.0f);
    for (size_t i = 0; i < input.size(); ++i) stereo[2 * i] = input[i];
    run(kOther, stereo, 2);
    for (size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(stereo[2 * i], mono[i]) << "frame " << i;
        ASSERT_EQ(stereo[2 * i + 1], 0.0f) << "frame " << i;
    }
    EXPECT_GT(channel_peak(mono, 0, 1, 2000), 0.1f);
}

// Switched off, back to a ratio of 1 or to no number, the shifter passes
// the blocks untouched and freezes; engaged again, it continues as if the
// pause had not been there.
TEST_F(Pitch, DisengagedItFreezesAndResumes) {
    const std::vector<float> first = noise(3000, 2, 3), pause = noise(2500, 2, 4), then = noise(4000, 2, 5);
    fresh(kSlot, {1.5f, 512, 0});
    std::vector<float> a = first, continuous = then;
    run(kSlot, a, 2, {300});
    run(kSlot, continuous, 2, {300});
    struct Case { const char* name; PitchParams pauseBlock; };
    for (auto c : {Case{"off", {1.5f, 512, 1}}, Case{"ratio 1", {1.0f, 512, 0}}, Case{"NaN", {kNaN, 512, 0}}}) {
        SCOPED_TRACE(c.name);
        fresh(kSlot, {1.5f, 512, 0});
        std::vector<float> s = first;
        run(kSlot, s, 2, {300});
        apply(kSlot, c.pauseBlock);
        std::vector<float> p = pause;
        run(kSlot, p, 2, {300});
        EXPECT_TRUE(same_bits(p, pause));
        apply(kSlot, {1.5f, 512, 0});
        s = then;
        run(kSlot, s, 2, {300});
        EXPECT_TRUE(same_bits(s, continuous));
    }
}

// Minutes of a shifted sine: the running phases stay wrapped, so the last
// second is as clean as the first.
TEST_F(Pitch, FiveMinutesStayAsCleanAsTheFirstSecond) {
    fresh(kSlot, {2.0f, 256, 0});
    const int seconds = 300;
    std::vector<float> s(static_cast<size_t>(seconds) * kRate);
    const double step = kTwoPi * 441.0 / kRate;
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.25f * static_cast<float>(std::sin(step * static_cast<double>(i % kRate)));
    run(kSlot, s, 1, {2048});
    const double first = tone_to_rest_db(s, kRate, kRate, 882.0);
    const double last = tone_to_rest_db(s, s.size() - kRate, kRate, 882.0);
    EXPECT_GT(first, 15.0);
    EXPECT_GT(last, first - 1.0);
}

TEST(PhaseVocoder, CreationPrintsItsConsoleLines) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(phase_vocoder_create(768), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid fr_s (256, 512, 1024 only)\n");
    testing::internal::CaptureStdout();
    PhaseVocoder* vocoder = phase_vocoder_create(512);
    EXPECT_NE(vocoder, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    phase_vocoder_destroy(vocoder);
}
