// The five-band multiband module: band split, band dynamics, bass harmonics,
// meters, setter clamps and hostile records.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "engine.h"
#include "flush_to_zero.h"
#include "module_slot.h"
#include "instances.h"
#include "modules/multiband.h"
#include "presets.h"
#include "primitives/simd.h"
#include "simd_paths.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kDelay = 64;

using Samples = std::vector<float>;
using Edit = std::function<void(EngineParams&)>;

// A record whose multiband section is neutral: every band off, plain unity
// gain, no crossover filter, no allpass, topology 0, no harmonics.
EngineParams neutralRecord()
{
    EngineParams r = enginePresets[15];
    MultibandGlobalParams& g = r.multibandGlobal;
    g.off = 0;
    g.harmonicsOff = 1;
    g.allpassQ = 1.f;
    for (int b = 0; b < 5; ++b) {
        MultibandBandParams& band = r.bands[b];
        band.bandNumber = b;
        band.type = 3;
        band.plainGain = 1.f;
        band.lowPassOn = band.highPassOn = 0;
        band.secondLowPass = band.secondHighPass = 0;
        band.allpassStages = 0;
        band.topology = 0;
        band.eq[0].off = band.eq[1].off = 1;
        band.off = 1;
    }
    return r;
}

Samples noise(int frames, int channels, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Samples s(static_cast<size_t>(frames * channels));
    for (float& v : s)
        v = dist(rng);
    return s;
}

Samples sine(int frames, int channels, double hz, double rate, float amplitude)
{
    Samples s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i * channels + c)] = amplitude * static_cast<float>(std::sin(2 * kPi * hz * i / rate));
    return s;
}

double magnitudeAt(const Samples& mono, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    const std::complex<double> step = std::polar(1.0, -2 * kPi * hz / rate);
    std::complex<double> phasor = 1.0;
    for (float v : mono) {
        sum += static_cast<double>(v) * phasor;
        phasor *= step;
    }
    return std::abs(sum);
}

class Multiband : public testing::Test {
protected:
    static constexpr int kSlot = 19;

    void SetUp() override
    {
        engine_global_init();
        saved_ = area().params;
        savedPrevious_ = area().previous;
    }

    void TearDown() override
    {
        load(saved_);
        area().previous = savedPrevious_;
    }

    static InstanceParamArea& area() { return instance_area(kSlot); }
    static const MultibandState& state() { return *multiband_state(kSlot); }
    static float meter(int i) { return area().meters.values[i]; }

    // Fresh state with every field of the record applied.
    static void load(const EngineParams& record, int rate = 44100)
    {
        std::memset(&area().previous, 0xFF, sizeof(EngineParams));
        area().params = record;
        multiband_init(kSlot);
        if (rate != 44100)
            multiband_set_sample_rate(kSlot, rate);
        applyLive();
    }

    static void load(const Edit& edit, int rate = 44100)
    {
        EngineParams r = neutralRecord();
        edit(r);
        load(r, rate);
    }

    // A control-side change: only the fields that differ are redesigned.
    static void change(const Edit& edit)
    {
        area().previous = area().params;
        edit(area().params);
        applyLive();
    }

    static void applyLive()
    {
        multiband_set_global(kSlot, &area().params.multibandGlobal);
        for (int b = 0; b < 5; ++b)
            multiband_set_band(kSlot, &area().params.bands[b]);
    }

    static Samples run(Samples samples, int channels)
    {
        FlushToZero ftz;
        const int frames = static_cast<int>(samples.size()) / channels;
        for (int start = 0; start < frames; start += kMaxChunkFrames) {
            const int count = std::min(kMaxChunkFrames, frames - start);
            multiband_process(kSlot, samples.data() + start * channels, nullptr, count, channels);
        }
        return samples;
    }

private:
    EngineParams saved_;
    EngineParams savedPrevious_;
};

void activate(EngineParams& r, int b, int type)
{
    r.bands[b].off = 0;
    r.bands[b].type = type;
}

// ---- band split -------------------------------------------------------------

