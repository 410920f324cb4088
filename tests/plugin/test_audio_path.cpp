// processBlock: the three layouts, host blocks of any size in engine chunks of
// at most 2048 frames, the meters and the host's bypass.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "PluginProcessor.h"
#include "TestFolders.h"
#include "TestLayouts.h"
#include "control.h"
#include "instances.h"

namespace
{
// Every engine chunk ticks the countdown, and countChunk is stored as its action; the tests expect
// the counter to stay at zero, so the action must never fire during a block.
int chunksCounted = 0;
void countChunk() { ++chunksCounted; }

// A processor whose engine record switches every module off and holds the
// input gain at exactly 0.5, so each processed sample is the input halved
// (exact in float) and anything else shows a misplaced or skipped chunk.
class AudioPath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = std::make_unique<QuorvaneXarAudioProcessor>();
        // The remaining setup reads the engine slot and record, so it stops here if the processor
        // has no engine instance.
        ASSERT_TRUE (processor->hasEngineInstance());
        slot = processor->getEngineSlot();
        useLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());

        // The live record is copied, edited and written back whole through engine_set_params,
        // rather than changed field by field in place.
        EngineParams record = *processor->engineHandle->params;
        record.header.bypass = 0;
        // The 0.5 gain makes every expected output sample the input times 0.5, which is exact in
        // float, so the checks can use exact equality.
        record.input = InputParams { 0.5f, 20.0f, 1, 0 };
        record.output.off = record.qagc.off = record.eq.off = record.noisegate.off = 1;
        record.sw.bypass = 1;
        for (auto& band : record.bands)
            band.off = 1;
        record.multibandGlobal.off = record.outputcomp.off = record.karaoke.off = 1;
        record.outputcomp.outputGain = 1.0f; // applies even while the module is off
        record.fbx.off = record.pitch.off = record.v3d.off = 1;
        engine_set_params (processor->engineHandle.address(), &record);

        // 16384 frames: the input gain ramp has landed on 0.5.
        juce::AudioBuffer<float> settle (2, 32 * 512);
        settle.clear();
        // This runs the 16384 silent frames through the 512-frame block size prepared by
        // useLayout.
        process (settle);
    }

    void TearDown() override
    {
        // The countdown and its action are globals, so they are cleared here and no setting
        // carries over into the next test.
        pendingAction.store (nullptr);
        pendingCountdown.store (0);
        processor.reset();
    }

    void useLayout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        ASSERT_TRUE (processor->setBusesLayout (layoutOf (in, out)));
        // Each layout change is followed by prepareToPlay at 48 kHz with 512-frame blocks.
        processor->prepareToPlay (48000.0, 512);
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
    }

    static juce::AudioBuffer<float> signal (int channels, int frames)
    {
        juce::AudioBuffer<float> buffer (channels, frames);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (c, i, std::sin (0.01f * (float) i * (float) (c + 1) + (float) c) * 0.8f);
        return buffer;
    }

    static void expectHalved (const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out, int channels)
    {
        // ASSERT_EQ stops at the first wrong sample, naming its channel and frame instead of
        // flooding the log.
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < in.getNumSamples(); ++i)
                ASSERT_EQ (out.getSample (c, i), in.getSample (c, i) * 0.5f) << "channel " << c << " frame " << i;
    }

    float level (int i) const { return processor->meterLevels[(size_t) i].load(); }
    // Tests write this per-slot meter area directly, then call processBlock to see which values
    // reach meterLevels.
    EngineMeters& engineMeters() { return instance_area (slot).meters; }

    ScopedDocumentsFolder documents;
    std::unique_ptr<QuorvaneXarAudioProcessor> processor;
    int slot = -1;
};
} // namespace

TEST_F (AudioPath, StereoBlocksOfAnySizeGoThroughInChunks)
{
    struct Case { int frames; int chunks; int lastChunk; };
    // The last chunk is the remainder after full 2048-frame chunks: 5000 = 2*2048 + 904 gives 3
    // chunks, 20000 = 9*2048 + 1568 gives 10, and 2049 gives a second chunk of 1 frame.
    for (auto c : { Case { 1, 1, 1 }, Case { 64, 1, 64 }, Case { 2048, 1, 2048 }, Case { 2049, 2, 1 },
                    Case { 5000, 3, 904 }, Case { 20000, 10, 1568 } })
    {
        SCOPED_TRACE (c.frames);
        // Every engine chunk counts the engine-wide countdown down by one.
        chunksCounted = 0;
        // The countdown starts one above the expected chunk count, so exactly c.chunks chunks
        // leave it at 1; one extra chunk would take it to 0.
        pendingCountdown.store (c.chunks + 1);
        pendingAction.store (countChunk);
        const auto input = signal (2, c.frames);
        auto buffer = input;
        process (buffer);
        expectHalved (input, buffer, 2);
        EXPECT_EQ (pendingCountdown.load(), 1);
        EXPECT_EQ (chunksCounted, 0);
        // lastFrames holds the size of the final engine chunk, which shows how the block was
        // split.
        EXPECT_EQ (instance_control (slot).lastFrames, c.lastChunk);
    }
}

TEST_F (AudioPath, MonoInMonoOutRunsTheEngineOnOneChannel)
{
    useLayout (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono());
    const auto input = signal (1, 4500);
    auto buffer = input;
    process (buffer);
    expectHalved (input, buffer, 1);
    // 4500 frames split into 2048, 2048 and 404.
    EXPECT_EQ (instance_control (slot).lastFrames, 4500 - 2 * 2048);
    // With one channel, the second-channel meter slots 5 and 6 repeat the first channel's slots 0
    // and 1, and slot 1 reads half of slot 0 because of the 0.5 gain.
    EXPECT_EQ (level (5), level (0));
    EXPECT_EQ (level (6), level (1));
    EXPECT_GT (level (0), 0.0f);
    EXPECT_FLOAT_EQ (level (1), level (0) * 0.5f);
}

