// The seven host parameters and their mapping to and from the engine record.
//
// parameterChanged runs on whichever thread changed the parameter (a host
// thread, often the host's audio thread, or the message thread for the editor
// and syncParametersFromEngine). It never waits for a lock: it posts the
// value to pendingParameters and applies what is pending only when the
// callback lock is free at once. Otherwise the lock's holder applies it: the
// next block does, and so does every control-side engine change before its
// own, so changes reach the record in the order they were made.
// syncParametersFromEngine reads under the callback lock and writes each
// parameter with no lock held, because the write calls parameterChanged (and
// the host) on the same thread.
#include "PluginProcessor.h"

#include <cmath>
#include <cstring>

#include "ProcessorParameters.h"
#include "instances.h"
#include "modules/outputcomp.h"

namespace
{
using Attributes = juce::AudioProcessorValueTreeStateParameterAttributes;

enum ParameterIndex { bypassedIndex, driveIndex, ceilingIndex, lowGainIndex,
                      highGainIndex, stereoWideIndex, stereoBypassedIndex };

// A band gain below this (or a NaN or infinite one) is replaced by it: the
// parameter minus the profile's offset can reach zero or below, and a zero
// gain would become an infinite limiter threshold.
constexpr float minimumBandGain = 0.001f;

std::unique_ptr<TovanParameter> makeParameter (const char* id, const juce::String& name,
                                               const juce::String& label, float minimum,
                                               float maximum, float step,
                                               juce::String (*valueToText) (float))
{
    auto attributes = Attributes().withLabel (label).withStringFromValueFunction (
        [valueToText] (float value, int) { return valueToText (value); });
    return std::make_unique<TovanParameter> (juce::ParameterID { id, 0 }, name,
                                             juce::NormalisableRange<float> (minimum, maximum, step),
                                             0.0f, attributes);
}

int parameterIndexOf (const juce::String& id)
{
    for (size_t i = 0; i < ParameterIds::all.size(); ++i)
        if (id.equalsIgnoreCase (ParameterIds::all[i]))
            return static_cast<int> (i);
    return -1;
}

bool hasGainField (int32_t type) { return type >= 0 && type <= 3; }

// The gain a band's type keeps in the band record (the limiter stores its reciprocal).
float bandGainField (const MultibandBandParams& band)
{
    switch (band.type)
    {
        case 0: return band.makeupGain;
        case 1: return 1.0f / band.limiterThreshold;
        case 2: return band.clipperOutputGain;
        case 3: return band.plainGain;
        default: return 0.0f;
    }
}

void setBandGainField (MultibandBandParams& band, float gain)
{
    switch (band.type)
    {
        case 0: band.makeupGain = gain; break;
        case 1: band.limiterThreshold = 1.0f / gain; break;
        case 2: band.clipperOutputGain = gain; break;
        case 3: band.plainGain = gain; break;
        default: break;
    }
}

float clampBandGain (float gain)
{
    return (gain >= minimumBandGain && std::isfinite (gain)) ? gain : minimumBandGain;
}

// The highest of bands 1..4 that is on; band 0 when none is.
int highBandOf (const EngineParams& record)
{
    for (int b = 4; b >= 1; --b)
        if (record.bands[b].off == 0)
            return b;
    return 0;
}

float bandDecibels (const MultibandBandParams& band, const float* offsets)
{
    if (! hasGainField (band.type))
        return -100.0f;
    return gainToDecibels (bandGainField (band) + offsets[band.type]);
}

// The processor whose parameters this thread is moving to a restored record.
// Those moves describe the record as it is; written back, they would snap its
// fields to the parameters' steps.
thread_local const QuorvaneXarAudioProcessor* followingRecord = nullptr;
} // namespace

std::unique_ptr<TovanParameter> makeBypassedParameter()
{
    return makeParameter (ParameterIds::bypassed, "XAR On/Off", "XAR On/Off", 0.0f, 1.0f, 1.0f,
                          switchValueToText);
}

std::unique_ptr<TovanParameter> makeDriveParameter()
{
    return makeParameter (ParameterIds::drive, "Drive", {}, -10.0f, 10.0f, 0.5f, numberValueToText);
}

std::unique_ptr<TovanParameter> makeCeilingParameter()
{
    return makeParameter (ParameterIds::ceiling, "Ceiling", {}, -10.0f, 0.0f, 0.1f, numberValueToText);
}