// The subtractive networks telescope: with unity bands the sum is the input
// itself, delayed by the alignment.
TEST_F(Multiband, SubtractiveTopologiesReconstructTheInputDelayed)
{
    struct Case { int topology; int activeBands; int channels; };
    const float crossovers[5] = {30, 120, 500, 2500, 9000};
    for (auto c : {Case{1, 5, 2}, Case{1, 3, 1}, Case{2, 5, 2}, Case{2, 3, 2}, Case{2, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "topology " << c.topology << ", " << c.activeBands << " bands");
        load([&](EngineParams& r) {
            r.bands[0].topology = static_cast<uint8_t>(c.topology);
            for (int b = 0; b < 5; ++b) {
                activate(r, b, 3);
                r.bands[b].off = b < c.activeBands ? 0 : 1;
                r.bands[b].lowerCrossoverHz = crossovers[b];
                r.bands[b].upperCrossoverHz = b < 4 ? crossovers[b + 1] : 20000.f;
                // Band 0 keeps the lows and the top band the highs.
                r.bands[b].highPassOn = c.topology == 2 && b > 0 ? 1 : 0;
                r.bands[b].lowPassOn = c.topology == 1 && b < c.activeBands - 1 ? 1 : 0;
                // The second sections have no off flag of their own: 8th order
                // only where the first section runs.
                r.bands[b].secondLowPass = r.bands[b].lowPassOn;
                r.bands[b].secondHighPass = r.bands[b].highPassOn;
            }
        });
        const Samples in = noise(6000, c.channels, 7);
        const Samples out = run(in, c.channels);
        double worst = 0;
        for (size_t i = static_cast<size_t>(kDelay * c.channels); i < in.size(); ++i)
            worst = std::max(worst, std::fabs(double(out[i]) - in[i - kDelay * c.channels]));
        EXPECT_LT(worst, 1e-5);
        for (int i = 0; i < kDelay * c.channels; ++i)
            EXPECT_EQ(out[static_cast<size_t>(i)], 0.f);
    }
}

// With every band at unity gain the parallel split of each built-in preset
// must sum flat: its allpass stages compensate the crossovers' phase.
TEST_F(Multiband, EveryPresetCrossoverSetSumsFlat)
{
    for (int n = 0; n < kPresetCount; ++n) {
        for (int rate : {44100, 48000}) {
            SCOPED_TRACE(testing::Message() << "preset " << n << " at " << rate);
            EngineParams r = enginePresets[n];
            r.multibandGlobal.harmonicsOff = 1;
            for (MultibandBandParams& band : r.bands) {
                band.type = 3;
                band.plainGain = 1.f;
            }
            load(r, rate);
            Samples impulse(32768, 0.f);
            impulse[0] = 1.f;
            const Samples response = run(impulse, 1);
            double worst = 0;
            for (double logHz = std::log(20.0); logHz <= std::log(20000.0); logHz += 0.05)
                worst = std::max(worst, std::fabs(20 * std::log10(magnitudeAt(response, std::exp(logHz), rate))));
            EXPECT_LT(worst, 0.25);
        }
    }
}

// Every built-in preset's multiband section, harmonics included, passes a
// programme-like signal at a sensible level and meters each active band.
TEST_F(Multiband, EveryPresetProcessesAndMetersItsBands)
{
    for (int n = 0; n < kPresetCount; ++n) {
        SCOPED_TRACE(testing::Message() << "preset " << n);
        load(enginePresets[n], 48000);
        const Samples in = noise(48000, 2, 11, 0.3f);
        const Samples out = run(in, 2);
        double inEnergy = 0, outEnergy = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i]));
            inEnergy += double(in[i]) * in[i];
            outEnergy += double(out[i]) * out[i];
        }
        const double gainDb = 10 * std::log10(outEnergy / inEnergy);
        EXPECT_GT(gainDb, -12.0);
        EXPECT_LT(gainDb, 12.0);
        for (int b = 0; b < 5; ++b) {
            if (enginePresets[n].bands[b].off != 0)
                continue;
            EXPECT_GT(meter(22 + b), 0.f) << "band " << b;
            EXPECT_GT(meter(17 + b), 0.f) << "band " << b;
            EXPECT_LE(meter(17 + b), 1.f) << "band " << b;
        }
    }
}

// The split (and whatever else runs in SIMD lanes) has a plain form that is
// the reference: every preset, and a layout with every section, side-chain
// filter and band type in use, must give the same bits in both forms.
TEST_F(Multiband, LanesGiveTheBitsOfThePlainForm)
{
    EngineParams everything = neutralRecord();
    everything.multibandGlobal.harmonicsOff = 0;
    everything.multibandGlobal.harmonicsToBand0 = 1;
    everything.multibandGlobal.harmonicsToBand1 = 1;
    const float crossovers[6] = {40, 150, 600, 2500, 8000, 20000};
    const int types[5] = {0, 1, 2, 3, 0};
    for (int b = 0; b < 5; ++b) {
        MultibandBandParams& band = everything.bands[b];
        activate(everything, b, types[b]);
        band.lowerCrossoverHz = crossovers[b];
        band.upperCrossoverHz = crossovers[b + 1];
        band.lowPassOn = band.highPassOn = band.secondLowPass = band.secondHighPass = 1;
        band.allpassStages = 0x1F;
        band.eq[0] = EqBand{2.f, 1.f, 300.f * (b + 1), 0};
        band.eq[1] = EqBand{0.5f, 2.f, 700.f * (b + 1), 0};
    }
    std::vector<EngineParams> records(enginePresets, enginePresets + kPresetCount);
    records.push_back(everything);
    for (size_t n = 0; n < records.size(); ++n) {
        for (int channels = 1; channels <= 2; ++channels) {
            SCOPED_TRACE(testing::Message() << "record " << n << ", " << channels << " channels");
            const Samples in = noise(5000, channels, 13, 0.4f);
            SimdPathGuard guard;
            Samples plain;
            for (simd::Path path : simd_paths()) {
                simd::set_path(path);
                load(records[n], 48000);
                const Samples out = run(in, channels);
                if (path == simd::Path::plain)
                    plain = out;
                EXPECT_EQ(std::memcmp(out.data(), plain.data(), out.size() * sizeof(float)), 0) << simd_path_name(path);
            }
        }
    }
}

