// The settings page. Every child is created once, in z-order, at a fixed
// place; resized() lays nothing out. Look-and-feels are set only after every
// control exists and are detached before anything is deleted.
#include "MainSettingsComponent.h"

#include "BinaryData.h"
#include "BuiltInProfiles.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

namespace
{
constexpr int pageWidth = 568;
constexpr int pageHeight = 420;
constexpr int glowTimerPeriodMs = 10;
constexpr int slotCount = 20;
// meterLevels[2] is the smallest gain the engine applied in the last block.
constexpr size_t gainReductionMeter = 2;

// The smallest image alpha that takes a click on the bypass button.
constexpr float bypassHitAlpha = 0.5f;

const juce::Colour pageColour { 0xffefefef };
const juce::Colour textButtonColour { 0xff5e5e5e };
const juce::Colour dialThumbColour { 0xff7e5deb };
const juce::Colour dialFillColour { 0xff5943a5 };
const juce::Colour driveTrackColour { 0xff5943a5 };
const juce::Colour toneTrackColour { 0xff382c65 };

const juce::String loadTooltip { "Load an Tovan settings file" };
const juce::String loadTooltipWithFile { "Load an Tovan settings file or a Mastering Profile file" };

juce::Image loadImage (const char* data, int size)
{
    return juce::ImageCache::getFromMemory (data, size);
}

// The id of a menu item for a 0-based slot or profile index; 0 (no
// selection) for anything outside the menus, so no arithmetic can overflow.
int menuIdFor (int index)
{
    return (index >= 0 && index < slotCount) ? index + 1 : 0;
}

// The overlay's warning icon.
constexpr int warningMessage = 0;

// One line: which slot and why it was refused.
juce::String refusalMessage (int menuId, QuorvaneXarAudioProcessor::UserProfileLoad result)
{
    using Load = QuorvaneXarAudioProcessor::UserProfileLoad;
    const char* reason = "the record is not valid.";
    switch (result)
    {
        case Load::fileUnreadable: reason = "the file cannot be read."; break;
        case Load::recordMissing: reason = "the file is too short."; break;
        case Load::noEngine: reason = "no engine is free."; break;
        case Load::recordInvalid:
        case Load::loaded: break;
    }
    return "Slot " + juce::String (menuId) + " could not be loaded: " + reason;
}

// The file name of a path written on any platform: a settings-file path
// restored from a saved state may use either kind of separator.
juce::String fileNameOf (const juce::String& path)
{
    const int lastSeparator = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    return path.substring (lastSeparator + 1);
}
} // namespace

MainSettingsComponent::MainSettingsComponent (QuorvaneXarAudioProcessor& processor)
    : audioProcessor (processor)
{
    backgroundImage = loadImage (BinaryData::page_background_png, BinaryData::page_background_pngSize);

    createControls();
    setSize (pageWidth, pageHeight);
    // The background image covers the whole page.
    setOpaque (true);
    glowButton->setAlpha (0.0f);
    setLookAndFeels();
    ceilingDial->setTextValueSuffix (" dB");
    updateStatusLabels();

    // Before the attachments, so that the parameters' current values decide
    // the bypass button's state and the width control's enablement.
    bypassButton->setClickingTogglesState (true);
    stereoWideControl->setEnabled (false);
    stateRestoresShown = audioProcessor.getStateRestoreCount();
    attachParameters();

    tooltipsToggle->setToggleState (false, juce::dontSendNotification);
    setTooltips();
    audioProcessor.syncParametersFromEngine();

    settingsFileChooser = makeSettingsFileChooser (
        juce::File::getSpecialLocation (juce::File::userDocumentsDirectory));
    fillMenus();
    showSettingsFileControls (containsSettingsFile (QuorvaneXarAudioProcessor::getMakerFolder()));

    startTimer (glowTimerPeriodMs);
}

MainSettingsComponent::~MainSettingsComponent()
{
    stopTimer();
    detachAndDeleteControls();
}

