/*
 * Builds the fixed-size plug-in window: a tab component holding the settings page, and the message
 * overlay over the same 568 x 450 area, kept hidden until showMessage is called. Tooltips go
 * through a process-wide SwitchableTooltipWindow; setTooltipsEnabled sets both its delay and its
 * enabled flag. The methods the processor calls are forwarded to the settings page, which is found
 * by casting tab 0's content.
 */
#include "PluginEditor.h"

#include "MainSettingsComponent.h"
#include "PluginProcessor.h"

namespace
{
constexpr int windowWidth = 568;
constexpr int windowHeight = 450;
constexpr int tabBarDepth = 30;
const juce::Colour settingsTabColour { 0xffd3d3d3 };
constexpr int tooltipDelayOnMs = 700;
// An hour: in practice no tooltip ever appears.
constexpr int tooltipDelayOffMs = 3600000;
} // namespace

TovanAudioProcessorEditor::TovanAudioProcessorEditor (QuorvaneXarAudioProcessor& p)
    : juce::AudioProcessorEditor (&p), audioProcessor (p)
{
    tabs = std::make_unique<juce::TabbedComponent> (juce::TabbedButtonBar::TabsAtTop);
    addAndMakeVisible (tabs.get());
    tabs->setTabBarDepth (tabBarDepth);
    // No outline, so the page gets the full 568 x 420 below the tab bar.
    tabs->setOutline (0);
    // The tab component takes ownership of the settings page and deletes it when no longer needed.
    tabs->addTab (juce::translate ("Settings"), settingsTabColour, new MainSettingsComponent (p), true);
    tabs->setCurrentTabIndex (0);
    tabs->setBounds (0, 0, windowWidth, windowHeight);

    messageComponent = std::make_unique<MessageComponent>();
    addAndMakeVisible (messageComponent.get());
    messageComponent->setBounds (0, 0, windowWidth, windowHeight);

    setSize (windowWidth, windowHeight);
    // Added after the tabs and then hidden, so it lies in front of them but takes no clicks until
    // a message arrives.
    messageComponent->setVisible (false);
    // Opening an editor switches the shared tooltip window off for every editor open in the
    // process.
    setTooltipsEnabled (false);
}

// The log file's logger is removed from JUCE when any editor closes. The
// processor that installed it owns it and deletes it; deleting it here as
// well would free it twice.
TovanAudioProcessorEditor::~TovanAudioProcessorEditor()
{
    juce::Logger::setCurrentLogger (nullptr);
    tabs.reset();
    messageComponent.reset();
}

void TovanAudioProcessorEditor::paint (juce::Graphics&) {}

void TovanAudioProcessorEditor::resized() {}

void TovanAudioProcessorEditor::setTooltipsEnabled (bool on)
{
    tooltipsEnabled = on;
    tooltipWindow->setMillisecondsBeforeTipAppears (on ? tooltipDelayOnMs : tooltipDelayOffMs);
    tooltipWindow->setTipsEnabled (on);
}

//==============================================================================
void SwitchableTooltipWindow::setTipsEnabled (bool on)
{
    tipsEnabled = on;
    if (! on)
        hideTip();
}

juce::String SwitchableTooltipWindow::getTipFor (juce::Component& component)
{
    // An empty tip makes the window show nothing for this component.
    return tipsEnabled ? juce::TooltipWindow::getTipFor (component) : juce::String();
}

void TovanAudioProcessorEditor::showMessage (juce::String title, juce::String message, int messageType,
                                             juce::String url)
{
    messageComponent->showMessage (title, message, messageType, url);
}

MainSettingsComponent* TovanAudioProcessorEditor::settingsPage() const
{
    // Null when tab 0's content is not a settings page; each forwarding method below then does
    // nothing.
    return dynamic_cast<MainSettingsComponent*> (tabs->getTabContentComponent (0));
}

void TovanAudioProcessorEditor::updateStatusLabels()
{
    if (auto* page = settingsPage())
        page->updateStatusLabels();
}

void TovanAudioProcessorEditor::showLoadedFile (const juce::String& path, int slot, int builtInIndex)
{
    if (auto* page = settingsPage())
        page->showLoadedFile (path, slot, builtInIndex);
}

void TovanAudioProcessorEditor::clearProfileMenus()
{
    if (auto* page = settingsPage())
        page->clearProfileMenus();
}