// The split keeps its filters' histories from one chunk to the next while
// nothing changes, and hands them back whenever a setter runs: records
// applied again between chunks (changing nothing) must leave the sound as
// it is, in every topology.
TEST_F(Multiband, RecordsAppliedBetweenChunksLeaveTheSoundAlone)
{
    for (int topology : {0, 1, 2}) {
        SCOPED_TRACE(topology);
        EngineParams record = enginePresets[1];
        for (auto& band : record.bands)
            band.topology = static_cast<uint8_t>(topology);
        const Samples in = noise(4000, 2, 17, 0.4f);
        Samples out[2];
        for (int reapply = 0; reapply < 2; ++reapply) {
            load(record, 48000);
            out[reapply] = in;
            for (int start = 0; start < 4000; start += 333) {
                const int n = std::min(333, 4000 - start);
                if (reapply != 0)
                    change([](EngineParams&) {});
                multiband_process(kSlot, out[reapply].data() + 2 * start, nullptr, n, 2);
            }
        }
        EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);

        // A change between chunks reaches the split at once.
        load(record, 48000);
        Samples changed = in;
        for (int start = 0; start < 4000; start += 333) {
            const int n = std::min(333, 4000 - start);
            if (start == 1998) {
                area().previous = area().params;
                area().params.bands[0].upperCrossoverHz = area().params.bands[1].lowerCrossoverHz = 2000.f;
                for (int b = 0; b < 2; ++b)
                    multiband_set_band(kSlot, &area().params.bands[b]);
            }
            multiband_process(kSlot, changed.data() + 2 * start, nullptr, n, 2);
        }
        EXPECT_EQ(std::memcmp(changed.data(), out[0].data(), 2 * 1998 * sizeof(float)), 0);
        EXPECT_NE(std::memcmp(changed.data() + 2 * 1998, out[0].data() + 2 * 1998, 2 * 333 * sizeof(float)), 0);
    }
}

// ---- meters and silent paths -------------------------------------------------

TEST_F(Multiband, ModuleOffPassesTheBlockAndParksTheMeters)
{
    load([](EngineParams& r) {
        activate(r, 0, 0);
        r.multibandGlobal.harmonicsOff = 0;
        r.multibandGlobal.off = 1;
    });
    Samples in = noise(1000, 2, 3);
    in[1] = 0.9f;  // channel 1's peak
    const Samples out = run(in, 2);
    EXPECT_EQ(out, in);
    EXPECT_EQ(meter(4), 1.f);
    for (int b = 0; b < 5; ++b) {
        EXPECT_EQ(meter(17 + b), 1.f);
        EXPECT_EQ(meter(22 + b), 0.f);
    }
    EXPECT_FLOAT_EQ(meter(16), 0.9f);
    EXPECT_GT(meter(15), 0.4f);
}

TEST_F(Multiband, AllBandsInactiveSumToSilence)
{
    for (int harmonicsOff : {1, 0}) {
        SCOPED_TRACE(harmonicsOff);
        load([&](EngineParams& r) { r.multibandGlobal.harmonicsOff = harmonicsOff; });
        const Samples out = run(noise(3000, 2, 4), 2);
        for (float v : out)
            ASSERT_EQ(v, 0.f);
        EXPECT_EQ(meter(15), 0.f);
        EXPECT_EQ(meter(16), 0.f);
        for (int b = 0; b < 5; ++b) {
            EXPECT_EQ(meter(17 + b), 1.f);
            EXPECT_EQ(meter(22 + b), 0.f);
        }
    }
}

// ---- band types ----------------------------------------------------------------

TEST_F(Multiband, PlainGainBandScalesTheDelayedInputAndMetersTheLastChannel)
{
    load([](EngineParams& r) {
        activate(r, 2, 3);
        r.bands[2].plainGain = 0.5f;
    });
    Samples in(2 * 500);
    for (int i = 0; i < 500; ++i) {
        in[2 * i] = 0.8f * (i % 2 ? 1.f : -1.f);
        in[2 * i + 1] = 0.2f;
    }
    const Samples out = run(in, 2);
    for (size_t i = 2 * kDelay; i < in.size(); ++i)
        ASSERT_FLOAT_EQ(out[i], 0.5f * in[i - 2 * kDelay]);
    EXPECT_EQ(meter(19), 1.f);
    EXPECT_FLOAT_EQ(meter(24), 0.1f);  // channel 1's peak stays
    EXPECT_FLOAT_EQ(meter(15), 0.4f);
}

