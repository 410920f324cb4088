#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// A bus layout of one input and one output bus, as a host offers it.
inline juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}
