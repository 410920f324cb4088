#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "flush_to_zero.h"
#include "primitives/filters.h"
#include "simd_paths.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Steady-state gain of a mono process at one frequency: run two seconds of a
// sine in 256-frame calls and correlate the last 16384 output samples with
// the input's sine and cosine (a single DFT bin, so the phase does not matter).
double sine_gain(const std::function<void(float*, int)>& process, double frequency, int rate) {
    const int total = 2 * rate;
    std::vector<float> signal(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) signal[i] = static_cast<float>(0.25 * std::sin(kTwoPi * frequency * i / rate));
    for (int start = 0; start < total; start += 256) process(signal.data() + start, std::min(256, total - start));
    const int window = 16384;
    double re = 0.0, im = 0.0;
    for (int i = total - window; i < total; ++i) {
        re += signal[i] * std::sin(kTwoPi * frequency * i / rate);
        im += signal[i] * std::cos(kTwoPi * frequency * i / rate);
    }
    return 2.0 * std::sqrt(re * re + im * im) / window / 0.25;
}

struct Peaking {
    PeakingFilter filter;
    BiquadHistory histories[kPeakingHistories];
    Peaking() { peaking_filter_init(filter, histories); }
};

}  // namespace

TEST(PeakingFilter, GainAtCentreAndUnityFarAway) {
    FlushToZero ftz;
    struct Case { int frequency; float q; float gain; int rate; double far; };
    for (auto c : {Case{1000, 1.8f, 2.0f, 48000, 30.0}, Case{1000, 1.8f, 0.5f, 48000, 19000.0},
                   Case{100, 0.7f, 4.0f, 44100, 8000.0}, Case{5000, 4.0f, 0.25f, 96000, 200.0}}) {
        SCOPED_TRACE(c.frequency);
        for (double frequency : {static_cast<double>(c.frequency), c.far}) {
            Peaking p;
            p.filter.smoothing = 0;
            peaking_filter_design(p.filter, c.frequency, c.q, c.rate);
            peaking_filter_set_gain(p.filter, c.gain);
            const double expected = frequency == c.frequency ? c.gain : 1.0;
            const double measured = sine_gain(
                [&](float* s, int n) { peaking_filter_process(p.filter, p.histories, s, n, 1); }, frequency,
                c.rate);
            EXPECT_NEAR(measured, expected, 0.03 * expected) << "at " << frequency << " Hz";
        }
    }
}

TEST(PeakingFilter, InitialFilterIsBitExactPassThrough) {
    FlushToZero ftz;
    Peaking p;
    EXPECT_EQ(p.filter.frequency, 850);
    EXPECT_FLOAT_EQ(p.filter.q, 1.8f);
    EXPECT_EQ(p.filter.currentGain, 1.0f);
    EXPECT_EQ(p.filter.smoothing, 1);
    std::vector<float> in(1000), out;
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.1f * static_cast<float>(i)) * 0.9f;
    out = in;
    peaking_filter_process(p.filter, p.histories, out.data(), static_cast<int>(out.size()), 1);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)), 0);
}

// A change of more than half a decibel above unity ramps at that much per
// 512 frames, a step before every frame, and lands exactly on its target;
// a smaller one applies at once.
TEST(PeakingFilter, LargeGainChangesRampEveryFrame) {
    FlushToZero ftz;
    struct Case { float target; int frames; };
    for (auto c : {Case{2.0f, 8641}, Case{0.5f, 4321}, Case{1.05f, 0}, Case{0.95f, 0}, Case{100.0f, 77767}}) {
        SCOPED_TRACE(c.target);
        Peaking p;
        float sample = 0.0f;
        peaking_filter_set_gain(p.filter, c.target);
        const float clamped = std::min(c.target, 10.0f);
        EXPECT_EQ(p.filter.gain, clamped);
        int frames = 0;
        while (p.filter.currentGain != clamped && frames < 100000) {
            const float before = p.filter.currentGain;
            peaking_filter_process(p.filter, p.histories, &sample, 1, 1);
            ++frames;
            if (p.filter.currentGain != clamped) {
                EXPECT_NEAR(std::fabs(p.filter.currentGain - before), kPeakingGainStep / 512.0f, 1e-6);
            }
            EXPECT_FLOAT_EQ(p.filter.directMix, (1.0f + p.filter.currentGain) / 2.0f);
            EXPECT_FLOAT_EQ(p.filter.allpassMix, (1.0f - p.filter.currentGain) / 2.0f);
        }
        // Single-precision steps keep the pace to a few tenths of a percent.
        EXPECT_NEAR(frames, c.frames, 0.005 * c.frames + 1);
        EXPECT_EQ(p.filter.gainStep, 0.0f);
    }
}

