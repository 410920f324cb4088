#include "PluginEditor.h"

#include "PluginProcessor.h"

TovanAudioProcessorEditor::TovanAudioProcessorEditor (QuorvaneXarAudioProcessor& p)
    : juce::AudioProcessorEditor (&p), processor (p)
{
    setSize (568, 450);
}

// The log file's logger is removed from JUCE when any editor closes; the
// processor that installed it still owns and deletes it.
TovanAudioProcessorEditor::~TovanAudioProcessorEditor()
{
    juce::Logger::setCurrentLogger (nullptr);
}

void TovanAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1b1d22));
    g.setColour (juce::Colours::white);
    g.drawFittedText ("Tovan", getLocalBounds(), juce::Justification::centred, 1);
}

void TovanAudioProcessorEditor::resized() {}

void TovanAudioProcessorEditor::showLoadedFile (const juce::String&, int, int) {}

// Placeholders until the settings page exists.
void TovanAudioProcessorEditor::updateStatusLabels() {}
void TovanAudioProcessorEditor::clearProfileMenus() {}