//==============================================================================
void MainSettingsComponent::addLabel (std::unique_ptr<juce::Label>& member, const juce::String& name,
                                     const juce::String& text, float fontHeight,
                                     const juce::String& style, juce::Justification justification,
                                     juce::Rectangle<int> bounds)
{
    member = std::make_unique<juce::Label> (name, text.isEmpty() ? text : juce::translate (text));
    addAndMakeVisible (member.get());
    member->setFont (juce::Font (fontHeight, juce::Font::plain).withTypefaceStyle (style));
    member->setJustificationType (justification);
    member->setEditable (false, false, false);
    member->setColour (juce::TextEditor::textColourId, juce::Colour (0xff000000));
    member->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    member->setBounds (bounds);
}

void MainSettingsComponent::addDial (std::unique_ptr<juce::Slider>& member, const juce::String& name,
                                     double minimum, double maximum, juce::Colour trackColour,
                                     juce::Rectangle<int> bounds)
{
    member = std::make_unique<juce::Slider> (name);
    addAndMakeVisible (member.get());
    member->setRange (minimum, maximum, 0.5);
    member->setSliderStyle (juce::Slider::Rotary);
    member->setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 20);
    member->setColour (juce::Slider::thumbColourId, dialThumbColour);
    member->setColour (juce::Slider::trackColourId, trackColour);
    member->setColour (juce::Slider::rotarySliderFillColourId, dialFillColour);
    member->setBounds (bounds);
}

void MainSettingsComponent::addTextButton (std::unique_ptr<juce::TextButton>& member, const juce::String& name,
                                           const juce::String& text, juce::Rectangle<int> bounds)
{
    member = std::make_unique<juce::TextButton> (name);
    addAndMakeVisible (member.get());
    member->setButtonText (juce::translate (text));
    member->addListener (this);
    member->setColour (juce::TextButton::buttonColourId, textButtonColour);
    member->setBounds (bounds);
}

void MainSettingsComponent::addToggle (std::unique_ptr<juce::ToggleButton>& member, const juce::String& text,
                                       juce::Rectangle<int> bounds)
{
    member = std::make_unique<juce::ToggleButton>();
    addAndMakeVisible (member.get());
    member->setButtonText (juce::translate (text));
    member->addListener (this);
    member->setBounds (bounds);
}

void MainSettingsComponent::addMenu (std::unique_ptr<juce::ComboBox>& member, juce::Rectangle<int> bounds)
{
    member = std::make_unique<juce::ComboBox> ("new combo box");
    addAndMakeVisible (member.get());
    member->setEditableText (false);
    member->setJustificationType (juce::Justification::centredLeft);
    member->setTextWhenNothingSelected ({});
    member->setTextWhenNoChoicesAvailable (juce::translate ("(no choices)"));
    member->addListener (this);
    member->setBounds (bounds);
}

// With a hit alpha of 0 the whole rectangle takes clicks, transparent pixels
// included; above it only pixels of the shown image at least that opaque do.
// The down image shows while the button is pressed or on.
void MainSettingsComponent::addImageButton (std::unique_ptr<juce::ImageButton>& member, const juce::String& name,
                                            const juce::Image& normal, const juce::Image& down,
                                            juce::Rectangle<int> bounds, float hitAlpha)
{
    const auto clear = juce::Colours::transparentBlack;
    member = std::make_unique<juce::ImageButton> (name);
    addAndMakeVisible (member.get());
    member->setButtonText (juce::translate ("new button"));
    member->setImages (false, true, true,
                       normal, 1.0f, clear,
                       juce::Image(), 1.0f, clear,
                       down, 1.0f, clear,
                       hitAlpha);
    member->setBounds (bounds);
}