TEST(PeakingFilter, OffLeavesSamplesAndRampAlone) {
    FlushToZero ftz;
    Peaking p;
    peaking_filter_set_gain(p.filter, 4.0f);
    p.filter.off = 1;
    float samples[3] = {0.5f, -0.25f, 1.0f};
    peaking_filter_process(p.filter, p.histories, samples, 3, 1);
    EXPECT_EQ(samples[0], 0.5f);
    EXPECT_EQ(samples[2], 1.0f);
    EXPECT_EQ(p.filter.currentGain, 1.0f);
}

// The chain skips a section at unity (or off); when it runs again it must
// start from cleared histories, not from the audio of before it sat out. So
// after the pause it gives what a fresh section gives from that point on.
TEST(PeakingFilter, SectionThatSatOutStartsAgainFromClearedHistories) {
    FlushToZero ftz;
    const int frames = 300;
    std::vector<float> before(2 * frames), after(2 * frames);
    for (size_t i = 0; i < before.size(); ++i) {
        before[i] = 0.5f * std::sin(0.37f * static_cast<float>(i));
        after[i] = 0.5f * std::cos(0.11f * static_cast<float>(i));
    }
    struct Case { const char* name; float gainBefore; bool offBetween; };
    for (auto c : {Case{"at unity", 1.0f, false}, Case{"off", 2.0f, true}}) {
        SCOPED_TRACE(c.name);
        auto fresh = [] {
            Peaking p;
            p.filter.smoothing = 0;
            peaking_filter_design(p.filter, 1000, 1.0f, 48000);
            return p;
        };
        Peaking paused = fresh();
        peaking_filter_set_gain(paused.filter, c.gainBefore);
        std::vector<float> s = before;
        peaking_filter_process(paused.filter, paused.histories, s.data(), frames, 2);
        if (c.offBetween) {
            paused.filter.off = 1;
            s = before;
            peaking_filter_process(paused.filter, paused.histories, s.data(), frames, 2);
            EXPECT_EQ(s, before);
            paused.filter.off = 0;
        }
        peaking_filter_set_gain(paused.filter, 2.0f);
        std::vector<float> resumed = after;
        peaking_filter_process(paused.filter, paused.histories, resumed.data(), frames, 2);

        Peaking reference = fresh();
        peaking_filter_set_gain(reference.filter, 2.0f);
        std::vector<float> expected = after;
        peaking_filter_process(reference.filter, reference.histories, expected.data(), frames, 2);
        EXPECT_EQ(resumed, expected);
    }
}

// The bank runs every lane's chain of sections side by side: a group of
// lanes that fits one vector takes up to four sections per pass, skewed a
// frame apart, keeping one copy of the histories a section shares with the
// one before it (after two frames in the general form where the histories
// it starts from do not match); wider banks take a section per pass. Each
// lane must give the bits of its chain run with biquad_step, for chains of
// different lengths (the shorter padded) up to a full bank, lane counts
// from one to a full bank in one to four groups, strides wider than the
// lanes, runs of any length, and on every SIMD path.
TEST(BiquadBank, EachLaneGivesTheBitsOfItsChain) {
    FlushToZero ftz;
    SimdPathGuard guard;
    // Chains of up to `longest` sections: 1 + (l * 5 + shift) % longest on
    // lane l, where the long chains start with the longest.
    struct Case { int lanes, stride, longest; };
    const int runs[] = {1, 7, 64, 200, 3, 512, 33};
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        for (auto c : {Case{1, 4, 4}, Case{3, 4, 4}, Case{4, 8, 4}, Case{6, 8, 4}, Case{8, 8, 4}, Case{10, 16, 4},
                       Case{16, 16, 4}, Case{1, 4, kBankSections}, Case{3, 4, kBankSections},
                       Case{6, 8, kBankSections}, Case{8, 8, kBankSections}, Case{16, 16, kBankSections}}) {
            SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", " << c.lanes << " lanes, stride "
                                            << c.stride << ", chains up to " << c.longest << " sections");
            const int shift = c.longest == 4 ? 0 : c.longest - 1;
            std::vector<std::vector<BiquadSection>> chains(static_cast<size_t>(c.lanes));
            std::vector<std::vector<BiquadHistory>> homes(chains.size()), alone(chains.size());
            BiquadBank bank;
            biquad_bank_clear(bank, c.lanes);
            for (int l = 0; l < c.lanes; ++l) {
                const size_t lane = static_cast<size_t>(l);
                for (int k = 0; k < 1 + (l * 5 + shift) % c.longest; ++k) {
                    ButterworthFilter f{};
                    butterworth_design(f, 200 + 900 * l + 300 * k, 48000, k % 2);
                    chains[lane].push_back(BiquadSection{f.b0, f.b1, f.b2, f.a1, f.a2});
                }
                homes[lane].assign(chains[lane].size(), BiquadHistory{0.1f * l, -0.05f, 0.02f, 0.0f});
                alone[lane] = homes[lane];
            }
            for (int l = 0; l < c.lanes; ++l)
                for (size_t k = 0; k < chains[static_cast<size_t>(l)].size(); ++k) {
                    const BiquadSection& q = chains[static_cast<size_t>(l)][k];
                    biquad_bank_add(bank, l, q.b0, q.b1, q.b2, q.a1, q.a2, &homes[static_cast<size_t>(l)][k]);
                }
            std::vector<float> samples(static_cast<size_t>(2000 * c.stride)), expected(2000 * chains.size());
            for (int i = 0; i < 2000; ++i)
                for (int l = 0; l < c.lanes; ++l) {
                    const float x = 0.5f * std::sin(0.0123f * (l + 1) * i) + 0.1f * std::sin(0.9f * i);
                    samples[static_cast<size_t>(i * c.stride + l)] = x;
                    expected[static_cast<size_t>(i) * chains.size() + static_cast<size_t>(l)] = x;
                }
            // The bank stays laid out across the runs, as a caller keeps it.
            biquad_bank_begin(bank);
            for (int start = 0, r = 0; start < 2000; ++r) {
                const int n = std::min(runs[r % 7], 2000 - start);
                biquad_bank_run(bank, samples.data() + start * c.stride, n, c.stride);
                start += n;
            }
            biquad_bank_end(bank);
            for (int l = 0; l < c.lanes; ++l) {
                const size_t lane = static_cast<size_t>(l);
                bool same = true;
                for (int i = 0; i < 2000; ++i) {
                    float x = expected[static_cast<size_t>(i) * chains.size() + lane];
                    for (size_t k = 0; k < chains[lane].size(); ++k) x = chains[lane][k].step(alone[lane][k], x);
                    same = same && std::memcmp(&x, &samples[static_cast<size_t>(i * c.stride + l)], sizeof x) == 0;
                }
                EXPECT_TRUE(same) << "lane " << l;
                const size_t bytes = homes[lane].size() * sizeof(BiquadHistory);
                EXPECT_EQ(std::memcmp(homes[lane].data(), alone[lane].data(), bytes), 0) << "lane " << l;
            }
        }
    }
}

