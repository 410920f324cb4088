#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "MessageOverlay.h"

class MainSettingsComponent;
class QuorvaneXarAudioProcessor;

// The process's one tooltip window, shared by every open editor. Switched
// off, it hides the tip on show and offers no new one. The long delay alone is
// not enough: while a tip shows, or just after one went, JUCE shows the tip
// of the next control the pointer reaches at once, without any delay.
class SwitchableTooltipWindow : public juce::TooltipWindow
{
public:
    void setTipsEnabled (bool on);
    bool areTipsEnabled() const noexcept { return tipsEnabled; }
    juce::String getTipFor (juce::Component& component) override;

private:
    bool tipsEnabled = false;
};

// The plug-in window: 568 x 450 pixels, not resizable. One tab, "Settings",
// holds the settings page; the message overlay lies over everything.
class TovanAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit TovanAudioProcessorEditor (QuorvaneXarAudioProcessor&);
    ~TovanAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // Switches tooltips for every open editor of the process: they share one
    // tooltip window, and its delay decides whether tips appear.
    void setTooltipsEnabled (bool on);
    bool areTooltipsEnabled() const noexcept { return tooltipsEnabled; }

    void showMessage (juce::String title, juce::String message, int messageType, juce::String url);

    // Forwarded to the settings page; the processor reaches the page only
    // through its editor.
    void updateStatusLabels();
    void showLoadedFile (const juce::String& path, int slot, int builtInIndex);
    void clearProfileMenus();

private:
    MainSettingsComponent* settingsPage() const;

    QuorvaneXarAudioProcessor& audioProcessor;
    juce::SharedResourcePointer<SwitchableTooltipWindow> tooltipWindow;
    bool tooltipsEnabled = false;
    std::unique_ptr<juce::TabbedComponent> tabs;
    std::unique_ptr<MessageComponent> messageComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TovanAudioProcessorEditor)
};