void MainSettingsComponent::createControls()
{
    using J = juce::Justification;
    const auto glow = loadImage (BinaryData::glow_png, BinaryData::glow_pngSize);
    const auto bypassOff = loadImage (BinaryData::bypass_off_png, BinaryData::bypass_off_pngSize);
    const auto bypassOn = loadImage (BinaryData::bypass_on_png, BinaryData::bypass_on_pngSize);

    // The glow and the bypass button share one rectangle that starts above
    // the page's top edge; the page clips it. The bypass button answers only
    // on its opaque round body: its rectangle reaches down beside the stereo
    // toggle, and a click on the background there must not bypass the
    // plug-in. The soft shadow around the body stays below the threshold.
    addImageButton (glowButton, {}, glow, {}, { 163, -33, 242, 264 }, 0.0f);
    addImageButton (bypassButton, "XAR Button", bypassOff, bypassOn, { 163, -33, 242, 264 }, bypassHitAlpha);
    // The glow is light, not a control: a click beside the bypass button's
    // body goes through it to the page.
    glowButton->setInterceptsMouseClicks (false, false);
    bypassButton->addListener (this);

    addLabel (driveHintLabel, "new label", "- | +", 15.0f, "Bold", J::centred, { 51, 200, 56, 24 });
    addLabel (debugInfoLabel, "new label", "in: 2 out: 2 samps: 480", 12.0f, "Regular", J::centredLeft, { 8, 0, 216, 40 });
    addDial (driveDial, "Drive Dial", 0.0, 10.0, driveTrackColour, { 32, 216, 88, 108 });
    addDial (ceilingDial, "Ceiling Dial", 0.0, 10.0, driveTrackColour, { 448, 216, 88, 108 });
    addDial (lowSlider, "Low Slider", -12.0, 12.0, toneTrackColour, { 80, 56, 88, 108 });
    addDial (highSlider, "High Slider", -12.0, 12.0, toneTrackColour, { 401, 56, 88, 108 });
    addLabel (processingLabel, "new label", "Processing", 15.0f, "Regular", J::centred, { 32, 186, 88, 24 });
    addLabel (outputCeilingLabel, "new label", "Output Ceiling", 15.0f, "Regular", J::centred, { 432, 186, 120, 24 });
    addLabel (bassLabel, "new label", "Bass", 15.0f, "Regular", J::centred, { 80, 32, 88, 24 });
    addLabel (trebleLabel, "new label", "Treble", 15.0f, "Regular", J::centred, { 400, 32, 88, 24 });
    addTextButton (loadPresetButton, "Load Preset Button", "Load", { 168, 376, 64, 24 });
    addLabel (presetLabel, "Preset Label", {}, 15.0f, "Regular", J::topLeft, { 424, 384, 160, 24 });
    addLabel (versionLabel, {}, "version", 15.0f, "Regular", J::centredRight, { 416, 376, 144, 24 });
    addToggle (stereoToggle, "Stereo Enhancement", { 209, 184, 150, 24 });
    addMenu (profileSlotMenu, { 496, 336, 64, 24 });
    addMenu (profileMenu, { 216, 336, 184, 24 });
    addLabel (loadedFileLabel, {}, "Loaded:", 15.0f, "Regular", J::centredRight, { 432, 336, 64, 24 });
    addLabel (profileLabel, {}, "Profile:", 15.0f, "Regular", J::centredRight, { 144, 336, 66, 24 });
    addImageButton (spareImageButton, "new button", {}, {}, { 424, 376, 136, 24 }, 0.0f);
    spareImageButton->addListener (this);

    stereoWideControl = std::make_unique<StereoWideComponent>();
    addAndMakeVisible (stereoWideControl.get());
    stereoWideControl->setBounds (157, 216, 254, 100);

    addToggle (tooltipsToggle, "Tooltips", { 32, 376, 88, 24 });
    addTextButton (resetButton, {}, "Reset", { 344, 376, 64, 24 });
    addTextButton (saveButton, {}, "Save", { 256, 376, 64, 24 });
    addLabel (spareLabel, {}, {}, 15.0f, "Regular", J::centredLeft, { 432, 376, 128, 24 });
}