// The cascade runs its sections side by side, skewed by a frame each, and
// keeps them laid out from one run to the next; it must give the bits of
// the sections run one after the other, for any count of sections, any cut
// of the chunk into runs, with idle sections among them, on every SIMD
// path, fall back to one by one where a ramp runs or the chunk is mono, and
// take up a section changed after a hand-back (a gain jump, a section
// leaving unity) with the histories it handed back.
TEST(PeakingFilter, CascadeGivesTheBitsOfItsSectionsInTurn) {
    FlushToZero ftz;
    SimdPathGuard guard;
    const int runs[] = {1, 3, 64, 200, 5, 512, 31};
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        // Sixteen with every third at rest leaves eleven running: three AVX vectors.
        for (int count : {2, 3, 6, 9, 10, 16}) {
            for (int channels : {1, 2}) {
                for (bool ramp : {false, true}) {
                    SCOPED_TRACE(testing::Message() << simd_path_name(path) << ", " << count << " sections, "
                                                    << channels << " channels, ramp " << ramp);
                    Peaking cascade[16], alone[16];
                    for (int k = 0; k < count; ++k) {
                        for (Peaking* p : {&cascade[k], &alone[k]}) {
                            p->filter.smoothing = ramp && k == 1 ? 1 : 0;
                            peaking_filter_design(p->filter, 60 + 700 * k, 0.7f + 0.3f * k, 48000);
                            // Every third section rests at unity.
                            peaking_filter_set_gain(p->filter, k % 3 == 2 ? 1.0f : 0.4f + 0.35f * k);
                        }
                    }
                    PeakingFilter* filters[16];
                    BiquadHistory* histories[16];
                    for (int k = 0; k < count; ++k) filters[k] = &cascade[k].filter, histories[k] = cascade[k].histories;
                    PeakingCascade kept;
                    peaking_cascade_init(kept, filters, histories, count);
                    std::vector<float> s(static_cast<size_t>(3000 * channels));
                    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.4f * std::sin(0.013f * i * i / 1000.0f + 0.1f * i);
                    std::vector<float> expected(s);
                    for (int start = 0, r = 0; start < 3000; ++r) {
                        if (r == 9) {
                            // Halfway: the first section jumps, the last resting one leaves unity.
                            peaking_cascade_hand_back(kept);
                            const int resting = count > 2 ? 2 : 1;
                            for (Peaking* p : {&cascade[0], &alone[0]}) peaking_filter_set_gain(p->filter, 2.5f);
                            for (Peaking* p : {&cascade[resting], &alone[resting]})
                                peaking_filter_set_gain(p->filter, 0.8f);
                        }
                        const int n = std::min(runs[r % 7], 3000 - start);
                        peaking_cascade_process(kept, s.data() + start * channels, n, channels);
                        for (int k = 0; k < count; ++k)
                            peaking_filter_process(alone[k].filter, alone[k].histories,
                                                   expected.data() + start * channels, n, channels);
                        start += n;
                    }
                    EXPECT_EQ(std::memcmp(s.data(), expected.data(), s.size() * sizeof(float)), 0);
                    peaking_cascade_hand_back(kept);
                    for (int k = 0; k < count; ++k)
                        EXPECT_EQ(std::memcmp(cascade[k].histories, alone[k].histories, 2 * sizeof(BiquadHistory)), 0)
                            << "section " << k;
                }
            }
        }
    }
}