std::unique_ptr<TovanParameter> makeLowGainParameter()
{
    return makeParameter (ParameterIds::lowGain, "Low Frequency Gain", "Low Frequency Gain",
                          -12.0f, 12.0f, 0.5f, numberValueToText);
}

std::unique_ptr<TovanParameter> makeHighGainParameter()
{
    return makeParameter (ParameterIds::highGain, "High Frequency Gain", "High Frequency Gain",
                          -12.0f, 12.0f, 0.5f, numberValueToText);
}

std::unique_ptr<TovanParameter> makeStereoWideParameter()
{
    return makeParameter (ParameterIds::stereoWide, "Stereo Enhancement Amount",
                          "Stereo Enhancement Amount", 0.0f, 12.0f, 0.5f, numberValueToText);
}

std::unique_ptr<TovanParameter> makeStereoBypassedParameter()
{
    return makeParameter (ParameterIds::stereoBypassed, "Stereo Enhancement On/Off",
                          "Stereo Enhancement On/Off", 0.0f, 1.0f, 1.0f, switchValueToText);
}

juce::String switchValueToText (float value)
{
    return value == 0.0f ? "Enabled" : "Bypassed";
}

juce::String numberValueToText (float value)
{
    return juce::String (static_cast<double> (value));
}

void QuorvaneXarAudioProcessor::addParameters()
{
    using Factory = std::unique_ptr<TovanParameter> (*)();
    for (Factory make : { makeBypassedParameter, makeDriveParameter, makeCeilingParameter,
                          makeLowGainParameter, makeHighGainParameter, makeStereoWideParameter,
                          makeStereoBypassedParameter })
    {
        auto* parameter = valueTreeState->createAndAddParameter (make());
        // JUCE's parameter starts with a "last value" of -1 and its tree
        // adapter calls the listeners on its first change even when the value
        // stays the same. Setting the default once here, before anyone
        // listens, makes every later callback mean "the value moved": a host
        // set that snaps to the current value then leaves the engine alone,
        // and a first move to exactly -1 is not swallowed.
        parameter->setValue (parameter->getDefaultValue());
    }
}

void QuorvaneXarAudioProcessor::listenToParameters()
{
    for (const char* id : ParameterIds::all)
        valueTreeState->addParameterListener (id, this);
}

void QuorvaneXarAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    const int index = parameterIndexOf (parameterID);
    if (index < 0 || followingRecord == this || ! hasEngineInstance())
        return;

    pendingParameters.post (index, newValue);
    // Outside a block the change lands at once; while a block or another
    // engine change holds the lock, its holder or the next block applies it,
    // so this call never waits.
    const juce::ScopedTryLock audio (getCallbackLock());
    if (audio.isLocked())
        applyPendingParameterChanges();
}

void QuorvaneXarAudioProcessor::applyPendingParameterChanges()
{
    PendingParameterChanges::Changes changes;
    const int count = pendingParameters.take (changes);
    for (int k = 0; k < count; ++k)
        applyParameterChange (changes[static_cast<size_t> (k)]);
}

void QuorvaneXarAudioProcessor::applyParameterChange (const PendingParameterChanges::Change& change)
{
    if (! hasEngineInstance())
        return;
    auto** handle = engineHandle.address();
    const int slot = getEngineSlot();
    EngineParams& live = *engineHandle->params;
    const int index = change.index;
    const float gain = decibelsToGain (change.value);

    const bool bandGain = index == lowGainIndex || index == highGainIndex;
    const int band = index == lowGainIndex ? 0 : highBandOf (live);
    auto& applied = appliedArrivals[static_cast<size_t> (bandGain ? PendingParameterChanges::parameterCount + band : index)];
    if (change.arrival < applied)
        return;
    applied = change.arrival;

    switch (index)
    {
        case bypassedIndex:
            engine_set_enabled (handle, change.value == 0.0f);
            break;
        case driveIndex:
            engine_set_input_gain (handle, gain);
            break;
        case ceilingIndex:
        {
            OutputcompParams block = live.outputcomp;
            if (block.mode == 1)
            {
                block.limiterThreshold = gain;
                block.limiterOutputLevel = gain;
            }
            else if (block.mode == 2)
            {
                block.clipperOutputGain = gain;
            }
            // The module recomputes only what differs from the previous copy,
            // so the copy is taken before the block is written, as the
            // engine's own setters do.
            if (changeTracking)
                std::memcpy (&instance_area (slot).previous, &live, sizeof (EngineParams));
            live.outputcomp = block;
            outputcomp_set_params (slot, &live.outputcomp);
            break;
        }
        case lowGainIndex:
        case highGainIndex:
        {
            const float* offsets = index == lowGainIndex ? engineHandle->lowGainOffsets : engineHandle->highGainOffsets;
            MultibandBandParams copy;
            engine_get_band (handle, &copy, band);
            if (hasGainField (copy.type))
                setBandGainField (copy, clampBandGain (gain - offsets[copy.type]));
            engine_set_band (handle, &copy, band);
            break;
        }
        case stereoWideIndex:
        case stereoBypassedIndex:
        {
            SwParams block = live.sw;
            if (index == stereoWideIndex)
                block.width = gain;
            else
                block.bypass = change.value == 0.0f ? 1 : 0;
            engine_set_stereo_wide (handle, &block);
            break;
        }
        default:
            break;
    }
}