void MainSettingsComponent::setLookAndFeels()
{
    driveDial->setLookAndFeel (&driveKnobLookAndFeel);
    ceilingDial->setLookAndFeel (&ceilingKnobLookAndFeel);
    lowSlider->setLookAndFeel (&lowKnobLookAndFeel);
    highSlider->setLookAndFeel (&highKnobLookAndFeel);
    stereoToggle->setLookAndFeel (&stereoToggleLookAndFeel);
    tooltipsToggle->setLookAndFeel (&tooltipsToggleLookAndFeel);
}

// Each attachment gives its control the parameter's value at once (and a
// dial the parameter's range and step). The button attachments switch their
// buttons with a synchronous click, which reaches buttonClicked().
void MainSettingsComponent::attachParameters()
{
    auto& tree = *audioProcessor.valueTreeState;
    bypassAttachment = std::make_unique<ButtonAttachment> (tree, "XarBypassed", *bypassButton);
    driveAttachment = std::make_unique<SliderAttachment> (tree, "XarDrive", *driveDial);
    ceilingAttachment = std::make_unique<SliderAttachment> (tree, "XarCeiling", *ceilingDial);
    lowGainAttachment = std::make_unique<SliderAttachment> (tree, "XarLowGain", *lowSlider);
    highGainAttachment = std::make_unique<SliderAttachment> (tree, "XarHighGain", *highSlider);
    stereoWideAttachment = std::make_unique<SliderAttachment> (tree, "kParamXarStereoWide", *stereoWideControl);
    stereoBypassedAttachment = std::make_unique<ButtonAttachment> (tree, "kParamXarStereoBypassed", *stereoToggle);
}

void MainSettingsComponent::detachParameters()
{
    bypassAttachment.reset();
    driveAttachment.reset();
    ceilingAttachment.reset();
    lowGainAttachment.reset();
    highGainAttachment.reset();
    stereoWideAttachment.reset();
    stereoBypassedAttachment.reset();
}

// A state restore moves the parameters without telling their listeners (the
// host must not see automation it did not make), so the attachments would
// not hear of it. Attaching afresh makes every control read its parameter.
void MainSettingsComponent::followStateRestores()
{
    const auto restores = audioProcessor.getStateRestoreCount();
    if (restores == stateRestoresShown)
        return;
    stateRestoresShown = restores;
    detachParameters();
    attachParameters();
}

void MainSettingsComponent::setTooltips()
{
    bypassButton->setTooltip ("Enable or Bypass all processing");
    driveDial->setTooltip ("Drive dial - add more processing");
    ceilingDial->setTooltip ("Ceiling dial - sets an arbitrary True Peak at 0");
    stereoToggle->setTooltip ("Enable or Bypass Stereo Enhancement");
    stereoWideControl->setTooltip ("Click and drag to adjust the stereo field");
    lowSlider->setTooltip ("Incremental EQ for Bass amount");
    highSlider->setTooltip ("Incremental EQ for Treble amount");
    tooltipsToggle->setTooltip ("Show/hide tooltips");
    profileMenu->setTooltip ("Mastering Profile Menu");
    loadPresetButton->setTooltip (loadTooltip);
    saveButton->setTooltip ("Save an Tovan settings file");
    resetButton->setTooltip ("Reset the plugin to its initial state");
}

void MainSettingsComponent::fillMenus()
{
    for (int i = 1; i <= slotCount; ++i)
    {
        profileSlotMenu->addItem (juce::String (i), i);
        const auto entry = static_cast<size_t> (i - 1);
        if (entry < builtInProfiles.size() && builtInProfiles[entry].enabled)
            profileMenu->addItem (builtInProfiles[entry].name, builtInProfiles[entry].id);
    }
}

// A settings file anywhere below the maker folder shows the slot menu and
// the loaded-file label; the slot menu stays disabled until a file is named.
void MainSettingsComponent::showSettingsFileControls (bool found)
{
    if (found)
        loadPresetButton->setTooltip (loadTooltipWithFile);
    loadedFileLabel->setVisible (found);
    profileSlotMenu->setVisible (found);
    profileSlotMenu->setEnabled (false);
    debugInfoLabel->setVisible (false);
    profileLabel->setVisible (true);
    profileMenu->setVisible (true);
}

