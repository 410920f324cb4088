// The seven host parameters: IDs, factories, value texts and the level
// conversion shared by the processor and the settings page.
#pragma once

#include <array>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

namespace ParameterIds
{
constexpr const char* bypassed = "XarBypassed";
constexpr const char* drive = "XarDrive";
constexpr const char* ceiling = "XarCeiling";
constexpr const char* lowGain = "XarLowGain";
constexpr const char* highGain = "XarHighGain";
constexpr const char* stereoWide = "kParamXarStereoWide";
constexpr const char* stereoBypassed = "kParamXarStereoBypassed";

// Creation order, which is also the host's parameter index.
constexpr std::array<const char*, 7> all { bypassed, drive, ceiling, lowGain,
                                           highGain, stereoWide, stereoBypassed };
} // namespace ParameterIds

using TovanParameter = juce::AudioProcessorValueTreeState::Parameter;

std::unique_ptr<TovanParameter> makeBypassedParameter();
std::unique_ptr<TovanParameter> makeDriveParameter();
std::unique_ptr<TovanParameter> makeCeilingParameter();
std::unique_ptr<TovanParameter> makeLowGainParameter();
std::unique_ptr<TovanParameter> makeHighGainParameter();
std::unique_ptr<TovanParameter> makeStereoWideParameter();
std::unique_ptr<TovanParameter> makeStereoBypassedParameter();

// "Enabled" for 0, "Bypassed" for anything else (NaN included).
juce::String switchValueToText (float value);
// Plain stream formatting: six significant digits, no trailing zeros, no unit.
juce::String numberValueToText (float value);

// The parameters hold decibels, the engine linear gains; -100 dB is silence.
inline float decibelsToGain (float decibels) { return juce::Decibels::decibelsToGain (decibels); }
inline float gainToDecibels (float gain) { return juce::Decibels::gainToDecibels (gain); }