TEST_F (AudioPath, MonoInStereoOutFeedsTheInputToBothChannels)
{
    useLayout (juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo());
    const auto mono = signal (1, 3000);
    juce::AudioBuffer<float> buffer (2, 3000);
    buffer.clear();
    buffer.copyFrom (0, 0, mono, 0, 0, 3000);
    // Channel 1 gets nine times the input, and the check below shows that content was overwritten,
    // not mixed in.
    buffer.addFrom (1, 0, mono, 0, 0, 3000, 9.0f);  // whatever sits in the output channel is replaced
    process (buffer);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ (buffer.getSample (c, i), mono.getSample (0, i) * 0.5f);
    EXPECT_EQ (level (5), level (0));
}

TEST_F (AudioPath, ZeroSampleBlockSkipsTheEngineButRefreshesTheMeters)
{
    chunksCounted = 0;
    pendingCountdown.store (1);
    pendingAction.store (countChunk);
    // The value 77 is a marker: if it survives, the engine did not process any chunk.
    instance_control (slot).lastFrames = 77;
    engineMeters().values[0] = 0.25f;
    engineMeters().values[3] = 0.125f;
    juce::AudioBuffer<float> empty (2, 0);
    process (empty);
    EXPECT_EQ (chunksCounted, 0);
    EXPECT_EQ (instance_control (slot).lastFrames, 77);
    EXPECT_EQ (level (0), 0.25f);
    EXPECT_EQ (level (6), 0.125f);
}

TEST_F (AudioPath, StereoMetersFollowTheEngine)
{
    auto buffer = signal (2, 1000);
    process (buffer);
    const float* m = engineMeters().values;
    // Each pair maps a meterLevels index to an engine meter index; levels 3 and 8 both read meter
    // 27, and levels 4 and 9 both read meter 4.
    const struct { int level; int meter; } pairs[] = { { 0, 0 }, { 5, 1 }, { 1, 2 }, { 6, 3 }, { 3, 27 },
                                                       { 8, 27 }, { 4, 4 }, { 9, 4 } };
    for (auto p : pairs)
        EXPECT_EQ (level (p.level), m[p.meter]) << "meterLevels[" << p.level << "]";
    EXPECT_NE (level (0), level (5));  // the two channels differ
}

TEST_F (AudioPath, MinimumGainTakesActiveBandsAndTheLeveller)
{
    struct Case { int activeBand; float bandGain; float levellerGain; float expected; };
    // The result is the smallest of the active band gains and the leveller gain, limited to 99,
    // and NaN values are skipped. For example, band 3 at 0.5 with the leveller at 0.8 gives 0.5,
    // and a leveller at 150 or NaN with no active band gives 99.
    for (auto c : { Case { -1, 0.3f, 1.0f, 1.0f }, Case { 3, 0.5f, 0.8f, 0.5f }, Case { 3, 0.9f, 0.8f, 0.8f },
                    Case { -1, 0.3f, 150.0f, 99.0f }, Case { -1, 0.3f, NAN, 99.0f }, Case { 0, NAN, 0.7f, 0.7f } })
    {
        SCOPED_TRACE (c.expected);
        for (int b = 0; b < 5; ++b)
        {
            processor->engineHandle->params->bands[b].off = (b == c.activeBand) ? 0 : 1;
            engineMeters().values[17 + b] = c.bandGain;  // inactive bands must not count
        }
        engineMeters().values[7] = c.levellerGain;
        juce::AudioBuffer<float> empty (2, 0);
        // A zero-frame block is enough here, because the meters are refreshed even though the
        // engine does not run.
        process (empty);
        EXPECT_EQ (level (2), c.expected);
        EXPECT_EQ (level (7), c.expected);
    }
}

// Once its crossfade from processing is over, the host's bypass hands out
// the input placed on the outputs as processing places it (a mono input on
// both) and leaves the meters and the engine's chunk count alone.
TEST_F (AudioPath, HostBypassPlacesTheInputAsProcessingDoes)
{
    useLayout (juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo());
    juce::MidiBuffer midi;
    auto crossfade = signal (2, 2048);
    // This first 2048-frame bypassed block uses up the crossfade out of processing, so the block
    // checked below is bypass alone.
    processor->processBlockBypassed (crossfade, midi);
    auto buffer = signal (2, 700);
    const auto input = buffer;
    // Like 77 above, the value 55 is a marker that must survive if the engine is not run.
    instance_control (slot).lastFrames = 55;
    const float before = level (0);
    processor->processBlockBypassed (buffer, midi);
    for (int i = 0; i < 700; ++i)
    {
        ASSERT_EQ (buffer.getSample (0, i), input.getSample (0, i)) << "frame " << i;
        ASSERT_EQ (buffer.getSample (1, i), input.getSample (0, i)) << "frame " << i;
    }
    EXPECT_EQ (instance_control (slot).lastFrames, 55);
    EXPECT_EQ (level (0), before);
}

TEST (AudioPathMeters, StartAtNoGainReduction)
{
    ScopedDocumentsFolder documents;
    QuorvaneXarAudioProcessor processor;
    // Level slots start at 0, and the slots that read gain (2, 3, 4, 7, 8, 9) start at 1, meaning
    // no reduction.
    const float expected[10] = { 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f };
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ (processor.meterLevels[i].load(), expected[i]) << i;
}