// A steady level above the threshold settles at the table's static gain:
// 2:1 at four times the threshold halves the level.
TEST_F(Multiband, CompressorBandSettlesAtItsStaticGain)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        load([](EngineParams& r) {
            activate(r, 0, 0);
            MultibandBandParams& b = r.bands[0];
            b.threshold = 0.1f;
            b.ratioInverse = 0.5f;
            b.attackMs = 0.f;
            b.releaseMs = 0.f;
            b.makeupGain = 1.f;
            b.compressorOff = 0;
        });
        const Samples out = run(Samples(static_cast<size_t>(2000 * channels), 0.4f), channels);
        EXPECT_NEAR(out.back(), 0.2f, 1e-4);
        EXPECT_NEAR(meter(17), 0.5f, 1e-4);
        EXPECT_EQ(out[static_cast<size_t>(kDelay * channels - 1)], 0.f);  // aligned with the other bands
    }
}

TEST_F(Multiband, LimiterBandHoldsItsCeiling)
{
    load([](EngineParams& r) {
        activate(r, 0, 1);
        MultibandBandParams& b = r.bands[0];
        b.limiterDrive = 2.f;  // ceiling at outputLevel / drive
        b.limiterThreshold = 1.f;
        b.limiterOutputLevel = 1.f;
        b.limiterReleaseMs = 50.f;
        b.limiterOff = 0;
    });
    const Samples out = run(sine(20000, 2, 440, 44100, 0.9f), 2);
    float peak = 0;
    for (size_t i = out.size() / 2; i < out.size(); ++i)
        peak = std::max(peak, std::fabs(out[i]));
    EXPECT_LE(peak, 0.5f + 1e-3f);
    EXPECT_GT(peak, 0.45f);
    EXPECT_NEAR(meter(17), 1.f / (2.f * 0.9f), 0.06f);
}

// Single-sample spikes of +20 to +100 dB over a bed, each a fall of the gain
// by as much: a band limiter holds its ceiling to rounding, with nothing
// after it to clamp an overshoot.
TEST_F(Multiband, LimiterBandHoldsItsCeilingThroughHugeSpikes)
{
    struct Case { float drive, threshold, output; int channels; };
    for (auto c : {Case{1.f, 0.5f, 0.5f, 2}, Case{2.f, 1.f, 1.f, 1}, Case{3.162278f, 0.031623f, 0.031623f, 2},
                   Case{1.f, 0.1f, 0.1f, 2}}) {
        SCOPED_TRACE(testing::Message() << "drive " << c.drive << ", threshold " << c.threshold << ", "
                                        << c.channels << " ch");
        load([&](EngineParams& r) {
            activate(r, 2, 1);
            MultibandBandParams& b = r.bands[2];
            b.limiterDrive = c.drive;
            b.limiterThreshold = c.threshold;
            b.limiterOutputLevel = c.output;
            b.limiterReleaseMs = 5.f;
            b.limiterOff = 0;
        });
        const float ceiling = c.output / c.drive;
        Samples in = noise(100000, c.channels, 5, 0.3f);
        std::mt19937 rng(9);
        std::uniform_int_distribution<int> gap(1, 150);
        std::uniform_real_distribution<float> exponent(1.f, 5.f);
        for (int frame = 50; frame < 100000; frame += gap(rng)) {
            const float size = std::pow(10.f, exponent(rng));  // +20..+100 dB
            in[static_cast<size_t>(frame * c.channels + frame % c.channels)] = frame % 2 ? -size : size;
        }
        const Samples out = run(in, c.channels);
        float peak = 0;
        for (float v : out)
            peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, ceiling * (1.f + 1e-5f));
        EXPECT_GT(peak, 0.9f * ceiling);
    }
}

TEST_F(Multiband, ClipperBandFollowsItsLaw)
{
    struct Case { int soft; float drive; float outputGain; float in; float out; };
    for (auto c : {Case{0, 2.f, 0.5f, 0.8f, 0.5f}, Case{0, 2.f, 0.5f, 0.25f, 0.25f},
                   Case{0, 1.f, 1.f, -3.f, -1.f}, Case{1, 1.f, 1.f, 0.5f, 0.5025f},
                   Case{1, 1.f, 1.f, 2.5f, 1.f}}) {
        SCOPED_TRACE(testing::Message() << "soft " << c.soft << " in " << c.in);
        load([&](EngineParams& r) {
            activate(r, 1, 2);
            r.bands[1].clipperSoft = c.soft;
            r.bands[1].clipperDrive = c.drive;
            r.bands[1].clipperOutputGain = c.outputGain;
        });
        const Samples out = run(Samples(200, c.in), 1);
        EXPECT_EQ(out[kDelay - 1], 0.f);
        EXPECT_NEAR(out[kDelay], c.out, 1e-3);
        EXPECT_EQ(meter(18), 1.f);
    }
}

// A limiter band is 64 frames late whether its limiter runs (the lookahead)
// or not (the alignment ring), so the bands always sum in time: a limiter
// band and a plain band, neither filtered, give the input delayed by 64
// frames, scaled by their gains.
TEST_F(Multiband, LimiterBandStaysInLineWithItsLimiterOnOrOff)
{
    for (int limiterOff : {0, 1}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "limiter off " << limiterOff << ", " << channels << " ch");
            load([&](EngineParams& r) {
                activate(r, 0, 1);
                r.bands[0].limiterDrive = r.bands[0].limiterThreshold = r.bands[0].limiterOutputLevel = 1.f;
                r.bands[0].limiterOff = limiterOff;
                activate(r, 1, 3);
                r.bands[1].plainGain = 0.5f;
            });
            const Samples in = noise(1000, channels, 3, 0.4f);
            const Samples out = run(in, channels);
            const size_t lag = static_cast<size_t>(kDelay * channels);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], i < lag ? 0.f : 1.5f * in[i - lag], 1e-5) << "at " << i;
        }
    }
}

