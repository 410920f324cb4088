#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class QuorvaneXarAudioProcessor;

// The plug-in window: 568 x 450 pixels.
class TovanAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit TovanAudioProcessorEditor (QuorvaneXarAudioProcessor&);
    ~TovanAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // Tells the settings page which profile file, slot and built-in profile
    // are loaded.
    void showLoadedFile (const juce::String& path, int slot, int builtInIndex);
    // The processor's profile operations refresh the settings page through
    // these (version label; both profile menus without a selection).
    void updateStatusLabels();
    void clearProfileMenus();

private:
    QuorvaneXarAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TovanAudioProcessorEditor)
};