TEST(PeakingFilter, DesignClampsFrequencyAndQ) {
    FlushToZero ftz;
    struct Case { int frequency; float q; int rate; int storedFrequency; float storedQ; };
    const float widened = (2.0f * 3.1415927f * 20000.0f / 44100.0f / 3.1415927f) * 1.05f;
    for (auto c : {Case{10, 1.0f, 44100, 28, 1.0f}, Case{30000, 1.0f, 44100, 20000, 1.0f},
                   Case{20000, 0.4f, 44100, 20000, widened}, Case{1000, 0.1f, 48000, 1000, 0.4f},
                   Case{1000, 20.0f, 48000, 1000, 8.0f}, Case{1000, std::nanf(""), 48000, 1000, 0.4f}}) {
        SCOPED_TRACE(c.frequency);
        Peaking p;
        peaking_filter_design(p.filter, c.frequency, c.q, c.rate);
        EXPECT_EQ(p.filter.frequency, c.storedFrequency);
        EXPECT_FLOAT_EQ(p.filter.q, c.storedQ);
        EXPECT_TRUE(std::isfinite(p.filter.k1) && std::isfinite(p.filter.k2));
        EXPECT_LT(std::fabs(p.filter.k2), 1.0f);  // allpass pole stays inside the unit circle
    }
}

// A centre at or above Nyquist folds back to its mirror image below it: at
// 22.05 kHz a band asked for at 16 kHz would boost 6.05 kHz. The centre
// stays 100 Hz below Nyquist instead, where the boost then peaks.
TEST(PeakingFilter, CentreStaysBelowNyquistRatherThanFoldingBack) {
    FlushToZero ftz;
    struct Case { int rate; int frequency; };
    for (auto c : {Case{22050, 16000}, Case{32000, 20000}}) {
        SCOPED_TRACE(c.rate);
        const float gain = 3.981072f;  // +12 dB
        auto gain_at = [&](double frequency) {
            Peaking p;
            p.filter.smoothing = 0;
            peaking_filter_design(p.filter, c.frequency, 4.0f, c.rate);
            peaking_filter_set_gain(p.filter, gain);
            return sine_gain([&](float* s, int n) { peaking_filter_process(p.filter, p.histories, s, n, 1); },
                             frequency, c.rate);
        };
        Peaking p;
        peaking_filter_design(p.filter, c.frequency, 4.0f, c.rate);
        const int centre = c.rate / 2 - 100;
        EXPECT_EQ(p.filter.frequency, centre);
        const double atCentre = gain_at(centre);
        EXPECT_NEAR(atCentre, gain, 0.05 * gain);
        // Rising from the mirror towards the centre, not peaking at the mirror.
        const double mirror = c.rate - c.frequency;
        const double between = gain_at((mirror + centre) / 2);
        EXPECT_LT(gain_at(mirror), between);
        EXPECT_LT(between, atCentre);
    }
}

TEST(PeakingFilter, DesignFromARecordFieldTruncatesAfterAFloatClamp) {
    FlushToZero ftz;
    struct Case { float frequency; int storedFrequency; };
    for (auto c : {Case{1000.9f, 1000}, Case{27.9f, 28}, Case{-5.0f, 28}, Case{std::nanf(""), 28},
                   Case{1e30f, 20000}, Case{INFINITY, 20000}}) {
        SCOPED_TRACE(c.frequency);
        Peaking p;
        peaking_filter_design_truncated(p.filter, c.frequency, 1.0f, 48000);
        EXPECT_EQ(p.filter.frequency, c.storedFrequency);
        EXPECT_TRUE(std::isfinite(p.filter.k1) && std::isfinite(p.filter.k2));
    }
}

TEST(PeakingFilter, SetGainClampsIncludingNaN) {
    FlushToZero ftz;
    struct Case { float gain; float stored; };
    for (auto c : {Case{0.01f, 0.1f}, Case{50.0f, 10.0f}, Case{std::nanf(""), 0.1f}, Case{3.0f, 3.0f}}) {
        Peaking p;
        p.filter.smoothing = 0;
        peaking_filter_set_gain(p.filter, c.gain);
        EXPECT_EQ(p.filter.gain, c.stored);
        EXPECT_EQ(p.filter.currentGain, c.stored);
    }
}

