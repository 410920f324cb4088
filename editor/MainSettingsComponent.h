#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "KnobLookAndFeel.h"
#include "StereoWideComponent.h"
#include "ToggleLookAndFeel.h"

class QuorvaneXarAudioProcessor;

// The "Settings" page: every control of the plug-in at a fixed place, seven
// of them bound to the host parameters, the two profile menus, Reset and the
// tooltip switch. Its 10 ms timer lets the glow behind the bypass button
// follow the engine's gain reduction and the controls follow a state restore.
class MainSettingsComponent : public juce::Component,
                              public juce::Timer,
                              public juce::Button::Listener,
                              public juce::ComboBox::Listener
{
public:
    explicit MainSettingsComponent (QuorvaneXarAudioProcessor& processor);
    ~MainSettingsComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* box) override;

    // Returns the plug-in to the first built-in profile.
    void resetPlugin();
    // Shows the processor's version text.
    void updateStatusLabels();
    // Shows which settings file, slot and built-in profile are loaded.
    void showLoadedFile (const juce::String& path, int slot, int index);
    // Leaves both profile menus without a selection.
    void clearProfileMenus();

    // The Load button's chooser; nothing launches it.
    static std::unique_ptr<juce::FileChooser> makeSettingsFileChooser (const juce::File& startFolder);

    // Whether the folder or any folder below it holds a "*.qtmf" file.
    // Symbolic links to folders are not followed, so the search stays inside
    // the folder and cannot loop.
    static bool containsSettingsFile (const juce::File& folder);

private:
    void createControls();
    void setLookAndFeels();
    void attachParameters();
    void detachParameters();
    void followStateRestores();
    void setTooltips();
    void fillMenus();
    void showSettingsFileControls (bool found);
    void detachAndDeleteControls();

    void addLabel (std::unique_ptr<juce::Label>& member, const juce::String& name,
                           const juce::String& text, float fontHeight, const juce::String& style,
                           juce::Justification justification, juce::Rectangle<int> bounds);
    void addDial (std::unique_ptr<juce::Slider>& member, const juce::String& name,
                  double minimum, double maximum, juce::Colour trackColour, juce::Rectangle<int> bounds);
    void addTextButton (std::unique_ptr<juce::TextButton>& member, const juce::String& name,
                        const juce::String& text, juce::Rectangle<int> bounds);
    void addToggle (std::unique_ptr<juce::ToggleButton>& member, const juce::String& text,
                    juce::Rectangle<int> bounds);
    void addMenu (std::unique_ptr<juce::ComboBox>& member, juce::Rectangle<int> bounds);
    void addImageButton (std::unique_ptr<juce::ImageButton>& member, const juce::String& name,
                         const juce::Image& normal, const juce::Image& down,
                         juce::Rectangle<int> bounds, float hitAlpha);

    bool engineBypassed() const;
    void updateGlow();
    void loadSlot (int menuId);
    void selectSlotMenuItem (int menuId);

    QuorvaneXarAudioProcessor& audioProcessor;
    // The processor's state-restore count the controls last read their
    // parameters at.
    uint32_t stateRestoresShown = 0;

    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;
    std::unique_ptr<ButtonAttachment> bypassAttachment;
    std::unique_ptr<SliderAttachment> driveAttachment;
    std::unique_ptr<SliderAttachment> ceilingAttachment;
    std::unique_ptr<SliderAttachment> lowGainAttachment;
    std::unique_ptr<SliderAttachment> highGainAttachment;
    std::unique_ptr<SliderAttachment> stereoWideAttachment;
    std::unique_ptr<ButtonAttachment> stereoBypassedAttachment;

    std::unique_ptr<juce::FileChooser> settingsFileChooser;
    juce::Image backgroundImage;

    KnobLookAndFeel driveKnobLookAndFeel;
    KnobLookAndFeel ceilingKnobLookAndFeel;
    KnobLookAndFeel lowKnobLookAndFeel;
    KnobLookAndFeel highKnobLookAndFeel;
    ToggleLookAndFeel stereoToggleLookAndFeel;
    ToggleLookAndFeel tooltipsToggleLookAndFeel;

    // The controls, in creation order, which is also their z-order.
    std::unique_ptr<juce::ImageButton> glowButton;
    std::unique_ptr<juce::ImageButton> bypassButton;
    std::unique_ptr<juce::Label> driveHintLabel;
    std::unique_ptr<juce::Label> debugInfoLabel;
    std::unique_ptr<juce::Slider> driveDial;
    std::unique_ptr<juce::Slider> ceilingDial;
    std::unique_ptr<juce::Slider> lowSlider;
    std::unique_ptr<juce::Slider> highSlider;
    std::unique_ptr<juce::Label> processingLabel;
    std::unique_ptr<juce::Label> outputCeilingLabel;
    std::unique_ptr<juce::Label> bassLabel;
    std::unique_ptr<juce::Label> trebleLabel;
    std::unique_ptr<juce::TextButton> loadPresetButton;
    std::unique_ptr<juce::Label> presetLabel;
    std::unique_ptr<juce::Label> versionLabel;
    std::unique_ptr<juce::ToggleButton> stereoToggle;
    std::unique_ptr<juce::ComboBox> profileSlotMenu;
    std::unique_ptr<juce::ComboBox> profileMenu;
    std::unique_ptr<juce::Label> loadedFileLabel;
    std::unique_ptr<juce::Label> profileLabel;
    std::unique_ptr<juce::ImageButton> spareImageButton;
    std::unique_ptr<StereoWideComponent> stereoWideControl;
    std::unique_ptr<juce::ToggleButton> tooltipsToggle;
    std::unique_ptr<juce::TextButton> resetButton;
    std::unique_ptr<juce::TextButton> saveButton;
    std::unique_ptr<juce::Label> spareLabel;

    // The slot menu's item id as it stood before the user's latest pick, so
    // that a refused record can put the menu back.
    int slotMenuIdShown = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainSettingsComponent)
};