bool MainSettingsComponent::containsSettingsFile (const juce::File& folder)
{
    if (! folder.isDirectory())
        return false;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*.qtmf", juce::File::findFiles,
                                                           juce::File::FollowSymlinks::no))
    {
        juce::ignoreUnused (entry);
        return true;
    }
    return false;
}

std::unique_ptr<juce::FileChooser> MainSettingsComponent::makeSettingsFileChooser (const juce::File& startFolder)
{
    return std::make_unique<juce::FileChooser> ("Select an Tovan settings file...", startFolder,
                                                "*.qtmf;*.tvps", true, false, nullptr);
}

// Look-and-feels first, so no control is left pointing at a destroyed one;
// then the attachments, so none outlives its control; then the controls in
// creation order.
void MainSettingsComponent::detachAndDeleteControls()
{
    for (auto* control : std::initializer_list<juce::Component*> { driveDial.get(), ceilingDial.get(),
                                                                   lowSlider.get(), highSlider.get(),
                                                                   stereoToggle.get(), tooltipsToggle.get() })
        if (control != nullptr)
            control->setLookAndFeel (nullptr);

    detachParameters();
    settingsFileChooser.reset();

    glowButton.reset();
    bypassButton.reset();
    driveHintLabel.reset();
    debugInfoLabel.reset();
    driveDial.reset();
    ceilingDial.reset();
    lowSlider.reset();
    highSlider.reset();
    processingLabel.reset();
    outputCeilingLabel.reset();
    bassLabel.reset();
    trebleLabel.reset();
    loadPresetButton.reset();
    presetLabel.reset();
    versionLabel.reset();
    stereoToggle.reset();
    profileSlotMenu.reset();
    profileMenu.reset();
    loadedFileLabel.reset();
    profileLabel.reset();
    spareImageButton.reset();
    stereoWideControl.reset();
    tooltipsToggle.reset();
    resetButton.reset();
    saveButton.reset();
    spareLabel.reset();
}

//==============================================================================
// The background is stretched over the page's rectangle extended up to the
// parent's top edge (the tab bar's height is added), and the part below the
// page is clipped away.
void MainSettingsComponent::paint (juce::Graphics& g)
{
    g.fillAll (pageColour);
    if (! backgroundImage.isValid() || g.isClipEmpty())
        return;
    const auto bounds = getBounds().toFloat();
    const juce::Rectangle<float> target (bounds.getX(), 0.0f, bounds.getWidth(),
                                         juce::jmax (0.0f, bounds.getBottom()));
    g.drawImage (backgroundImage, target, juce::RectanglePlacement::stretchToFit);
}

void MainSettingsComponent::resized() {}

void MainSettingsComponent::timerCallback()
{
    followStateRestores();
    updateGlow();
}

// A processor without an engine slot has nothing to show: its glow stays dark.
bool MainSettingsComponent::engineBypassed() const
{
    const auto* handle = audioProcessor.engineHandle.get();
    if (handle == nullptr || handle->instance < 0 || handle->params == nullptr)
        return true;
    return handle->params->header.bypass != 0;
}

// The glow jumps up to a deeper gain reduction at once and falls back by a
// tenth of the gap per tick. The current alpha is read back from the
// component, which keeps it in 8 bits, so the decay stops just above zero.
void MainSettingsComponent::updateGlow()
{
    if (engineBypassed())
    {
        glowButton->setAlpha (0.0f);
        return;
    }
    const float gain = audioProcessor.meterLevels[gainReductionMeter].load (std::memory_order_relaxed);
    const float decibels = juce::Decibels::gainToDecibels (gain);
    const auto target = static_cast<float> (static_cast<double> (decibels) / -10.0);
    const float current = glowButton->getAlpha();
    if (current > target)
    {
        const float kept = 0.9f * current;
        const float added = 0.1f * target;
        glowButton->setAlpha (kept + added);
    }
    else
    {
        glowButton->setAlpha (target);
    }
}