namespace {

// Audio EQ Cookbook Butterworth (Q = 1/sqrt 2) in double precision.
void cookbook(int frequency, double rate, bool lowPass, double out[5]) {
    const double w0 = kTwoPi * frequency / rate;
    const double alpha = std::sin(w0) / (2.0 * std::sqrt(0.5));
    const double a0 = 1.0 + alpha;
    const double c = std::cos(w0);
    out[0] = (lowPass ? (1.0 - c) : (1.0 + c)) / 2.0 / a0;
    out[1] = (lowPass ? (1.0 - c) : -(1.0 + c)) / a0;
    out[2] = out[0];
    out[3] = -2.0 * c / a0;
    out[4] = (1.0 - alpha) / a0;
}

}  // namespace

TEST(Butterworth, DesignFrequencyClamps) {
    FlushToZero ftz;
    struct Case { int frequency; int rate; int lowPass; int stored; };
    for (auto c : {Case{30000, 44100, 0, 20000}, Case{20000, 32000, 0, 15900}, Case{10, 44100, 0, 20},
                   Case{30000, 96000, 1, 20000}, Case{-5, 48000, 1, 20}}) {
        SCOPED_TRACE(c.frequency);
        ButterworthFilter f{};
        butterworth_design(f, c.frequency, c.rate, c.lowPass);
        EXPECT_EQ(f.frequency, c.stored);
        EXPECT_EQ(f.type, c.lowPass);
    }
    ButterworthFilter lp{};
    butterworth_lowpass_design(30000, 96000.0f, lp);
    EXPECT_EQ(lp.frequency, 30000);
    butterworth_lowpass_design(30000, 44100.0f, lp);
    EXPECT_EQ(lp.frequency, 21950);
    // A corner beyond the int range stays the largest int, not a wrapped one.
    butterworth_lowpass_design(INT32_MAX, 1e10f, lp);
    EXPECT_EQ(lp.frequency, INT32_MAX);
}

TEST(Butterworth, CoefficientsMatchTheCookbook) {
    FlushToZero ftz;
    struct Case { int frequency; int rate; int lowPass; };
    for (auto c : {Case{1000, 48000, 0}, Case{1000, 48000, 1}, Case{20, 44100, 0}, Case{15000, 96000, 1},
                   Case{120, 44100, 1}}) {
        SCOPED_TRACE(c.frequency);
        ButterworthFilter f{};
        butterworth_design(f, c.frequency, c.rate, c.lowPass);
        double ref[5];
        cookbook(c.frequency, c.rate, c.lowPass != 0, ref);
        const float got[5] = {f.b0, f.b1, f.b2, f.a1, f.a2};
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], ref[i], 2e-6 + 2e-6 * std::fabs(ref[i])) << "coefficient " << i;
    }
}

// At a low corner and a high rate the poles sit next to z = 1, where the
// design's rounding once moved the low-pass gain at DC by up to 0.76 dB (25 Hz
// at 192 kHz), so crossover bands no longer summed to the input. The gain in
// the pass band (DC for the low-pass, Nyquist for the high-pass) of the
// coefficients as stored stays at unity.
TEST(Butterworth, PassBandGainIsUnityAtEveryRate) {
    FlushToZero ftz;
    for (int rate : {22050, 32000, 44100, 48000, 88200, 96000, 192000}) {
        for (int frequency : {20, 25, 30, 40, 50, 70, 100, 150, 200, 300, 500}) {
            SCOPED_TRACE(testing::Message() << frequency << " Hz at " << rate);
            for (int lowPass : {1, 0}) {
                ButterworthFilter f{};
                butterworth_design(f, frequency, rate, lowPass);
                const double z = lowPass != 0 ? 1.0 : -1.0;  // DC or Nyquist
                const double numerator = f.b0 + z * f.b1 + f.b2;
                const double denominator = 1.0 + z * f.a1 + f.a2;
                EXPECT_NEAR(20.0 * std::log10(numerator / denominator), 0.0, 0.02) << "low-pass " << lowPass;
            }
        }
    }
}