namespace
{
// Moves a parameter to a value read from the engine. The value is snapped
// to the parameter's grid first and compared with the parameter's own current
// value (the tree's copy lags behind by a timer): a parameter that would stay
// put is not written at all, so its engine field keeps its exact value and
// the host hears of nothing. A write that moves it reaches the host as
// automation.
void writeParameter (juce::AudioProcessorValueTreeState& tree, const char* id, float value)
{
    auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (tree.getParameter (id));
    if (parameter == nullptr)
        return;
    const float normalised = parameter->convertTo0to1 (value);
    if (parameter->convertFrom0to1 (normalised) == parameter->get())
        return;
    parameter->setValueNotifyingHost (normalised);
}
} // namespace

QuorvaneXarAudioProcessor::ParameterValues
QuorvaneXarAudioProcessor::parameterValuesOf (const EngineParams& record) const
{
    const auto& handle = *engineHandle.get();
    ParameterValues values;
    values[bypassedIndex] = record.header.bypass != 0 ? 1.0f : 0.0f;
    values[driveIndex] = gainToDecibels (record.input.gain);
    // Only the limiter and the clipper have a ceiling; any other mode leaves
    // the parameter where it is.
    if (record.outputcomp.mode == 1)
        values[ceilingIndex] = gainToDecibels (record.outputcomp.limiterOutputLevel);
    else if (record.outputcomp.mode == 2)
        values[ceilingIndex] = gainToDecibels (record.outputcomp.clipperOutputGain);
    values[lowGainIndex] = bandDecibels (record.bands[0], handle.lowGainOffsets);
    values[highGainIndex] = bandDecibels (record.bands[highBandOf (record)], handle.highGainOffsets);
    values[stereoWideIndex] = gainToDecibels (record.sw.width);
    values[stereoBypassedIndex] = record.sw.bypass != 1 ? 1.0f : 0.0f;
    return values;
}

// Changes still pending are applied first, so the values read describe the
// record with every change made so far.
QuorvaneXarAudioProcessor::ParameterValues QuorvaneXarAudioProcessor::readParameterValues()
{
    const juce::ScopedLock audio (getCallbackLock());
    applyPendingParameterChanges();
    return parameterValuesOf (*engineHandle->params);
}

void QuorvaneXarAudioProcessor::syncParametersFromEngine()
{
    if (valueTreeState == nullptr || ! hasEngineInstance())
        return;

    // Each value is read just before its parameter is written, because the
    // writes change the record (the low band's write can move the band the
    // high parameter reads). The stereo width and switch are read together,
    // before either is written.
    ParameterValues values;
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (i != stereoBypassedIndex)
            values = readParameterValues();
        if (values[i].has_value())
            writeParameter (*valueTreeState, ParameterIds::all[i], *values[i]);
    }
}

// The host asked for the restore, so these moves are not automation: the
// parameters take their values without telling the host or their listeners,
// and parameterChanged leaves the record alone. An open settings page sees
// the restore count move and re-reads its controls.
void QuorvaneXarAudioProcessor::followRestoredRecord (const ParameterValues& values)
{
    followRecordQuietly (values);
    ++stateRestores;
}

void QuorvaneXarAudioProcessor::followRecordQuietly (const ParameterValues& values)
{
    if (valueTreeState == nullptr)
        return;
    const juce::ScopedValueSetter<const QuorvaneXarAudioProcessor*> following (followingRecord, this);
    for (size_t i = 0; i < values.size(); ++i)
    {
        auto* parameter = valueTreeState->getParameter (ParameterIds::all[i]);
        if (parameter != nullptr && values[i].has_value())
            parameter->setValue (parameter->convertTo0to1 (*values[i]));
    }
}