// The latency is the 64-frame alignment while any band is active, a limiter
// band with its limiter off too; only a module that is off, or has no active
// band, delays nothing.
TEST_F(Multiband, LatencyIsTheAlignmentWhileABandIsActive)
{
    struct Case { const char* what; Edit edit; int latency; };
    const Case cases[] = {
        {"no active band", [](EngineParams&) {}, 0},
        {"a plain band", [](EngineParams& r) { activate(r, 2, 3); }, kDelay},
        {"a limiter band", [](EngineParams& r) { activate(r, 0, 1); }, kDelay},
        {"a limiter band, limiter off", [](EngineParams& r) { activate(r, 0, 1); r.bands[0].limiterOff = 1; }, kDelay},
        {"limiter off beside a compressor",
         [](EngineParams& r) {
             activate(r, 0, 1);
             r.bands[0].limiterOff = 1;
             activate(r, 1, 0);
         },
         kDelay},
        {"an unknown type", [](EngineParams& r) { activate(r, 4, 9); }, kDelay},
        {"module off", [](EngineParams& r) { activate(r, 2, 3); r.multibandGlobal.off = 1; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.edit);
        EXPECT_EQ(multiband_latency_frames(kSlot), c.latency);
    }
    EXPECT_EQ(multiband_latency_frames(-1), 0);
    EXPECT_EQ(multiband_latency_frames(kMaxInstances), 0);
}

// A band that comes back (on its own, with the whole module or with its
// limiter), or changes how it is aligned, starts from silence instead of
// replaying what its delay line held when it was last used.
TEST_F(Multiband, ReturningBandDoesNotReplayStaleAudio)
{
    struct Case { const char* what; int type; Edit leave; Edit back; };
    const Edit stay = [](EngineParams&) {};
    const std::vector<Case> cases = {
        {"band back on", 3, [](EngineParams& r) { r.bands[1].off = 1; }, [](EngineParams& r) { r.bands[1].off = 0; }},
        {"other type", 3, stay, [](EngineParams& r) { r.bands[1].type = 2; }},
        {"module back on", 3, [](EngineParams& r) { r.multibandGlobal.off = 1; },
         [](EngineParams& r) { r.multibandGlobal.off = 0; }},
        {"limiter back on", 1, [](EngineParams& r) { r.bands[1].limiterOff = 1; },
         [](EngineParams& r) { r.bands[1].limiterOff = 0; }},
        // Every band of the first lane group a running limiter, so the ring
        // is not fed, until band 1's limiter goes off and it is aligned by
        // the ring again.
        {"limiter off again", 1,
         [](EngineParams& r) {
             for (int b = 0; b < 4; ++b) r.bands[b].type = 1;
         },
         [](EngineParams& r) { r.bands[1].limiterOff = 1; }},
        // Every band of the first lane group a limiter: no band there waits
        // on the alignment until the limiter turns into a plain gain.
        {"limiter to plain gain", 1,
         [](EngineParams& r) {
             for (int b = 0; b < 4; ++b) r.bands[b].type = 1;
         },
         [](EngineParams& r) { r.bands[1].type = 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load([&](EngineParams& r) {
            activate(r, 1, c.type);
            r.bands[1].limiterDrive = r.bands[1].limiterThreshold = r.bands[1].limiterOutputLevel = 1.f;
            r.bands[1].limiterOff = 0;
        });
        run(noise(1000, 2, 5), 2);
        change(c.leave);
        run(noise(1000, 2, 6), 2);
        change(c.back);
        for (float v : run(Samples(2 * 200, 0.f), 2))
            ASSERT_EQ(v, 0.f);
    }
}

// A stretch of mono blocks feeds only channel 0's delay line; back in
// stereo, channel 1 must not replay what it held before the stretch.
TEST_F(Multiband, StereoAfterMonoDoesNotReplayStaleAudio)
{
    for (int type : {3, 1}) {
        SCOPED_TRACE(type);
        load([&](EngineParams& r) {
            activate(r, 1, type);
            r.bands[1].limiterDrive = r.bands[1].limiterThreshold = r.bands[1].limiterOutputLevel = 1.f;
            r.bands[1].limiterOff = 0;
        });
        run(noise(1000, 2, 5), 2);
        run(noise(1000, 1, 6), 1);
        const Samples out = run(Samples(2 * 200, 0.f), 2);
        for (size_t i = 1; i < out.size(); i += 2)
            ASSERT_EQ(out[i], 0.f) << "frame " << i / 2;
    }
}

// ---- bass harmonics --------------------------------------------------------------

TEST_F(Multiband, HarmonicsAddOvertonesAndTrackTheBass)
{
    auto setUp = [](int harmonicsOff, float maxGain) {
        return [=](EngineParams& r) {
            activate(r, 0, 3);
            r.bands[0].lowerCrossoverHz = 20.f;
            MultibandGlobalParams& g = r.multibandGlobal;
            g.harmonicsOff = harmonicsOff;
            g.harmonicsToBand0 = 1;
            g.harmonicsMix = 1.f;
            g.harmonicsDrive = 2.f;
            g.harmonicsTarget = 0.5f;
            g.harmonicsMaxGain = maxGain;
            g.harmonicsSpeed = 50;
            g.harmonicsLowPassHz = 150.f;
            g.harmonicsLowPassQ = 0.707f;
        };
    };
    const Samples in = sine(2 * 44100, 2, 50, 44100, 0.05f);
    auto secondHarmonic = [&](const Samples& out) {
        Samples left;  // the last second: fifty whole periods
        for (size_t i = 44100 * 2; i < out.size(); i += 2)
            left.push_back(out[i]);
        return magnitudeAt(left, 100, 44100) / magnitudeAt(left, 50, 44100);
    };

    load(setUp(1, 4.f));
    const double without = secondHarmonic(run(in, 2));
    EXPECT_EQ(meter(4), 1.f);

    load(setUp(0, 4.f));
    const double with = secondHarmonic(run(in, 2));
    EXPECT_GT(meter(4), 1.5f);  // a quiet bass is tracked up toward the target
    EXPECT_LE(meter(4), state().harmonics.maxGain);
    EXPECT_LT(without, 1e-4);
    EXPECT_GT(with, 0.01);

    load(setUp(0, 1.f));
    run(in, 2);
    EXPECT_EQ(meter(4), 1.f);  // a ceiling of exactly 1 switches the tracking off
}

// The tracking moves before every frame at the pace its factors set per 512
// frames: in silence it rises by 1.0018 + 0.5 s (s = speed x 0.0004) up to
// its ceiling, over the target it falls by 0.9999 - 1.5 s down to 1, and a
// steady level holds it within a step of target / level; cut into any runs,
// it moves the same way.
TEST(HarmonicsTracking, MovesEveryFrameAtThePaceOfItsFactors)
{
    struct Case {
        const char* what;
        float level;  // |h| of every frame
        int speed;
        double startGain;
        int frames;
        double expected;  // the tracking gain after the frames
        double tolerance;
    };
    // The factors per 512 frames, as single-precision values.
    auto up = [](int speed) { return static_cast<double>(1.0018f + 0.5f * (static_cast<float>(speed) * 0.0004f)); };
    const double up50 = up(50), up30 = up(30);
    const double down50 = static_cast<double>(0.9999f - 1.5f * (50.f * 0.0004f));
    const Case cases[] = {
        {"silence rises", 0.f, 50, 1.0, 512, up50, 1e-9},
        {"silence rises, slower", 0.f, 30, 1.0, 3 * 512, up30 * up30 * up30, 1e-9},
        {"silence stops at the ceiling", 0.f, 50, 1.0, 130 * 512, 4.0, 0.0},
        {"loud falls", 2.f, 50, 4.0, 2 * 512, 4.0 * down50 * down50, 1e-9},
        {"loud stops at 1", 2.f, 50, 1.2, 20 * 512, 1.0, 0.0},
        {"steady level", 0.05f, 50, 1.0, 100 * 512, 0.1 / 0.05, 1e-4},
    };
    // The window filled with the level first; then the tracking from the
    // start gain, in runs of `run` frames.
    auto track = [](const Case& c, int run) {
        HarmonicsParams hp{};
        hp.mix = hp.driveFactor = 1.f;
        hp.target = 0.1f;
        hp.maxGain = 4.f;
        harmonics_set_speed(hp, c.speed);
        harmonics_restart(hp);
        const Samples mono(static_cast<size_t>(c.frames), 0.f);
        Samples h(512, c.level);
        harmonics_process(hp, h.data(), mono.data(), 512);
        hp.gain = c.startGain;
        h.assign(static_cast<size_t>(c.frames), c.level);
        for (int at = 0; at < c.frames; at += run)
            harmonics_process(hp, h.data() + at, mono.data() + at, std::min(run, c.frames - at));
        EXPECT_EQ(hp.trackingGain, static_cast<float>(hp.gain));
        return hp.gain;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double gain = track(c, c.frames);
        EXPECT_NEAR(gain, c.expected, c.tolerance * c.expected);
        for (int run : {1, 7, 300})
            EXPECT_EQ(track(c, run), gain) << "runs of " << run;
    }
}

// 350 Hz with Q 0.1 (to three decimals) means "no low-pass": a treble tone
// then reaches the generator unfiltered and comes out louder.
TEST_F(Multiband, HarmonicsLowPassIsSkippedOnlyForItsMarkerSetting)
{
    struct Case { float hz; float q; bool skipped; };
    for (auto c : {Case{350.f, 0.1f, true}, Case{350.7f, 0.1004f, true}, Case{350.f, 0.0999f, false},
                   Case{351.f, 0.1f, false}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, Q " << c.q);
        load([&](EngineParams& r) {
            activate(r, 0, 3);
            r.bands[0].lowerCrossoverHz = 20.f;
            MultibandGlobalParams& g = r.multibandGlobal;
            g.harmonicsOff = 0;
            g.harmonicsToBand0 = 1;
            g.harmonicsMix = 1.f;
            g.harmonicsDrive = 1.f;
            g.harmonicsMaxGain = 1.f;
            g.harmonicsLowPassHz = c.hz;
            g.harmonicsLowPassQ = c.q;
        });
        const Samples out = run(sine(8192, 1, 8000, 44100, 0.2f), 1);
        float peak = 0;
        for (size_t i = 4096; i < out.size(); ++i)
            peak = std::max(peak, std::fabs(out[i]));
        if (c.skipped)
            EXPECT_GT(peak, 0.24f);
        else
            EXPECT_LT(peak, 0.21f);
    }
}

// ---- setters ---------------------------------------------------------------------

TEST_F(Multiband, SettersClampAndShareCrossovers)
{
    struct Case {
        const char* what;
        Edit edit;
        std::function<float(const MultibandState&)> read;
        float expected;
    };
    using S = const MultibandState&;
    const std::vector<Case> cases = {
        {"makeup 20", [](EngineParams& r) { r.bands[0].makeupGain = 20.f; },
         [](S s) { return s.bands[0].compressor.makeupTarget; }, 14.962357f},
        {"threshold 0", [](EngineParams& r) { r.bands[1].threshold = 0.f; },
         [](S s) { return s.bands[1].compressor.threshold; }, 0.0025117f},
        {"threshold 3", [](EngineParams& r) { r.bands[1].threshold = 3.f; },
         [](S s) { return s.bands[1].compressor.detectorScale; }, 1.f},
        {"attack 150", [](EngineParams& r) { r.bands[2].attackMs = 150.f; },
         [](S s) { return s.bands[2].compressor.attackMs; }, 99.f},
        {"release 5000", [](EngineParams& r) { r.bands[2].releaseMs = 5000.f; },
         [](S s) { return s.bands[2].compressor.releaseMs; }, 4000.f},
        {"ratio 4:1 uses the 6:1 table", [](EngineParams& r) { r.bands[0].ratioInverse = 0.25f; },
         [](S s) { return s.bands[0].compressor.curve == compressorCurves[3] ? s.bands[0].compressor.ratio : -1.f; },
         4.f},
        {"ratio 10:1 limits", [](EngineParams& r) { r.bands[0].ratioInverse = 0.1f; },
         [](S s) { return s.bands[0].compressor.ratio; }, 999.f},
        {"limiter drive 5", [](EngineParams& r) { r.bands[3].limiterDrive = 5.f; },
         [](S s) { return s.bands[3].limiter.drive; }, 3.162278f},
        {"limiter threshold 0", [](EngineParams& r) { r.bands[3].limiterThreshold = 0.f; },
         [](S s) { return s.bands[3].limiter.threshold; }, 0.031623f},
        {"limiter release 0", [](EngineParams& r) { r.bands[3].limiterReleaseMs = 0.f; },
         [](S s) { return s.bands[3].limiter.releaseMs; }, 1.f},
        {"allpass Q 0", [](EngineParams& r) { r.multibandGlobal.allpassQ = 0.f; },
         [](S s) { return s.bands[4].allpass[3].q; }, 0.1f},
        {"allpass Q 20", [](EngineParams& r) { r.multibandGlobal.allpassQ = 20.f; },
         [](S s) { return s.bands[0].allpass[0].q; }, 8.f},
        {"delay 20 ms", [](EngineParams& r) { r.multibandGlobal.delayMs = 20.f; },
         [](S s) { return s.delayMs; }, 10.f},
        {"drive 0.5", [](EngineParams& r) { r.multibandGlobal.harmonicsDrive = 0.5f; },
         [](S s) { return s.harmonics.driveFactor; }, 2.f},
        {"drive 2", [](EngineParams& r) { r.multibandGlobal.harmonicsDrive = 2.f; },
         [](S s) { return s.harmonics.driveFactor; }, 2.f},
        {"lower crossover 10 Hz: high-pass", [](EngineParams& r) { r.bands[0].lowerCrossoverHz = 10.f; },
         [](S s) { return float(s.bands[0].highPass2.frequency); }, 20.f},
        {"lower crossover 10 Hz: final high-pass", [](EngineParams& r) { r.bands[0].lowerCrossoverHz = 10.f; },
         [](S s) { return float(s.finalHighPass.frequency); }, 20.f},
        {"lower crossover 10 Hz: allpass", [](EngineParams& r) { r.bands[0].lowerCrossoverHz = 10.f; },
         [](S s) { return float(s.bands[3].allpass[0].frequency); }, 28.f},
        {"band 1 upper 300 designs stage 2 everywhere", [](EngineParams& r) { r.bands[1].upperCrossoverHz = 300.f; },
         [](S s) { return float(s.bands[4].allpass[2].frequency); }, 300.f},
        {"band 2 lower 300 designs stage 2 everywhere", [](EngineParams& r) { r.bands[2].lowerCrossoverHz = 300.f; },
         [](S s) { return float(s.bands[0].allpass[2].frequency); }, 300.f},
        {"the crossover set last wins",
         [](EngineParams& r) { r.bands[1].upperCrossoverHz = 300.f; r.bands[2].lowerCrossoverHz = 310.f; },
         [](S s) { return float(s.bands[1].allpass[2].frequency); }, 310.f},
        {"upper crossover 30000 Hz", [](EngineParams& r) { r.bands[2].upperCrossoverHz = 30000.f; },
         [](S s) { return float(s.bands[2].lowPass2.frequency); }, 20000.f},
        {"topology of band 3 ignored", [](EngineParams& r) { r.bands[3].topology = 2; },
         [](S s) { return float(s.topology); }, 0.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(enginePresets[1]);
        change(c.edit);
        EXPECT_FLOAT_EQ(c.read(state()), c.expected);
    }
}

// A record's first field names the band it configures.
TEST_F(Multiband, BandRecordGoesToTheBandItNames)
{
    load(enginePresets[1]);
    const MultibandBandState before = state().bands[3];
    for (int number : {7, -1, 5}) {
        change([&](EngineParams& r) {
            r.bands[2].bandNumber = number;
            r.bands[2].plainGain = 0.25f;
            r.bands[2].type = 2;
        });
        EXPECT_EQ(std::memcmp(&before, &state().bands[3], sizeof before), 0) << number;
    }
    // Record 3 also names band 3, so record 2 is applied on its own.
    area().previous = area().params;
    area().params.bands[2].bandNumber = 3;
    area().params.bands[2].plainGain = 0.125f;
    multiband_set_band(kSlot, &area().params.bands[2]);
    EXPECT_EQ(state().bands[3].plainGain, 0.125f);
    EXPECT_EQ(state().bands[3].type, 2);
}

// Records from settings files and host chunks can hold anything; the module
// must neither crash nor emit NaN or inf.
TEST_F(Multiband, HostileRecordsKeepTheOutputFinite)
{
    std::vector<EngineParams> records;
    EngineParams nans = neutralRecord();
    for (MultibandBandParams& b : nans.bands) {
        const int number = b.bandNumber;
        std::memset(&b, 0xFF, sizeof b);  // every field NaN (or -1)
        b.bandNumber = number;
        b.off = 0;
    }
    std::memset(&nans.multibandGlobal, 0xFF, sizeof nans.multibandGlobal);
    nans.multibandGlobal.off = 0;
    nans.multibandGlobal.harmonicsOff = 0;
    records.push_back(nans);
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        EngineParams r = neutralRecord();
        auto* bytes = reinterpret_cast<uint8_t*>(&r.bands[0]);
        for (size_t i = 0; i < sizeof r.bands + sizeof r.multibandGlobal; ++i)
            bytes[i] = static_cast<uint8_t>(rng());
        for (int b = 0; b < 5; ++b) {
            if (seed % 3 != 0)
                r.bands[b].bandNumber = b;  // mostly valid bands, so the garbage is applied
            r.bands[b].off = 0;
        }
        r.multibandGlobal.off = 0;
        r.multibandGlobal.harmonicsOff = static_cast<int32_t>(seed % 2);
        records.push_back(r);
    }
    for (size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE(k);
        for (int rate : {44100, 8000}) {
            load(records[k], rate);
            for (int channels : {2, 1}) {
                const Samples out = run(noise(5000, channels, 9, 1.f), channels);
                for (float v : out)
                    ASSERT_TRUE(std::isfinite(v));
                for (int i = 15; i < 27; ++i)
                    ASSERT_TRUE(std::isfinite(meter(i))) << "meter " << i;
            }
        }
    }
}

TEST_F(Multiband, OutOfRangeSlotsAndBandsAreIgnored)
{
    Samples block = noise(64, 2, 1);
    const Samples copy = block;
    multiband_process(-1, block.data(), nullptr, 64, 2);
    multiband_process(kMaxInstances, block.data(), nullptr, 64, 2);
    EXPECT_EQ(block, copy);
    EXPECT_EQ(multiband_state(kMaxInstances), nullptr);
    load(enginePresets[1]);
    // The state holds the work buffers: too big for the stack.
    const auto before = std::make_unique<MultibandState>(state());
    multiband_design_allpass(kSlot, 5, 0, 100);
    multiband_design_allpass(kSlot, 0, 5, 100);
    multiband_set_allpass_q(kSlot, -1, 0, 2.f);
    multiband_set_band_threshold(kSlot, 9, 0.5f);
    multiband_set_lower_crossover(kSlot, -3, 500);
    multiband_set_allpass_enables(kSlot, 5, 31);
    EXPECT_EQ(std::memcmp(&before->bands, &state().bands, sizeof before->bands), 0);
}

}  // namespace