TEST(Butterworth, BothLowPassDesignsAgreeInsideTheClamp) {
    FlushToZero ftz;
    ButterworthFilter a{}, b{};
    butterworth_design(a, 5000, 48000, 1);
    butterworth_lowpass_design(5000, 48000.0f, b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(Butterworth, DesignKeepsOffFlagAndHistories) {
    FlushToZero ftz;
    ButterworthFilter f{};
    f.off = 1;
    butterworth_design(f, 1000, 48000, 0);
    EXPECT_EQ(f.off, 1);
}

TEST(LinkwitzRiley, LowAndHighSumFlatAndMeetAtMinusSixDecibels) {
    FlushToZero ftz;
    const int rate = 48000;
    ButterworthFilter lowPass{}, highPass{};
    butterworth_design(lowPass, 1000, rate, 1);
    butterworth_design(highPass, 1000, rate, 0);
    for (double frequency : {40.0, 300.0, 1000.0, 3000.0, 12000.0}) {
        SCOPED_TRACE(frequency);
        LinkwitzRileyHistory lowHistory{}, highHistory{};
        std::vector<float> high(256);
        const double sum = sine_gain(
            [&](float* s, int n) {
                linkwitz_riley_process(1, highHistory, highPass, s, high.data(), n);
                linkwitz_riley_process(1, lowHistory, lowPass, s, s, n);
                for (int i = 0; i < n; ++i) s[i] += high[i];
            },
            frequency, rate);
        EXPECT_NEAR(sum, 1.0, 0.01);
    }
    LinkwitzRileyHistory history{};
    const double atCrossover = sine_gain(
        [&](float* s, int n) { linkwitz_riley_process(1, history, lowPass, s, s, n); }, 1000.0, rate);
    EXPECT_NEAR(atCrossover, 0.5, 0.01);
}

TEST(LinkwitzRiley, WalksOneChannelOfInterleavedFrames) {
    FlushToZero ftz;
    ButterworthFilter highPass{};
    butterworth_design(highPass, 200, 48000, 0);
    LinkwitzRileyHistory history{};
    std::vector<float> stereo(2 * 4000);
    for (int i = 0; i < 4000; ++i) {
        stereo[2 * i] = 0.5f;       // DC on the left is removed
        stereo[2 * i + 1] = 0.25f;  // the right is not touched
    }
    linkwitz_riley_process(2, history, highPass, stereo.data(), stereo.data(), 4000);
    EXPECT_NEAR(stereo[2 * 3999], 0.0f, 1e-4);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(stereo[2 * i + 1], 0.25f);
}

// Both channels of an interleaved chunk run side by side; each must come out
// as the one-channel pass gives it, whatever the chunk lengths (a single
// frame included) and on every SIMD path, in place or not.
TEST(LinkwitzRiley, BothChannelsMatchEachChannelOnItsOwn) {
    FlushToZero ftz;
    SimdPathGuard guard;
    ButterworthFilter highPass{};
    butterworth_design(highPass, 120, 48000, 0);
    const int frames = 3000;
    std::vector<float> in(2 * frames);
    for (int i = 0; i < frames; ++i) {
        in[2 * i] = 0.6f * std::sin(0.013f * i) + 0.2f;
        in[2 * i + 1] = 0.4f * std::sin(0.31f * i) - 0.1f * std::sin(0.002f * i);
    }
    std::vector<float> expected = in;
    for (int c = 0; c < 2; ++c) {
        LinkwitzRileyHistory h{};
        linkwitz_riley_process(2, h, highPass, expected.data() + c, expected.data() + c, frames);
    }
    const int chunks[] = {1, 2, 3, 64, 7, 512, 1, 100};
    for (simd::Path path : simd_paths()) {
        simd::set_path(path);
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE(testing::Message() << simd_path_name(path) << (inPlace ? ", in place" : ", apart"));
            LinkwitzRileyHistory histories[2] = {};
            std::vector<float> out(in.size());
            std::vector<float> work = in;
            for (int start = 0, k = 0; start < frames; ++k) {
                const int n = std::min(chunks[k % 8], frames - start);
                const float* from = (inPlace ? work.data() : in.data()) + 2 * start;
                float* to = (inPlace ? work.data() : out.data()) + 2 * start;
                linkwitz_riley_process(histories, highPass, from, to, n, 2);
                start += n;
            }
            const std::vector<float>& got = inPlace ? work : out;
            ASSERT_EQ(std::memcmp(got.data(), expected.data(), sizeof(float) * expected.size()), 0);
        }
    }
}

TEST(LinkwitzRiley, OffWritesNothing) {
    FlushToZero ftz;
    ButterworthFilter f{};
    butterworth_design(f, 1000, 48000, 0);
    f.off = 1;
    LinkwitzRileyHistory history{};
    float in[4] = {1.0f, -1.0f, 0.5f, 0.25f};
    float out[4] = {7.0f, 7.0f, 7.0f, 7.0f};
    linkwitz_riley_process(1, history, f, in, out, 4);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    linkwitz_riley_process(1, history, f, in, in, 4);
    EXPECT_EQ(in[1], -1.0f);
    EXPECT_EQ(history.first.x1, 0.0f);
}

TEST(Allpass, SectionKeepsMagnitudeAndSeparateChannelHistories) {
    FlushToZero ftz;
    // A second-order allpass: numerator is the reversed denominator.
    AllpassSection section{};
    section.a1 = -1.6f;
    section.a2 = 0.8f;
    section.b0 = 0.8f;
    section.b1 = -1.6f;
    section.b2 = 1.0f;
    for (double frequency : {100.0, 2000.0, 15000.0}) {
        SCOPED_TRACE(frequency);
        const double g = sine_gain(
            [&](float* s, int n) { allpass_process(1, 0, section, s, s, n); }, frequency, 48000);
        EXPECT_NEAR(g, 1.0, 0.01);
    }
    EXPECT_EQ(section.history[1].x1, 0.0f);
    float sample = 1.0f, out = 9.0f;
    allpass_process(1, 2, section, &sample, &out, 1);  // there is no third history
    EXPECT_EQ(out, 9.0f);
}

namespace {

// The way the gain-control and widener modules place a shelf corner at 1 kHz.
ShelfFilter shelf_at_1k(float gain, int kind, int rate) {
    ShelfFilter f{};
    f.kind = kind;
    const float k = 3141.5928f / static_cast<float>(rate);
    f.a = (1.0f - k) / (1.0f + k);
    f.boostFeedback = f.a * f.a - 1.0f;
    f.cutFeedback = -f.a;
    shelf_filter_set_gain(f, gain);
    return f;
}

float shelf_steady_output(const ShelfFilter& f, bool nyquist) {
    std::vector<float> s(20000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = nyquist && (i % 2) ? -1.0f : 1.0f;
    float history = 0.0f;
    shelf_filter_process(1, history, f, s.data(), static_cast<int>(s.size()));
    return std::fabs(s.back());
}

}  // namespace

TEST(Shelf, SetGainClampsAndPicksTheForm) {
    FlushToZero ftz;
    struct Case { float gain; float stored; int boost; float g; };
    for (auto c : {Case{8.0f, 3.9810718f, 1, 0.2511885f}, Case{2.0f, 2.0f, 1, 0.5f}, Case{1.0f, 1.0f, 0, 1.0f},
                   Case{0.5f, 0.5f, 0, 0.5f}, Case{0.01f, 0.2511885f, 0, 0.2511885f},
                   Case{std::nanf(""), 0.2511885f, 0, 0.2511885f}}) {
        SCOPED_TRACE(c.gain);
        ShelfFilter f = shelf_at_1k(c.gain, 1, 48000);
        EXPECT_EQ(f.gain, c.stored);
        EXPECT_EQ(f.boost, c.boost);
        EXPECT_NEAR(f.g, c.g, 1e-6);
        EXPECT_FLOAT_EQ(f.halfSum, (1.0f + f.g) / 2.0f);
        EXPECT_FLOAT_EQ(f.halfDiff, (1.0f - f.g) / 2.0f);
        if (c.boost == 0) {
            EXPECT_EQ(f.boostNorm, 0.0f);
        }
    }
}

TEST(Shelf, LowShelfActsAtDcAndHighShelfAtNyquist) {
    FlushToZero ftz;
    for (float gain : {0.2511885f, 0.5f, 2.0f, 3.9810718f}) {
        SCOPED_TRACE(gain);
        const ShelfFilter low = shelf_at_1k(gain, 1, 48000);
        const ShelfFilter high = shelf_at_1k(gain, 0, 48000);
        EXPECT_NEAR(shelf_steady_output(low, false), gain, 1e-3 * gain);
        EXPECT_NEAR(shelf_steady_output(low, true), 1.0f, 1e-3);
        EXPECT_NEAR(shelf_steady_output(high, false), 1.0f, 1e-3);
        EXPECT_NEAR(shelf_steady_output(high, true), gain, 1e-3 * gain);
    }
}

TEST(Shelf, PairInOneLoopGivesTheBitsOfTwoPasses) {
    FlushToZero ftz;
    struct Case { float first, second; };
    for (auto c : {Case{0.251189f, 1.99526f}, Case{3.98107f, 0.501187f}, Case{2.0f, 3.0f}, Case{0.5f, 0.3f}}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.first << " then " << c.second << ", " << channels << " channels");
            const ShelfFilter first = shelf_at_1k(c.first, 1, 48000), second = shelf_at_1k(c.second, 0, 48000);
            std::vector<float> s(static_cast<size_t>(700 * channels));
            for (size_t i = 0; i < s.size(); ++i) s[i] = std::sin(0.29f * static_cast<float>(i));
            std::vector<float> expected(s);
            float h[2][2] = {{0.1f, -0.2f}, {0.3f, 0.05f}}, e[2][2] = {{0.1f, -0.2f}, {0.3f, 0.05f}};
            shelf_filter_pair_process(h[0], first, h[1], second, s.data(), 700, channels);
            shelf_filter_process(e[0], first, expected.data(), 700, channels);
            shelf_filter_process(e[1], second, expected.data(), 700, channels);
            EXPECT_EQ(std::memcmp(s.data(), expected.data(), s.size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(h, e, sizeof h), 0);
        }
        // One channel of a stereo chunk, at a stride of 2: the other stays.
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second << ", the left channel");
        const ShelfFilter first = shelf_at_1k(c.first, 1, 48000), second = shelf_at_1k(c.second, 0, 48000);
        std::vector<float> s(1400);
        for (size_t i = 0; i < s.size(); ++i) s[i] = std::sin(0.29f * static_cast<float>(i));
        std::vector<float> expected(s);
        float h[2] = {0.1f, -0.2f}, e[2] = {0.1f, -0.2f};
        shelf_filter_pair_process(2, h[0], first, h[1], second, s.data(), 700);
        shelf_filter_process(2, e[0], first, expected.data(), 700);
        shelf_filter_process(2, e[1], second, expected.data(), 700);
        EXPECT_EQ(std::memcmp(s.data(), expected.data(), s.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(h, e, sizeof h), 0);
    }
}

TEST(Shelf, UnityGainIsBitExactAndUpdateFollowsA) {
    FlushToZero ftz;
    const ShelfFilter unity = shelf_at_1k(1.0f, 0, 44100);
    std::vector<float> in(500);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::cos(0.37f * static_cast<float>(i));
    std::vector<float> out = in;
    float history = 0.0f;
    shelf_filter_process(1, history, unity, out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)), 0);

    ShelfFilter boost = shelf_at_1k(2.0f, 1, 48000);
    const float before = boost.boostNorm;
    boost.a = 0.5f;
    shelf_filter_update(boost);
    EXPECT_NE(boost.boostNorm, before);
    EXPECT_FLOAT_EQ(boost.boostNorm, 2.0f / ((1.0f + 0.5f) + (1.0f - 0.5f) * 0.5f));
}

