// The latency the processor reports to the host: the delay the engine's live
// record adds, as an impulse measures it, reported again after every change
// of record or rate, and kept by the engine's and the host's bypass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "PluginProcessor.h"
#include "TestFolders.h"
#include "TestLayouts.h"
#include "presets.h"
#include "primitives/dynamics.h"

namespace
{
constexpr int kImpulseAt = 1000;
constexpr int kRate = 48000;

class Latency : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = std::make_unique<QuorvaneXarAudioProcessor>();
        ASSERT_TRUE (processor->hasEngineInstance());
        processor->prepareToPlay (kRate, 512);
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
    }

    // Frames from an impulse to the first output sample that reaches a third
    // of the response's peak, per channel, after a second of silence has
    // drained what the record before left in the chain. The chain's filters
    // respond at once (their first sample is over 40 % of the peak), while
    // the spatial enhancer's FIR rings in before its main arrival (under 25 %),
    // so this is where the delays put the impulse either way.
    std::vector<int> measuredDelays (int channels)
    {
        juce::AudioBuffer<float> silence (channels, kRate);
        silence.clear();
        process (silence);

        juce::AudioBuffer<float> buffer (channels, 4096);
        buffer.clear();
        for (int c = 0; c < channels; ++c)
            buffer.setSample (c, kImpulseAt, 0.5f);
        process (buffer);

        std::vector<int> delays;
        for (int c = 0; c < channels; ++c)
        {
            const float threshold = buffer.getMagnitude (c, 0, buffer.getNumSamples()) / 3.0f;
            int onset = 0;
            while (onset < buffer.getNumSamples() && std::abs (buffer.getSample (c, onset)) < threshold)
                ++onset;
            delays.push_back (onset - kImpulseAt);
        }
        return delays;
    }

    // The delay the host compensates: the earliest channel's.
    int measuredDelay (int channels = 2)
    {
        const auto delays = measuredDelays (channels);
        return *std::min_element (delays.begin(), delays.end());
    }

    void restoreRecord (const EngineParams& record)
    {
        processor->setStateInformation (&record, static_cast<int> (sizeof record));
    }

    // Preset 0 with the modules that delay on purpose switched as asked.
    static EngineParams recordWith (bool multiband, bool outputCompressor)
    {
        EngineParams r = enginePresets[0];
        r.multibandGlobal.off = multiband ? 0 : 1;
        r.outputcomp.off = outputCompressor ? 0 : 1;
        return r;
    }

    ScopedDocumentsFolder documents;
    std::unique_ptr<QuorvaneXarAudioProcessor> processor;
};
} // namespace

TEST_F (Latency, EveryBuiltInProfileReportsTheDelayAnImpulseMeasures)
{
    for (int p = 0; p < kPresetCount; ++p)
    {
        SCOPED_TRACE (p);
        processor->selectBuiltInProfile (p);
        // 64 frames of multiband alignment and 64 in the output compressor,
        // and the main arrival of the spatial enhancer's FIR pair where a
        // profile runs it.
        const bool firMode = enginePresets[p].v3d.off == 0 && enginePresets[p].v3d.firSet != 0;
        EXPECT_EQ (processor->getLatencySamples() > 128, firMode);
        EXPECT_GE (processor->getLatencySamples(), 128);
        EXPECT_EQ (measuredDelay(), processor->getLatencySamples());
    }
}