//==============================================================================
void MainSettingsComponent::comboBoxChanged (juce::ComboBox* box)
{
    if (box == profileSlotMenu.get())
    {
        loadSlot (profileSlotMenu->getSelectedId());
    }
    else if (box == profileMenu.get())
    {
        audioProcessor.selectBuiltInProfile (profileMenu->getSelectedId() - 1);
        selectSlotMenuItem (0);
    }
}

// A refused record must not look loaded: the slot menu returns to what it
// showed before, the profile menu keeps its choice, and the overlay says why.
void MainSettingsComponent::loadSlot (int menuId)
{
    const auto result = audioProcessor.loadUserProfile (menuId - 1);
    if (result == QuorvaneXarAudioProcessor::UserProfileLoad::loaded)
    {
        slotMenuIdShown = menuId;
        profileMenu->setSelectedId (0, juce::dontSendNotification);
        return;
    }
    profileSlotMenu->setSelectedId (slotMenuIdShown, juce::dontSendNotification);
    if (auto* editor = dynamic_cast<TovanAudioProcessorEditor*> (audioProcessor.getActiveEditor()))
        editor->showMessage ("Profile not loaded", refusalMessage (menuId, result), warningMessage, {});
}

void MainSettingsComponent::selectSlotMenuItem (int menuId)
{
    slotMenuIdShown = menuId;
    profileSlotMenu->setSelectedId (menuId, juce::dontSendNotification);
}

// Also reached synchronously when a button attachment switches the bypass
// button or the stereo toggle, so the width control follows the stereo
// switch whatever moved it: a click, the host, a profile load.
void MainSettingsComponent::buttonClicked (juce::Button* button)
{
    if (button == stereoToggle.get())
    {
        stereoWideControl->setEnabled (stereoToggle->getToggleState());
    }
    else if (button == tooltipsToggle.get())
    {
        if (auto* editor = dynamic_cast<TovanAudioProcessorEditor*> (audioProcessor.getActiveEditor()))
            editor->setTooltipsEnabled (tooltipsToggle->getToggleState());
    }
    else if (button == resetButton.get())
    {
        resetPlugin();
    }
}

// Loading built-in profile 0 through the processor replaces the record,
// refreshes the gain offsets, pulls the parameters, refreshes the labels and
// records the selection (index 0, no slot) in one place, under the
// processor's own locking; the settings-file path is kept.
void MainSettingsComponent::resetPlugin()
{
    audioProcessor.selectBuiltInProfile (0);
    profileMenu->setSelectedId (1, juce::dontSendNotification);
    selectSlotMenuItem (0);
}

void MainSettingsComponent::updateStatusLabels()
{
    versionLabel->setText (audioProcessor.getVersionText(), juce::dontSendNotification);
}

void MainSettingsComponent::showLoadedFile (const juce::String& path, int slot, int index)
{
    selectSlotMenuItem (menuIdFor (slot));

    // A path saved on another platform is not absolute here: it names no file.
    const bool namesFile = slot != -1 && juce::File::isAbsolutePath (path)
                        && juce::File (path).existsAsFile();
    if (namesFile)
    {
        loadPresetButton->setVisible (true);
        loadedFileLabel->setVisible (true);
        profileSlotMenu->setVisible (true);
        loadedFileLabel->setText (fileNameOf (juce::File (path).getFullPathName()), juce::dontSendNotification);
        profileSlotMenu->setEnabled (true);
    }

    profileMenu->setSelectedId (menuIdFor (index), juce::dontSendNotification);
}

void MainSettingsComponent::clearProfileMenus()
{
    profileMenu->setSelectedItemIndex (-1, juce::dontSendNotification);
    profileSlotMenu->setSelectedItemIndex (-1, juce::dontSendNotification);
    slotMenuIdShown = 0;
}