namespace {

struct Fir {
    std::vector<double> coefficients, history;
    FirFilter filter{};
    explicit Fir(std::vector<double> c) : coefficients(std::move(c)), history(2 * coefficients.size(), 0.0) {
        filter.coefficients = coefficients.data();
        filter.history = history.data();
        filter.taps = static_cast<int32_t>(coefficients.size());
        filter.active = filter.taps;
    }
};

// The last n inputs, newest first, against the first n coefficients.
double direct_convolution(const std::vector<double>& c, const std::vector<double>& input, size_t n, size_t taps) {
    double expected = 0.0;
    for (size_t k = 0; k < taps && k <= n; ++k) expected += c[k] * input[n - k];
    return expected;
}

}  // namespace

TEST(Fir, MatchesDirectConvolution) {
    FlushToZero ftz;
    Fir fir({0.5, -0.25, 0.125, 2.0});
    const std::vector<double> input = {1.0, 2.0, -3.0, 0.5, 4.0, -1.0, 0.25, 8.0, 0.0, 1.0};
    for (size_t n = 0; n < input.size(); ++n)
        EXPECT_DOUBLE_EQ(fir_process(fir.filter, input[n]), direct_convolution(fir.coefficients, input, n, 4))
            << "sample " << n;
}

// Changing the active tap count mid-stream reads the true past inputs: the
// ring keeps its length whatever the count, and never reads past its end.
TEST(Fir, ActiveTapCountChangesKeepThePastInputs) {
    FlushToZero ftz;
    const std::vector<double> c = {0.5, -0.25, 0.125, 2.0, 1.5};
    Fir fir(c);
    std::vector<double> input;
    const int counts[] = {5, 2, 2, 1, 5, 3, 0, 5, 4, 5, 5, 1, 4, 5};
    for (size_t n = 0; n < sizeof counts / sizeof counts[0]; ++n) {
        input.push_back(static_cast<double>(n % 7) - 2.5);
        fir.filter.active = counts[n];
        EXPECT_DOUBLE_EQ(fir_process(fir.filter, input[n]), direct_convolution(c, input, n, static_cast<size_t>(counts[n])))
            << "sample " << n << " with " << counts[n] << " taps";
        EXPECT_GE(fir.filter.position, 0);
        EXPECT_LT(fir.filter.position, fir.filter.taps);
    }
}

TEST(Fir, ActiveTapCountEdges) {
    FlushToZero ftz;
    Fir one({3.0, 5.0, 7.0});
    one.filter.active = 1;
    EXPECT_EQ(fir_process(one.filter, 2.0), 6.0);
    EXPECT_EQ(fir_process(one.filter, -1.0), -3.0);

    Fir none({3.0, 5.0});
    none.filter.active = 0;
    EXPECT_EQ(fir_process(none.filter, 2.0), 0.0);

    Fir capped({1.0, 2.0});
    capped.filter.active = 10;  // more than the table holds
    fir_process(capped.filter, 1.0);
    EXPECT_EQ(fir_process(capped.filter, 1.0), 3.0);

    // An owner's out-of-range position starts the ring afresh inside its bounds.
    Fir stray({1.0, 1.0});
    stray.filter.position = 99;
    EXPECT_EQ(fir_process(stray.filter, 1.0), 1.0);
    EXPECT_LT(stray.filter.position, 2);
}