TEST_F (Latency, FollowsTheModulesThatDelay)
{
    struct Case
    {
        const char* what;
        EngineParams record;
        int latency;
    };
    EngineParams limiterOff = recordWith (false, true);
    limiterOff.outputcomp.mode = 1;
    limiterOff.outputcomp.limiterOff = 1;
    EngineParams fixedGain = recordWith (false, true);
    fixedGain.outputcomp.mode = 3;
    // Output-stage delays that differ: what both channels share is reported.
    EngineParams outputDelays = recordWith (false, false);
    outputDelays.output.delayMs[0] = 2.0f;
    outputDelays.output.delayMs[1] = 1.0f;
    EngineParams outputStageOff = outputDelays;
    outputStageOff.output.off = 1;
    EngineParams everything = recordWith (true, true);
    everything.output.delayMs[0] = everything.output.delayMs[1] = 1.0f;

    const Case cases[] = {
        { "both delaying modules off", recordWith (false, false), 0 },
        { "multiband only", recordWith (true, false), 64 },
        { "output compressor only", recordWith (false, true), 64 },
        { "limiter mode with its limiter off", limiterOff, 0 },
        { "fixed-gain mode", fixedGain, 64 },
        { "output stage 2 ms and 1 ms", outputDelays, 48 },
        { "output stage off", outputStageOff, 0 },
        { "all three", everything, 176 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        restoreRecord (c.record);
        EXPECT_EQ (processor->getLatencySamples(), c.latency);
        EXPECT_EQ (measuredDelay(), c.latency);
    }

    // The later channel keeps the offset the record asks for.
    restoreRecord (outputDelays);
    EXPECT_EQ (measuredDelays (2), (std::vector<int> { 96, 48 }));
}

TEST_F (Latency, MonoLayoutReportsTheFirstChannelsDelay)
{
    EngineParams r = recordWith (true, false);
    r.output.delayMs[0] = 2.0f;
    r.output.delayMs[1] = 1.0f;
    restoreRecord (r);
    EXPECT_EQ (processor->getLatencySamples(), 64 + 48);

    ASSERT_TRUE (processor->setBusesLayout (layoutOf (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
    processor->prepareToPlay (kRate, 512);
    EXPECT_EQ (processor->getLatencySamples(), 64 + 96);
    EXPECT_EQ (measuredDelay (1), 64 + 96);
}

TEST_F (Latency, ReportedAgainAfterEveryChangeOfRecordOrRate)
{
    processor->selectBuiltInProfile (3);
    EXPECT_EQ (processor->getLatencySamples(), 128);

    restoreRecord (recordWith (false, false));
    EXPECT_EQ (processor->getLatencySamples(), 0) << "a restored record";

    EngineParams refused = recordWith (true, true);
    refused.eq.off = 2;
    restoreRecord (refused);
    EXPECT_EQ (processor->getLatencySamples(), 0) << "a refused record changes nothing";

    processor->selectBuiltInProfile (0);
    EXPECT_EQ (processor->getLatencySamples(), 128) << "a built-in profile (and Reset, which loads one)";

    // A settings file named by the state, holding a record without delays.
    const auto file = documents.makerFolder().getChildFile ("bank.qtmf");
    const EngineParams undelayed = recordWith (false, false);
    file.replaceWithData (&undelayed, sizeof undelayed);
    processor->userProfilePath = file.getFullPathName();
    processor->loadUserProfile (0);
    EXPECT_EQ (processor->getLatencySamples(), 0) << "a settings-file record";

    // The output stage keeps its delays in milliseconds: a new rate, a new count.
    EngineParams delayed = recordWith (false, false);
    delayed.output.delayMs[0] = delayed.output.delayMs[1] = 1.0f;
    restoreRecord (delayed);
    EXPECT_EQ (processor->getLatencySamples(), 48);
    processor->prepareToPlay (96000.0, 512);
    EXPECT_EQ (processor->getLatencySamples(), 96);

    // A new processor in a slot that delays reports it before any call.
    auto second = std::make_unique<QuorvaneXarAudioProcessor>();
    ASSERT_TRUE (second->hasEngineInstance());
    EXPECT_EQ (second->getLatencySamples(), 128);
}

// No parameter reaches what sets the delay (a module's on/off word or mode,
// the output stage's delays), the engine's own switch included.
TEST_F (Latency, NoParameterChangesIt)
{
    processor->selectBuiltInProfile (0);
    for (const char* id : ParameterIds::all)
    {
        auto* parameter = processor->valueTreeState->getParameter (id);
        for (float v : { 1.0f, 0.0f })
        {
            SCOPED_TRACE (juce::String (id) + " at " + juce::String (v));
            parameter->setValueNotifyingHost (v);
            EXPECT_EQ (processor->getLatencySamples(), 128);
            EXPECT_EQ (measuredDelay(), 128);
        }
    }
}

// Switching the engine off, or the host bypassing the plug-in, hands out the
// dry input as late as the processed audio: once the switch's crossfade is
// over, a continuous signal carries on exactly delayed by the latency, on
// the outputs where processing puts it (a mono input on both).
TEST_F (Latency, BothBypassPathsKeepTheLatency)
{
    const int crossfade = (int) std::lround (kCrossfadeMs * kRate / 1000.0f);
    processor->selectBuiltInProfile (0);
    const int latency = processor->getLatencySamples();
    ASSERT_EQ (latency, 128);

    struct Case
    {
        const char* what;
        bool hostBypass;
        int blockFrames;
        bool monoInput = false;
    };
    for (const auto& c : { Case { "engine switched off", false, 512 }, Case { "host bypass", true, 512 },
                           Case { "engine switched off, odd blocks", false, 100 },
                           Case { "host bypass, long blocks", true, 3000 },
                           Case { "host bypass, mono input", true, 512, true } })
    {
        SCOPED_TRACE (c.what);
        const auto in = c.monoInput ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        ASSERT_TRUE (processor->setBusesLayout (layoutOf (in, juce::AudioChannelSet::stereo())));
        processor->prepareToPlay (kRate, c.blockFrames);
        processor->valueTreeState->getParameter ("XarBypassed")->setValueNotifyingHost (0.0f);
        const int frames = 16 * c.blockFrames;
        juce::AudioBuffer<float> input (2, frames);
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                input.setSample (ch, i, ch == 1 && c.monoInput ? 0.0f : 0.4f * std::sin (0.02f * (float) i + (float) ch));

        juce::AudioBuffer<float> output (input);
        juce::MidiBuffer midi;
        for (int start = 0; start < frames; start += c.blockFrames)
        {
            const bool bypassed = start >= frames / 2;
            if (bypassed && ! c.hostBypass)
                processor->valueTreeState->getParameter ("XarBypassed")->setValueNotifyingHost (1.0f);
            juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, start, c.blockFrames);
            if (bypassed && c.hostBypass)
                processor->processBlockBypassed (block, midi);
            else
                processor->processBlock (block, midi);
        }

        for (int i = frames / 2 + crossfade; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (output.getSample (ch, i), input.getSample (c.monoInput ? 0 : ch, i - latency))
                    << "frame " << i << " channel " << ch;
        EXPECT_EQ (processor->getLatencySamples(), latency);
    }
}
