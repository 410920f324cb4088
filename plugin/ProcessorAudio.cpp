// QuorvaneXarAudioProcessor: the audio block and the meters.
//
// processBlock runs on the host's audio thread, inside the processor's
// callback lock that the VST2 wrapper holds around every process call; every
// control-side engine change takes the same lock, so the engine never sees a
// half-applied record. Nothing here allocates, locks or logs: the stereo
// scratch buffer is a member of fixed size and host blocks of any length go
// through the engine in chunks of at most kMaxChunkFrames.
//
// Host bypass (processBlockBypassed): the engine hands out its dry line,
// delayed by its latency and placed on the outputs as processing places it;
// it crossfades into and out of the bypass as it does for its own switch.
#include "PluginProcessor.h"

#include <algorithm>

namespace
{
constexpr int kBandCount = 5;
// The gain-reduction meter reads this when no band and no leveller reduce
// the gain (it is the largest value the meter reports).
constexpr float kNoGainReduction = 99.0f;

// EngineMeters indexes read here.
constexpr int kInputPeakMeter = 0;
constexpr int kOutputPeakMeter = 2;
constexpr int kHarmonicsGainMeter = 4;
constexpr int kLevellerGainMeter = 7;
constexpr int kBandGainMeter = 17;
constexpr int kWidenerGainMeter = 27;

// meterLevels: five values for the left channel, then the same five for the right.
enum MeterLevel
{
    inputPeakLevel = 0,
    outputPeakLevel = 1,
    minimumGainLevel = 2,
    widenerGainLevel = 3,
    harmonicsGainLevel = 4,
    rightChannelOffset = 5
};

void storeMeter (std::atomic<float>& level, float value)
{
    level.store (value, std::memory_order_relaxed);
}

void processChunk (EngineHandle** handle, float* samples, int frames, int channels)
{
    engine_process_block (handle, samples, nullptr, frames, channels);
}

// Plain loops rather than juce::AudioData's converters: those move one
// sample at a time through their format classes, which at small host blocks
// costs as much as a filter section; these compile to vector shuffles.
void interleaveStereo (const float* left, const float* right, float* frames, int count)
{
    for (int i = 0; i < count; ++i)
    {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
}

void deinterleaveStereo (const float* frames, float* left, float* right, int count)
{
    for (int i = 0; i < count; ++i)
    {
        left[i] = frames[2 * i];
        right[i] = frames[2 * i + 1];
    }
}
} // namespace

void QuorvaneXarAudioProcessor::resetMeterLevels()
{
    for (int side = 0; side <= rightChannelOffset; side += rightChannelOffset)
    {
        storeMeter (meterLevels[inputPeakLevel + side], 0.0f);
        storeMeter (meterLevels[outputPeakLevel + side], 0.0f);
        storeMeter (meterLevels[minimumGainLevel + side], 1.0f);
        storeMeter (meterLevels[widenerGainLevel + side], 1.0f);
        storeMeter (meterLevels[harmonicsGainLevel + side], 1.0f);
    }
}

void QuorvaneXarAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    applyPendingParameterChanges();
    // Set once for the whole block: the engine's own guard then finds the
    // modes set and leaves the control register alone for every chunk.
    juce::ScopedNoDenormals noDenormals;
    updateMeters (processThroughEngine (buffer, processChunk));
}

// The host's bypass keeps the latency the host was told of: the input comes
// back as late as processed audio would, so bypassing never moves the track
// in time, and a mono input feeds both outputs as it does when processed.
// The meters stay as they were.
void QuorvaneXarAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    applyPendingParameterChanges();
    juce::ScopedNoDenormals noDenormals;
    processThroughEngine (buffer, engine_process_bypassed);
}

bool QuorvaneXarAudioProcessor::processThroughEngine (juce::AudioBuffer<float>& buffer, EngineChunkCall call)
{
    const int ins = getTotalNumInputChannels();
    const int outs = getTotalNumOutputChannels();
    const int frames = buffer.getNumSamples();

    if (ins == 1 && outs == 1)
    {
        processMonoInPlace (buffer, frames, call);
        return true;
    }

    if (buffer.getNumChannels() >= 2)
    {
        if (ins == 1 && outs == 2 && frames > 0)
            buffer.copyFrom (1, 0, buffer, 0, 0, frames);
        processStereoInChunks (buffer, frames, call);
    }
    return false;
}

void QuorvaneXarAudioProcessor::processMonoInPlace (juce::AudioBuffer<float>& buffer, int frames,
                                                    EngineChunkCall call)
{
    if (buffer.getNumChannels() < 1)
        return;
    float* samples = buffer.getWritePointer (0);
    for (int done = 0; done < frames;)
    {
        const int chunk = std::min (frames - done, kMaxChunkFrames);
        call (engineHandle.address(), samples + done, chunk, 1);
        done += chunk;
    }
}

void QuorvaneXarAudioProcessor::processStereoInChunks (juce::AudioBuffer<float>& buffer, int frames,
                                                       EngineChunkCall call)
{
    for (int done = 0; done < frames;)
    {
        const int chunk = std::min (frames - done, kMaxChunkFrames);
        interleaveStereo (buffer.getReadPointer (0, done), buffer.getReadPointer (1, done), interleavedScratch.data(), chunk);
        call (engineHandle.address(), interleavedScratch.data(), chunk, 2);
        deinterleaveStereo (interleavedScratch.data(), buffer.getWritePointer (0, done), buffer.getWritePointer (1, done), chunk);
        done += chunk;
    }
}

void QuorvaneXarAudioProcessor::updateMeters (bool monoLayout)
{
    const EngineHandle* handle = engineHandle.get();
    if (handle == nullptr || handle->params == nullptr || engineMeters == nullptr)
        return; // no engine instance: the meters keep their initial values

    const float* m = engineMeters->values;
    const int right = monoLayout ? 0 : 1;

    storeMeter (meterLevels[inputPeakLevel], m[kInputPeakMeter]);
    storeMeter (meterLevels[inputPeakLevel + rightChannelOffset], m[kInputPeakMeter + right]);
    storeMeter (meterLevels[outputPeakLevel], m[kOutputPeakMeter]);
    storeMeter (meterLevels[outputPeakLevel + rightChannelOffset], m[kOutputPeakMeter + right]);

    // Strict comparisons: an equal value changes nothing and a NaN never wins.
    float minimumGain = kNoGainReduction;
    for (int band = 0; band < kBandCount; ++band)
        if (handle->params->bands[band].off == 0 && m[kBandGainMeter + band] < minimumGain)
            minimumGain = m[kBandGainMeter + band];
    if (m[kLevellerGainMeter] < minimumGain)
        minimumGain = m[kLevellerGainMeter];

    storeMeter (meterLevels[minimumGainLevel], minimumGain);
    storeMeter (meterLevels[minimumGainLevel + rightChannelOffset], minimumGain);
    storeMeter (meterLevels[widenerGainLevel], m[kWidenerGainMeter]);
    storeMeter (meterLevels[widenerGainLevel + rightChannelOffset], m[kWidenerGainMeter]);
    storeMeter (meterLevels[harmonicsGainLevel], m[kHarmonicsGainMeter]);
    storeMeter (meterLevels[harmonicsGainLevel + rightChannelOffset], m[kHarmonicsGainMeter]);
}
